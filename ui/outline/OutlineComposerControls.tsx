// The outline composer's controls: the execution-mode menu and the module menu on the left, the
// reasoning depth and the model on the right. Each choice is kept in the workspace store and saved.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useOutsideClose } from '../chat/outside-close';
import { ModeMenuList, ReasoningDepthSelect, type ModeChoice } from '../chat/TurnChoices';
import { saveAiOutlineModel, saveAiOutlineReasoningDepth, saveOutlineWorkflowMode } from '../project/project-store';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices } from '../project/workspace-services';
import { normalizeOutlineWorkflowMode } from '../project/workspace-settings';
import { OUTLINE_MODE_TABLE, outlineModeInfo } from './agent-prompt';
import { OUTLINE_MODULES } from './outline-modules';
import { MODEL_SAVE_FAILED } from './panel-rules';
import './outline.css';

const MODE_CHOICES: ModeChoice[] = OUTLINE_MODE_TABLE.map((m) => ({ id: m.mode, label: m.label, description: m.description, route: m.route }));

export function OutlineModeMenu({ disabled }: { disabled?: boolean }) {
  const mode = normalizeOutlineWorkflowMode(useWikiStore((s) => s.outlineWorkflowMode));
  const [open, setOpen] = useState(false);
  const choose = (id: string) => {
    const next = normalizeOutlineWorkflowMode(id);
    useWikiStore.setState({ outlineWorkflowMode: next });
    void saveOutlineWorkflowMode(next).catch((err) => console.error('[outline] 保存执行模式失败:', err));
    setOpen(false);
  };
  return (
    <div className="kv-turn-mode">
      <button type="button" className="kv-turn-chip" aria-label="AI 大纲执行模式" title="AI 大纲执行模式" aria-haspopup="menu" aria-expanded={open} disabled={disabled} onClick={() => setOpen((o) => !o)}>
        {outlineModeInfo(mode).label}
      </button>
      {open && (
        <>
          <div className="kv-outline-backdrop" aria-hidden="true" onClick={() => setOpen(false)} />
          <ModeMenuList title="AI 大纲执行模式" choices={MODE_CHOICES} current={mode} onChoose={choose} />
        </>
      )}
    </div>
  );
}

export interface OutlineModuleMenuProps {
  disabled?: boolean;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onSelect: (title: string) => void;
}

export function OutlineModuleMenu({ disabled, open, onOpenChange, onSelect }: OutlineModuleMenuProps) {
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const [place, setPlace] = useState<{ left: number; bottom: number } | null>(null);
  const [tip, setTip] = useState<string | null>(null);
  const tipTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useLayoutEffect(() => {
    if (!open) return;
    const follow = () => {
      const r = button.current?.getBoundingClientRect();
      if (r) setPlace({ left: Math.max(8, Math.min(r.left, window.innerWidth - 248)), bottom: window.innerHeight - r.top + 4 });
    };
    follow();
    window.addEventListener('resize', follow);
    return () => window.removeEventListener('resize', follow);
  }, [open]);

  useOutsideClose(open, [root], () => onOpenChange(false));

  useEffect(() => () => void (tipTimer.current && clearTimeout(tipTimer.current)), []);

  const showTip = (hint: string | null) => {
    if (tipTimer.current) clearTimeout(tipTimer.current);
    tipTimer.current = hint ? setTimeout(() => setTip(hint), 200) : null;
    if (!hint) setTip(null);
  };

  return (
    <div ref={root} className="kv-turn-mode">
      <button ref={button} type="button" className="kv-turn-chip" aria-haspopup="menu" aria-expanded={open} disabled={disabled} onClick={() => onOpenChange(!open)}>
        生成大纲模块
      </button>
      {open && (
        <div className="kv-turn-menu kv-outline-module-menu" role="menu" aria-label="生成大纲模块" style={place ? { position: 'fixed', left: place.left, bottom: place.bottom } : undefined}>
          {OUTLINE_MODULES.map((m) => (
            <button
              key={m.key}
              type="button"
              role="menuitem"
              className="kv-turn-menu-item"
              title={m.requestHint}
              onMouseEnter={() => showTip(m.requestHint)}
              onMouseLeave={() => showTip(null)}
              onClick={() => {
                onOpenChange(false);
                onSelect(m.title);
              }}
            >
              <strong>{m.title}</strong>
            </button>
          ))}
          {tip && <div className="kv-outline-module-tip">{tip}</div>}
        </div>
      )}
    </div>
  );
}

export function OutlineDepthSelector({ disabled }: { disabled?: boolean }) {
  const depth = useWikiStore((s) => s.aiOutlineReasoningDepth);
  return (
    <ReasoningDepthSelect
      value={depth}
      disabled={disabled}
      onChange={(value) => {
        useWikiStore.getState().setAiOutlineReasoningDepth(value);
        void saveAiOutlineReasoningDepth(value).catch((err) => console.error('[outline] 保存推理深度失败:', err));
      }}
    />
  );
}

/** Keeps the chosen outline model, the conversation's model and the settings document together. */
export function chooseOutlineModel(ref: string, conversationId: string | null, setConversationModel: (id: string, ref: string) => void): void {
  useWikiStore.getState().setAiOutlineModel(ref);
  if (conversationId) setConversationModel(conversationId, ref);
  void Promise.resolve(saveAiOutlineModel(ref)).catch(() => workspaceServices().notify?.('error', MODEL_SAVE_FAILED));
}
