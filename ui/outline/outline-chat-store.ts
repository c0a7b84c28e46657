// The outline agent's conversations for the open project: messages, the active conversation, the
// text of running replies, each conversation's run state (three runs at most, shared rules with the
// writing chat) and references waiting for the composer. Saved, debounced, to
// ".kavi/outline-chats.json"; reloaded when a project opens.
//
// The file is the only copy of the writer's outline conversations, so the store writes it atomically
// and only after it has loaded from it; a file it cannot read is copied aside first, and a store that
// did not load its file never prunes the snapshots that file's messages point at.
import { create } from 'zustand';
import { withKeyLock } from '../lib/key-lock';
import { createDirectory, fileExists, readFile, writeFileAtomic } from '../project/fs';
import { keepDamagedFileAside } from '../project/keep-aside';
import { workspaceServices } from '../project/workspace-services';
import { useWikiStore } from '../project/wiki-store';
import { canStartRun, failRun, finishRun, openedRun, startRun, stopRun, withoutRun, type RunState } from '../project/conversation-runs';
import { isRecord } from './protocols';
import { normalizeOutlineChatDocument, outlineChatsPath, outlineKaviDir, referencedSnapshotIds, serializeOutlineChatDocument } from './outline-chat-file';
import type { OutlineChatDocument, OutlineContextSummary, OutlineContextUsage, OutlineConversation, OutlineMessage, OutlineReferenceToken } from './outline-chat-types';

export const OUTLINE_SAVE_DELAY_MS = 500;
export const OUTLINE_SNAPSHOT_SURFACE = 'ai-outline';
const TITLE_CHARS = 50;

export interface OutlineChatState {
  conversations: OutlineConversation[];
  activeConversationId: string | null;
  streamingContents: Record<string, string>;
  runStates: Record<string, RunState>;
  loaded: boolean;
  pendingReferenceTokens: OutlineReferenceToken[];
}

export interface OutlineChatActions {
  createConversation: () => string;
  setActiveConversation: (id: string | null) => void;
  addMessage: (conversationId: string, message: OutlineMessage) => void;
  /** Changes fields of one message (a card's decision mark, say); saved like any other change. */
  updateMessage: (conversationId: string, messageId: string, patch: Partial<OutlineMessage>) => void;
  replaceLastAssistant: (conversationId: string, content: string, sources?: string[]) => void;
  removeLastMessage: (conversationId: string) => void;
  deleteConversation: (id: string) => void;
  setConversationModel: (id: string, modelId: string) => void;
  setConversationContextSummary: (id: string, summary: OutlineContextSummary | undefined) => void;
  setConversationContextUsage: (id: string, usage: OutlineContextUsage | undefined) => void;
  setStreamingContent: (id: string, text: string) => void;
  clearStreamingContent: (id: string) => void;
  getStreamingContent: (id: string) => string;
  canStartConversationRun: (id: string) => boolean;
  startConversationRun: (id: string, runId: string) => boolean;
  finishConversationRun: (id: string, activeId: string | null, runId: string) => void;
  failConversationRun: (id: string, error: string, runId: string) => void;
  stopConversationRun: (id: string, runId: string) => void;
  enqueueReferenceTokens: (tokens: OutlineReferenceToken[]) => void;
  consumePendingReferenceTokens: () => OutlineReferenceToken[];
  /** `isOpen`: false once another project has become the open one (the store is then left alone). */
  loadFromDisk: (options?: { isOpen?: () => boolean }) => Promise<void>;
  saveToDisk: () => Promise<void>;
  /** Empty, not loaded, and nothing pending: the project is closed or switched. */
  reset: () => void;
}

export type OutlineChatStore = OutlineChatState & OutlineChatActions;

/** What the store does beyond its file; tests replace it. */
export const outlineStoreEnvironment = {
  pruneSnapshots: async (projectPath: string, keepIds: string[]): Promise<void> => {
    const { getContextHub } = await import('../context/hub/context-hub');
    await getContextHub(projectPath).pruneSnapshots(OUTLINE_SNAPSHOT_SURFACE, keepIds);
  },
  now: () => Date.now(),
};

function emptyState(loaded: boolean): OutlineChatState {
  return { conversations: [], activeConversationId: null, streamingContents: {}, runStates: {}, loaded, pendingReferenceTokens: [] };
}

function newId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const bytes = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(bytes);
  else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const two = (n: number) => String(n).padStart(2, '0');

export function newConversationTitle(at: number): string {
  const d = new Date(at);
  return `大纲对话 ${two(d.getHours())}:${two(d.getMinutes())}`;
}

const currentProjectPath = () => useWikiStore.getState().project?.path ?? null;

// --- the file ---------------------------------------------------------------------------------------

interface PendingSave {
  timer: ReturnType<typeof setTimeout>;
  projectPath: string;
  document: OutlineChatDocument;
}

