// The chat and the review items in the project's working folder: ".kavi/conversations.json" with
// one ".kavi/chats/<id>.json" per conversation, ".kavi/review.json", and the older single-file
// forms read once and upgraded. Saves of one kind never interleave (a lock per project and kind),
// every file write is retried, and the list of conversations is replaced atomically so that a torn
// file can never make the next load forget every conversation.
import { createDirectory, deleteFile, readFile, readFiles, writeFileAtomic } from '../../project/fs';
import { loadStoreFile, parsedStoreText, salvageJsonMembers, salvageJsonRecords, saveStoreFile, type StoreFileShape } from '../../project/keep-aside';
import { getContextHub } from '../../context';
import { withKeyLock } from '../../lib/key-lock';
import { normalizePath } from '../../lib/path-utils';
import { normalizeContextUsage, isLegacySessionSummary, normalizeSessionSummary } from '../../chat/context-usage';
import { INTERRUPTED_ERROR, noteLoadedMessageIds, type ChatMessage, type Conversation, type RunState, type RunStatus } from './chat-store';
import type { ReviewItem } from '../../project/review-store';

export const FALLBACK_HISTORY_LIMIT = 100;
export const RETRY_DELAYS_MS = [500, 1000, 2000];

// Ids build file paths to write and delete; anything else in a stored list is refused.
const CONVERSATION_ID = /^(?:conv_\d+_[a-z0-9]{6}|default)$/;

export function isSafeConversationId(id: unknown): id is string {
  return typeof id === 'string' && CONVERSATION_ID.test(id);
}

const root = (projectPath: string) => normalizePath(projectPath).replace(/\/+$/, '');
const kaviDir = (p: string) => `${root(p)}/.kavi`;
export const conversationsFile = (p: string) => `${kaviDir(p)}/conversations.json`;
export const chatFile = (p: string, id: string) => `${kaviDir(p)}/chats/${id}.json`;
export const reviewFile = (p: string) => `${kaviDir(p)}/review.json`;
export const legacyHistoryFile = (p: string) => `${kaviDir(p)}/chat-history.json`;

// --- lock and retries -----------------------------------------------------------------------------

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function retriedWrite(label: string, write: () => Promise<void>): Promise<void> {
  for (let k = 0; ; k++) {
    try {
      await write();
      return;
    } catch (err) {
      if (k >= RETRY_DELAYS_MS.length) throw err;
      const ms = RETRY_DELAYS_MS[k];
      console.warn(`persist: ${label} 失败(第${k + 1}次)，${ms}ms 后重试:`, err);
      await sleep(ms);
    }
  }
}

async function ensureFolders(projectPath: string): Promise<void> {
  for (const dir of [kaviDir(projectPath), `${kaviDir(projectPath)}/chats`]) {
    // An existing folder or a failure here shows again, with its reason, at the write itself.
    await createDirectory(dir).catch(() => undefined);
  }
}

const json = (value: unknown) => JSON.stringify(value, null, 2);

// --- normalisation --------------------------------------------------------------------------------

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

const RUN_STATUSES: readonly RunStatus[] = ['idle', 'running', 'completed_unread', 'failed', 'interrupted'];

export function normalizeConversation(raw: unknown): { conversation: Conversation; legacySummary: boolean } | null {
  if (!isRecord(raw) || !isSafeConversationId(raw.id)) return null;
  const now = Date.now();
  const conversation: Conversation = {
    id: raw.id,
    title: typeof raw.title === 'string' ? raw.title : '',
    createdAt: typeof raw.createdAt === 'number' ? raw.createdAt : now,
    updatedAt: typeof raw.updatedAt === 'number' ? raw.updatedAt : now,
    deAiMode: raw.deAiMode === true,
    inputDraft: typeof raw.inputDraft === 'string' ? raw.inputDraft : '',
  };
  if (typeof raw.selectedDeAiSkillId === 'string' || raw.selectedDeAiSkillId === null) conversation.selectedDeAiSkillId = raw.selectedDeAiSkillId;
  const summary = normalizeSessionSummary(raw.contextSummary);
  if (summary) conversation.contextSummary = summary;
  const usage = normalizeContextUsage(raw.lastContextUsage);
  if (usage) conversation.lastContextUsage = usage;
  return { conversation, legacySummary: raw.contextSummary !== undefined && isLegacySessionSummary(raw.contextSummary) };
}

function normalizeConversations(list: unknown[]): { conversations: Conversation[]; legacy: boolean } {
  const conversations: Conversation[] = [];
  const seen = new Set<string>();
  let legacy = false;
  for (const raw of list) {
    const n = normalizeConversation(raw);
    if (!n || seen.has(n.conversation.id)) continue;
    seen.add(n.conversation.id);
    conversations.push(n.conversation);
    legacy ||= n.legacySummary;
  }
  return { conversations, legacy };
}

