// From the stored provider entries and the presets to the configuration of one call: which entries
// are usable, what a model reference names, and which model each role of the writing workflow gets.
import { clampCodexMinutes, normalizeCodexSpeed } from './codex-settings';
import { clampContextSize, clampOutputTokens, normalizeConfigSizes } from './context-size';
import { DEFAULT_AZURE_API_VERSION, CURSOR_PROXY_ADDRESS, OLLAMA_LOCAL_ADDRESS } from './provider-hosts';
import { findPreset, LOCAL_PRESET_IDS, PROVIDER_PRESETS, type ProviderPreset } from './presets';
import { readModelSettings, type NovelModelSettings } from './settings-source';
import type { LlmConfig, ProviderConfig, SavedModel } from './types';

export * from './presets';
export { setModelSettingsReader, readModelSettings } from './settings-source';
export type { ModelSettings, NovelModelSettings } from './settings-source';

type ProviderMap = Record<string, ProviderConfig>;

const nonBlank = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

export function configFromPreset(preset: ProviderPreset, entry: ProviderConfig | undefined | null, base: LlmConfig): LlmConfig {
  const e: ProviderConfig = entry ?? {};
  const key = e.apiKey ?? '';
  const model = nonBlank(e.model) ? e.model.trim() : (preset.defaultModel ?? '');
  const sizes = {
    maxContextSize:
      e.maxContextSize !== undefined && e.maxContextSize !== null
        ? clampContextSize(e.maxContextSize)
        : preset.suggestedContextSize !== undefined
          ? clampContextSize(preset.suggestedContextSize)
          : base.maxContextSize,
    maxOutputTokens:
      e.maxOutputTokens !== undefined && e.maxOutputTokens !== null
        ? clampOutputTokens(e.maxOutputTokens)
        : (preset.suggestedMaxOutputTokens ?? base.maxOutputTokens),
  };
  const reasoning = e.reasoning ?? { mode: 'auto' as const };
  const functionCallingEnabled = e.functionCallingEnabled !== false;
  const out = (c: LlmConfig): LlmConfig => {
    if (c.maxOutputTokens === undefined) delete c.maxOutputTokens;
    return c;
  };
  switch (preset.provider) {
    case 'custom':
      return out({
        provider: 'custom',
        apiKey: key,
        model,
        ollamaUrl: base.ollamaUrl,
        customEndpoint: e.baseUrl || preset.baseUrl || '',
        ...sizes,
        apiMode: e.apiMode || preset.apiMode || 'chat_completions',
        reasoning,
        localCliIsolation: false,
        functionCallingEnabled,
      });
    case 'ollama':
      return out({
        provider: 'ollama',
        apiKey: '',
        model,
        ollamaUrl: e.baseUrl || preset.baseUrl || OLLAMA_LOCAL_ADDRESS,
        customEndpoint: base.customEndpoint,
        ...sizes,
        reasoning,
        localCliIsolation: false,
        functionCallingEnabled,
      });
    case 'azure':
      return out({
        provider: 'azure',
        apiKey: key,
        model,
        ollamaUrl: base.ollamaUrl,
        customEndpoint: e.baseUrl || preset.baseUrl || '',
        azureApiVersion: e.azureApiVersion || preset.azureApiVersion || DEFAULT_AZURE_API_VERSION,
        azureModelFamily: e.azureModelFamily || 'auto',
        ...sizes,
        reasoning,
        localCliIsolation: false,
        functionCallingEnabled,
      });
    case 'claude-code':
    case 'codex-cli': {
      const codex = preset.provider === 'codex-cli';
      const c: LlmConfig = {
        provider: preset.provider,
        apiKey: '',
        model: nonBlank(e.model) ? e.model.trim() : codex ? (preset.defaultModel ?? '') : '',
        ollamaUrl: base.ollamaUrl,
        customEndpoint: base.customEndpoint,
        ...sizes,
        reasoning,
        localCliIsolation: e.localCliIsolation === true,
        functionCallingEnabled,
      };
      if (codex) {
        c.codexCliTimeoutMinutes = clampCodexMinutes(e.codexCliTimeoutMinutes);
        c.codexSpeedMode = normalizeCodexSpeed(e.codexSpeedMode);
      }
      return out(c);
    }
    case 'cursor-cli':
      return out({
        provider: 'cursor-cli',
        apiKey: key,
        model: nonBlank(e.model) ? e.model.trim() : (preset.defaultModel ?? ''),
        ollamaUrl: base.ollamaUrl,
        customEndpoint: e.baseUrl || preset.baseUrl || CURSOR_PROXY_ADDRESS,
        ...sizes,
        apiMode: 'chat_completions',
        reasoning,
        localCliIsolation: false,
        functionCallingEnabled,
      });
    default:
      return out({
        provider: preset.provider,
        apiKey: key,
        model,
        ollamaUrl: base.ollamaUrl,
        customEndpoint: base.customEndpoint,
        ...sizes,
        reasoning,
        localCliIsolation: false,
        functionCallingEnabled,
      });
  }
}

