// The page draft of the settings view: one flat mirror of the stored service settings, rebuilt from
// the store, and the save-all that writes it back in one fixed order.
import { i18n, setUiLanguage } from '../lib/i18n';
import { isDesktopShell } from '../lib/platform';
import { applyVisualStyle, type VisualStyle } from '../lib/visual-style-settings';
import { invoke } from '../platform';
import * as saves from '../project/project-store';
import { useWikiStore, type LlmConfigRecord } from '../project/wiki-store';
import type { NovelConfig, RerankConfig, RevisionFeedbackWindowConfig, SidebarNavConfig, UiFontFamily } from '../project/workspace-settings';
import { useSettingsStore } from './settings-store';

type Json = Record<string, unknown>;

export interface SettingsDraft {
  provider: string;
  apiKey: unknown;
  model: unknown;
  ollamaUrl: unknown;
  customEndpoint: unknown;
  apiMode: unknown;
  reasoning: unknown;
  azureApiVersion: string;
  azureModelFamily: string;
  maxContextSize: number;
  localCliIsolation: boolean;
  embeddingEnabled: unknown;
  embeddingEndpoint: unknown;
  embeddingApiKey: unknown;
  embeddingModel: unknown;
  embeddingOutputDimensionality: unknown;
  embeddingMaxChunkChars: unknown;
  embeddingOverlapChunkChars: unknown;
  rerankConfig: RerankConfig;
  multimodalEnabled: unknown;
  multimodalUseMainLlm: unknown;
  multimodalProvider: unknown;
  multimodalApiKey: unknown;
  multimodalModel: unknown;
  multimodalOllamaUrl: unknown;
  multimodalCustomEndpoint: unknown;
  multimodalApiMode: unknown;
  multimodalConcurrency: unknown;
  multimodalAzureApiVersion: string;
  multimodalAzureModelFamily: string;
  outputLanguage: string;
  maxHistoryMessages: number;
  proxyEnabled: boolean;
  proxyUrl: string;
  proxyBypassLocal: boolean;
  revisionFeedbackWindowConfig: RevisionFeedbackWindowConfig;
  novelConfig: NovelConfig;
  uiLanguage: string;
  uiFontSizeScale: number;
  uiFontFamily: UiFontFamily;
  visualStyle: VisualStyle;
  sidebarNavConfig: SidebarNavConfig;
}

/** The store values the draft mirrors; any change of one rebuilds the draft. */
export interface DraftSources {
  llmConfig: Json;
  embeddingConfig: Json;
  rerankConfig: RerankConfig;
  multimodalConfig: Json;
  outputLanguage: string;
  proxyConfig: { enabled: boolean; url: string; bypassLocal: boolean };
  revisionFeedbackWindowConfig: RevisionFeedbackWindowConfig;
  novelConfig: NovelConfig;
  uiFontSizeScale: number;
  uiFontFamily: UiFontFamily;
  visualStyle: VisualStyle;
  sidebarNavConfig: SidebarNavConfig;
  maxHistoryMessages: number;
}

const text = (v: unknown, fallback: string) => (typeof v === 'string' && v !== '' ? v : fallback);

export function buildSettingsDraft(s: DraftSources, uiLanguage: string): SettingsDraft {
  const llm = s.llmConfig;
  const emb = s.embeddingConfig;
  const mm = s.multimodalConfig;
  return {
    provider: String(llm.provider ?? ''),
    apiKey: llm.apiKey,
    model: llm.model,
    ollamaUrl: llm.ollamaUrl,
    customEndpoint: llm.customEndpoint,
    apiMode: llm.apiMode,
    reasoning: llm.reasoning,
    azureApiVersion: text(llm.azureApiVersion, '2024-10-21'),
    azureModelFamily: text(llm.azureModelFamily, 'auto'),
    maxContextSize: typeof llm.maxContextSize === 'number' ? llm.maxContextSize : 204_800,
    localCliIsolation: llm.localCliIsolation === true,
    embeddingEnabled: emb.enabled,
    embeddingEndpoint: emb.endpoint,
    embeddingApiKey: emb.apiKey,
    embeddingModel: emb.model,
    embeddingOutputDimensionality: emb.outputDimensionality,
    embeddingMaxChunkChars: emb.maxChunkChars,
    embeddingOverlapChunkChars: emb.overlapChunkChars,
    rerankConfig: s.rerankConfig,
    multimodalEnabled: mm.enabled,
    multimodalUseMainLlm: mm.useMainLlm,
    multimodalProvider: mm.provider,
    multimodalApiKey: mm.apiKey,
    multimodalModel: mm.model,
    multimodalOllamaUrl: mm.ollamaUrl,
    multimodalCustomEndpoint: mm.customEndpoint,
    multimodalApiMode: mm.apiMode,
    multimodalConcurrency: mm.concurrency,
    multimodalAzureApiVersion: text(mm.azureApiVersion, '2024-10-21'),
    multimodalAzureModelFamily: text(mm.azureModelFamily, 'auto'),
    outputLanguage: s.outputLanguage,
    maxHistoryMessages: s.maxHistoryMessages,
    proxyEnabled: s.proxyConfig.enabled,
    proxyUrl: s.proxyConfig.url,
    proxyBypassLocal: s.proxyConfig.bypassLocal,
    revisionFeedbackWindowConfig: s.revisionFeedbackWindowConfig,
    novelConfig: s.novelConfig,
    uiLanguage,
    uiFontSizeScale: s.uiFontSizeScale,
    uiFontFamily: s.uiFontFamily,
    visualStyle: s.visualStyle,
    sidebarNavConfig: s.sidebarNavConfig,
  };
}