/** Run states of loaded conversations only; one still running when the program stopped is interrupted. */
export function normalizeRunStates(raw: unknown, conversations: Conversation[], now = Date.now()): Record<string, RunState> {
  const out: Record<string, RunState> = {};
  if (!isRecord(raw)) return out;
  const ids = new Set(conversations.map((c) => c.id));
  for (const [id, st] of Object.entries(raw)) {
    if (!ids.has(id) || !isRecord(st) || !RUN_STATUSES.includes(st.status as RunStatus)) continue;
    if (st.status === 'running') {
      out[id] = { status: 'interrupted', error: INTERRUPTED_ERROR, updatedAt: now };
      continue;
    }
    const state: RunState = { status: st.status as RunStatus, updatedAt: typeof st.updatedAt === 'number' ? st.updatedAt : now };
    if (typeof st.runId === 'string') state.runId = st.runId;
    if (typeof st.error === 'string') state.error = st.error;
    out[id] = state;
  }
  return out;
}

function messagesFrom(raw: unknown, conversationId?: string): ChatMessage[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter((m): m is ChatMessage => isRecord(m) && typeof m.role === 'string' && (conversationId === undefined || m.conversationId === conversationId || m.conversationId === undefined)).map((m) => (conversationId && m.conversationId === undefined ? { ...m, conversationId } : m));
}

// --- chat ------------------------------------------------------------------------------------------

export interface ChatHistory {
  conversations: Conversation[];
  messages: ChatMessage[];
  runStates: Record<string, RunState>;
}

const emptyHistory = (): ChatHistory => ({ conversations: [], messages: [], runStates: {} });

/** A limit of 0, a negative or a missing one keeps 100 messages per conversation. */
export function effectiveHistoryLimit(limit: number | undefined): number {
  return limit !== undefined && Number.isFinite(limit) && limit > 0 ? Math.floor(limit) : FALLBACK_HISTORY_LIMIT;
}

/** The highest number among the messages' ids (ids of other forms count nothing). */
function highestMessageId(messages: readonly ChatMessage[]): number {
  let high = 0;
  for (const m of messages) {
    const n = Number(m.id);
    if (Number.isSafeInteger(n) && n > high) high = n;
  }
  return high;
}

export async function saveChatHistory(
  projectPath: string,
  conversations: Conversation[],
  messages: ChatMessage[],
  historyLimit: number | undefined,
  runStates: Record<string, RunState>,
): Promise<void> {
  await withKeyLock(`chat:${root(projectPath)}`, async () => {
    await ensureFolders(projectPath);
    const kept = conversations.filter((c) => isSafeConversationId(c.id));
    const keptIds = new Set(kept.map((c) => c.id));
    const states = Object.fromEntries(Object.entries(runStates).filter(([id]) => keptIds.has(id)));
    const listText = json({ conversations: kept, runStates: states, lastMessageId: highestMessageId(messages) });
    await retriedWrite('saveChatHistory(conversations)', () => saveStoreFile(conversationsFile(projectPath), listText));
    const byConversation = new Map<string, ChatMessage[]>(kept.map((c) => [c.id, []]));
    for (const m of messages) byConversation.get(m.conversationId)?.push(m);
    const limit = effectiveHistoryLimit(historyLimit);
    const saved: ChatMessage[] = [];
    for (const c of kept) {
      const list = byConversation.get(c.id) ?? [];
      const last = list.slice(Math.max(0, list.length - limit));
      saved.push(...last);
      const text = json(last);
      await retriedWrite(`saveChatHistory(chat:${c.id})`, () => saveStoreFile(chatFile(projectPath, c.id), text));
    }
    await pruneChatSnapshots(projectPath, saved);
  });
}

/** The Context Hub keeps the "ai-chat" snapshots of the saved messages only; trimmed and deleted ones go. */
async function pruneChatSnapshots(projectPath: string, saved: ChatMessage[]): Promise<void> {
  const ids = saved.flatMap((m) => {
    const ref = m.contextHubSnapshot as { id?: unknown; surface?: unknown } | undefined;
    return ref && ref.surface === 'ai-chat' && typeof ref.id === 'string' ? [ref.id] : [];
  });
  try {
    await getContextHub(projectPath).pruneSnapshots('ai-chat', ids);
  } catch (err) {
    // The chat itself is saved; stale snapshots only cost disk room until the next save.
    console.warn('[chat] 清理上下文快照失败:', err);
  }
}

