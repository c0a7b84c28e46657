// The writing chat beside the editor: header, the active conversation's messages and the composer.
// Sending goes to the chat turn through the services table; until a turn is installed the send
// button says why it cannot send.
import { LatestButton } from '../../chat/LatestButton';
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { subscribeWorkspaceServices, workspaceServices, type WorkspaceServices } from '../../project/workspace-services';
import { ChatEmptyState, WRITE_FIRST_CHAPTER_REQUEST } from '../../chat/ChatEmptyState';
import { outlineHistoryReferences, skillReferences } from '../../chat/skill-references';
import { useWikiStore } from '../../project/wiki-store';
import { ChatHeader } from './ChatHeader';
import { useChatStore, type ChatMessage, type ReferenceToken } from './chat-store';
import { Composer } from '../../chat/Composer';
import { IngestWriteButton } from './IngestWriteButton';
import { ContextRing } from '../../chat/ContextRing';
import { useLoadingLine } from '../../chat/loading-lines';
import { MessageView } from './MessageView';
import { useTailFirst } from './tail-first';
import { chatRunAbortRegistry } from '../../chat/panel-model';
import { ReferencePicker } from '../../chat/ReferencePicker';
import { chapterReferences, conversationReferences, deductionReferences, memoryReferences, outlineReferences, type ReferenceProvider } from '../../chat/reference-providers';
import { TurnControlsLeft, TurnControlsRight } from './turn/TurnControls';
import { PlanDialogHost, ReplyActions, useTurnComposer, useTurnLifecycle } from './turn/TurnPanelParts';
import { useListScrolling } from '../../chat/list-scrolling';
import { NEW_CONVERSATION_KEY, useTurnStore } from './turn/turn-store';

export const SEND_UNAVAILABLE = '写作对话的生成功能尚未就绪，暂时无法发送。';
const NO_MESSAGES: ChatMessage[] = [];
const NO_CHIPS: ReferenceToken[] = [];

function useProviders(services: WorkspaceServices): ReferenceProvider[] {
  const outlineHistory = services.outlineConversations;
  return useMemo(() => {
    const list: ReferenceProvider[] = [
      chapterReferences,
      memoryReferences,
      outlineReferences,
      deductionReferences,
      skillReferences,
      conversationReferences('chat_history', () => useChatStore.getState().conversations.map((c) => ({ id: c.id, title: c.title }))),
    ];
    const outlines = outlineHistory ? outlineHistoryReferences() : null;
    return outlines ? [...list, outlines] : list;
  }, [outlineHistory]);
}

