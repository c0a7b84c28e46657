// The chat's steps in the shell's phases: load the review items and then the chat when a project
// opens (each only while that project is still the open one), empty both stores on reset, save
// them when the window closes, and the autosave that runs while the page is mounted.
import type { BackgroundStep } from '../../project/area';
import type { OpenProjectRecord } from '../../project/fs';
import { useWikiStore } from '../../project/wiki-store';
import { loadChatHistory, loadReviewItems, saveChatHistory, saveReviewItems } from './chat-persist';
import { useChatStore } from './chat-store';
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

export const loadChatHistoryStep: BackgroundStep = {
  failure: '[startup] 加载聊天历史失败:',
  run: async (project, { isOpen }) => {
    const history = await loadChatHistory(project.path);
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
  },
};

export function clearChatStores(): void {
  cancelPendingSaves();
  quietly(() => {
    useChatStore.getState().reset();
    useReviewStore.getState().reset();
  });
}

function saveChatNow(projectPath: string): Promise<void> {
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