// Message files are read several at a time (each read is a round trip to the back end); the
// messages keep the order of the conversation list.
const PARALLEL_READS = 64;

const messageFile: StoreFileShape<unknown[]> = {
  empty: () => [],
  parse: (data) => (Array.isArray(data) ? data : null),
  salvage: (text) => salvageJsonRecords(text),
  count: (list) => list.length,
};

async function readMessagesOf(projectPath: string, conversations: Conversation[]): Promise<ChatMessage[]> {
  const perConversation: ChatMessage[][] = new Array(conversations.length);
  let next = 0;
  const worker = async () => {
    while (next < conversations.length) {
      const i = next++;
      const c = conversations[i];
      // A conversation without its file simply has no messages yet; a damaged one is kept aside
      // and the messages that still parse stay.
      const loaded = await loadStoreFile<unknown[]>(chatFile(projectPath, c.id), messageFile);
      perConversation[i] = messagesFrom(loaded.value, c.id);
    }
  };
  await Promise.all(Array.from({ length: Math.min(PARALLEL_READS, conversations.length) }, worker));
  return perConversation.flat();
}

/**
 * The same as `readMessagesOf`, the files read in the back end's batched reads: two hundred
 * conversations in one round trip rather than two hundred. A file that is missing, unreadable or
 * does not parse goes the single file's way (kept aside, salvaged, or empty).
 */
async function readManyMessagesOf(projectPath: string, conversations: Conversation[]): Promise<ChatMessage[]> {
  const paths = conversations.map((c) => chatFile(projectPath, c.id));
  const answers = await readFiles(projectPath, paths);
  const left: number[] = [];
  const perConversation: ChatMessage[][] = answers.map((a, i) => {
    const value = 'text' in a ? parsedStoreText(paths[i], a.text, messageFile) : null;
    if (value === null) left.push(i);
    return value === null ? [] : messagesFrom(value, conversations[i].id);
  });
  if (left.length > 0) {
    const again = await readMessagesOf(projectPath, left.map((i) => conversations[i]));
    left.forEach((i) => (perConversation[i] = again.filter((m) => m.conversationId === conversations[i].id)));
  }
  return perConversation.flat();
}

