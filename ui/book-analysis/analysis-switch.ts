// What stops when the writer switches or closes the novel: the analysis store registers its
// clean-up here when it loads, so the area's registration stays light and loads none of the engine.
const hooks = new Set<() => void>();

export function onAnalysisProjectSwitch(hook: () => void): () => void {
  hooks.add(hook);
  return () => hooks.delete(hook);
}

export function runAnalysisProjectSwitch(): void {
  for (const hook of hooks) {
    try {
      hook();
    } catch (e) {
      console.warn('[book-analysis] 切换项目时停止拆书分析失败:', e);
    }
  }
}
