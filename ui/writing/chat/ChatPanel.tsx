// The writing chat beside the editor: header, the active conversation's messages and the composer.
// Sending goes to the chat turn through the services table; until a turn is installed the send
// button says why it cannot send.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { subscribeWorkspaceServices, workspaceServices, type WorkspaceServices } from '../../project/workspace-services';
import { ChatEmptyState } from './ChatEmptyState';
import { outlineHistoryReferences, skillReferences } from './skill-references';
import { useWikiStore } from '../../project/wiki-store';
import { ChatHeader } from './ChatHeader';
import { useChatStore, type ChatMessage, type ReferenceToken } from './chat-store';
import { Composer } from './Composer';
import { ContextRing } from './ContextRing';
import { useLoadingLine } from './loading-lines';
import { MessageView } from './MessageView';
import { chatRunAbortRegistry } from './panel-model';
import { ReferencePicker } from './ReferencePicker';
import { chapterReferences, conversationReferences, deductionReferences, memoryReferences, outlineReferences, type ReferenceProvider } from './reference-providers';

export const SEND_UNAVAILABLE = '写作对话的生成功能尚未就绪，暂时无法发送。';
const NO_MESSAGES: ChatMessage[] = [];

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
  const [tokens, setTokens] = useState<ReferenceToken[]>([]);
  const [pickerOpen, setPickerOpen] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const providers = useProviders(services);
  const loadingLine = useLoadingLine(running && !streamingText);

  // A draft belongs to its conversation: switching restores that conversation's draft.
  useEffect(() => {
    const conv = useChatStore.getState().conversations.find((c) => c.id === activeId);
    setDraft(conv?.inputDraft ?? '');
    setTokens([]);
  }, [activeId]);

  // References sent from elsewhere (the directory, the memory views) land in the composer.
  useEffect(() => {
    if (pending.length === 0) return;
    const taken = useChatStore.getState().consumePendingReferenceTokens();
    setTokens((t) => [...t, ...taken]);
    panel.current?.querySelector<HTMLTextAreaElement>('textarea')?.focus();
  }, [pending]);

  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages.length, streamingText, activeId]);

  const send = services.sendChatMessage;
  const blockedReason = send ? null : SEND_UNAVAILABLE;

  const onChange = (text: string) => {
    setDraft(text);
    if (activeId) useChatStore.getState().setConversationInputDraft(activeId, text);
  };

  const submit = (text: string, refs: ReferenceToken[]) => {
    if (!send) return;
    const chat = useChatStore.getState();
    const conversationId = chat.activeConversationId ?? chat.createConversation();
    setDraft('');
    setTokens([]);
    chat.setConversationInputDraft(conversationId, '');
    send({ conversationId, text, references: refs }).catch((err) => console.error('[chat] 发送失败:', err));
  };

  const stop =
    activeId && chatRunAbortRegistry.has(activeId)
      ? () => {
          const runId = useChatStore.getState().runStates[activeId]?.runId;
          chatRunAbortRegistry.abort(activeId);
          if (runId) useChatStore.getState().stopConversationRun(activeId, runId);
        }
      : undefined;

  const lastAssistant = [...messages].reverse().find((m) => m.role === 'assistant');
  const streamingMessage: ChatMessage | null =
    streamingText !== undefined && activeId ? { id: 'streaming', role: 'assistant', content: '', timestamp: Date.now(), conversationId: activeId } : null;

  return (
    <div ref={panel} className="kv-chat-panel" data-ui-ai-panel="">
      <ChatHeader />
      <div ref={list} className="kv-chat-messages" aria-live="polite">
        {messages.length === 0 && !streamingMessage ? (
          <ChatEmptyState />
        ) : (
          messages.map((m) => <MessageView key={m.id} message={m} isLastAssistant={m === lastAssistant} running={false} />)
        )}
        {streamingMessage && <MessageView message={streamingMessage} streamingText={streamingText} running={running} loadingLine={loadingLine} />}
        {!streamingMessage && running && (
          <MessageView message={{ id: 'waiting', role: 'assistant', content: '', timestamp: 0, conversationId: activeId ?? '' }} running loadingLine={loadingLine} streamingText="" />
        )}
      </div>
      <Composer
        value={draft}
        tokens={tokens}
        blockedReason={blockedReason}
        streaming={running}
        footerRight={usage ? <ContextRing usage={usage} /> : null}
        onChange={onChange}
        onTokensChange={setTokens}
        onSubmit={submit}
        onStop={stop}
        onAtTrigger={() => setPickerOpen(true)}
      />
      <ReferencePicker
        open={pickerOpen}
        providers={providers}
        projectPath={project?.path ?? null}
        onClose={() => setPickerOpen(false)}
        onConfirm={(picked) => {
          setTokens((t) => [...t, ...picked]);
          panel.current?.querySelector<HTMLTextAreaElement>('textarea')?.focus();
        }}
      />
    </div>
  );
}
