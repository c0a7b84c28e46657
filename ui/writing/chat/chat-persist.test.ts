import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../../project/fs';
import { deleteConversationFile, loadChatHistory, loadReviewItems, retriedWrite, saveChatHistory, saveReviewItems } from './chat-persist';
import type { ChatMessage, Conversation } from './chat-store';
import { getContextHub } from '../../context';

let bridge: FakeBridge;
const P = '/novel';
const ID = 'conv_1700000000000_abc123';

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function conv(id: string, extra: Partial<Conversation> = {}): Conversation {
  return { id, title: id, createdAt: 1, updatedAt: 2, deAiMode: false, inputDraft: '', ...extra };
}

function msgs(conversationId: string, n: number): ChatMessage[] {
  return Array.from({ length: n }, (_, i) => ({ id: `${i + 1}`, role: i % 2 ? 'assistant' : 'user', content: `m${i + 1}`, timestamp: i, conversationId }) as ChatMessage);
}

const readJson = (path: string) => JSON.parse(bridge.text(path)!);

describe('saving and loading the chat', () => {
  it('keeps the last messages per the history limit and reloads them with the run states', async () => {
    await saveChatHistory(P, [conv(ID)], msgs(ID, 30), 20, { [ID]: { status: 'running', runId: 'r', updatedAt: 1 } });
    const loaded = await loadChatHistory(P);
    expect(loaded.messages.map((m) => m.content)).toEqual(msgs(ID, 30).slice(10).map((m) => m.content));
    expect(loaded.runStates[ID]).toMatchObject({ status: 'interrupted', error: '任务在软件关闭前未完成。' });
    expect(bridge.commands('write_file')).toHaveLength(0);
    expect(bridge.commands('write_file_atomic').map((c) => c.args.path)).toContain(`${P}/.kavi/conversations.json`);
  });

  it.each([
    [0, 100],
    [undefined, 100],
    [5, 5],
  ])('history limit %p keeps %p messages', async (limit, kept) => {
    await saveChatHistory(P, [conv(ID)], msgs(ID, 120), limit, {});
    expect(readJson(`${P}/.kavi/chats/${ID}.json`)).toHaveLength(kept);
  });

  it('asks the Context Hub to keep exactly the "ai-chat" snapshots of the saved messages', async () => {
    const prune = vi.spyOn(getContextHub(P), 'pruneSnapshots').mockResolvedValue();
    const snap = (id: string, surface: string) => ({ contextHubSnapshot: { id, surface, createdAt: 1, stats: {} } });
    const list = msgs(ID, 4).map((m, i) => ({ ...m, ...[snap('trimmed', 'ai-chat'), {}, snap('kept', 'ai-chat'), snap('outline', 'ai-outline')][i] }));
    await saveChatHistory(P, [conv(ID)], list, 3, {});
    expect(prune.mock.calls).toEqual([['ai-chat', ['kept']]]);
    // a deleted conversation's snapshots go with it
    await saveChatHistory(P, [], list, 3, {});
    expect(prune.mock.calls[1]).toEqual(['ai-chat', []]);
  });

  it('writes an empty file for a conversation without messages and ignores messages of unknown ones', async () => {
    await saveChatHistory(P, [conv(ID)], [...msgs('conv_1_zzzzzz', 3)], 20, {});
    expect(readJson(`${P}/.kavi/chats/${ID}.json`)).toEqual([]);
    expect(bridge.exists(`${P}/.kavi/chats/conv_1_zzzzzz.json`)).toBe(false);
  });

  it('loads a bare array of conversations without run states', async () => {
    bridge.put(`${P}/.kavi/conversations.json`, JSON.stringify([conv(ID)]));
    bridge.put(`${P}/.kavi/chats/${ID}.json`, JSON.stringify(msgs(ID, 2)));
    const loaded = await loadChatHistory(P);
    expect(loaded.conversations.map((c) => c.id)).toEqual([ID]);
    expect(loaded.runStates).toEqual({});
    expect(loaded.messages).toHaveLength(2);
  });

  it('drops run states of conversations that no longer exist', async () => {
    bridge.put(`${P}/.kavi/conversations.json`, JSON.stringify({ conversations: [conv(ID)], runStates: { [ID]: { status: 'failed', error: 'e', updatedAt: 3 }, conv_9_aaaaaa: { status: 'idle', updatedAt: 1 } } }));
    expect((await loadChatHistory(P)).runStates).toEqual({ [ID]: { status: 'failed', error: 'e', updatedAt: 3 } });
  });

  it('rewrites a legacy plain-text summary atomically at once', async () => {
    bridge.put(`${P}/.kavi/conversations.json`, JSON.stringify({ conversations: [conv(ID, { contextSummary: 'abc' as never })], runStates: {} }));
    const loaded = await loadChatHistory(P);
    expect(loaded.conversations[0].contextSummary).toEqual({ text: 'abc', updatedAt: 0 });
    expect(bridge.commands('write_file_atomic')).toHaveLength(1);
    expect(readJson(`${P}/.kavi/conversations.json`).conversations[0].contextSummary).toEqual({ text: 'abc', updatedAt: 0 });
  });

  it('skips a corrupt message file and still loads the conversations', async () => {
    const other = 'conv_2_bbbbbb';
    bridge.put(`${P}/.kavi/conversations.json`, JSON.stringify({ conversations: [conv(ID), conv(other)], runStates: {} }));
    bridge.put(`${P}/.kavi/chats/${ID}.json`, '[{"role":"user","content":"to');
    bridge.put(`${P}/.kavi/chats/${other}.json`, JSON.stringify(msgs(other, 1)));
    const loaded = await loadChatHistory(P);
    expect(loaded.conversations).toHaveLength(2);
    expect(loaded.messages.map((m) => m.conversationId)).toEqual([other]);
    // The torn file is kept aside before any save may replace it.
    const kept = Object.keys(bridge.snapshot(`${P}/.kavi/chats`)).filter((name) => name.includes(`${ID}.json.corrupt-`));
    expect(kept.map((name) => bridge.text(`${P}/.kavi/chats/${name}`))).toEqual(['[{"role":"user","content":"to']);
    expect(console.warn).toHaveBeenCalledWith(expect.stringContaining(`「${ID}.json」已损坏，原文件已另存为`));
  });

  it.each(['../../x', 'C:/x', 'conv_1_ABCDEF', 'conv_1_abc12', '/etc/passwd', 'default/../../y'])('never builds a path from the stored id %p', async (bad) => {
    bridge.put(`${P}/.kavi/conversations.json`, JSON.stringify({ conversations: [conv(bad), conv(ID)], runStates: { [bad]: { status: 'idle', updatedAt: 1 } } }));
    const loaded = await loadChatHistory(P);
    expect(loaded.conversations.map((c) => c.id)).toEqual([ID]);
    expect(loaded.runStates).toEqual({});
    await saveChatHistory(P, [conv(bad), ...loaded.conversations], [], 20, {});
    await deleteConversationFile(P, bad);
    const touched = bridge.calls.map((c) => String(c.args.path ?? ''));
    expect(touched.some((p) => p.includes(bad))).toBe(false);
  });
});

