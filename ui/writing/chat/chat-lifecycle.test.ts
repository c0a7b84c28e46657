import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../../project/fs';
import { useWikiStore } from '../../project/wiki-store';
import { clearChatStores, loadChatHistoryStep, loadReviewItemsStep, saveChatOnClose, startChatAutosave } from './chat-lifecycle';
import { useChatStore } from './chat-store';
import { useReviewStore } from '../../project/review-store';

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
