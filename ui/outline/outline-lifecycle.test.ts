import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { useWikiStore } from '../project/wiki-store';
import { outlineStoreEnvironment, useOutlineChatStore } from './outline-chat-store';
import { outlineArea } from './index';

const FILE = '/novel/.kavi/outline-chats.json';
const project = { id: 'p', name: '灯塔', path: '/novel' };
let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeFiles();
  bridge.put(FILE, JSON.stringify({ conversations: [{ id: 'c', title: '旧对话', createdAt: 1, messages: [] }] }));
  outlineStoreEnvironment.pruneSnapshots = async () => undefined;
  useWikiStore.setState({ project });
  useOutlineChatStore.getState().reset();
});

afterEach(() => {
  useOutlineChatStore.getState().reset();
  useWikiStore.setState({ project: null });
  vi.useRealTimers();
});

describe('the outline area in the shell phases', () => {
  it('loads only while its project is open, names its failure, empties on reset and saves on close', async () => {
    const step = outlineArea.background!.loadOutlineChatHistory!;
    expect(step.failure).toBe('[startup] 加载大纲 AI 对话历史失败:');
    await step.run(project, { isOpen: () => false });
    expect(useOutlineChatStore.getState().loaded).toBe(false);
    await step.run(project, { isOpen: () => true });
    expect(useOutlineChatStore.getState().conversations.map((c) => c.title)).toEqual(['旧对话']);

    useOutlineChatStore.getState().createConversation();
    await outlineArea.close!(project);
    expect(JSON.parse(bridge.text(FILE)!).conversations).toHaveLength(2);

    useOutlineChatStore.getState().setActiveConversation('c');
    outlineArea.resetClear!.clearStores!();
    expect(useOutlineChatStore.getState()).toMatchObject({ loaded: false, conversations: [], activeConversationId: null });
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.commands('write_file_atomic')).toHaveLength(1);
  });
});
