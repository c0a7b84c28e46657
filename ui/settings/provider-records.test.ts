import { describe, expect, it } from 'vitest';
import type { ProviderConfig } from '../llm/types';
import {
  addSavedModels,
  applyReasoningChange,
  CONTEXT_WINDOW_STEPS,
  formatContextTokens,
  formatOutputTokens,
  MAX_OUTPUT_STEPS,
  nearestStepIndex,
  removeSavedModel,
  splitModelInput,
  toggleFetchedModel,
  validateProviderConfig,
  type IdSource,
} from './provider-records';

function ids(): IdSource {
  let n = 0;
  return { now: () => 1000, uuid: () => `u${++n}` };
}
const models = (r: ProviderConfig) => (r.savedModels ?? []).map((m) => m.model);

describe('validateProviderConfig', () => {
  const ok: ProviderConfig = { baseUrl: 'https://relay.example/v1', model: 'm', maxContextSize: 204800, maxOutputTokens: 8192 };
  const CTX = '当前应用要求上下文窗口至少 204,800 tokens。请填写模型真实支持值，不要以调大数字代替模型能力。';
  const OUT = '输出上限应为 512–393,216 的整数，请以模型实际能力为准。';
  it.each<[string, ProviderConfig, Parameters<typeof validateProviderConfig>[1], string | null]>([
    ['a complete record', ok, undefined, null],
    ['switched off passes without endpoint or model', { enabled: false, baseUrl: '', model: '', maxContextSize: 1 }, undefined, null],
    ['missing endpoint', { ...ok, baseUrl: '' }, undefined, '请填写接口地址。'],
    ['endpoint not required', { ...ok, baseUrl: '' }, { endpointRequired: false }, null],
    ['no model and no saved model', { ...ok, model: ' ', savedModels: [] }, undefined, '请填写或选择至少一个模型 ID。'],
    ['a saved model is enough', { ...ok, model: '', savedModels: [{ id: 'x', name: 'a', model: 'a', createdAt: 0 }] }, undefined, null],
    ['model not required', { ...ok, model: '' }, { modelRequired: false }, null],
    ['context 200000', { ...ok, maxContextSize: 200000 }, undefined, CTX],
    ['context not whole', { ...ok, maxContextSize: 204800.5 }, undefined, CTX],
    ['context typed empty (0)', { ...ok, maxContextSize: 0 }, undefined, CTX],
    ['output 511', { ...ok, maxOutputTokens: 511 }, undefined, OUT],
    ['output 393217', { ...ok, maxOutputTokens: 393217 }, undefined, OUT],
    ['output above the context', { ...ok, maxContextSize: 204800, maxOutputTokens: 300000 }, undefined, '输出上限不能超过上下文窗口。'],
    ['sizes absent', { baseUrl: ok.baseUrl, model: 'm' }, undefined, null],
  ])('%s', (_n, record, options, want) => {
    expect(validateProviderConfig(record, options)).toBe(want);
  });
});

describe('saved models', () => {
  it('lists the current model first, then new ids once each, keeping the current model', () => {
    const r = addSavedModels({ model: ' m0 ' }, ['a', ' a ', '', 'm0', 'b'], ids());
    expect(models(r)).toEqual(['m0', 'a', 'b']);
    expect(r.model).toBe('m0');
    expect(r.savedModels?.[1]).toEqual({ id: 'u2', name: 'a', model: 'a', createdAt: 1000 });
  });

  it('makes the first listed model current when the record has none', () => {
    expect(addSavedModels({ model: '' }, ['x', 'y'], ids()).model).toBe('x');
  });

  it('adds nothing for an id already listed', () => {
    const r = addSavedModels({ model: 'a' }, ['a'], ids());
    expect(addSavedModels(r, ['a'], ids()).savedModels).toEqual(r.savedModels);
  });

  it.each([
    ['the current model: the first remaining becomes current', ['a', 'b', 'c'], 'b', 'b', ['a', 'c'], 'a'],
    ['another model: the current stays', ['a', 'b'], 'a', 'b', ['a'], 'a'],
    ['the last model: empty', ['a'], 'a', 'a', [], ''],
  ])('removing %s', (_n, list, current, removed, left, now) => {
    const r = removeSavedModel({ ...addSavedModels({ model: '' }, list, ids()), model: current }, removed);
    expect(models(r)).toEqual(left);
    expect(r.model).toBe(now);
  });

  it('a fetched id toggles in and out; joining makes the first listed current', () => {
    const r = toggleFetchedModel({ model: '', savedModels: [] }, 'z', ids());
    expect([models(r), r.model]).toEqual([['z'], 'z']);
    expect(models(toggleFetchedModel(r, 'z', ids()))).toEqual([]);
  });

  it('splits typed text at ASCII and full-width commas and line breaks', () => {
    expect(splitModelInput('a,b，c\nd\r\n , ')).toEqual(['a', 'b', 'c', 'd']);
  });
});

describe('applyReasoningChange', () => {
  it.each([
    ['high at 8192 raises to 16384', { mode: 'high' as const }, 8192, 16384],
    ['custom 20000 raises to 24096', { mode: 'custom' as const, budgetTokens: 20000 }, 8192, 24096],
    ['custom without budget needs 8192', { mode: 'custom' as const }, 4096, 8192],
    ['low within the limit changes only the mode', { mode: 'low' as const }, 8192, undefined],
    ['off never lowers', { mode: 'off' as const }, 100000, undefined],
    ['max with no limit set keeps the default 131072', { mode: 'max' as const }, undefined, undefined],
  ])('%s', (_n, reasoning, current, raised) => {
    expect(applyReasoningChange(reasoning, current)).toEqual(raised === undefined ? { reasoning } : { reasoning, maxOutputTokens: raised });
  });
});

describe('sliders', () => {
  it.each([
    [CONTEXT_WINDOW_STEPS, 204800, '200K'],
    [CONTEXT_WINDOW_STEPS, 233472, '200K'], // exactly between 200K and 256K: the smaller
    [CONTEXT_WINDOW_STEPS, 233473, '256K'],
    [CONTEXT_WINDOW_STEPS, 5_000_000, '1M'],
    [MAX_OUTPUT_STEPS, 98304, '64K'], // between 64K and 128K
    [MAX_OUTPUT_STEPS, 512, '48K'],
  ])('%#: %i → %s', (steps, value, label) => {
    expect(steps[nearestStepIndex(steps, value)].label).toBe(label);
  });

  it.each([
    [formatContextTokens, 204800, '200K tokens'],
    [formatContextTokens, 1_000_000, '1.0M tokens'],
    [formatContextTokens, 0, '200K tokens'],
    [formatOutputTokens, 16384, '16K'],
    [formatOutputTokens, 600, '600'],
  ])('%#: shows %i', (format, value, text) => {
    expect(format(value)).toBe(text);
  });
});
