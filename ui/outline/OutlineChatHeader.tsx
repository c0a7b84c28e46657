// The outline panel's header: the active conversation and its run state, the chips of the recent
// conversations, the workflow phase, new conversation, the history list with deletes and clean-up,
// and the close button. Deleting a running conversation asks first and stops it before deleting.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useOutsideClose } from '../chat/outside-close';
import { ConversationDialogs, type ConversationAsking } from '../chat/ConversationDialogs';
import { RunBadge } from '../chat/RunBadge';
import { canStartNewConversation, chipTime, NEW_CONVERSATION_HINT, oldConversations, outlineRunAbortRegistry } from '../chat/panel-model';
import type { RunState } from '../project/conversation-runs';
import { useWikiStore } from '../project/wiki-store';
import { normalizeOutlineWorkflowMode } from '../project/workspace-settings';
import { useOutlineChatStore } from './outline-chat-store';
import type { OutlineConversation } from './outline-chat-types';
import { isInternalOutlineMessage } from './outline-history';
import { cutTitle } from './panel-rules';
import { useOutlineTurnStore } from './turn';
import { phaseChip } from './workflow-phase';
import './outline.css';

/** Everything a deleted conversation leaves: its run stopped, its stream and its entry. */
export function removeOutlineConversation(id: string): void {
  const store = useOutlineChatStore.getState();
  outlineRunAbortRegistry.abort(id);
  const runId = store.runStates[id]?.runId;
  if (runId && store.runStates[id]?.status === 'running') store.stopConversationRun(id, runId);
  store.clearStreamingContent(id);
  store.deleteConversation(id);
}

type Asking = ConversationAsking;

function visibleCount(c: OutlineConversation): number {
  return c.messages.filter((m) => !isInternalOutlineMessage(m)).length;
}

/** Class names of a conversation's buttons in the history list and among the header chips. */
interface ButtonLook {
  open?: string;
  title?: string;
  meta: string;
  remove: string;
}
const HISTORY_ROW: ButtonLook = { open: 'kv-chat-history-open', title: 'kv-chat-history-title', meta: 'kv-chat-history-meta', remove: 'kv-chat-history-delete' };
const HEADER_CHIP: ButtonLook = { meta: 'kv-outline-conv-meta', remove: 'kv-outline-conv-delete' };

/** A conversation's open button (state, cut title, message count and time) and its delete button. */
function ConversationButtons({ conversation: c, state, titleLength, look, onDelete }: { conversation: OutlineConversation; state: RunState | undefined; titleLength: number; look: ButtonLook; onDelete: () => void }) {
  return (
    <>
      <button type="button" className={look.open} title={c.title} onClick={() => useOutlineChatStore.getState().setActiveConversation(c.id)}>
        <RunBadge state={state} />
        <span className={look.title}>{cutTitle(c.title, titleLength)}</span>
        <span className={look.meta}>
          {visibleCount(c)} · {chipTime(c.updatedAt)}
        </span>
      </button>
      <button type="button" className={look.remove} aria-label={`删除大纲会话：${c.title}`} title={`删除大纲会话：${c.title}`} onClick={onDelete}>
        ×
      </button>
    </>
  );
}