describe('legacy history', () => {
  it('turns a message array into one "Previous Conversations" conversation', async () => {
    bridge.put(`${P}/.kavi/chat-history.json`, JSON.stringify([{ id: '1', role: 'user', content: 'a', timestamp: 10 }, { id: '2', role: 'assistant', content: 'b', timestamp: 20 }]));
    const loaded = await loadChatHistory(P);
    expect(loaded.conversations).toEqual([{ id: 'default', title: 'Previous Conversations', createdAt: 10, updatedAt: 20, deAiMode: false, inputDraft: '' }]);
    expect(loaded.messages.every((m) => m.conversationId === 'default')).toBe(true);
    expect(bridge.calls.some((c) => c.command.startsWith('write'))).toBe(false);
  });

  it('migrates a merged file with a legacy summary, keeping up to 100 messages', async () => {
    bridge.put(`${P}/.kavi/chat-history.json`, JSON.stringify({ conversations: [conv(ID, { contextSummary: { text: 's', dependencies: [] } as never })], messages: msgs(ID, 130), runStates: {} }));
    const loaded = await loadChatHistory(P);
    expect(loaded.messages).toHaveLength(130);
    expect(readJson(`${P}/.kavi/chats/${ID}.json`)).toHaveLength(100);
  });

  it('gives an empty history for anything else', async () => {
    bridge.put(`${P}/.kavi/chat-history.json`, '"text"');
    expect(await loadChatHistory(P)).toEqual({ conversations: [], messages: [], runStates: {} });
    expect(console.warn).toHaveBeenCalledWith('persist: 聊天历史数据格式无效');
  });
});

describe('writes', () => {
  it('retries three times with growing waits, then succeeds', async () => {
    vi.useFakeTimers();
    let calls = 0;
    const done = retriedWrite('x', async () => {
      if (++calls <= 3) throw new Error('busy');
    });
    await vi.advanceTimersByTimeAsync(499);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(1 + 1000 + 2000);
    await done;
    expect(calls).toBe(4);
    expect(console.warn).toHaveBeenCalledWith('persist: x 失败(第1次)，500ms 后重试:', expect.any(Error));
  });

  it('raises the error after the fourth failure', async () => {
    vi.useFakeTimers();
    let calls = 0;
    const done = retriedWrite('x', async () => {
      calls++;
      throw new Error(`fail ${calls}`);
    });
    const caught = done.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(3500);
    expect(await caught).toBe('fail 4');
    expect(calls).toBe(4);
  });

  it('releases the lock after a failed save', async () => {
    bridge.failWhen('write_file_atomic', () => 'disk full');
    vi.useFakeTimers();
    const failing = saveReviewItems(P, []).catch((e) => String(e));
    await vi.advanceTimersByTimeAsync(4000);
    expect(await failing).toContain('disk full');
    bridge.clearFailures();
    vi.useRealTimers();
    await saveReviewItems(P, [{ id: 'review-1', type: 't', title: 'x', description: '', resolved: false, createdAt: 1 }]);
    expect(await loadReviewItems(P)).toHaveLength(1);
  });

  it('gives no review items for a file that is not an array', async () => {
    bridge.put(`${P}/.kavi/review.json`, '{}');
    expect(await loadReviewItems(P)).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith(expect.stringContaining('「review.json」已损坏，原文件已另存为'));
  });
});
