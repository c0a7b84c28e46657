import { describe, expect, it } from 'vitest';
import type { AgentRunRecord } from '../../agent/run-state';
import { runRequestDiagnostics } from '../../chat/request-usage';
import { turnRunRecord } from './run-records';

const run = (over: Partial<AgentRunRecord>): AgentRunRecord => ({ toolCalls: [], roundsUsed: 1, finalText: '', ...over });
const trace = (n: number) => ({ id: `t${n}` }) as never;

describe('the provider usage of a turn of several calls', () => {
  it.each([
    [
      'traces from every call are counted together',
      [run({ roundsUsed: 2, requestTraces: [trace(1), trace(2)], usage: { inputTokens: 100, outputTokens: 10 } }), run({ requestTraces: [trace(3)], omittedRequestTraceCount: 2, usage: { inputTokens: 50, cachedInputTokens: 20 } })],
      { requestCount: 5, inputTokens: 150, outputTokens: 10, cacheReadTokens: 20 },
    ],
    [
      'a call without traces makes the rounds count the requests',
      [run({ roundsUsed: 2, requestTraces: [trace(1)], usage: { inputTokens: 100 } }), run({ roundsUsed: 3, usage: { inputTokens: 40 } })],
      { requestCount: 5, inputTokens: 140 },
    ],
    [
      'totals from every call stand for the turn',
      [run({ requestUsageTotals: { requestCount: 2, inputTokens: 300 }, usage: { inputTokens: 1 } }), run({ requestUsageTotals: { requestCount: 1, inputTokens: 200 }, usage: { inputTokens: 1 } })],
      { requestCount: 3, inputTokens: 500 },
    ],
    [
      'totals missing from one call are not half counted: the usage is read',
      [run({ requestUsageTotals: { requestCount: 2, inputTokens: 300 }, usage: { inputTokens: 310 } }), run({ usage: { inputTokens: 90 } })],
      { requestCount: 2, inputTokens: 400 },
    ],
  ])('%s', (_n, runs, expected) => {
    expect(runRequestDiagnostics(turnRunRecord(runs)!)).toMatchObject(expected);
  });

  it('keeps the last call’s text, last request and memory decision; one call is itself; none is nothing', () => {
    const decision = { candidateCount: 1, selectedRuleIds: ['r'], filtered: [], injectedChars: 5, estimatedTokens: 2 } as never;
    const first = run({ finalText: '规划', lastRequestUsage: { inputTokens: 7 }, userMemoryDecision: decision });
    const joined = turnRunRecord([first, run({ finalText: '合并稿' })])!;
    expect([joined.finalText, joined.lastRequestUsage, joined.userMemoryDecision]).toEqual(['合并稿', { inputTokens: 7 }, decision]);
    expect(turnRunRecord([first])).toBe(first);
    expect(turnRunRecord([])).toBeNull();
  });
});