/** Said when the damaged file could not be copied aside, so the store keeps its hands off it. */
export const UNSAVED_CHATS_NOTICE = '大纲对话文件无法读取，另存副本也失败。为保护原文件，本次打开期间新的大纲对话不会保存，请先备份或修复 .kavi/outline-chats.json 后重新打开小说';

const pending = new Map<string, PendingSave>();
// Files the store may write: it loaded them (or found none, or kept a damaged one aside).
const writable = new Set<string>();
// Files whose every snapshot reference the store knows: loaded cleanly, or found absent.
const prunable = new Set<string>();
let loadCounter = 0;

function writeDocument(projectPath: string, file: string, document: OutlineChatDocument): Promise<void> {
  const run = async () => {
    if (!writable.has(file)) return;
    try {
      // An existing folder, or a failure that the write below reports with its reason.
      await createDirectory(outlineKaviDir(projectPath)).catch(() => undefined);
      await writeFileAtomic(file, serializeOutlineChatDocument(document));
      if (prunable.has(file)) await outlineStoreEnvironment.pruneSnapshots(projectPath, referencedSnapshotIds(document.conversations, OUTLINE_SNAPSHOT_SURFACE));
    } catch (err) {
      // A failed save leaves the file as it was; the next change saves again.
      console.warn('[outline-chat] 保存大纲对话失败:', err);
    }
  };
  // Writes of one file follow each other, so an older document never lands after a newer one.
  return withKeyLock(`outline-chats:${file}`, run);
}

function documentOf(s: OutlineChatState): OutlineChatDocument {
  return { conversations: s.conversations, activeConversationId: s.activeConversationId, runStates: s.runStates };
}

function scheduleSave(s: OutlineChatState): void {
  const projectPath = currentProjectPath();
  if (!projectPath) return;
  const file = outlineChatsPath(projectPath);
  const document = documentOf(s);
  const before = pending.get(file);
  if (before) clearTimeout(before.timer);
  const timer = setTimeout(() => {
    pending.delete(file);
    void writeDocument(projectPath, file, document);
  }, OUTLINE_SAVE_DELAY_MS);
  pending.set(file, { timer, projectPath, document });
}

function dropPendingSaves(): void {
  for (const p of pending.values()) clearTimeout(p.timer);
  pending.clear();
}

/** Writes every pending save now (the window is closing). */
export async function flushOutlineChatSaves(): Promise<void> {
  const waiting = [...pending.entries()];
  dropPendingSaves();
  await Promise.all(waiting.map(([file, p]) => writeDocument(p.projectPath, file, p.document)));
}

type Loaded = { kind: 'absent' } | { kind: 'read'; value: Record<string, unknown> } | { kind: 'damaged' };

async function readStoredDocument(file: string): Promise<Loaded> {
  try {
    if (!(await fileExists(file))) return { kind: 'absent' };
  } catch {
    return { kind: 'damaged' };
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(await readFile(file));
  } catch {
    return { kind: 'damaged' };
  }
  return isRecord(parsed) ? { kind: 'read', value: parsed } : { kind: 'damaged' };
}

// --- the store --------------------------------------------------------------------------------------