export function ChatPanel() {
  const project = useWikiStore((s) => s.project);
  const activeId = useChatStore((s) => s.activeConversationId);
  const allMessages = useChatStore((s) => s.messages);
  const messages = useMemo(() => (activeId ? allMessages.filter((m) => m.conversationId === activeId) : NO_MESSAGES), [allMessages, activeId]);
  const streamingText = useChatStore((s) => (activeId ? s.streamingContents[activeId] : undefined));
  const running = useChatStore((s) => (activeId ? s.runStates[activeId]?.status === 'running' : false));
  const usage = useChatStore((s) => s.conversations.find((c) => c.id === s.activeConversationId)?.lastContextUsage);
  const pending = useChatStore((s) => s.pendingReferenceTokens);
  const services = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices);
  const [draft, setDraft] = useState('');
  // Chips belong to their conversation, like its draft; before the first conversation they wait under their own key.
  const chipKey = activeId ?? NEW_CONVERSATION_KEY;
  const tokens = useTurnStore((s) => s.composerChips[chipKey] ?? NO_CHIPS);
  const setTokens = (next: ReferenceToken[]) => useTurnStore.getState().setComposerChips(chipKey, next);
  const [pickerOpen, setPickerOpen] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const shown = useTailFirst(messages, activeId, list);
  const panel = useRef<HTMLDivElement>(null);
  const providers = useProviders(services);
  const loadingLine = useLoadingLine(running && !streamingText);

  // While the chat is open the turn's skills follow the novel's data version, read before a send asks.
  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    void import('./turn/chat-turn').then((m) => {
      if (live) stop = m.keepChatSkillsLoaded();
    });
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  // A draft belongs to its conversation: switching restores that conversation's draft.
  useEffect(() => {
    const conv = useChatStore.getState().conversations.find((c) => c.id === activeId);
    setDraft(conv?.inputDraft ?? '');
  }, [activeId]);

  // References sent from elsewhere (the directory, the memory views) land in the composer.
  useEffect(() => {
    if (pending.length === 0) return;
    const chat = useChatStore.getState();
    const taken = chat.consumePendingReferenceTokens();
    const target = chat.activeConversationId ?? chat.createConversation();
    useTurnStore.getState().addComposerChips(target, taken);
    panel.current?.querySelector<HTMLTextAreaElement>('textarea')?.focus();
  }, [pending]);

  const { userScrolled, scrollToLatest } = useListScrolling(list, activeId, [shown, streamingText]);
  useTurnLifecycle();
  // The turn drops the conversation's chips itself; the draft shown here follows.
  const clearComposer = useCallback(() => setDraft(''), []);
  const turn = useTurnComposer(activeId, clearComposer);

  const send = services.sendChatMessage;
  const blockedReason = send ? turn.blockedReason : SEND_UNAVAILABLE;

  const onChange = (text: string) => {
    setDraft(text);
    if (activeId) useChatStore.getState().setConversationInputDraft(activeId, text);
  };

  const submit = (text: string, refs: ReferenceToken[]) => {
    if (!send) return;
    const chat = useChatStore.getState();
    let conversationId = chat.activeConversationId;
    if (!conversationId) {
      // The first send creates the conversation; the text and chips move into it, so a refused send keeps them.
      conversationId = chat.createConversation();
      chat.setConversationInputDraft(conversationId, text);
      useTurnStore.getState().moveComposerChips(NEW_CONVERSATION_KEY, conversationId);
    }
    // The turn clears the composer once it has taken the text; a refused send keeps it.
    send({ conversationId, text, references: refs }).catch((err) => console.error('[chat] 发送失败:', err));
  };

  const stop = activeId && chatRunAbortRegistry.has(activeId) ? () => void import('./turn/chat-turn').then((m) => m.stopChatRun()) : undefined;

  const lastAssistant = [...messages].reverse().find((m) => m.role === 'assistant');
  const streamingMessage: ChatMessage | null =
    streamingText !== undefined && activeId ? { id: 'streaming', role: 'assistant', content: '', timestamp: Date.now(), conversationId: activeId } : null;

  return (
    <div ref={panel} className="kv-chat-panel" data-ui-ai-panel="">
      <ChatHeader />
      <div ref={list} className="kv-chat-messages" aria-live="polite">
        {messages.length === 0 && !streamingMessage ? (
          <ChatEmptyState
            onGenerateOutline={services.openNovelOutlineWizard}
            generateOutlineBlockedReason={services.novelOutlineBlockedReason?.() ?? null}
            onWriteFirstChapter={send ? () => submit(WRITE_FIRST_CHAPTER_REQUEST, []) : undefined}
          />
        ) : (
          shown.map((m) => (
            <div key={m.id}>
              <MessageView message={m} isLastAssistant={m === lastAssistant} running={!!m.isAgentRunning && running} streamingText={m.isAgentRunning && running ? streamingText : undefined} loadingLine={m.isAgentRunning ? loadingLine : undefined} />
              {m === lastAssistant && activeId && <ReplyActions message={m} conversationId={activeId} streaming={running} />}
            </div>
          ))
        )}
        {streamingMessage && !messages.some((m) => m.isAgentRunning) && <MessageView message={streamingMessage} streamingText={streamingText} running={running} loadingLine={loadingLine} />}
        {!streamingMessage && running && !messages.some((m) => m.isAgentRunning) && (
          <MessageView message={{ id: 'waiting', role: 'assistant', content: '', timestamp: 0, conversationId: activeId ?? '' }} running loadingLine={loadingLine} streamingText="" />
        )}
      </div>
      <LatestButton show={running && userScrolled} onClick={scrollToLatest} />
      {turn.warning && (
        <p className="kv-turn-warning" role="alert">
          {turn.warning}
        </p>
      )}
      <IngestWriteButton conversationId={activeId} />
      <Composer
        value={draft}
        tokens={tokens}
        placeholder="写下你的想法，或 @ 引用资料..."
        disabled={turn.planPending}
        blockedReason={blockedReason}
        streaming={running}
        footerLeft={<TurnControlsLeft />}
        footerRight={
          <>
            {usage ? <ContextRing usage={usage} onNewConversation={() => useChatStore.getState().createConversation()} /> : null}
            <TurnControlsRight disabled={running} />
          </>
        }
        onChange={onChange}
        onTokensChange={setTokens}
        onSubmit={submit}
        onStop={stop}
        onAtTrigger={() => setPickerOpen(true)}
      />
      <PlanDialogHost activeId={activeId} />
      <ReferencePicker
        open={pickerOpen}
        providers={providers}
        projectPath={project?.path ?? null}
        onClose={() => setPickerOpen(false)}
        onConfirm={(picked) => {
          useTurnStore.getState().addComposerChips(chipKey, picked);
          panel.current?.querySelector<HTMLTextAreaElement>('textarea')?.focus();
        }}
      />
    </div>
  );
}
