// What must stop when the writer closes or switches novels, registered by the modules that hold it
// (the running job, the interview's run state), so the area's registration stays light and loads
// none of the engine until the view is opened.
const hooks = new Set<() => void>();

export function onProjectSwitch(hook: () => void): void {
  hooks.add(hook);
}

export function runProjectSwitchHooks(): void {
  for (const hook of hooks) {
    try {
      hook();
    } catch (e) {
      console.warn('[simulation] 切换项目时停止推演失败:', e);
    }
  }
}
