import { afterEach, describe, expect, it } from 'vitest';
import { clampCodexMinutes, codexServiceTier, migrateCodexMinutes, normalizeCodexModel, normalizeCodexSpeed } from './codex-settings';
import {
  buildConfigForModelRef,
  canonicalModelRef,
  configFromPreset,
  findPreset,
  firstAvailableModelRef,
  isConfigUsable,
  isProviderEntryEnabled,
  modelDisplayName,
  placeModelDropdown,
  presets,
  resolveByWorkflowMode,
  resolveDefaultModel,
  resolveRoleModel,
  savedModelsOf,
  setModelSettingsReader,
  validModelRef,
} from './model-resolver';
import type { LlmConfig, ProviderConfig } from './types';

const base: LlmConfig = { provider: 'openai', apiKey: '', model: '', maxContextSize: 204_800, ollamaUrl: 'http://localhost:11434', customEndpoint: '' };
const saved = (...models: string[]) => models.map((m, i) => ({ id: `s${i}`, name: `名${m}`, model: m, createdAt: 1 }));

const providers: Record<string, ProviderConfig> = {
  deepseek: { apiKey: 'k1', savedModels: saved('deepseek-v4-pro') },
  atlascloud: { apiKey: 'k2', savedModels: saved('deepseek-ai/deepseek-v4-pro') },
  'custom-1': { label: '我的', apiKey: 'k3', baseUrl: 'https://gw.example/v1', savedModels: saved('gw-model') },
  zhipu: { apiKey: 'k4', model: 'glm-4.6' },
  openai: { apiKey: '', enabled: true, savedModels: saved('gpt-5.5') },
};

afterEach(() => setModelSettingsReader());

describe('presets', () => {
  it('lists 24 presets with custom first and known local ids', () => {
    expect(presets).toHaveLength(24);
    expect(presets[0].id).toBe('custom');
    expect(new Set(presets.map((p) => p.id)).size).toBe(24);
    expect(findPreset('ollama-local')?.provider).toBe('ollama');
    expect(findPreset('groq')?.hint).toBe('api.groq.com');
    expect(findPreset('deepseek')).toMatchObject({ suggestedContextSize: 1_000_000, suggestedMaxOutputTokens: 393_216 });
  });

  it('builds configurations by kind', () => {
    expect(configFromPreset(findPreset('deepseek')!, { apiKey: 'k', model: ' ' }, base)).toMatchObject({
      provider: 'custom',
      model: 'deepseek-v4-flash',
      customEndpoint: 'https://api.deepseek.com/v1',
      apiMode: 'chat_completions',
      maxContextSize: 1_000_000,
      maxOutputTokens: 393_216,
      reasoning: { mode: 'auto' },
      functionCallingEnabled: true,
    });
    expect(configFromPreset(findPreset('claude-code-cli')!, {}, base).model).toBe('');
    expect(configFromPreset(findPreset('codex-cli')!, { codexCliTimeoutMinutes: 0, codexSpeedMode: 'fast' }, base)).toMatchObject({
      model: 'gpt-5.6-terra',
      codexCliTimeoutMinutes: 1,
      codexSpeedMode: 'fast',
    });
    expect(configFromPreset(findPreset('ollama-local')!, { baseUrl: 'http://box:11434' }, base)).toMatchObject({ provider: 'ollama', apiKey: '', ollamaUrl: 'http://box:11434' });
    expect(configFromPreset(findPreset('azure')!, { maxContextSize: 32_000 }, base)).toMatchObject({ azureApiVersion: '2024-10-21', azureModelFamily: 'auto', maxContextSize: 32_000 });
    expect(configFromPreset(findPreset('cursor-cli')!, {}, base)).toMatchObject({ customEndpoint: 'http://127.0.0.1:8765/v1', model: 'composer-2.5-fast' });
  });
});

