import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { useWikiStore } from '../project/wiki-store';
import { INTERRUPTED_ERROR } from '../project/conversation-runs';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { UNSAVED_CHATS_NOTICE, outlineStoreEnvironment, useOutlineChatStore, flushOutlineChatSaves } from './outline-chat-store';
import type { OutlineMessage } from './outline-chat-types';

const FILE = '/novel/.kavi/outline-chats.json';
const store = () => useOutlineChatStore.getState();
let bridge: FakeBridge;
let pruned: Array<{ path: string; keep: string[] }>;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 11, 18, 9, 5));
  bridge = installFakeFiles();
  bridge.mkdirs('/novel');
  pruned = [];
  outlineStoreEnvironment.pruneSnapshots = async (path, keep) => {
    pruned.push({ path, keep });
  };
  useWikiStore.setState({ project: { id: 'p', name: '灯塔', path: '/novel' } });
  store().reset();
});

afterEach(() => {
  store().reset();
  useWikiStore.setState({ project: null });
  vi.useRealTimers();
});

const writes = () => bridge.commands('write_file_atomic').filter((c) => c.args.path === FILE);
const stored = () => JSON.parse(bridge.text(FILE) ?? 'null');
const msg = (id: string, role: 'user' | 'assistant', content: string, extra: Partial<OutlineMessage> = {}): OutlineMessage => ({ id, role, content, ...extra });

async function loaded(doc?: unknown): Promise<void> {
  if (doc !== undefined) bridge.put(FILE, typeof doc === 'string' ? doc : JSON.stringify(doc));
  await store().loadFromDisk();
}

describe('run slots', () => {
  it('refuses a fourth run, marks a finish elsewhere unread until opened, and ignores a late finish of an old run', async () => {
    await loaded();
    const ids = [0, 1, 2, 3].map(() => store().createConversation());
    expect(ids.slice(0, 3).map((id, i) => store().startConversationRun(id, `r${i}`))).toEqual([true, true, true]);
    expect(store().startConversationRun(ids[3], 'r3')).toBe(false);
    expect(store().startConversationRun(ids[0], 'again')).toBe(false);

    store().setActiveConversation(ids[1]);
    store().finishConversationRun(ids[0], ids[1], 'r0');
    expect(store().runStates[ids[0]].status).toBe('completed_unread');
    expect(store().startConversationRun(ids[3], 'r3')).toBe(true);
    store().setActiveConversation(ids[0]);
    expect(store().runStates[ids[0]].status).toBe('idle');

    store().stopConversationRun(ids[1], 'r1');
    expect(store().startConversationRun(ids[1], 'r1b')).toBe(true);
    store().finishConversationRun(ids[1], ids[1], 'r1');
    store().failConversationRun(ids[1], '旧的失败', 'r1');
    expect(store().runStates[ids[1]]).toMatchObject({ status: 'running', runId: 'r1b' });
    store().failConversationRun(ids[1], '网络中断', 'r1b');
    expect(store().runStates[ids[1]]).toMatchObject({ status: 'failed', error: '网络中断' });
  });
});

describe('saving', () => {
  it('writes once, 500 ms after the last of ten quick edits, the state of that last edit', async () => {
    await loaded();
    const id = store().createConversation();
    for (let i = 0; i < 9; i++) {
      await vi.advanceTimersByTimeAsync(100);
      store().addMessage(id, msg(`m${i}`, 'user', `第${i}句`));
    }
    expect(writes()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(499);
    expect(writes()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes()).toHaveLength(1);
    const doc = stored();
    expect(doc.activeConversationId).toBe(id);
    expect(doc.conversations[0].messages).toHaveLength(9);
    expect(doc.conversations[0].title).toBe('大纲对话 09:05');
    expect(bridge.text(FILE)).toBe(JSON.stringify(doc, null, 2));
    expect(pruned).toEqual([{ path: '/novel', keep: [] }]);
  });

  it('saves the document and file of the moment it was scheduled, and a reset drops it', async () => {
    await loaded();
    store().createConversation();
    store().setStreamingContent(store().activeConversationId!, '流式文字');
    useWikiStore.setState({ project: { id: 'q', name: '别的书', path: '/other' } });
    store().reset();
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.commands('write_file_atomic')).toHaveLength(0);
  });

  it('never writes before it has loaded its file', async () => {
    bridge.put(FILE, JSON.stringify({ conversations: [{ id: 'keep', title: '旧', createdAt: 1, messages: [] }] }));
    store().createConversation();
    await vi.advanceTimersByTimeAsync(600);
    await store().saveToDisk();
    expect(writes()).toHaveLength(0);
    expect(stored().conversations[0].id).toBe('keep');
  });

  it('prunes snapshots down to those messages still reference, and a close flushes a pending save', async () => {
    await loaded({ conversations: [{ id: 'c', title: 't', createdAt: 1, messages: [msg('1', 'assistant', 'a', { contextHubSnapshot: { id: 'snap-1', surface: 'ai-outline' } }), msg('2', 'assistant', 'b', { contextHubSnapshot: { id: 'chat-1', surface: 'ai-chat' } })] }] });
    store().setActiveConversation('c');
    await flushOutlineChatSaves();
    expect(writes()).toHaveLength(1);
    expect(pruned).toEqual([{ path: '/novel', keep: ['snap-1'] }]);
  });
});

