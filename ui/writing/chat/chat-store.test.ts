import { beforeEach, describe, expect, it } from 'vitest';
import { INTERRUPTED_ERROR, useChatStore } from './chat-store';
import { contextUsageFraction, formatTokenCount, historyForSummary, measureContextUsage, normalizeContextUsage, normalizeSessionSummary, isLegacySessionSummary, rescaleContextUsage, buildSessionSummary } from '../../chat/context-usage';
import { mergeReviewItems, useReviewStore } from '../../project/review-store';

const chat = () => useChatStore.getState();

beforeEach(() => {
  chat().reset();
  useReviewStore.getState().reset();
});

function conversations(n: number): string[] {
  const ids: string[] = [];
  for (let i = 0; i < n; i++) ids.push(chat().createConversation());
  return ids;
}

describe('run slots', () => {
  it('refuses a fourth concurrent run and a second run of one conversation', () => {
    const [a, b, c, d] = conversations(4);
    expect([chat().startConversationRun(a, 'r1'), chat().startConversationRun(b, 'r2'), chat().startConversationRun(c, 'r3')]).toEqual([true, true, true]);
    expect(chat().startConversationRun(d, 'r4')).toBe(false);
    expect(chat().runStates[d]).toBeUndefined();
    chat().finishConversationRun(c, c, 'r3');
    expect(chat().startConversationRun(a, 'again')).toBe(false);
    expect(chat().runStates[a].runId).toBe('r1');
    expect(chat().startConversationRun(d, 'r4')).toBe(true);
  });

  it.each([
    ['finish', (id: string, run: string) => chat().finishConversationRun(id, id, run)],
    ['fail', (id: string, run: string) => chat().failConversationRun(id, 'x', run)],
    ['stop', (id: string, run: string) => chat().stopConversationRun(id, run)],
  ])('%s with a stale run id changes nothing', (_name, end) => {
    const [a] = conversations(1);
    chat().startConversationRun(a, 'current');
    end(a, 'stale');
    expect(chat().runStates[a]).toMatchObject({ status: 'running', runId: 'current' });
  });

  it('finishes as idle when active and as unread otherwise; opening clears unread', () => {
    const [a, b] = conversations(2);
    chat().startConversationRun(a, 'ra');
    chat().startConversationRun(b, 'rb');
    chat().finishConversationRun(a, b, 'ra');
    chat().finishConversationRun(b, b, 'rb');
    expect(chat().runStates[a].status).toBe('completed_unread');
    expect(chat().runStates[b].status).toBe('idle');
    chat().setActiveConversation(a);
    expect(chat().runStates[a].status).toBe('idle');
  });

  it('loads a stored running state as interrupted', () => {
    chat().setLoadedRunStates({ x: { status: 'running', runId: 'old', updatedAt: 1 }, y: { status: 'failed', error: 'e', updatedAt: 2 } });
    expect(chat().runStates.x).toMatchObject({ status: 'interrupted', error: INTERRUPTED_ERROR });
    expect(chat().runStates.x.runId).toBeUndefined();
    expect(chat().runStates.y).toEqual({ status: 'failed', error: 'e', updatedAt: 2 });
  });
});

describe('conversations and messages', () => {
  it('titles a conversation with the first 50 characters of the first user message only', () => {
    const [a] = conversations(1);
    const long = '雨'.repeat(30) + '风'.repeat(50);
    chat().addMessage('user', long);
    expect(chat().conversations[0].title).toBe('雨'.repeat(30) + '风'.repeat(20));
    chat().addMessage('user', '第二条');
    expect(chat().conversations.find((c) => c.id === a)!.title).toHaveLength(50);
  });

  it('ignores a message without an active conversation', () => {
    expect(chat().addMessage('user', 'x')).toBeNull();
    expect(chat().messages).toHaveLength(0);
  });

  it('deleting the active conversation drops its messages, stream and run state and activates the first remaining', () => {
    const [a, b] = conversations(2); // b is first and active
    chat().addMessage('user', 'hello');
    chat().startStreaming(b);
    chat().startConversationRun(b, 'r');
    chat().deleteConversation(b);
    expect(chat().activeConversationId).toBe(a);
    expect(chat().messages).toHaveLength(0);
    expect(chat().streamingContents).toEqual({});
    expect(chat().runStates).toEqual({});
  });

  it('streams into a message of the given conversation and refreshes it', () => {
    const [a] = conversations(1);
    chat().startStreaming(a);
    expect(chat().isConversationStreaming(a)).toBe(true);
    chat().appendStreamToken('半', a);
    chat().appendStreamToken('句', a);
    expect(chat().getStreamingContent(a)).toBe('半句');
    chat().finalizeStream('整句', [{ title: 't', path: 'wiki/t.md' }], a);
    expect(chat().isAnyStreaming()).toBe(false);
    expect(chat().messages.at(-1)).toMatchObject({ role: 'assistant', content: '整句', conversationId: a });
  });

  it('marks the last assistant message discarded', () => {
    conversations(1);
    chat().addMessage('assistant', 'one');
    chat().addMessage('assistant', 'two');
    chat().markLastAssistantDiscarded();
    expect(chat().messages.map((m) => [m.content, !!m.discarded])).toEqual([['one', false], ['', true]]);
  });
});

