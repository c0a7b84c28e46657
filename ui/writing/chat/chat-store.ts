// The writing chat's conversations in memory: per-conversation settings, every message, the text
// being streamed per conversation, run states (three runs at most at a time) and references
// waiting for the composer. Saved and loaded with the project by chat-persist.
import { create } from 'zustand';
import { t } from '../../lib/i18n';
import type { ContextUsage, SessionSummary } from '../../chat/context-usage';
import type { ReferenceToken, ReplyReference } from '../../chat/chat-types';
import { canStartRun, failRun, finishRun, interruptedRun, openedRun, startRun, stopRun, type RunState, type RunStates } from '../../project/conversation-runs';

export type { ReferenceToken, ReplyReference } from '../../chat/chat-types';
export { MAX_CONCURRENT_RUNS, INTERRUPTED_ERROR, type RunState, type RunStatus } from '../../project/conversation-runs';

export interface Conversation {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  deAiMode: boolean;
  selectedDeAiSkillId?: string | null;
  inputDraft: string;
  contextSummary?: SessionSummary;
  lastContextUsage?: ContextUsage;
}

/** A message as the chat keeps it; the chat turn adds tool calls, stages and the like. */
export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant' | 'system';
  content: string;
  timestamp: number;
  conversationId: string;
  references?: ReplyReference[];
  discarded?: boolean;
  chapterRef?: unknown;
  [field: string]: unknown;
}

export const DEFAULT_MAX_HISTORY_MESSAGES = 20;
const TITLE_CHARS = 50;

let messageCounter = 0;

export function newConversationId(now = Date.now()): string {
  let rand = '';
  while (rand.length < 6) rand += Math.floor(Math.random() * 36).toString(36);
  return `conv_${now}_${rand}`;
}

interface ChatState {
  conversations: Conversation[];
  activeConversationId: string | null;
  messages: ChatMessage[];
  streamingContents: Record<string, string>;
  runStates: Record<string, RunState>;
  pendingReferenceTokens: ReferenceToken[];
  mode: 'chat' | 'ingest';
  ingestSource: string | null;
  maxHistoryMessages: number;
}

interface ChatActions {
  createConversation: () => string;
  deleteConversation: (id: string) => void;
  setActiveConversation: (id: string | null) => void;
  renameConversation: (id: string, title: string) => void;
  setConversationDeAiMode: (id: string, on: boolean) => void;
  setConversationDeAiSkillId: (id: string, skillId: string | null) => void;
  setConversationContextSummary: (id: string, summary: SessionSummary | undefined) => void;
  setConversationContextUsage: (id: string, usage: ContextUsage | undefined) => void;
  setConversationInputDraft: (id: string, draft: string) => void;
  setMessageChapterRef: (messageId: string, ref: unknown) => void;
  addMessage: (role: ChatMessage['role'], content: string, extra?: Partial<ChatMessage>) => ChatMessage | null;
  setMessages: (messages: ChatMessage[]) => void;
  updateMessage: (messageId: string, patch: Partial<ChatMessage>) => void;
  setConversations: (conversations: Conversation[]) => void;
  canStartConversationRun: (id: string) => boolean;
  startConversationRun: (id: string, runId: string) => boolean;
  finishConversationRun: (id: string, activeId: string | null, runId: string) => void;
  failConversationRun: (id: string, error: string, runId: string) => void;
  stopConversationRun: (id: string, runId: string) => void;
  setLoadedRunStates: (states: Record<string, RunState>) => void;
  startStreaming: (id: string) => void;
  appendStreamToken: (token: string, id: string) => void;
  setStreamingContent: (text: string, id: string) => void;
  finalizeStream: (content: string, references?: ReplyReference[], conversationId?: string) => void;
  clearStreaming: (id: string) => void;
  isConversationStreaming: (id: string) => boolean;
  getStreamingContent: (id: string) => string;
  isAnyStreaming: () => boolean;
  setMode: (mode: 'chat' | 'ingest') => void;
  setIngestSource: (source: string | null) => void;
  setMaxHistoryMessages: (n: number) => void;
  clearMessages: () => void;
  removeLastAssistantMessage: () => void;
  markLastAssistantDiscarded: () => void;
  enqueueReferenceTokens: (tokens: ReferenceToken[]) => void;
  consumePendingReferenceTokens: () => ReferenceToken[];
  getActiveMessages: () => ChatMessage[];
  reset: () => void;
}

