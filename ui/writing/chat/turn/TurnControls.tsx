// The composer's turn controls: the mode menu and the plan toggle on the left, the reasoning-depth
// and model selectors on the right. Each choice is kept in the workspace store and saved.
import { useRef, useState } from 'react';
import { useOutsideClose } from '../../../chat/outside-close';
import { ModeMenuList, ReasoningDepthSelect, type ModeChoice } from '../../../chat/TurnChoices';
import { ChatModelSelector } from '../../../project/ChatModelSelector';
import { saveAiChatModel, saveAiChatReasoningDepth, saveAiWorkflowMode } from '../../../project/project-store';
import { useWikiStore } from '../../../project/wiki-store';
import './turn.css';
import { getWorkflowModeButtonClass, WORKFLOW_MODE_TITLE, WORKFLOW_MODES, workflowModeInfo } from './protocols';
import { normalizeWorkflowMode } from './select-skills';

const MODE_CHOICES: ModeChoice[] = WORKFLOW_MODES.map((m) => ({ id: m.id, label: m.label, description: m.description, route: m.routeDescription }));

const PLAN_FAST_TITLE = '快速模式下不支持计划，请切换到标准或严格模式';

export function ModeMenu() {
  const mode = normalizeWorkflowMode(useWikiStore((s) => s.aiWorkflowMode));
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useOutsideClose(open, [root], () => setOpen(false), { press: 'mousedown', target: 'window' });
  const choose = (id: string) => {
    useWikiStore.setState({ aiWorkflowMode: normalizeWorkflowMode(id) });
    void saveAiWorkflowMode(id).catch((err) => console.error('[chat] 保存执行模式失败:', err));
    setOpen(false);
  };
  return (
    <div ref={root} className="kv-turn-mode">
      <button type="button" className="kv-turn-chip" title={WORKFLOW_MODE_TITLE} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {workflowModeInfo(mode).label}
      </button>
      {open && (
        <ModeMenuList title={WORKFLOW_MODE_TITLE} choices={MODE_CHOICES} current={mode} onChoose={choose} itemClass={getWorkflowModeButtonClass} />
      )}
    </div>
  );
}

export function PlanToggle() {
  const mode = normalizeWorkflowMode(useWikiStore((s) => s.aiWorkflowMode));
  const enabled = useWikiStore((s) => s.planExecuteEnabled);
  const fast = mode === 'fast';
  const pressed = enabled && !fast;
  const title = fast ? PLAN_FAST_TITLE : pressed ? '关闭计划模式' : '开启计划模式';
  const tip = fast ? '快速模式下不支持计划，请切换到标准或严格模式。' : '开启后，本次写作会先创建计划，等待确认后再执行；可与标准、严格模式组合使用。';
  return (
    <button type="button" className={`kv-turn-chip${pressed ? ' kv-turn-chip-on' : ''}`} aria-pressed={pressed} disabled={fast} title={title} data-tooltip={tip} onClick={() => useWikiStore.setState({ planExecuteEnabled: !enabled })}>
      计划
    </button>
  );
}

export function ReasoningSelector() {
  const depth = useWikiStore((s) => s.aiChatReasoningDepth);
  return (
    <ReasoningDepthSelect
      value={depth}
      onChange={(value) => {
        useWikiStore.getState().setAiChatReasoningDepth(value);
        void saveAiChatReasoningDepth(value).catch((err) => console.error('[chat] 保存推理深度失败:', err));
      }}
    />
  );
}

export function ModelSelector({ disabled }: { disabled?: boolean }) {
  const value = useWikiStore((s) => s.aiChatModel);
  return (
    <ChatModelSelector
      value={value}
      disabled={disabled}
      onChange={(ref) => {
        useWikiStore.setState({ aiChatModel: ref });
        void saveAiChatModel(ref).catch((err) => console.error('[chat] 保存对话模型失败:', err));
      }}
    />
  );
}

export function TurnControlsLeft() {
  const novelMode = useWikiStore((s) => s.novelMode);
  if (!novelMode) return null;
  return (
    <>
      <ModeMenu />
      <PlanToggle />
    </>
  );
}

export function TurnControlsRight({ disabled }: { disabled?: boolean }) {
  return (
    <>
      <ReasoningSelector />
      <ModelSelector disabled={disabled} />
    </>
  );
}