export const useOutlineChatStore = create<OutlineChatStore>()((set, get) => {
  const now = () => outlineStoreEnvironment.now();
  const commit = (patch: Partial<OutlineChatState>) => {
    set(patch);
    scheduleSave(get());
  };
  const touch = (id: string, change: (c: OutlineConversation) => OutlineConversation) => {
    const s = get();
    if (!s.conversations.some((c) => c.id === id)) return;
    commit({ conversations: s.conversations.map((c) => (c.id === id ? { ...change(c), updatedAt: now() } : c)) });
  };
  const runChange = (next: OutlineChatState['runStates'] | null, save: boolean) => {
    if (next) set({ runStates: next });
    if (save) scheduleSave(get());
  };
  const exists = (id: string) => get().conversations.some((c) => c.id === id);

  return {
    ...emptyState(false),

    createConversation: () => {
      const at = now();
      const conversation: OutlineConversation = { id: newId(), title: newConversationTitle(at), createdAt: at, updatedAt: at, messages: [] };
      commit({ conversations: [conversation, ...get().conversations], activeConversationId: conversation.id });
      return conversation.id;
    },
    setActiveConversation: (id) => {
      commit({ activeConversationId: id, runStates: openedRun(get().runStates, id, now()) });
    },
    addMessage: (conversationId, message) => touch(conversationId, (c) => ({ ...c, messages: [...c.messages, message] })),
    updateMessage: (conversationId, messageId, patch) =>
      touch(conversationId, (c) => ({ ...c, messages: c.messages.map((m) => (m.id === messageId ? { ...m, ...patch } : m)) })),
    replaceLastAssistant: (conversationId, content, sources) =>
      touch(conversationId, (c) => {
        const last = c.messages[c.messages.length - 1];
        const messages =
          last?.role === 'assistant'
            ? [...c.messages.slice(0, -1), { ...last, content, sources }]
            : [...c.messages, { id: newId(), role: 'assistant' as const, content, sources }];
        const firstUser = c.messages.find((m) => m.role === 'user');
        return { ...c, messages, title: firstUser ? Array.from(firstUser.content).slice(0, TITLE_CHARS).join('') : c.title };
      }),
    removeLastMessage: (conversationId) => touch(conversationId, (c) => ({ ...c, messages: c.messages.slice(0, -1) })),
    deleteConversation: (id) => {
      const s = get();
      const { [id]: _text, ...streamingContents } = s.streamingContents;
      commit({
        conversations: s.conversations.filter((c) => c.id !== id),
        streamingContents,
        runStates: withoutRun(s.runStates, id),
        activeConversationId: s.activeConversationId === id ? null : s.activeConversationId,
      });
    },
    setConversationModel: (id, modelId) => touch(id, (c) => ({ ...c, modelId })),
    setConversationContextSummary: (id, summary) => touch(id, (c) => ({ ...c, contextSummary: summary })),
    setConversationContextUsage: (id, usage) => touch(id, (c) => ({ ...c, lastContextUsage: usage })),

    setStreamingContent: (id, text) => set((s) => ({ streamingContents: { ...s.streamingContents, [id]: text } })),
    clearStreamingContent: (id) =>
      set((s) => {
        if (!(id in s.streamingContents)) return {};
        const { [id]: _gone, ...rest } = s.streamingContents;
        return { streamingContents: rest };
      }),
    getStreamingContent: (id) => get().streamingContents[id] ?? '',

    canStartConversationRun: (id) => canStartRun(get().runStates, id),
    startConversationRun: (id, runId) => {
      if (!exists(id)) return false;
      const next = startRun(get().runStates, id, runId, now());
      if (!next) return false;
      runChange(next, true);
      return true;
    },
    finishConversationRun: (id, activeId, runId) => runChange(exists(id) ? finishRun(get().runStates, id, activeId, runId, now()) : null, true),
    failConversationRun: (id, error, runId) => runChange(exists(id) ? failRun(get().runStates, id, error, runId, now()) : null, true),
    stopConversationRun: (id, runId) => runChange(stopRun(get().runStates, id, runId, now()), false),

    enqueueReferenceTokens: (tokens) => {
      if (tokens.length > 0) set((s) => ({ pendingReferenceTokens: [...s.pendingReferenceTokens, ...tokens] }));
    },
    consumePendingReferenceTokens: () => {
      const tokens = get().pendingReferenceTokens;
      if (tokens.length > 0) set({ pendingReferenceTokens: [] });
      return tokens;
    },

    loadFromDisk: async ({ isOpen } = {}) => {
      const loadNumber = ++loadCounter;
      const projectPath = currentProjectPath();
      const current = () => loadNumber === loadCounter && currentProjectPath() === projectPath && (isOpen?.() ?? true);
      if (!projectPath) {
        set(emptyState(true));
        return;
      }
      const file = outlineChatsPath(projectPath);
      const stored = await readStoredDocument(file);
      let mayWrite = true;
      if (stored.kind === 'damaged') {
        try {
          const aside = await keepDamagedFileAside(file);
          console.warn(`[outline-chat] 大纲对话文件无法读取，已另存为 ${aside}`);
        } catch (err) {
          // Without a copy the damaged file is the only one: nothing may be saved over it.
          mayWrite = false;
          console.error('[outline-chat] 大纲对话文件无法读取，另存副本也失败，本次不会覆盖它:', err);
          if (current()) {
            const reason = err instanceof Error ? err.message : String(err);
            workspaceServices().notify?.('error', `${UNSAVED_CHATS_NOTICE}（${reason}）`, { title: '大纲对话不会保存', persistent: true, dedupeKey: `outline-chats-unsaved:${file}` });
          }
        }
      }
      if (!current()) return;
      const { document, legacy } = stored.kind === 'read' ? normalizeOutlineChatDocument(stored.value, now()) : { document: normalizeOutlineChatDocument({}).document, legacy: false };
      if (mayWrite) writable.add(file);
      if (stored.kind !== 'damaged') prunable.add(file);
      set({ ...emptyState(true), ...document });
      if (legacy) await writeDocument(projectPath, file, document);
    },
    saveToDisk: async () => {
      const projectPath = currentProjectPath();
      if (!projectPath) return;
      const file = outlineChatsPath(projectPath);
      const before = pending.get(file);
      if (before) {
        clearTimeout(before.timer);
        pending.delete(file);
      }
      await writeDocument(projectPath, file, documentOf(get()));
    },
    reset: () => {
      loadCounter++;
      dropPendingSaves();
      writable.clear();
      prunable.clear();
      set(emptyState(false));
    },
  };
});