export type ChatStore = ChatState & ChatActions;

function initialState(): ChatState {
  return {
    conversations: [],
    activeConversationId: null,
    messages: [],
    streamingContents: {},
    runStates: {},
    pendingReferenceTokens: [],
    mode: 'chat',
    ingestSource: null,
    maxHistoryMessages: DEFAULT_MAX_HISTORY_MESSAGES,
  };
}

function without<T>(record: Record<string, T>, key: string): Record<string, T> {
  if (!(key in record)) return record;
  const next = { ...record };
  delete next[key];
  return next;
}

function lastAssistantIndex(messages: ChatMessage[], conversationId: string | null): number {
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].conversationId === conversationId && messages[i].role === 'assistant') return i;
  }
  return -1;
}

export const useChatStore = create<ChatStore>()((set, get) => {
  const touch = (id: string, patch: Partial<Conversation>) =>
    set((s) => ({ conversations: s.conversations.map((c) => (c.id === id ? { ...c, ...patch, updatedAt: Date.now() } : c)) }));
  // A run is only ever ended by the run that holds it; a late callback of an older run is ignored.
  const endRun = (id: string, next: (states: RunStates, now: number) => RunStates | null, needsConversation: boolean) => {
    const s = get();
    if (needsConversation && !s.conversations.some((c) => c.id === id)) return;
    const runStates = next(s.runStates, Date.now());
    if (runStates) set({ runStates });
  };
  return {
    ...initialState(),
    createConversation: () => {
      const now = Date.now();
      const conv: Conversation = { id: newConversationId(now), title: t('chat.newConversation'), createdAt: now, updatedAt: now, deAiMode: false, inputDraft: '' };
      set((s) => ({ conversations: [conv, ...s.conversations], activeConversationId: conv.id }));
      return conv.id;
    },
    deleteConversation: (id) =>
      set((s) => {
        const conversations = s.conversations.filter((c) => c.id !== id);
        return {
          conversations,
          messages: s.messages.filter((m) => m.conversationId !== id),
          streamingContents: without(s.streamingContents, id),
          runStates: without(s.runStates, id),
          activeConversationId: s.activeConversationId === id ? conversations[0]?.id ?? null : s.activeConversationId,
        };
      }),
    setActiveConversation: (id) => set((s) => ({ activeConversationId: id, runStates: openedRun(s.runStates, id, Date.now()) })),
    renameConversation: (id, title) => touch(id, { title }),
    setConversationDeAiMode: (id, on) => touch(id, { deAiMode: on }),
    setConversationDeAiSkillId: (id, skillId) => touch(id, { selectedDeAiSkillId: skillId }),
    setConversationContextSummary: (id, summary) => touch(id, { contextSummary: summary }),
    setConversationContextUsage: (id, usage) => touch(id, { lastContextUsage: usage }),
    setConversationInputDraft: (id, draft) => set((s) => ({ conversations: s.conversations.map((c) => (c.id === id ? { ...c, inputDraft: draft } : c)) })),
    setMessageChapterRef: (messageId, ref) => set((s) => ({ messages: s.messages.map((m) => (m.id === messageId ? { ...m, chapterRef: ref } : m)) })),
    addMessage: (role, content, extra) => {
      const s = get();
      const convId = s.activeConversationId;
      if (!convId) return null;
      const message: ChatMessage = { ...extra, id: String(++messageCounter), role, content, timestamp: Date.now(), conversationId: convId };
      const firstUser = role === 'user' && !s.messages.some((m) => m.conversationId === convId && m.role === 'user');
      set({
        messages: [...s.messages, message],
        conversations: s.conversations.map((c) =>
          c.id === convId ? { ...c, updatedAt: message.timestamp, ...(firstUser ? { title: Array.from(content).slice(0, TITLE_CHARS).join('') } : {}) } : c,
        ),
      });
      return message;
    },
    setMessages: (messages) => set({ messages }),
    updateMessage: (messageId, patch) => set((s) => ({ messages: s.messages.map((m) => (m.id === messageId ? { ...m, ...patch } : m)) })),
    setConversations: (conversations) => set({ conversations }),
    canStartConversationRun: (id) => canStartRun(get().runStates, id),
    startConversationRun: (id, runId) => {
      const runStates = startRun(get().runStates, id, runId, Date.now());
      if (!runStates) return false;
      set({ runStates });
      return true;
    },
    finishConversationRun: (id, activeId, runId) => endRun(id, (states, now) => finishRun(states, id, activeId, runId, now), true),
    failConversationRun: (id, error, runId) => endRun(id, (states, now) => failRun(states, id, error, runId, now), true),
    stopConversationRun: (id, runId) => endRun(id, (states, now) => stopRun(states, id, runId, now), false),
    setLoadedRunStates: (states) => {
      const now = Date.now();
      const next: Record<string, RunState> = {};
      for (const [id, st] of Object.entries(states)) next[id] = st.status === 'running' ? interruptedRun(now) : st;
      set({ runStates: next });
    },
    startStreaming: (id) => set((s) => ({ streamingContents: { ...s.streamingContents, [id]: '' } })),
    appendStreamToken: (token, id) => set((s) => ({ streamingContents: { ...s.streamingContents, [id]: (s.streamingContents[id] ?? '') + token } })),
    setStreamingContent: (text, id) => set((s) => ({ streamingContents: { ...s.streamingContents, [id]: text } })),
    finalizeStream: (content, references, conversationId) => {
      const s = get();
      const convId = conversationId ?? s.activeConversationId;
      if (!convId) return;
      const now = Date.now();
      const message: ChatMessage = { id: String(++messageCounter), role: 'assistant', content, timestamp: now, conversationId: convId, references };
      set({
        messages: [...s.messages, message],
        streamingContents: without(s.streamingContents, convId),
        conversations: s.conversations.map((c) => (c.id === convId ? { ...c, updatedAt: now } : c)),
      });
    },
    clearStreaming: (id) => set((s) => ({ streamingContents: without(s.streamingContents, id) })),
    isConversationStreaming: (id) => id in get().streamingContents,
    getStreamingContent: (id) => get().streamingContents[id] ?? '',
    isAnyStreaming: () => Object.keys(get().streamingContents).length > 0,
    setMode: (mode) => set({ mode }),
    setIngestSource: (ingestSource) => set({ ingestSource }),
    setMaxHistoryMessages: (n) => set({ maxHistoryMessages: n }),
    clearMessages: () => set((s) => ({ messages: s.messages.filter((m) => m.conversationId !== s.activeConversationId) })),
    removeLastAssistantMessage: () =>
      set((s) => {
        const i = lastAssistantIndex(s.messages, s.activeConversationId);
        return i < 0 ? {} : { messages: s.messages.filter((_, k) => k !== i) };
      }),
    markLastAssistantDiscarded: () =>
      set((s) => {
        const i = lastAssistantIndex(s.messages, s.activeConversationId);
        return i < 0 ? {} : { messages: s.messages.map((m, k) => (k === i ? { ...m, discarded: true, content: '' } : m)) };
      }),
    enqueueReferenceTokens: (tokens) => {
      if (tokens.length > 0) set((s) => ({ pendingReferenceTokens: [...s.pendingReferenceTokens, ...tokens] }));
    },
    consumePendingReferenceTokens: () => {
      const tokens = get().pendingReferenceTokens;
      if (tokens.length > 0) set({ pendingReferenceTokens: [] });
      return tokens;
    },
    getActiveMessages: () => {
      const s = get();
      return s.messages.filter((m) => m.conversationId === s.activeConversationId);
    },
    reset: () => set({ ...initialState(), maxHistoryMessages: get().maxHistoryMessages }),
  };
});

/** Message ids restart at 1 with the program; loaded messages keep theirs, so new ones continue past them. */
export function noteLoadedMessageIds(messages: ChatMessage[]): void {
  for (const m of messages) {
    const n = Number(m.id);
    if (Number.isInteger(n) && n > messageCounter) messageCounter = n;
  }
}