/** The workspace store's values the page draft mirrors; one list for the snapshot and the hook. */
export function wikiDraftSources(s: ReturnType<typeof useWikiStore.getState>): Omit<DraftSources, 'maxHistoryMessages'> {
  return {
    llmConfig: s.llmConfig,
    embeddingConfig: s.embeddingConfig,
    rerankConfig: s.rerankConfig,
    multimodalConfig: s.multimodalConfig,
    outputLanguage: s.outputLanguage,
    proxyConfig: s.proxyConfig,
    revisionFeedbackWindowConfig: s.revisionFeedbackWindowConfig,
    novelConfig: s.novelConfig,
    uiFontSizeScale: s.uiFontSizeScale,
    uiFontFamily: s.uiFontFamily,
    visualStyle: s.visualStyle,
    sidebarNavConfig: s.sidebarNavConfig,
  };
}

export function currentDraftSources(): DraftSources {
  return { ...wikiDraftSources(useWikiStore.getState()), maxHistoryMessages: useSettingsStore.getState().maxHistoryMessages };
}

// --- save-all --------------------------------------------------------------------------------

/** Whole numbers in a range; a missing or zero value takes the default. */
export function clampOr(value: unknown, min: number, max: number, fallback: number): number {
  const n = Number(value);
  if (!Number.isFinite(n) || n === 0) return fallback;
  return Math.min(max, Math.max(min, Math.round(n)));
}

export function mainModelFields(d: SettingsDraft): Json {
  const azure = d.provider === 'azure';
  const out: Json = {
    provider: d.provider,
    apiKey: d.apiKey,
    model: d.model,
    ollamaUrl: d.ollamaUrl,
    customEndpoint: d.customEndpoint,
    maxContextSize: d.maxContextSize,
    reasoning: d.reasoning,
    localCliIsolation: d.localCliIsolation,
  };
  if (azure) {
    out.azureApiVersion = d.azureApiVersion.trim();
    out.azureModelFamily = d.azureModelFamily;
  }
  if (d.provider === 'custom') out.apiMode = d.apiMode;
  return out;
}

export function rerankRecord(d: SettingsDraft): RerankConfig {
  const out: Json = { ...d.rerankConfig, maxCandidates: clampOr(d.rerankConfig.maxCandidates, 3, 30, 12) };
  if (d.rerankConfig.provider !== 'custom') delete out.apiMode;
  return out as RerankConfig;
}

export function multimodalRecord(d: SettingsDraft): Json {
  const out: Json = {
    enabled: d.multimodalEnabled,
    useMainLlm: d.multimodalUseMainLlm,
    provider: d.multimodalProvider,
    apiKey: d.multimodalApiKey,
    model: d.multimodalModel,
    ollamaUrl: d.multimodalOllamaUrl,
    customEndpoint: d.multimodalCustomEndpoint,
    concurrency: clampOr(d.multimodalConcurrency, 1, 16, 4),
  };
  if (d.multimodalProvider === 'azure') {
    out.azureApiVersion = d.multimodalAzureApiVersion.trim();
    out.azureModelFamily = d.multimodalAzureModelFamily;
  }
  if (d.multimodalProvider === 'custom') out.apiMode = d.multimodalApiMode;
  return out;
}