export function savedModelsOf(entry: ProviderConfig | undefined | null): SavedModel[] {
  if (!entry) return [];
  if (Array.isArray(entry.savedModels) && entry.savedModels.length > 0) return entry.savedModels;
  if (nonBlank(entry.model)) return [{ id: `fallback-${entry.model}`, name: entry.model, model: entry.model, createdAt: 0 }];
  return [];
}

export function isProviderEntryEnabled(id: string, entry: ProviderConfig | undefined | null): boolean {
  if (!entry) return false;
  if (entry.enabled === false) return false;
  if (id.startsWith('custom-')) return true;
  if (entry.enabled === true) return true;
  const saved = Array.isArray(entry.savedModels) && entry.savedModels.length > 0;
  return (nonBlank(entry.apiKey) || saved) && (nonBlank(entry.model) || saved);
}

/** Enabled entries, non-custom ids first, then "custom-…" ids, each in map order. */
export function enabledEntries(map: ProviderMap): Array<[string, ProviderConfig]> {
  const all = Object.entries(map ?? {}).filter(([id, e]) => isProviderEntryEnabled(id, e));
  return [...all.filter(([id]) => !id.startsWith('custom-')), ...all.filter(([id]) => id.startsWith('custom-'))];
}

export function hasAnyModel(map: ProviderMap): boolean {
  return enabledEntries(map).some(([, e]) => savedModelsOf(e).length > 0);
}

export function firstAvailableModelRef(map: ProviderMap): string {
  for (const [id, e] of enabledEntries(map)) {
    const first = savedModelsOf(e)[0];
    if (first) return `${id}/${first.model}`;
  }
  return '';
}

export function isConfigUsable(config: LlmConfig, map: ProviderMap): boolean {
  const providers = map ?? {};
  const model = nonBlank(config.model);
  const key = nonBlank(config.apiKey);
  switch (config.provider) {
    case 'claude-code':
    case 'codex-cli':
    case 'cursor-cli':
      return providers[LOCAL_PRESET_IDS[config.provider]]?.enabled === true;
    case 'ollama':
      return providers['ollama-local']?.enabled === true && model;
    case 'custom':
      return (key && model) || (model && Object.entries(providers).some(([id, e]) => id.startsWith('custom-') && e?.enabled === true));
    default:
      return key && model;
  }
}

function splitRef(ref: string): [string, string] | null {
  const slash = ref.indexOf('/');
  return slash > 0 ? [ref.slice(0, slash), ref.slice(slash + 1)] : null;
}

function hasSaved(entry: ProviderConfig | undefined, model: string): boolean {
  return savedModelsOf(entry).some((s) => s.model === model);
}

export function canonicalModelRef(ref: string, map: ProviderMap): string {
  const r = (ref ?? '').trim();
  if (r === '') return '';
  const parts = splitRef(r);
  let skip: string | null = null;
  if (parts && map[parts[0]] !== undefined) {
    const [id, rest] = parts;
    if (isProviderEntryEnabled(id, map[id]) && hasSaved(map[id], rest)) return `${id}/${rest}`;
    skip = id;
  }
  for (const [id, e] of enabledEntries(map)) {
    if (id === skip) continue;
    if (hasSaved(e, r)) return `${id}/${r}`;
  }
  return '';
}

function refExists(ref: string, map: ProviderMap): boolean {
  const parts = splitRef(ref);
  if (parts) return hasSaved(map[parts[0]], parts[1]);
  return Object.values(map).some((e) => hasSaved(e, ref));
}

function presetFor(id: string): ProviderPreset {
  return (id.startsWith('custom-') ? undefined : findPreset(id)) ?? PROVIDER_PRESETS[0];
}

export function buildConfigForModelRef(ref: string, base: LlmConfig, map: ProviderMap): LlmConfig {
  const r = (ref ?? '').trim();
  const parts = splitRef(r);
  let built: LlmConfig;
  if (parts) {
    const [id, model] = parts;
    const entry = map[id];
    built = entry && hasSaved(entry, model) ? { ...configFromPreset(presetFor(id), entry, base), model } : { ...base, model };
  } else {
    const found = Object.entries(map).find(([, e]) => hasSaved(e, r));
    built = found ? { ...configFromPreset(presetFor(found[0]), found[1], base), model: r } : { ...base, model: r };
  }
  return normalizeConfigSizes(built);
}

function resolveRef(ref: string | undefined, base: LlmConfig, map: ProviderMap): LlmConfig | null {
  const r = (ref ?? '').trim();
  if (r === '' || !refExists(r, map)) return null;
  const config = buildConfigForModelRef(r, base, map);
  return isConfigUsable(config, map) ? config : null;
}

