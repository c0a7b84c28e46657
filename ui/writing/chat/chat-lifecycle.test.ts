import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../../project/fs';
import { useWikiStore } from '../../project/wiki-store';
import { clearChatStores, loadChatHistoryStep, loadReviewItemsStep, saveChatOnClose, startChatAutosave } from './chat-lifecycle';
import { useChatStore } from './chat-store';
import { useReviewStore } from '../../project/review-store';
import { holdBackgroundTurns } from '../../project/test-support/background-turns';

let bridge: FakeBridge;
const project = { id: 'p1', name: '长夜', path: '/novel' };
const ID = 'conv_1700000000000_abc123';

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  clearChatStores();
  useWikiStore.getState().setProject(project);
});

afterEach(() => {
  vi.useRealTimers();
  useWikiStore.getState().setProject(null);
});

function seed() {
  bridge.put('/novel/.kavi/conversations.json', JSON.stringify({ conversations: [{ id: ID, title: '旧', createdAt: 1, updatedAt: 5 }, { id: 'conv_1_zzzzzz', title: '更旧', createdAt: 1, updatedAt: 2 }], runStates: {} }));
  bridge.put(`/novel/.kavi/chats/${ID}.json`, JSON.stringify([{ id: '7', role: 'user', content: 'hi', timestamp: 1, conversationId: ID }]));
  bridge.put('/novel/.kavi/review.json', JSON.stringify([{ id: 'review-1', type: 't', title: 'x', description: '', resolved: false, createdAt: 1 }]));
}

describe('project steps', () => {
  it('loads the chat and review items into the stores, the latest conversation active, and saves nothing back', async () => {
    seed();
    await loadReviewItemsStep.run(project, { isOpen: () => true });
    await loadChatHistoryStep.run(project, { isOpen: () => true });
    expect(useChatStore.getState().activeConversationId).toBe(ID);
    expect(useChatStore.getState().messages).toHaveLength(1);
    expect(useReviewStore.getState().items).toHaveLength(1);
    // New messages continue after the loaded ids.
    expect(Number(useChatStore.getState().addMessage('user', 'next')!.id)).toBeGreaterThan(7);
  });

  it('leaves the stores alone when another project opened meanwhile', async () => {
    seed();
    await loadReviewItemsStep.run(project, { isOpen: () => false });
    await loadChatHistoryStep.run(project, { isOpen: () => false });
    expect(useChatStore.getState().conversations).toEqual([]);
    expect(useReviewStore.getState().items).toEqual([]);
  });

  it('saves both at close, and nothing when they are empty', async () => {
    await saveChatOnClose(project);
    expect(bridge.calls.filter((c) => c.command.startsWith('write'))).toHaveLength(0);
    useChatStore.getState().createConversation();
    useReviewStore.getState().addItem({ type: 't', title: 'x', description: '' });
    await saveChatOnClose(project);
    expect(bridge.exists('/novel/.kavi/conversations.json')).toBe(true);
    expect(bridge.exists('/novel/.kavi/review.json')).toBe(true);
  });
});

describe('autosave', () => {
  it('saves the chat 2 s after the last change, never while streaming, and the review items after 1 s', async () => {
    vi.useFakeTimers();
    const stop = startChatAutosave();
    try {
      const id = useChatStore.getState().createConversation();
      useChatStore.getState().startStreaming(id);
      useChatStore.getState().appendStreamToken('半', id);
      await vi.advanceTimersByTimeAsync(2500);
      expect(bridge.exists('/novel/.kavi/conversations.json')).toBe(false);
      useChatStore.getState().finalizeStream('完', [], id);
      await vi.advanceTimersByTimeAsync(1999);
      expect(bridge.exists('/novel/.kavi/conversations.json')).toBe(false);
      await vi.advanceTimersByTimeAsync(10);
      expect(bridge.exists(`/novel/.kavi/chats/${id}.json`)).toBe(true);
      useReviewStore.getState().addItem({ type: 't', title: 'x', description: '' });
      await vi.advanceTimersByTimeAsync(1010);
      expect(bridge.exists('/novel/.kavi/review.json')).toBe(true);
    } finally {
      stop();
    }
  });

  it('a reset drops the pending saves of the project being left', async () => {
    vi.useFakeTimers();
    const stop = startChatAutosave();
    try {
      useReviewStore.getState().addItem({ type: 't', title: 'x', description: '' });
      clearChatStores();
      useWikiStore.getState().setProject({ id: 'p2', name: '别的', path: '/other' });
      await vi.advanceTimersByTimeAsync(3000);
      expect(bridge.exists('/other/.kavi/review.json')).toBe(false);
      expect(bridge.exists('/novel/.kavi/review.json')).toBe(false);
    } finally {
      stop();
    }
  });
});