export interface SaveAllDeps {
  savers: Pick<
    typeof saves,
    | 'saveLlmConfig'
    | 'saveEmbeddingConfig'
    | 'saveRerankConfig'
    | 'saveMultimodalConfig'
    | 'saveProxyConfig'
    | 'saveRevisionFeedbackWindowConfig'
    | 'saveNovelConfig'
    | 'saveDefaultLlmModel'
    | 'saveOutputLanguage'
    | 'saveMaxHistoryMessages'
    | 'saveUiFontSizeScale'
    | 'saveUiFontFamily'
    | 'saveVisualStyle'
    | 'saveLanguage'
  >;
  inDesktopShell: () => boolean;
  setProxyEnv: (config: Json) => Promise<unknown>;
  currentLanguage: () => string;
  switchLanguage: (language: string) => Promise<unknown>;
  applyVisualStyle: (style: VisualStyle) => void;
}

export const defaultSaveAllDeps = (): SaveAllDeps => ({
  savers: saves,
  inDesktopShell: isDesktopShell,
  setProxyEnv: (config) => invoke('set_proxy_env', { config }),
  currentLanguage: () => i18n.language,
  switchLanguage: setUiLanguage,
  applyVisualStyle,
});

/**
 * Writes the draft in sixteen steps, each setting the store before awaiting its saver. A failing
 * step ends the save there: earlier steps stay applied and the failure reaches the caller.
 */
export async function saveAllSettings(d: SettingsDraft, project: { id?: string; path?: string } | null, deps: SaveAllDeps = defaultSaveAllDeps()): Promise<void> {
  const store = () => useWikiStore.getState();
  const id = project?.id;
  const path = project?.path;
  const { savers } = deps;

  const llm = { ...store().llmConfig, ...mainModelFields(d) } as LlmConfigRecord;
  if (d.provider !== 'azure') {
    delete llm.azureApiVersion;
    delete llm.azureModelFamily;
  }
  if (d.provider !== 'custom') delete llm.apiMode;
  store().setLlmConfig(llm);
  await savers.saveLlmConfig(store().llmConfig);

  const embedding = {
    enabled: d.embeddingEnabled,
    endpoint: d.embeddingEndpoint,
    apiKey: d.embeddingApiKey,
    model: d.embeddingModel,
    outputDimensionality: d.embeddingOutputDimensionality,
    maxChunkChars: d.embeddingMaxChunkChars,
    overlapChunkChars: d.embeddingOverlapChunkChars,
  };
  store().setEmbeddingConfig(embedding);
  await savers.saveEmbeddingConfig(embedding);

  const rerank = rerankRecord(d);
  useWikiStore.setState({ rerankConfig: rerank });
  await savers.saveRerankConfig(rerank, id, path);

  const multimodal = multimodalRecord(d);
  store().setMultimodalConfig(multimodal);
  await savers.saveMultimodalConfig(multimodal);

  const proxy = { enabled: d.proxyEnabled, url: d.proxyUrl.trim(), bypassLocal: d.proxyBypassLocal };
  store().setProxyConfig(proxy);
  await savers.saveProxyConfig(proxy);

  if (deps.inDesktopShell()) {
    try {
      await deps.setProxyEnv(proxy);
    } catch (err) {
      console.error('[settings] live network update failed; restart will still apply:', err);
    }
  }

  store().setRevisionFeedbackWindowConfig(d.revisionFeedbackWindowConfig);
  await savers.saveRevisionFeedbackWindowConfig(d.revisionFeedbackWindowConfig, id, path);

  useWikiStore.setState({ novelConfig: d.novelConfig });
  await savers.saveNovelConfig(d.novelConfig, id, path);
  const defaultModel = String(d.novelConfig.defaultLlmModel ?? '');
  store().setDefaultLlmModel(defaultModel);
  await savers.saveDefaultLlmModel(defaultModel);

  store().setOutputLanguage(d.outputLanguage);
  await savers.saveOutputLanguage(d.outputLanguage, id);

  useSettingsStore.getState().setMaxHistoryMessages(d.maxHistoryMessages);
  await savers.saveMaxHistoryMessages(d.maxHistoryMessages, id, path);

  store().setUiFontSizeScale(d.uiFontSizeScale);
  await savers.saveUiFontSizeScale(d.uiFontSizeScale, id, path);

  store().setUiFontFamily(d.uiFontFamily);
  await savers.saveUiFontFamily(d.uiFontFamily);

  store().setVisualStyle(d.visualStyle);
  await savers.saveVisualStyle(d.visualStyle);
  deps.applyVisualStyle(d.visualStyle);

  store().setSidebarNavConfig(d.sidebarNavConfig);

  if (d.uiLanguage !== deps.currentLanguage()) {
    await deps.switchLanguage(d.uiLanguage);
    await savers.saveLanguage(d.uiLanguage);
  }
}