export function validModelRef(ref: string, base: LlmConfig, map: ProviderMap): string {
  const canonical = canonicalModelRef(ref, map);
  if (canonical === '') return '';
  return isConfigUsable(buildConfigForModelRef(canonical, base, map), map) ? canonical : '';
}

function fallbackConfig(base: LlmConfig): LlmConfig {
  return normalizeConfigSizes({ ...base, provider: 'openai', apiKey: '', model: '' });
}

function defaultRef(novelConfig: NovelModelSettings | null | undefined, globalDefault: string | undefined): string | undefined {
  const novel = (novelConfig?.defaultLlmModel ?? '').trim();
  if (novel) return novel;
  const global = (globalDefault ?? '').trim();
  return global || undefined;
}

export function resolveDefaultModel(base: LlmConfig): LlmConfig {
  const s = readModelSettings();
  const map = s.providerConfigs;
  const def = defaultRef(s.novelConfig, s.defaultLlmModel);
  const chat = (s.aiChatModel ?? '').trim();
  return resolveRef(def, base, map) ?? (chat !== (def ?? '') ? resolveRef(chat, base, map) : null) ?? fallbackConfig(base);
}

export type ModelRole = 'writing' | 'review' | 'summary' | 'extract' | 'lint' | 'deAi';

const ROLE_SETTING: Record<Exclude<ModelRole, 'writing'>, keyof NovelModelSettings> = {
  review: 'reviewModel',
  lint: 'reviewModel',
  summary: 'summaryModel',
  extract: 'extractModel',
  deAi: 'deAiModel',
};

export function resolveRoleModel(base: LlmConfig, novelConfig: NovelModelSettings | null | undefined, role: ModelRole): LlmConfig {
  const s = readModelSettings();
  const map = s.providerConfigs;
  const novel = novelConfig ?? s.novelConfig;
  const def = defaultRef(novel, s.defaultLlmModel);
  const chat = (s.aiChatModel ?? '').trim();
  const steps: Array<string | undefined> = [];
  if (role === 'writing') {
    steps.push(chat);
    if ((def ?? '') !== chat) steps.push(def);
  } else {
    const own = novel?.[ROLE_SETTING[role]];
    steps.push(typeof own === 'string' ? own : undefined, def);
    if (chat !== (def ?? '')) steps.push(chat);
  }
  for (const ref of steps) {
    const c = resolveRef(ref, base, map);
    if (c) return c;
  }
  return fallbackConfig(base);
}

export function resolveByWorkflowMode(base: LlmConfig, novelConfig: NovelModelSettings | null | undefined, mode: string): LlmConfig {
  return mode === 'fast' ? resolveRoleModel(base, novelConfig, 'writing') : resolveDefaultModel(base);
}

export function modelDisplayName(config: LlmConfig, map: ProviderMap): string {
  const model = (config.model ?? '').trim();
  if (model === '') return '未知模型';
  for (const e of Object.values(map ?? {})) {
    const saved = savedModelsOf(e).find((s) => s.model === model);
    if (saved && nonBlank(saved.name)) return saved.name;
  }
  return model;
}

export interface DropdownPlacement {
  width: number;
  right: number;
  top?: number;
  bottom?: number;
  maxHeight: number;
}

export function placeModelDropdown(
  anchor: { top: number; bottom: number; right: number; width: number },
  viewport: { width: number; height: number },
): DropdownPlacement {
  const width = Math.min(Math.max(anchor.width, 280), Math.max(0, viewport.width - 8));
  const right = Math.max(
    4,
    Math.min(viewport.width - anchor.right - Math.max(0, width - anchor.width), Math.max(4, viewport.width - width - 4)),
  );
  const below = viewport.height - anchor.bottom;
  const above = anchor.top;
  if (below >= 200 || below >= above) {
    return { width, right, top: anchor.bottom + 4, maxHeight: Math.min(360, Math.max(120, below - 8)) };
  }
  return { width, right, bottom: viewport.height - anchor.top + 4, maxHeight: Math.min(360, Math.max(120, above - 8)) };
}

/** Names the settings view and the writing features use. */
export const presetToModelConfig = configFromPreset;
export const isProviderConfigEnabled = isProviderEntryEnabled;
export const listSavedModels = savedModelsOf;
export const isModelConfigUsable = isConfigUsable;
export const hasAvailableProvider = hasAnyModel;
export const buildModelConfigForKey = buildConfigForModelRef;
export const resolveModelForRole = resolveRoleModel;
export const resolveDefaultModelConfig = resolveDefaultModel;
export const resolveModelSelectionKey = (ref: string, base: LlmConfig, map: ProviderMap) => validModelRef(ref, base, map);