function HistoryList({ history, onClose, onAsk, anchor }: { history: OutlineConversation[]; onClose: () => void; onAsk: (a: Asking) => void; anchor: HTMLElement }) {
  const runStates = useOutlineChatStore((s) => s.runStates);
  const box = useRef<HTMLDivElement>(null);
  const [maxHeight, setMaxHeight] = useState(() => Math.floor(window.innerHeight * 0.6));
  useLayoutEffect(() => {
    const follow = () => setMaxHeight(Math.floor(window.innerHeight * 0.6));
    window.addEventListener('resize', follow);
    return () => window.removeEventListener('resize', follow);
  }, []);
  useOutsideClose(true, [box, anchor], onClose, { press: 'mousedown' });
  return (
    <div ref={box} role="dialog" aria-label="大纲会话历史" className="kv-chat-history kv-outline-history" style={{ maxHeight }}>
      <div className="kv-chat-history-head">
        <span>全部会话 {history.length} 条</span>
        {history.length > 0 && (
          <button type="button" aria-label="一键清理会话历史" onClick={() => onAsk({ kind: 'clear' })}>
            清理旧会话
          </button>
        )}
      </div>
      {history.length === 0 ? (
        <div className="kv-chat-history-empty">暂无历史大纲对话</div>
      ) : (
        <ul>
          {history.map((c) => (
            <li key={c.id} className="kv-chat-history-chip">
              <ConversationButtons conversation={c} state={runStates[c.id]} titleLength={16} look={HISTORY_ROW} onDelete={() => onAsk({ kind: 'delete', id: c.id })} />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function OutlineChatHeader({ onClose }: { onClose?: () => void }) {
  const conversations = useOutlineChatStore((s) => s.conversations);
  const activeId = useOutlineChatStore((s) => s.activeConversationId);
  const runStates = useOutlineChatStore((s) => s.runStates);
  const mode = normalizeOutlineWorkflowMode(useWikiStore((s) => s.outlineWorkflowMode));
  const phase = useOutlineTurnStore((s) => (activeId ? s.phases[activeId] : undefined)) ?? 'idle';
  const [historyOpen, setHistoryOpen] = useState(false);
  const [asking, setAsking] = useState<Asking>(null);
  const historyButton = useRef<HTMLButtonElement>(null);

  const active = conversations.find((c) => c.id === activeId);
  const history = oldConversations(conversations, activeId, runStates);
  const top = conversations.filter((c) => !history.includes(c)).sort((a, b) => b.updatedAt - a.updatedAt);
  const canNew = canStartNewConversation(activeId, !!active?.messages.some((m) => m.role === 'user'));
  const chip = phaseChip(phase, mode);

  useEffect(() => setHistoryOpen(false), [activeId]);

  const ask = (a: Asking) => {
    if (a?.kind === 'delete' && runStates[a.id]?.status !== 'running') removeOutlineConversation(a.id);
    else setAsking(a);
  };

  return (
    <header className="kv-chat-header kv-outline-header" data-ui-ai-header="">
      <div className="kv-chat-title-block">
        <span className="kv-chat-title-mark">AI 大纲</span>
        <span className="kv-chat-title">{active?.title ?? '大纲对话'}</span>
        <RunBadge state={activeId ? runStates[activeId] : undefined} />
      </div>
      <div className="kv-outline-chips" role="list" aria-label="大纲会话">
        {top.length === 0 ? (
          <span className="kv-outline-chips-empty">暂无大纲对话</span>
        ) : (
          top.map((c) => (
            <span key={c.id} role="listitem" className="kv-outline-conv-chip" data-active={c.id === activeId || undefined}>
              <ConversationButtons conversation={c} state={runStates[c.id]} titleLength={10} look={HEADER_CHIP} onDelete={() => ask({ kind: 'delete', id: c.id })} />
            </span>
          ))
        )}
        {chip && <span className="kv-outline-phase">{chip}</span>}
      </div>
      <div className="kv-chat-header-tools" data-ui-ai-tools="">
        <button
          type="button"
          className="kv-icon-button"
          aria-label={canNew ? '新建大纲对话' : `新建大纲对话（${NEW_CONVERSATION_HINT}）`}
          title={canNew ? '新建大纲对话' : NEW_CONVERSATION_HINT}
          disabled={!canNew}
          onClick={() => useOutlineChatStore.getState().createConversation()}
        >
          ＋
        </button>
        <button ref={historyButton} type="button" className="kv-icon-button kv-chat-history-button" aria-label="大纲会话历史" title="历史大纲对话" aria-expanded={historyOpen} onClick={() => setHistoryOpen((o) => !o)}>
          ☰{history.length > 0 && <span className="kv-chat-history-badge">{history.length}</span>}
        </button>
        {onClose && (
          <button type="button" className="kv-icon-button" aria-label="关闭大纲助手" title="关闭大纲助手" onClick={onClose}>
            ×
          </button>
        )}
      </div>
      {historyOpen && historyButton.current && <HistoryList history={history} anchor={historyButton.current} onClose={() => setHistoryOpen(false)} onAsk={ask} />}
      <ConversationDialogs
        asking={asking}
        clearCount={history.length}
        onDelete={removeOutlineConversation}
        onClear={() => {
          for (const c of history) removeOutlineConversation(c.id);
        }}
        onDone={() => setAsking(null)}
      />
    </header>
  );
}