async function loadLegacyHistory(projectPath: string): Promise<ChatHistory> {
  let text: string;
  try {
    text = await readFile(legacyHistoryFile(projectPath));
  } catch {
    return emptyHistory();
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  if (Array.isArray(parsed)) {
    const messages = messagesFrom(parsed).map((m) => ({ ...m, conversationId: 'default' }));
    const now = Date.now();
    const conversation: Conversation = {
      id: 'default',
      title: 'Previous Conversations',
      createdAt: typeof messages[0]?.timestamp === 'number' ? messages[0].timestamp : now,
      updatedAt: typeof messages.at(-1)?.timestamp === 'number' ? messages.at(-1)!.timestamp : now,
      deAiMode: false,
      inputDraft: '',
    };
    return { conversations: [conversation], messages, runStates: {} };
  }
  if (isRecord(parsed)) {
    const { conversations, legacy } = normalizeConversations(Array.isArray(parsed.conversations) ? parsed.conversations : []);
    const ids = new Set(conversations.map((c) => c.id));
    const messages = messagesFrom(parsed.messages).filter((m) => ids.has(m.conversationId));
    const runStates = normalizeRunStates(parsed.runStates, conversations);
    const result = { conversations, messages, runStates };
    if (legacy) {
      await saveChatHistory(projectPath, conversations, messages, undefined, runStates).catch((err) => console.warn('persist: 旧版合并聊天记录自动迁移失败，下次加载时将重试', err));
    }
    return result;
  }
  console.warn('persist: 聊天历史数据格式无效');
  return emptyHistory();
}

/**
 * A project's chat in two parts: first the list, the run states and the messages of the newest
 * conversation (the one a novel opens on), then `rest`, the messages of every other conversation,
 * read only when asked. A novel with two hundred conversations shows its panel after two reads, not
 * after two hundred.
 */
export interface ChatHistoryInParts {
  history: ChatHistory;
  rest: () => Promise<ChatMessage[]>;
}

/** A list whose summaries are of the old, long form is written again with them made short. */
async function upgradeLegacyList(projectPath: string, legacy: boolean, conversations: Conversation[], runStates: Record<string, RunState>, lastMessageId?: number | null): Promise<void> {
  if (!legacy) return;
  const list = lastMessageId === undefined || lastMessageId === null ? { conversations, runStates } : { conversations, runStates, lastMessageId };
  await retriedWrite('saveChatHistory(conversations)', () => writeFileAtomic(conversationsFile(projectPath), json(list))).catch((err) => console.warn('persist: 旧版上下文摘要自动瘦身失败，下次加载时将重试', err));
}

const newestOf = (conversations: Conversation[]) => conversations.reduce((a, b) => (b.updatedAt > a.updatedAt ? b : a));

export async function loadChatHistoryInParts(projectPath: string): Promise<ChatHistoryInParts> {
  const loaded = await loadStoreFile<unknown>(conversationsFile(projectPath), {
    empty: () => null,
    parse: (data) => (Array.isArray(data) || isRecord(data) ? data : null),
    // What survives of a list cut short or damaged: every conversation record that still parses.
    salvage: (text) => ({ conversations: salvageJsonRecords(text, 'conversations'), runStates: salvageJsonMembers(text, 'runStates') }),
    count: (value) => (isRecord(value) && Array.isArray(value.conversations) ? value.conversations.length : 0),
  });
  if (loaded.value === null) {
    const history = await loadLegacyHistory(projectPath);
    return { history, rest: async () => [] };
  }
  const parsed: unknown = loaded.value;
  const list = Array.isArray(parsed) ? parsed : isRecord(parsed) && Array.isArray(parsed.conversations) ? parsed.conversations : [];
  const { conversations, legacy } = normalizeConversations(list);
  const runStates = Array.isArray(parsed) ? {} : normalizeRunStates(isRecord(parsed) ? parsed.runStates : undefined, conversations);
  // A new message takes the number after the highest loaded one: the other conversations' messages
  // may wait only when the list says how high their numbers go (lists saved before it did not).
  const lastMessageId = isRecord(parsed) && typeof parsed.lastMessageId === 'number' && Number.isSafeInteger(parsed.lastMessageId) && parsed.lastMessageId >= 0 ? parsed.lastMessageId : null;
  if (lastMessageId === null) {
    const messages = await readMessagesOf(projectPath, conversations);
    noteLoadedMessageIds(messages);
    await upgradeLegacyList(projectPath, legacy, conversations, runStates);
    return { history: { conversations, messages, runStates }, rest: async () => [] };
  }
  noteLoadedMessageIds([{ id: String(lastMessageId) } as ChatMessage]);
  const newest = conversations.length > 0 ? newestOf(conversations) : null;
  const messages = newest ? await readMessagesOf(projectPath, [newest]) : [];
  noteLoadedMessageIds(messages);
  await upgradeLegacyList(projectPath, legacy, conversations, runStates, lastMessageId);
  const rest = async () => {
    const others = await readManyMessagesOf(projectPath, conversations.filter((c) => c !== newest));
    noteLoadedMessageIds(others);
    return others;
  };
  return { history: { conversations, messages, runStates }, rest };
}

/**
 * A project's whole chat at once, every conversation's messages in the order of the list. Never
 * fails: whatever cannot be read gives an empty history instead.
 */
export async function loadChatHistory(projectPath: string): Promise<ChatHistory> {
  const { history, rest } = await loadChatHistoryInParts(projectPath);
  const others = await rest();
  if (others.length === 0) return history;
  const order = new Map(history.conversations.map((c, i) => [c.id, i]));
  // Both parts keep each conversation's own order; a stable sort puts the conversations in the list's.
  const messages = [...history.messages, ...others].sort((a, b) => (order.get(a.conversationId) ?? 0) - (order.get(b.conversationId) ?? 0));
  return { ...history, messages };
}

/** Removes a deleted conversation's message file; the list follows at the next save. */
export async function deleteConversationFile(projectPath: string, id: string): Promise<void> {
  if (!isSafeConversationId(id)) return;
  // A file that is already gone is what we wanted.
  await deleteFile(chatFile(projectPath, id)).catch(() => undefined);
}

// --- review items ------------------------------------------------------------------------------------

export async function saveReviewItems(projectPath: string, items: ReviewItem[]): Promise<void> {
  await withKeyLock(`review:${root(projectPath)}`, async () => {
    await ensureFolders(projectPath);
    const text = json(items);
    await retriedWrite('saveReviewItems', () => saveStoreFile(reviewFile(projectPath), text));
  });
}

export async function loadReviewItems(projectPath: string): Promise<ReviewItem[]> {
  const loaded = await loadStoreFile<unknown[]>(reviewFile(projectPath), {
    empty: () => [],
    parse: (data) => (Array.isArray(data) ? data : null),
    salvage: (text) => salvageJsonRecords(text),
    count: (list) => list.length,
  });
  return loaded.value.filter((x): x is ReviewItem => isRecord(x) && typeof x.id === 'string' && typeof x.title === 'string');
}
