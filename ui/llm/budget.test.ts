import { describe, expect, it } from 'vitest';
import {
  computeChapterStageBudget,
  computeLlmBudget,
  computeOutlineStageBudget,
  defaultContextTokenBudget,
  documentCharBudget,
  LlmContextBudgetError,
} from './budget';
import { clampContextSize, clampOutputTokens, normalizeConfigSizes, normalizeProviderConfigSizes } from './context-size';
import { thinkingFloorTokens } from './providers';

describe('size bounds', () => {
  it.each([
    // A configured window is respected, also below the default (small local models must be trimmed).
    [128_000, 128_000],
    [8_192, 8_192],
    [32_768.9, 32_768],
    [0, 204_800],
    [-5, 204_800],
    ['128000', 204_800],
    [Number.NaN, 204_800],
    [undefined, 204_800],
    [2_000_000, 2_000_000],
  ])('context size %p → %p', (input, expected) => {
    expect(clampContextSize(input)).toBe(expected);
  });

  it.each([
    [100, 512],
    [500_000, 393_216],
    [undefined, 131_072],
    [0, 131_072],
    [4_096.7, 4_096],
  ])('output tokens %p → %p', (input, expected) => {
    expect(clampOutputTokens(input)).toBe(expected);
  });

  it('keeps the same object when nothing changes and copies otherwise', () => {
    const config = { provider: 'openai', maxContextSize: 204_800, maxOutputTokens: 8_000 };
    expect(normalizeConfigSizes(config)).toBe(config);
    expect(normalizeConfigSizes({ ...config, maxOutputTokens: 100 })).toEqual({ ...config, maxOutputTokens: 512 });
    const map = { a: { maxContextSize: 64_000 }, b: {} };
    expect(normalizeProviderConfigSizes(map)).toBe(map);
    expect(normalizeProviderConfigSizes({ a: { maxOutputTokens: 1 } })).toEqual({ a: { maxContextSize: undefined, maxOutputTokens: 512 } });
  });
});

describe('computeLlmBudget', () => {
  it.each([
    ['no wish, auto reasoning', {}, { windowTokens: 184_320, outputTokens: 30_720, inputTokenBudget: 153_600 }],
    [
      'wanted 8,000 with "high" reasoning',
      { desiredOutputTokens: 8_000, thinkingFloorTokens: thinkingFloorTokens({ mode: 'high' }) },
      { windowTokens: 184_320, outputTokens: 16_384, inputTokenBudget: 167_936 },
    ],
    ['a cap lowers the output', { desiredOutputTokens: 500_000, maxOutputTokensCap: 131_072 }, { outputTokens: 131_072 }],
    ['scaffold is kept out of the context budget', { scaffoldReserveTokens: 10_000, desiredOutputTokens: 1_000 }, { contextTokenBudget: 184_320 - 10_000 - 1_000 }],
    ['a requested context budget caps the room', { requestedContextTokens: 5_000 }, { contextTokenBudget: 5_000 }],
    ['a small configured window yields a small window', { maxContextSize: 8_192, desiredOutputTokens: 1_000 }, { windowTokens: 7_372, inputTokenBudget: 6_372 }],
  ])('%s', (_name, req, expected) => {
    const desired = 'desiredOutputTokens' in req ? req : { ...req, desiredOutputTokens: Math.floor(204_800 * 0.15) };
    expect(computeLlmBudget(desired)).toMatchObject(expected);
  });

  it('throws when the scaffold leaves no room for the minimum output', () => {
    expect(() => computeLlmBudget({ maxContextSize: 10_000, scaffoldReserveTokens: 8_800 })).toThrow(LlmContextBudgetError);
    try {
      computeLlmBudget({ maxContextSize: 10_000, scaffoldReserveTokens: 8_800 });
    } catch (e) {
      expect((e as Error).name).toBe('LlmContextBudgetError');
      expect((e as Error).message).toBe('模型上下文不足：无法同时容纳系统提示、当前用户请求和最小输出空间。');
    }
  });
});

describe('stage and document budgets', () => {
  it('chapter analysis at the default window', () => {
    expect(computeChapterStageBudget({ maxContextSize: 204_800, stage: 'analysis' })).toMatchObject({
      outputTokens: 8_192,
      contextTokenBudget: 133_120,
      inputTokenBudget: 176_128,
    });
  });

  it('chapter writing asks for at least 15,360 output tokens; outline writing for 15 %', () => {
    expect(computeChapterStageBudget({ maxContextSize: 204_800, stage: 'generation' }).outputTokens).toBe(30_720);
    expect(computeChapterStageBudget({ maxContextSize: 64_000, stage: 'generation' }).outputTokens).toBe(15_360);
    expect(computeOutlineStageBudget({ maxContextSize: 64_000, stage: 'generation' }).outputTokens).toBe(9_600);
  });

  it('default context share with its floor and cap', () => {
    expect(defaultContextTokenBudget({})).toBe(133_120);
    expect(defaultContextTokenBudget({ maxContextSize: 2_000 })).toBe(4_000);
    expect(defaultContextTokenBudget({ maxContextSize: 204_800, contextTokenBudget: 50_000 })).toBe(50_000);
  });

  it.each([
    [204_800, 5_000, 1, 122_880],
    [204_800, 5_000, 4, 300_000],
  ])('documentCharBudget(%p, %p) at %p chars per token → %p', (size, fixed, cpt, expected) => {
    expect(documentCharBudget(size, fixed, cpt)).toBe(expected);
  });

  it('uses the UI language (Chinese) by default', () => {
    expect(documentCharBudget(204_800, 5_000)).toBe(122_880);
  });
});
