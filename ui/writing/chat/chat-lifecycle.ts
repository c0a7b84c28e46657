// The chat's steps in the shell's phases: load the review items and then the chat when a project
// opens (each only while that project is still the open one), empty both stores on reset, save
// them when the window closes, and the autosave that runs while the page is mounted.
import type { BackgroundStep } from '../../project/area';
import type { OpenProjectRecord } from '../../project/fs';
import { useWikiStore } from '../../project/wiki-store';
import { loadChatHistoryInParts, loadReviewItems, saveChatHistory, saveReviewItems } from './chat-persist';
import { backgroundTask } from '../../lib/background-task';
import { yieldToBrowser } from '../../lib/yield-to-browser';
import { useChatStore, type ChatMessage } from './chat-store';
import { useReviewStore } from '../../project/review-store';

export const REVIEW_SAVE_DELAY_MS = 1000;
export const CHAT_SAVE_DELAY_MS = 2000;
export const FALLBACK_SAVE_INTERVAL_MS = 30_000;

// Timers of the running autosave, kept here so that a reset can drop saves meant for the old project.
let reviewTimer: ReturnType<typeof setTimeout> | null = null;
let chatTimer: ReturnType<typeof setTimeout> | null = null;
// Store changes that only mirror the disk (a load, a reset) are not saved back.
let quiet = false;

function quietly(change: () => void): void {
  quiet = true;
  try {
    change();
  } finally {
    quiet = false;
  }
}

function cancelPendingSaves(): void {
  if (reviewTimer) clearTimeout(reviewTimer);
  if (chatTimer) clearTimeout(chatTimer);
  reviewTimer = chatTimer = null;
}

export const loadReviewItemsStep: BackgroundStep = {
  failure: '[startup] 加载审查项失败:',
  run: async (project, { isOpen }) => {
    const items = await loadReviewItems(project.path);
    if (items.length > 0 && isOpen()) quietly(() => useReviewStore.getState().setItems(items));
  },
};

/**
 * The other conversations' messages of the open project while they are still being read: a save
 * meanwhile would write their files without them, so it waits; false when they could not be read
 * (the chat is then not saved over them this session).
 */
let restOfHistory: { projectPath: string; loaded: Promise<boolean> } | null = null;

/**
 * Messages read later go before those of the same conversation the writer added meanwhile; those
 * of a conversation deleted meanwhile stay out.
 */
function withEarlier(loaded: ChatMessage[], current: ChatMessage[], conversations: ReadonlyArray<{ id: string }>): ChatMessage[] {
  const known = new Set(current.map((m) => m.id));
  const kept = new Set(conversations.map((c) => c.id));
  return [...loaded.filter((m) => kept.has(m.conversationId) && !known.has(m.id)), ...current];
}

export const loadChatHistoryStep: BackgroundStep = {
  failure: '[startup] 加载聊天历史失败:',
  run: async (project, { isOpen }) => {
    const { history, rest } = await loadChatHistoryInParts(project.path);
    if (!isOpen()) return;
    const chat = useChatStore.getState();
    quietly(() => {
      chat.setLoadedRunStates(history.runStates);
      if (history.conversations.length === 0) return;
      chat.setConversations(history.conversations);
      chat.setMessages(history.messages);
      const latest = history.conversations.reduce((a, b) => (b.updatedAt > a.updatedAt ? b : a));
      chat.setActiveConversation(latest.id);
    });
    if (history.conversations.length <= 1) return;
    // The newest conversation paints first; the others' messages follow once it has and the page is idle.
    const loaded = (async () => {
      await yieldToBrowser();
      await backgroundTask();
      const others = await rest();
      if (!isOpen()) return false;
      const now = useChatStore.getState();
      quietly(() => now.setMessages(withEarlier(others, now.messages, now.conversations)));
      return true;
    })().catch((err: unknown) => {
      console.error('[startup] 加载其余会话失败:', err);
      return false;
    });
    const own = { projectPath: project.path, loaded };
    restOfHistory = own;
    void loaded.then((ok) => {
      if (ok && restOfHistory === own) restOfHistory = null;
    });
  },
};

export function clearChatStores(): void {
  cancelPendingSaves();
  restOfHistory = null;
  quietly(() => {
    useChatStore.getState().reset();
    useReviewStore.getState().reset();
  });
}

async function saveChatNow(projectPath: string): Promise<void> {
  const waiting = restOfHistory?.projectPath === projectPath ? restOfHistory : null;
  if (waiting && !(await waiting.loaded)) {
    console.warn('[chat] 其余会话未能读出，本次不保存聊天，以免覆盖它们');
    return;
  }
  const s = useChatStore.getState();
  return saveChatHistory(projectPath, s.conversations, s.messages, s.maxHistoryMessages, s.runStates);
}

export async function saveChatOnClose(project: OpenProjectRecord | null): Promise<void> {
  if (!project) return;
  if (useChatStore.getState().conversations.length > 0) {
    await saveChatNow(project.path).catch((err) => console.error('关闭前保存聊天历史失败:', err));
  }
  const items = useReviewStore.getState().items;
  if (items.length > 0) await saveReviewItems(project.path, items).catch((err) => console.error('关闭前保存审查项失败:', err));
}

const openProjectPath = () => useWikiStore.getState().project?.path ?? null;

/** Starts the timers; the answer stops them. */
export function startChatAutosave(): () => void {
  const saveChatIfAny = (failure: string) => {
    const path = openProjectPath();
    const s = useChatStore.getState();
    if (!path || s.conversations.length === 0 || s.isAnyStreaming()) return;
    saveChatNow(path).catch((err) => console.error(failure, err));
  };

  const offReview = useReviewStore.subscribe(() => {
    if (quiet) return;
    if (reviewTimer) clearTimeout(reviewTimer);
    reviewTimer = setTimeout(() => {
      reviewTimer = null;
      const path = openProjectPath();
      if (path) saveReviewItems(path, useReviewStore.getState().items).catch((err) => console.error('自动保存失败:', err));
    }, REVIEW_SAVE_DELAY_MS);
  });
  const offChat = useChatStore.subscribe((s) => {
    // A streamed reply changes the store many times a second; its end is the change that counts.
    if (quiet || s.isAnyStreaming()) return;
    if (chatTimer) clearTimeout(chatTimer);
    chatTimer = setTimeout(() => {
      chatTimer = null;
      saveChatIfAny('自动保存失败:');
    }, CHAT_SAVE_DELAY_MS);
  });
  const fallback = setInterval(() => saveChatIfAny('兜底保存失败:'), FALLBACK_SAVE_INTERVAL_MS);

  return () => {
    offReview();
    offChat();
    cancelPendingSaves();
    clearInterval(fallback);
  };
}