describe('loading', () => {
  it('normalises what it reads', async () => {
    await loaded({
      activeConversationId: 'gone',
      conversations: [
        {
          id: 'a',
          title: '卷纲讨论',
          createdAt: 5,
          contextSummary: { text: '摘要', dependencyFingerprint: '', updatedAt: 'x' },
          lastContextUsage: { windowTokens: 0.5, totalTokens: 10.7, measuredAt: 1, estimated: false, segments: [{ key: 'history', tokens: -3 }] },
          messages: [
            msg('1', 'user', '帮我做计划', { novelGenerationRequest: { version: 2 } as never }),
            msg('2', 'assistant', '计划', { outlinePlanProtocol: { status: 'ready', elements: [], questions: [], missing: [] } as never }),
            msg('3', 'assistant', '讨论', { multiAgentRun: { status: 'failed', resumeablePlan: { plan: [], completedResults: [], failedAgentIds: [] } } }),
          ],
        },
      ],
      runStates: { a: { status: 'running', runId: 'r', updatedAt: 1 }, ghost: { status: 'failed', updatedAt: 1 } },
    });
    const s = store();
    expect(s.loaded).toBe(true);
    expect(s.activeConversationId).toBeNull();
    expect(s.runStates).toEqual({ a: { status: 'interrupted', error: INTERRUPTED_ERROR, updatedAt: Date.now() } });
    const [a] = s.conversations;
    expect(a.updatedAt).toBe(5);
    expect(a.contextSummary).toEqual({ text: '摘要', updatedAt: 0 });
    expect(a.lastContextUsage).toEqual({ windowTokens: 1, totalTokens: 10, measuredAt: 1, estimated: false, segments: [{ key: 'history', tokens: 0 }] });
    expect(a.messages.map((m) => m.content)).toEqual(['帮我做计划', '计划', '讨论']);
    expect(a.messages[0].novelGenerationRequest).toBeUndefined();
    expect(a.messages[1].outlinePlanProtocol).toBeUndefined();
    expect(a.messages[2].multiAgentRun).toEqual({ status: 'failed' });
    // Nothing was old-form, so nothing was written back.
    expect(writes()).toHaveLength(0);
  });

  it('writes an old-form summary back at once', async () => {
    await loaded({ conversations: [{ id: 'a', title: 't', createdAt: 1, messages: [], contextSummary: '旧摘要' }] });
    expect(writes()).toHaveLength(1);
    expect(stored().conversations[0].contextSummary).toEqual({ text: '旧摘要', updatedAt: 0 });
  });

  it('keeps a damaged file aside, saves a new one atomically and prunes nothing', async () => {
    await loaded('{"conversations": [ {"id": "half');
    expect(store().loaded).toBe(true);
    expect(store().conversations).toEqual([]);
    const aside = `${FILE}.corrupt-${Date.now()}`;
    expect(bridge.text(aside)).toBe('{"conversations": [ {"id": "half');
    store().createConversation();
    await vi.advanceTimersByTimeAsync(500);
    expect(writes()).toHaveLength(1);
    expect(bridge.commands('write_file').filter((c) => c.args.path === FILE)).toHaveLength(0);
    expect(pruned).toEqual([]);
  });

  it('saves nothing over a damaged file it could not copy aside, and tells the writer so', async () => {
    bridge.failWhen('copy_file', () => '磁盘已满');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const notify = vi.fn();
    registerWorkspaceServices({ notify });
    await loaded('[]');
    expect(notify).toHaveBeenCalledTimes(1);
    expect(notify.mock.calls[0][0]).toBe('error');
    expect(notify.mock.calls[0][1]).toBe(`${UNSAVED_CHATS_NOTICE}（磁盘已满）`);
    expect(notify.mock.calls[0][2]).toMatchObject({ title: '大纲对话不会保存', persistent: true });
    resetWorkspaceServices();
    store().createConversation();
    await vi.advanceTimersByTimeAsync(500);
    await store().saveToDisk();
    expect(writes()).toHaveLength(0);
    expect(bridge.text(FILE)).toBe('[]');
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });

  it('discards a load overtaken by a project switch', async () => {
    bridge.put(FILE, JSON.stringify({ conversations: [{ id: 'a', title: 't', createdAt: 1, messages: [] }] }));
    const loading = store().loadFromDisk();
    useWikiStore.setState({ project: { id: 'q', name: '别的书', path: '/other' } });
    await loading;
    expect(store().loaded).toBe(false);
    expect(store().conversations).toEqual([]);
  });
});

describe('conversation operations', () => {
  it('replaces the last reply or appends one, titles by the first question, and deletes cleanly', async () => {
    await loaded();
    const id = store().createConversation();
    store().addMessage(id, msg('u', 'user', '请帮我生成第一卷的卷纲，主角是守灯人，故事发生在海边小镇，要有悬疑感和成长线，篇幅大约三十章左右吧，谢谢你'));
    store().replaceLastAssistant(id, '初稿', ['来源一']);
    store().replaceLastAssistant(id, '改稿');
    const c = store().conversations[0];
    expect(c.messages.map((m) => [m.role, m.content])).toEqual([['user', c.messages[0].content], ['assistant', '改稿']]);
    expect(Array.from(c.title)).toHaveLength(50);
    store().setStreamingContent(id, '…');
    store().startConversationRun(id, 'r');
    store().deleteConversation(id);
    expect(store()).toMatchObject({ conversations: [], activeConversationId: null, streamingContents: {}, runStates: {} });
  });

  it('hands pending references over once', () => {
    store().enqueueReferenceTokens([{ id: 'r', category: 'chapter', title: '第1章' }]);
    expect(store().consumePendingReferenceTokens()).toHaveLength(1);
    expect(store().consumePendingReferenceTokens()).toEqual([]);
  });
});
