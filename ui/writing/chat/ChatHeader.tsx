// The conversation header of the writing chat: title and run state, new conversation, the history
// menu (switch, delete, clean up old conversations) and the close button.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { t } from '../../lib/i18n';
import { useWikiStore } from '../../project/wiki-store';
import { ConversationDialogs, type ConversationAsking } from '../../chat/ConversationDialogs';
import { RunBadge } from '../../chat/RunBadge';
import { deleteConversationFile } from './chat-persist';
import { useChatStore } from './chat-store';
import { canStartNewConversation, chatRunAbortRegistry, chipTime, chipTitle, menuKeyTarget, NEW_CONVERSATION_HINT, oldConversations, popoverPlacement, type PopoverPlacement } from '../../chat/panel-model';

/** Everything a deleted conversation leaves: its run stopped, its stream, its entry and its file. */
export function removeConversation(id: string): void {
  const chat = useChatStore.getState();
  chatRunAbortRegistry.abort(id);
  const runId = chat.runStates[id]?.runId;
  if (runId) chat.stopConversationRun(id, runId);
  chat.clearStreaming(id);
  chat.deleteConversation(id);
  const project = useWikiStore.getState().project;
  if (project) void deleteConversationFile(project.path, id);
}

function HistoryMenu({ anchor, onClose }: { anchor: HTMLElement; onClose: () => void }) {
  const conversations = useChatStore((s) => s.conversations);
  const activeId = useChatStore((s) => s.activeConversationId);
  const runStates = useChatStore((s) => s.runStates);
  const messages = useChatStore((s) => s.messages);
  const novel = useWikiStore((s) => s.novelMode);
  const menu = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<PopoverPlacement | null>(null);
  const [asking, setAsking] = useState<ConversationAsking>(null);
  const old = oldConversations(conversations, activeId, runStates);

  useLayoutEffect(() => {
    const follow = () => setPlace(popoverPlacement(anchor.getBoundingClientRect(), { width: window.innerWidth, height: window.innerHeight }));
    follow();
    window.addEventListener('resize', follow);
    return () => window.removeEventListener('resize', follow);
  }, [anchor]);

  useEffect(() => {
    menu.current?.querySelector<HTMLButtonElement>('button:not([disabled])')?.focus();
    const outside = (e: MouseEvent) => {
      if (asking) return;
      if (!menu.current?.contains(e.target as Node) && !anchor.contains(e.target as Node)) onClose();
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [anchor, onClose, asking]);

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      onClose();
      anchor.focus();
      return;
    }
    const buttons = Array.from(menu.current?.querySelectorAll<HTMLButtonElement>('button:not([disabled])') ?? []);
    const next = menuKeyTarget(e.key, buttons.indexOf(document.activeElement as HTMLButtonElement), buttons.length);
    if (next !== null) {
      e.preventDefault();
      buttons[next].focus();
    }
  };

  const askDelete = (id: string) => {
    if (runStates[id]?.status === 'running') setAsking({ kind: 'delete', id });
    else removeConversation(id);
  };

  const count = (id: string) => messages.filter((m) => m.conversationId === id).length;

  return (
    <>
      <div
        ref={menu}
        role="dialog"
        aria-label="写作会话历史"
        className="kv-chat-history"
        onKeyDown={onKey}
        style={place ? { left: place.left, width: place.width, maxHeight: place.maxHeight, top: place.top, bottom: place.bottom } : { visibility: 'hidden' }}
      >
        {old.length > 0 && (
          <div className="kv-chat-history-head">
            <span>全部会话 {conversations.length} 条</span>
            <button type="button" title={`仅清理 ${old.length} 条旧会话，保留当前和运行中的会话`} onClick={() => setAsking({ kind: 'clear' })}>
              清理旧会话
            </button>
          </div>
        )}
        {conversations.length === 0 ? (
          <div className="kv-chat-history-empty">{t(novel ? 'novel.chat.noHistoryConversations' : 'chat.noHistoryConversations')}</div>
        ) : (
          <ul>
            {conversations.map((c) => (
              <li key={c.id} className="kv-chat-history-chip" data-active={c.id === activeId || undefined}>
                <button type="button" className="kv-chat-history-open" title={c.title} onClick={() => useChatStore.getState().setActiveConversation(c.id)}>
                  <RunBadge state={runStates[c.id]} />
                  <span className="kv-chat-history-title">{chipTitle(c.title)}</span>
                  <span className="kv-chat-history-meta">
                    {count(c.id)} · {chipTime(c.updatedAt)}
                  </span>
                </button>
                <button type="button" className="kv-chat-history-delete" aria-label="删除会话" title="删除会话" onClick={() => askDelete(c.id)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
      <ConversationDialogs
        asking={asking}
        clearCount={old.length}
        onDelete={removeConversation}
        onClear={() => {
          for (const c of old) removeConversation(c.id);
        }}
        onDone={() => setAsking(null)}
      />
    </>
  );
}

export function ChatHeader() {
  const novel = useWikiStore((s) => s.novelMode);
  const activeId = useChatStore((s) => s.activeConversationId);
  const active = useChatStore((s) => s.conversations.find((c) => c.id === s.activeConversationId));
  const runState = useChatStore((s) => (activeId ? s.runStates[activeId] : undefined));
  const hasUserMessage = useChatStore((s) => s.messages.some((m) => m.conversationId === activeId && m.role === 'user'));
  const conversations = useChatStore((s) => s.conversations);
  const runStates = useChatStore((s) => s.runStates);
  const [menuOpen, setMenuOpen] = useState(false);
  const historyButton = useRef<HTMLButtonElement>(null);
  const canNew = canStartNewConversation(activeId, hasUserMessage);
  const oldCount = oldConversations(conversations, activeId, runStates).length;
  const newLabel = t(novel ? 'novel.chat.newChat' : 'chat.newChat');
  const historyLabel = t(novel ? 'novel.chat.conversationHistory' : 'chat.conversationHistory');

  // The menu belongs to the conversation it was opened over.
  useEffect(() => setMenuOpen(false), [activeId]);

  return (
    <header className="kv-chat-header" data-ui-ai-header="">
      <div className="kv-chat-title-block">
        <span className="kv-chat-title-mark">写作助手</span>
        <span className="kv-chat-title">{active?.title ?? '标题'}</span>
        <RunBadge state={runState} />
      </div>
      <div className="kv-chat-header-tools" data-ui-ai-tools="">
        <button
          type="button"
          className="kv-icon-button"
          aria-label={canNew ? newLabel : `${newLabel}（${NEW_CONVERSATION_HINT}）`}
          title={canNew ? newLabel : NEW_CONVERSATION_HINT}
          disabled={!canNew}
          onClick={() => useChatStore.getState().createConversation()}
        >
          ＋
        </button>
        <button ref={historyButton} type="button" className="kv-icon-button kv-chat-history-button" aria-label={historyLabel} title={historyLabel} aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)}>
          ☰{oldCount > 0 && <span className="kv-chat-history-badge">{oldCount}</span>}
        </button>
        <button type="button" className="kv-icon-button" aria-label="关闭写作助手" title="关闭写作助手" onClick={() => useWikiStore.getState().setChatExpanded(false)}>
          ×
        </button>
      </div>
      {menuOpen && historyButton.current && <HistoryMenu anchor={historyButton.current} onClose={() => setMenuOpen(false)} />}
    </header>
  );
}