describe('a chat of many conversations, the newest first', () => {
  const ids = Array.from({ length: 5 }, (_, i) => `conv_${1000 + i}_abcde${i}`);
  const newest = ids[4];
  const file = (id: string) => `/novel/.kavi/chats/${id}.json`;
  // Conversation i holds messages 10i+1 and 10i+2; the newest also holds the highest numbers.
  const messagesOf = (i: number) => [1, 2].map((k) => ({ id: String(10 * i + k), role: k === 1 ? 'user' : 'assistant', content: `会话${i}之${k}`, timestamp: i * 10 + k, conversationId: ids[i] }));
  function seedMany(lastMessageId: number | null) {
    const conversations = ids.map((id, i) => ({ id, title: `会话${i}`, createdAt: i, updatedAt: 100 + i }));
    bridge.put('/novel/.kavi/conversations.json', JSON.stringify(lastMessageId === null ? { conversations, runStates: {} } : { conversations, runStates: {}, lastMessageId }));
    ids.forEach((id, i) => bridge.put(file(id), JSON.stringify(messagesOf(i))));
  }
  const readOf = (id: string) =>
    bridge.calls.filter((c) => (c.command === 'read_file' && c.args.path === file(id)) || (c.command === 'read_files' && (c.args.paths as string[]).includes(file(id)))).length;
  const idsIn = (id: string) => useChatStore.getState().messages.filter((m) => m.conversationId === id).map((m) => m.id);

  it('shows the newest conversation after reading it alone, then the others in one batched read once the page is idle, keeping a message the writer added meanwhile', async () => {
    seedMany(99);
    const turns = holdBackgroundTurns();
    try {
      await loadChatHistoryStep.run(project, { isOpen: () => true });
      expect(useChatStore.getState().activeConversationId).toBe(newest);
      expect(useChatStore.getState().conversations).toHaveLength(5);
      expect(idsIn(newest)).toEqual(['41', '42']);
      expect(ids.slice(0, 4).map(readOf)).toEqual([0, 0, 0, 0]);
      // The list's highest number stands for the files not yet read: a new message goes above it.
      const added = useChatStore.getState().addMessage('user', '新的一问')!;
      expect(Number(added.id)).toBeGreaterThan(99);
      await expect.poll(() => turns.waiting).toBe(1);
      await turns.drain();
      await expect.poll(() => idsIn(ids[0])).toEqual(['1', '2']);
      expect(bridge.count('read_files')).toBe(1);
      for (let i = 0; i < 4; i++) expect(idsIn(ids[i])).toEqual([`${10 * i + 1}`, `${10 * i + 2}`]);
      expect(idsIn(newest)).toEqual(['41', '42', added.id]);
    } finally {
      turns.restore();
    }
  });

  it('holds a save until the other conversations are in, so none of their files is written empty, and the list keeps the highest number', async () => {
    seedMany(42);
    const turns = holdBackgroundTurns();
    let saved: Promise<void>;
    let added = '';
    try {
      await loadChatHistoryStep.run(project, { isOpen: () => true });
      added = useChatStore.getState().addMessage('user', '新的一问')!.id;
      saved = saveChatOnClose(project);
      await new Promise((r) => setTimeout(r, 20));
      expect(bridge.calls.filter((c) => c.command.startsWith('write') && String(c.args.path).includes('/chats/'))).toHaveLength(0);
      await turns.drain();
      await saved;
    } finally {
      turns.restore();
    }
    for (let i = 0; i < 4; i++) expect(JSON.parse(bridge.text(file(ids[i]))!).map((m: { id: string }) => m.id)).toEqual([`${10 * i + 1}`, `${10 * i + 2}`]);
    expect(JSON.parse(bridge.text(file(newest))!).map((m: { id: string }) => m.id)).toEqual(['41', '42', added]);
    expect(JSON.parse(bridge.text('/novel/.kavi/conversations.json')!).lastMessageId).toBe(Number(added));
  });

  it('does not save over the other conversations when they cannot be read', async () => {
    seedMany(42);
    bridge.failWhen('read_files', () => 'disk gone');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await loadChatHistoryStep.run(project, { isOpen: () => true });
    useChatStore.getState().addMessage('user', '新的一问');
    await new Promise((r) => setTimeout(r, 50));
    await saveChatOnClose(project);
    for (let i = 0; i < 4; i++) expect(JSON.parse(bridge.text(file(ids[i]))!)).toEqual(messagesOf(i));
    expect(bridge.calls.filter((c) => c.command.startsWith('write') && String(c.args.path).includes('/chats/'))).toHaveLength(0);
  });

  it('reads every conversation before showing any when the list does not say how high the numbers go (lists saved before it did)', async () => {
    seedMany(null);
    await loadChatHistoryStep.run(project, { isOpen: () => true });
    expect(useChatStore.getState().messages.map((m) => m.id)).toEqual(ids.flatMap((_, i) => messagesOf(i).map((m) => m.id)));
  });
});