describe('entries and references', () => {
  it.each([
    ['custom-x', {}, true],
    ['custom-x', { enabled: false }, false],
    ['deepseek', { apiKey: 'k' }, false],
    ['deepseek', { apiKey: 'k', model: 'm' }, true],
    ['deepseek', { savedModels: saved('m') }, true],
    ['deepseek', { enabled: true }, true],
  ])('isProviderEntryEnabled(%s, %p) → %p', (id, entry, expected) => {
    expect(isProviderEntryEnabled(id, entry as ProviderConfig)).toBe(expected);
  });

  it('offers a fallback saved model for a bare model', () => {
    expect(savedModelsOf({ model: 'glm-4.6' })).toEqual([{ id: 'fallback-glm-4.6', name: 'glm-4.6', model: 'glm-4.6', createdAt: 0 }]);
    expect(firstAvailableModelRef(providers)).toBe('deepseek/deepseek-v4-pro');
  });

  it('canonicalises references', () => {
    expect(canonicalModelRef('deepseek/deepseek-v4-pro', providers)).toBe('deepseek/deepseek-v4-pro');
    expect(canonicalModelRef('deepseek-ai/deepseek-v4-pro', providers)).toBe('atlascloud/deepseek-ai/deepseek-v4-pro');
    expect(canonicalModelRef('gw-model', providers)).toBe('custom-1/gw-model');
    expect(canonicalModelRef('  ', providers)).toBe('');
    // As a bare reference the id with a slash does not exist, so it resolves to nothing.
    expect(validModelRef('deepseek-ai/deepseek-v4-pro', base, providers)).toBe('atlascloud/deepseek-ai/deepseek-v4-pro');
  });

  it('builds and checks configurations', () => {
    const c = buildConfigForModelRef('deepseek/deepseek-v4-pro', base, providers);
    expect(c).toMatchObject({ provider: 'custom', model: 'deepseek-v4-pro', apiKey: 'k1', customEndpoint: 'https://api.deepseek.com/v1' });
    expect(isConfigUsable(c, providers)).toBe(true);
    expect(buildConfigForModelRef('gw-model', base, providers)).toMatchObject({ customEndpoint: 'https://gw.example/v1', apiKey: 'k3' });
    expect(buildConfigForModelRef('nowhere/x', base, providers)).toMatchObject({ provider: 'openai', model: 'x' });
    expect(isConfigUsable({ ...base, provider: 'claude-code' }, { 'claude-code-cli': { enabled: true } })).toBe(true);
    expect(isConfigUsable({ ...base, provider: 'ollama', model: '' }, { 'ollama-local': { enabled: true } })).toBe(false);
    expect(isConfigUsable({ ...base, provider: 'custom', model: 'm' }, { 'custom-2': { enabled: true } })).toBe(true);
    expect(isConfigUsable({ ...base, provider: 'openai', model: 'gpt-5.5' }, providers)).toBe(false);
  });

  it('names models by their saved name', () => {
    expect(modelDisplayName({ ...base, model: 'gw-model' }, providers)).toBe('名gw-model');
    expect(modelDisplayName({ ...base, model: 'other' }, providers)).toBe('other');
    expect(modelDisplayName({ ...base, model: '' }, providers)).toBe('未知模型');
  });
});

describe('roles', () => {
  it('review falls back to the novel default, then the chat model, then the unusable fallback', () => {
    setModelSettingsReader(() => ({ providerConfigs: providers, defaultLlmModel: 'zhipu/glm-4.6', aiChatModel: 'custom-1/gw-model' }));
    expect(resolveRoleModel(base, { defaultLlmModel: 'deepseek/deepseek-v4-pro' }, 'review').model).toBe('deepseek-v4-pro');
    expect(resolveRoleModel(base, { reviewModel: 'custom-1/gw-model' }, 'lint').model).toBe('gw-model');
    expect(resolveRoleModel(base, {}, 'summary').model).toBe('glm-4.6');
    expect(resolveRoleModel(base, {}, 'writing').model).toBe('gw-model');
    expect(resolveByWorkflowMode(base, {}, 'fast').model).toBe('gw-model');
    expect(resolveByWorkflowMode(base, {}, 'standard').model).toBe('glm-4.6');
    setModelSettingsReader(() => ({ providerConfigs: providers, aiChatModel: 'custom-1/gw-model' }));
    expect(resolveRoleModel(base, { reviewModel: 'missing/x' }, 'review').model).toBe('gw-model');
    expect(resolveDefaultModel(base).model).toBe('gw-model');
  });

  it('with no usable provider every role gets the fallback', () => {
    setModelSettingsReader(() => ({ providerConfigs: {}, defaultLlmModel: 'deepseek/deepseek-v4-pro' }));
    for (const role of ['writing', 'review', 'summary', 'extract', 'lint', 'deAi'] as const) {
      const c = resolveRoleModel(base, null, role);
      expect(c).toMatchObject({ provider: 'openai', apiKey: '', model: '' });
      expect(isConfigUsable(c, {})).toBe(false);
    }
  });
});

describe('model picker placement', () => {
  it('opens upwards when there is little room below', () => {
    const p = placeModelDropdown({ top: 600, bottom: 650, right: 900, width: 200 }, { width: 1000, height: 800 });
    expect(p).toEqual({ width: 280, right: 20, bottom: 204, maxHeight: 360 });
  });

  it('opens downwards with room below', () => {
    expect(placeModelDropdown({ top: 10, bottom: 40, right: 300, width: 300 }, { width: 1000, height: 800 })).toEqual({ width: 300, right: 696, top: 44, maxHeight: 360 });
  });
});

describe('Codex settings', () => {
  it.each([
    ['', 'gpt-5.6-terra'],
    ['gpt-5.4-mini', 'gpt-5.6-terra'],
    [' gpt-5.6-sol ', 'gpt-5.6-sol'],
  ])('model %p → %p', (m, expected) => expect(normalizeCodexModel(m)).toBe(expected));

  it.each([
    [0, 1, 40],
    [500, 240, 240],
    [12.7, 12, 40],
    ['x', 40, 40],
    [undefined, 40, 40],
    [90, 90, 90],
  ])('minutes %p → %p (migrated %p)', (v, clamped, migrated) => {
    expect(clampCodexMinutes(v)).toBe(clamped);
    expect(migrateCodexMinutes(v)).toBe(migrated);
  });

  it('speed and service tier', () => {
    expect(normalizeCodexSpeed('fast')).toBe('fast');
    expect(normalizeCodexSpeed('turbo')).toBe('standard');
    expect(codexServiceTier('fast')).toBe('priority');
    expect(codexServiceTier('standard')).toBeUndefined();
  });
});
