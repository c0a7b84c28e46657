import { describe, expect, it, vi } from 'vitest';
import {
  apiModeOf,
  buildCachedSystemAndTaskContext,
  buildLayeredSystemContent,
  buildRequestTrace,
  computePrefixFingerprint,
  insertTaskContext,
  isValidTrace,
  markLastCacheBreakpoint,
  RequestTraceLog,
} from './traces';
import type { ChatMessage, LlmConfig, LlmRequestTrace } from './types';

const config: LlmConfig = { provider: 'anthropic', apiKey: 'k', model: 'claude-sonnet-5' };

function trace(i: number, extra: Partial<LlmRequestTrace> = {}): LlmRequestTrace {
  return {
    requestId: `r${i}`,
    provider: 'openai',
    model: 'm',
    apiMode: 'chat_completions',
    startedAt: 1_000 * i,
    finishedAt: 1_000 * i + 500,
    durationMs: 500,
    inputTokens: 10,
    outputTokens: 2,
    status: 'success',
    ...extra,
  };
}

describe('prompt layering', () => {
  it('lays out system content around the cached core', () => {
    expect(buildLayeredSystemContent('  rules ', { stableCore: 'core', sessionSummary: 'sum', dynamicContext: '' }, ['extra', ' '])).toEqual([
      { type: 'text', text: 'rules\n\n' },
      { type: 'text', text: '## 项目稳定核心\ncore', cacheControl: true },
      { type: 'text', text: '\n\n## 当前会话摘要\nsum\n\nextra' },
    ]);
    expect(buildCachedSystemAndTaskContext('', { stableCore: 'core', sessionSummary: 'sum', dynamicContext: 'ref' }, ['do it'])).toEqual({
      systemContent: [{ type: 'text', text: '## 项目稳定核心\ncore', cacheControl: true }],
      taskContext: [
        { type: 'text', text: '## 当前会话摘要\nsum\n\n## 本轮参考资料\nref', cacheControl: true },
        { type: 'text', text: '\n\n## 本轮执行要求\ndo it' },
      ],
    });
  });

  it('inserts task context after the last marked part of a user message', () => {
    const marked = { type: 'text' as const, text: 'cached', cacheControl: true };
    const task = [{ type: 'text' as const, text: 'TASK' }];
    expect(insertTaskContext([marked, { type: 'text', text: 'ask' }], task)).toEqual([
      marked,
      { type: 'text', text: '\n\n' },
      ...task,
      { type: 'text', text: '\n\n## 当前用户请求\n' },
      { type: 'text', text: 'ask' },
    ]);
    expect(insertTaskContext('plain', task)).toEqual([...task, { type: 'text', text: '\n\n## 当前用户请求\n' }, { type: 'text', text: 'plain' }]);
    expect(insertTaskContext('plain', [])).toEqual([{ type: 'text', text: 'plain' }]);
  });

  it('marks the last plain user or assistant message', () => {
    const list: ChatMessage[] = [
      { role: 'user', content: 'first' },
      { role: 'assistant', content: [{ type: 'text', text: 'answer' }, { type: 'text', text: '  ' }] },
      { role: 'assistant', content: '', tool_calls: [{ id: 'c', type: 'function', function: { name: 'f', arguments: '{}' } }] },
      { role: 'tool', content: 'r', tool_call_id: 'c' },
    ];
    const out = markLastCacheBreakpoint(list);
    expect(out[1].content).toEqual([{ type: 'text', text: 'answer', cacheControl: true }, { type: 'text', text: '  ' }]);
    expect(out[0]).toBe(list[0]);
    expect(list[1].content).toEqual([{ type: 'text', text: 'answer' }, { type: 'text', text: '  ' }]);
  });
});