describe('context usage meter', () => {
  it('scales the estimates to a measured count, the last segment taking the remainder', () => {
    const usage = measureContextUsage({ windowTokens: 200_000, rulesText: '规'.repeat(3000), toolDefinitionsJson: '工'.repeat(2000), stableTokens: 1000, measuredInputTokens: 10_000 });
    expect(usage.segments.map((s) => s.tokens)).toEqual([5000, 3333, 1667, 0, 0, 0, 0, 0]);
    expect(usage).toMatchObject({ totalTokens: 10_000, estimated: false });
  });

  it('puts a measured count with no estimates into history', () => {
    const usage = measureContextUsage({ windowTokens: 100, measuredInputTokens: 40 });
    expect(usage.segments.find((s) => s.key === 'history')!.tokens).toBe(40);
    expect(rescaleContextUsage(usage, 0).estimated).toBe(true);
  });

  it.each([
    [999, '999'],
    [12_000, '12K'],
    [12_345, '12.3K'],
    [150_000, '150K'],
  ])('formatTokenCount(%d) = %s', (n, text) => expect(formatTokenCount(n)).toBe(text));

  it('caps the fraction at 1 and accepts only whole stored records', () => {
    expect(contextUsageFraction({ totalTokens: 300, windowTokens: 200 })).toBe(1);
    expect(normalizeContextUsage({ windowTokens: 0.5, totalTokens: -3.7, measuredAt: 1.9, estimated: true, segments: [{ key: 'history', tokens: 2.8 }] })).toEqual({
      windowTokens: 1,
      totalTokens: 0,
      measuredAt: 1,
      estimated: true,
      segments: [{ key: 'history', tokens: 2 }],
    });
    expect(normalizeContextUsage({ windowTokens: 1, totalTokens: 1, measuredAt: 1, estimated: 'no', segments: [] })).toBeUndefined();
  });
});

describe('session summary', () => {
  it.each([
    ['abc', { text: 'abc', updatedAt: 0 }, true],
    [{ text: 't', dependencies: ['x'], updatedAt: 5 }, { text: 't', updatedAt: 5 }, true],
    [{ text: 't', dependencyFingerprint: 'fp', updatedAt: Infinity, extra: 1 }, { text: 't', dependencyFingerprint: 'fp', updatedAt: 0 }, false],
    [{ nope: 1 }, undefined, false],
  ])('normalises %j', (stored, normal, legacy) => {
    expect(normalizeSessionSummary(stored)).toEqual(normal);
    expect(isLegacySessionSummary(stored)).toBe(legacy);
  });

  it('keeps only the last two messages once a summary exists and the budget does not hold all', () => {
    const msgs = [1, 2, 3, 4].map((n) => ({ role: 'user', content: '字'.repeat(100 * n) }));
    expect(historyForSummary(msgs, undefined)).toHaveLength(4);
    expect(historyForSummary(msgs, 's', 10_000)).toHaveLength(4);
    expect(historyForSummary(msgs, 's', 100)).toEqual(msgs.slice(-2));
  });

  it('summarises the first user message and the latest turns within the limit', () => {
    const s = buildSessionSummary({ messages: [{ role: 'user', content: '一。二。三。四。' }, { role: 'assistant', content: '甲！乙！丙！' }, { role: 'system', content: '不算' }] });
    expect(s.text).toBe('用户：一。二。三。\n助手：甲！乙！');
    const cut = buildSessionSummary({ messages: [{ role: 'user', content: '长'.repeat(500) }, { role: 'assistant', content: '答'.repeat(500) }], maxChars: 101 });
    const [head, tail] = cut.text.split('\n');
    expect([Array.from(head).length, head.includes('…'), tail.startsWith('…'), Array.from(tail).length]).toEqual([45, true, true, 56]);
    expect(tail.endsWith('答')).toBe(true);
  });
});

describe('review items', () => {
  it('merges an unresolved item of the same type whatever the title prefix', () => {
    const first = mergeReviewItems([], [{ type: 'missing-page', title: '缺失页面：林舟', description: '一', affectedPages: ['a'] }]);
    const merged = mergeReviewItems(first, [{ type: 'missing-page', title: 'missing page: 林舟', description: '', affectedPages: ['b'], searchQueries: [] }]);
    expect(merged).toHaveLength(1);
    expect(merged[0]).toMatchObject({ description: '一', affectedPages: ['a', 'b'] });
    expect(merged[0].searchQueries).toBeUndefined();
    const resolved = [{ ...merged[0], resolved: true }];
    expect(mergeReviewItems(resolved, [{ type: 'missing-page', title: '林舟', description: '' }])).toHaveLength(2);
  });

  it('addItem always appends; clearResolved keeps the open ones', () => {
    const r = useReviewStore.getState();
    r.addItem({ type: 't', title: 'x', description: '' });
    r.addItem({ type: 't', title: 'x', description: '' });
    const [a] = useReviewStore.getState().items;
    useReviewStore.getState().resolveItem(a.id, 'Skip');
    useReviewStore.getState().clearResolved();
    expect(useReviewStore.getState().items).toHaveLength(1);
  });
});