describe('prefix fingerprint', () => {
  it('has none without a mark, and ignores what follows the last mark', async () => {
    expect(await computePrefixFingerprint(config, [{ role: 'user', content: 'x' }], {})).toEqual({});
    const a: ChatMessage[] = [{ role: 'system', content: [{ type: 'text', text: 'core', cacheControl: true }, { type: 'text', text: 'tail 1' }] }];
    const b: ChatMessage[] = [{ role: 'system', content: [{ type: 'text', text: 'core', cacheControl: true }, { type: 'text', text: 'tail 2' }] }];
    const fa = await computePrefixFingerprint(config, a, {});
    expect(fa.prefixFingerprint).toMatch(/^[0-9a-f]{64}$/);
    expect(fa.prefixEstimatedTokens).toBeGreaterThan(0);
    expect(await computePrefixFingerprint(config, b, {})).toEqual(fa);
    expect((await computePrefixFingerprint({ ...config, model: 'other' }, a, {})).prefixFingerprint).not.toBe(fa.prefixFingerprint);
  });

  it('hashes a prefix once while it stays the same, and each caller gets a copy of its own', async () => {
    const digest = vi.spyOn(crypto.subtle, 'digest');
    try {
      const core = (text: string): ChatMessage[] => [{ role: 'system', content: [{ type: 'text', text, cacheControl: true }, { type: 'text', text: `tail ${Math.random()}` }] }];
      const first = await computePrefixFingerprint(config, core('a cached core seen once'), {});
      expect(digest).toHaveBeenCalledTimes(1);
      const again = await computePrefixFingerprint(config, core('a cached core seen once'), {});
      expect(again).toEqual(first);
      expect(again).not.toBe(first);
      expect(digest).toHaveBeenCalledTimes(1);
      // Another core, or the same core under other tools, is hashed for itself.
      expect((await computePrefixFingerprint(config, core('another core'), {})).prefixFingerprint).not.toBe(first.prefixFingerprint);
      const tools = [{ type: 'function' as const, function: { name: 'read_chapter', description: '读取章节', parameters: {} } }];
      expect((await computePrefixFingerprint(config, core('a cached core seen once'), { tools })).prefixFingerprint).not.toBe(first.prefixFingerprint);
      expect(digest).toHaveBeenCalledTimes(3);
    } finally {
      digest.mockRestore();
    }
  });

  it('API mode per provider kind', () => {
    expect(['custom', 'anthropic', 'minimax', 'google', 'azure', 'claude-code', 'codex-cli', 'ollama'].map((p) => apiModeOf({ ...config, provider: p }))).toEqual([
      'chat_completions',
      'anthropic_messages',
      'anthropic_messages',
      'gemini_generate_content',
      'azure_chat_completions',
      'claude_code_cli',
      'codex_cli',
      'chat_completions',
    ]);
  });

  it('builds a trace from an attempt', () => {
    const t = buildRequestTrace({ requestId: 'a', config, startedAt: 100, finishedAt: 350, firstResponseAt: 180, usage: { inputTokens: 5, cachedInputTokens: 2 }, status: 'success' });
    expect(t).toEqual({ requestId: 'a', provider: 'anthropic', model: 'claude-sonnet-5', apiMode: 'anthropic_messages', startedAt: 100, finishedAt: 350, durationMs: 250, firstResponseMs: 80, inputTokens: 5, cacheReadTokens: 2, status: 'success' });
    expect(isValidTrace(t)).toBe(true);
  });
});

describe('RequestTraceLog', () => {
  it('counts a request id once', () => {
    const log = new RequestTraceLog();
    log.record(trace(1));
    log.record(trace(1));
    expect(log.snapshot().usageTotals).toEqual({ requestCount: 1, inputTokens: 10, outputTokens: 2 });
  });

  it('keeps the 32 latest of 40 and reports 8 omitted', () => {
    const log = new RequestTraceLog();
    for (let i = 40; i >= 1; i--) log.record(trace(i));
    const snap = log.snapshot();
    expect(snap.requests).toHaveLength(32);
    expect(snap.requests[0].requestId).toBe('r9');
    expect(snap.omittedRequestCount).toBe(8);
    expect(snap.usageTotals.requestCount).toBe(40);
  });

  it('drops a total that one request did not report', () => {
    const log = new RequestTraceLog();
    log.record(trace(1));
    log.record(trace(2, { outputTokens: undefined }));
    log.record(trace(3));
    expect(log.snapshot().usageTotals).toEqual({ requestCount: 3, inputTokens: 30 });
  });

  it('gives gaps to members of one cache group', () => {
    const fp = 'a'.repeat(64);
    const log = new RequestTraceLog();
    log.record(trace(0, { startedAt: 0, finishedAt: 3_000, durationMs: 3_000, prefixFingerprint: fp }));
    log.record(trace(1, { startedAt: 5_000, finishedAt: 6_000, durationMs: 1_000, prefixFingerprint: fp }));
    log.record(trace(2, { startedAt: 5_500, finishedAt: 6_000, durationMs: 500 }));
    const [first, second, other] = log.snapshot().requests;
    expect(first.startGapMs).toBeUndefined();
    expect(second).toMatchObject({ startGapMs: 5_000, idleGapMs: 2_000 });
    expect(other.startGapMs).toBeUndefined();
  });

  it('restores from a snapshot, dropping invalid traces', () => {
    const log = new RequestTraceLog({
      requests: [trace(1), { ...trace(2), status: 'timeout' } as unknown as LlmRequestTrace, { ...trace(3), prefixFingerprint: 'XYZ' }],
      requestIds: ['r1', 'r2', 'r3', 'old', ''],
      usageTotals: { requestCount: 5, inputTokens: 50 },
    });
    const snap = log.snapshot();
    expect(snap.requests.map((t) => t.requestId)).toEqual(['r1']);
    expect(snap.omittedRequestCount).toBe(4);
    expect(snap.usageTotals).toEqual({ requestCount: 5, inputTokens: 50 });
    log.record(trace(2));
    expect(log.snapshot().usageTotals.requestCount).toBe(5);
    log.record(trace(9));
    expect(log.snapshot().usageTotals).toEqual({ requestCount: 6, inputTokens: 60 });
  });

  it.each([
    [{ surface: '' }, false],
    [{ surface: 'x'.repeat(81) }, false],
    [{ provider: 'other' }, false],
    [{ finishedAt: 0 }, false],
    [{ inputTokens: -1 }, false],
    [{ apiMode: '' }, false],
    [{ stage: 'draft', surface: 'chat' }, true],
  ])('isValidTrace with %p → %p', (patch, ok) => {
    expect(isValidTrace({ ...trace(5), ...patch })).toBe(ok);
  });
});
