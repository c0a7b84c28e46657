// Typed settings: every global setting persists as one key of the settings document, each with a
// loader that never throws for absent or malformed values, a saver, and for three records a
// per-project copy under the project's ".kavi" folder that wins when present.
import { resolveStoredVisualStyle, normalizeVisualStyle, VISUAL_STYLE_STORAGE_VERSION, type VisualStyle } from '../lib/visual-style-settings';
import { isAbsolutePath, normalizeComparablePath, normalizePath } from '../lib/path-utils';
import {
  fileExists,
  getAppStateStore,
  loadProjectRegistry,
  readFile,
  removeProjectFromRegistry,
  writeFileAtomic,
  type OpenProjectRecord,
} from './fs';
import { migrateCodexMinutes, normalizeCodexModel } from '../llm/codex-settings';
import { normalizeConfigSizes, normalizeProviderConfigSizes } from '../llm/context-size';
import { loadNovelProjectMeta } from './project-meta';
import {
  DEFAULT_NOVEL_CONFIG,
  DEFAULT_RERANK_CONFIG,
  DEFAULT_REVISION_FEEDBACK_WINDOW_CONFIG,
  isAiWorkflowMode,
  isOutlineWorkflowMode,
  normalizeAiWorkflowMode,
  normalizeOutlineWorkflowMode,
  normalizeReasoningDepth,
  normalizeUiFontFamily,
  type AiWorkflowMode,
  type NovelConfig,
  type OutlineWorkflowMode,
  type ReasoningDepth,
  type RerankConfig,
  type RevisionFeedbackWindowConfig,
  type UiFontFamily,
} from './workspace-settings';

type Json = Record<string, unknown>;

async function getKey<T = unknown>(key: string): Promise<T | undefined> {
  return (await getAppStateStore()).get<T>(key);
}

async function setKey(key: string, value: unknown): Promise<void> {
  await (await getAppStateStore()).set(key, value);
}

async function setKeyNow(key: string, value: unknown): Promise<void> {
  const store = await getAppStateStore();
  await store.set(key, value);
  await store.save();
}

function isRecord(value: unknown): value is Json {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

function isText(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

// --- recent and last project ------------------------------------------------------------------

export const RECENT_PROJECTS_MAX = 10;

function isProjectRecord(value: unknown): value is OpenProjectRecord {
  return isRecord(value) && isText(value.id) && isText(value.name) && isText(value.path);
}

export async function getRecentProjects(): Promise<OpenProjectRecord[]> {
  const value = await getKey('recentProjects');
  return Array.isArray(value) ? (value as OpenProjectRecord[]) : [];
}

export async function getLastProject(): Promise<OpenProjectRecord | null> {
  const value = await getKey('lastProject');
  return isProjectRecord(value) ? value : null;
}

export async function saveLastProject(record: OpenProjectRecord): Promise<void> {
  await setKey('lastProject', record);
  const recent = await getRecentProjects();
  const next = [record, ...recent.filter((p) => !(isRecord(p) && p.path === record.path))].slice(0, RECENT_PROJECTS_MAX);
  await setKey('recentProjects', next);
}

export async function forgetLastProject(): Promise<void> {
  await (await getAppStateStore()).delete('lastProject');
}

export async function loadRegisteredProjects(): Promise<OpenProjectRecord[]> {
  const registry = await loadProjectRegistry();
  return Object.values(registry)
    .filter((e) => isProjectRecord(e) && isAbsolutePath(e.path))
    .sort((a, b) => (Number(b.lastOpened) || 0) - (Number(a.lastOpened) || 0))
    .map((e) => ({ id: e.id, name: e.name, path: e.path }));
}

export async function removeProjectRecords(path: string): Promise<void> {
  const wanted = normalizePath(path);
  const recent = await getKey<unknown>('recentProjects');
  if (Array.isArray(recent)) {
    const kept = recent.filter((p) => !(isRecord(p) && typeof p.path === 'string' && p.path !== '' && normalizePath(p.path) === wanted));
    if (kept.length !== recent.length) await setKey('recentProjects', kept);
  }
  const last = await getKey<unknown>('lastProject');
  if (isRecord(last) && typeof last.path === 'string' && normalizePath(last.path) === wanted) await forgetLastProject();
  await removeProjectFromRegistry(path);
}

// --- model configuration with its one-time migrations ----------------------------------------

const DEEPSEEK_WINDOW = 1_000_000;

async function flagSet(flag: string): Promise<boolean> {
  return (await getKey(flag)) === true;
}

export async function loadLlmConfig(): Promise<Json | null> {
  const stored = await getKey<unknown>('llmConfig');
  if (!isRecord(stored)) return null;
  let config = normalizeConfigSizes(stored);
  let changed = config !== stored;
  if (!(await flagSet('deepseekWindowMigratedV1.llmConfig'))) {
    const endpoint = typeof config.customEndpoint === 'string' ? config.customEndpoint.toLowerCase() : '';
    if (endpoint.includes('api.deepseek.com') && Number(config.maxContextSize) < DEEPSEEK_WINDOW) {
      config = { ...config, maxContextSize: DEEPSEEK_WINDOW };
      changed = true;
    }
    await setKey('deepseekWindowMigratedV1.llmConfig', true);
  }
  if (!(await flagSet('codexCliTimeoutMigratedV1.llmConfig'))) {
    if (config.provider === 'codex-cli') {
      const minutes = migrateCodexMinutes(config.codexCliTimeoutMinutes);
      if (minutes !== config.codexCliTimeoutMinutes) {
        config = { ...config, codexCliTimeoutMinutes: minutes };
        changed = true;
      }
    }
    await setKey('codexCliTimeoutMigratedV1.llmConfig', true);
  }
  if (!(await flagSet('codexCliModelMigratedV1.llmConfig'))) {
    if (config.provider === 'codex-cli') {
      const model = normalizeCodexModel(config.model);
      if (model !== config.model) {
        config = { ...config, model };
        changed = true;
      }
    }
    await setKey('codexCliModelMigratedV1.llmConfig', true);
  }
  if (changed) await setKey('llmConfig', config);
  return config;
}

export async function saveLlmConfig(config: Json): Promise<void> {
  await setKey('llmConfig', config);
}

export async function loadProviderConfigs(): Promise<Record<string, Json> | null> {
  const stored = await getKey<unknown>('providerConfigs');
  if (!isRecord(stored)) return null;
  let map = normalizeProviderConfigSizes(stored as Record<string, Json>);
  let changed = map !== stored;
  const patch = (key: string, fields: Json) => {
    map = { ...map, [key]: { ...map[key], ...fields } };
    changed = true;
  };
  if (!(await flagSet('deepseekWindowMigratedV1.providerConfigs'))) {
    const entry = map.deepseek;
    if (isRecord(entry) && typeof entry.maxContextSize === 'number' && entry.maxContextSize < DEEPSEEK_WINDOW) {
      patch('deepseek', { maxContextSize: DEEPSEEK_WINDOW });
    }
    await setKey('deepseekWindowMigratedV1.providerConfigs', true);
  }
  if (!(await flagSet('codexCliTimeoutMigratedV1.providerConfigs'))) {
    const entry = map['codex-cli'];
    if (isRecord(entry)) {
      const minutes = migrateCodexMinutes(entry.codexCliTimeoutMinutes);
      if (minutes !== entry.codexCliTimeoutMinutes) patch('codex-cli', { codexCliTimeoutMinutes: minutes });
    }
    await setKey('codexCliTimeoutMigratedV1.providerConfigs', true);
  }
  if (!(await flagSet('codexCliModelMigratedV1.providerConfigs'))) {
    const entry = map['codex-cli'];
    if (isRecord(entry)) {
      const model = normalizeCodexModel(entry.model);
      if (model !== entry.model) patch('codex-cli', { model });
    }
    await setKey('codexCliModelMigratedV1.providerConfigs', true);
  }
  if (changed) await setKey('providerConfigs', map);
  return map;
}

export async function saveProviderConfigs(map: Record<string, Json>): Promise<void> {
  await setKey('providerConfigs', map);
}

// --- plain keys -------------------------------------------------------------------------------

async function loadText(key: string): Promise<string | null> {
  const v = await getKey(key);
  return typeof v === 'string' ? v : null;
}

async function loadRecord(key: string): Promise<Json | null> {
  const v = await getKey(key);
  return isRecord(v) ? v : null;
}

/** Keys set in quick succession from sliders and pickers: whatever order the sets finish in, the last call's value stays. */
function lastCallWins<T>(key: string, normalize: (v: T) => unknown = (v) => v): (value: T) => Promise<void> {
  let calls = 0;
  let latest: unknown;
  return async (value: T) => {
    calls += 1;
    latest = normalize(value);
    let seen = calls;
    await setKey(key, latest);
    while (seen !== calls) {
      seen = calls;
      await setKey(key, latest);
    }
  };
}

export const loadAiChatModel = () => loadText('aiChatModel');
export const saveAiChatModel = (model: string) => setKey('aiChatModel', model);
export const loadAiOutlineModel = () => loadText('aiOutlineModel');
export const saveAiOutlineModel = lastCallWins<string>('aiOutlineModel');

export async function loadAiWorkflowMode(): Promise<AiWorkflowMode | null> {
  const v = await getKey('aiWorkflowMode');
  return isAiWorkflowMode(v) ? v : null;
}
export const saveAiWorkflowMode = (mode: unknown) => setKey('aiWorkflowMode', normalizeAiWorkflowMode(mode));

export async function loadOutlineWorkflowMode(): Promise<OutlineWorkflowMode | null> {
  const v = await getKey('outlineWorkflowMode');
  return isOutlineWorkflowMode(v) ? v : null;
}
export const saveOutlineWorkflowMode = (mode: unknown) => setKey('outlineWorkflowMode', normalizeOutlineWorkflowMode(mode));

export const loadAiChatReasoningDepth = async (): Promise<ReasoningDepth> => normalizeReasoningDepth(await getKey('aiChatReasoningDepth'));
export const saveAiChatReasoningDepth = lastCallWins<unknown>('aiChatReasoningDepth', normalizeReasoningDepth);
export const loadAiOutlineReasoningDepth = async (): Promise<ReasoningDepth> => normalizeReasoningDepth(await getKey('aiOutlineReasoningDepth'));
export const saveAiOutlineReasoningDepth = lastCallWins<unknown>('aiOutlineReasoningDepth', normalizeReasoningDepth);

export const loadDefaultLlmModel = () => loadText('defaultLlmModel');
export const saveDefaultLlmModel = (model: string) => setKeyNow('defaultLlmModel', model);
export const loadActivePresetId = () => loadText('activePresetId');
export const saveActivePresetId = (id: string | null) => setKey('activePresetId', id);
export const loadSearchApiConfig = () => loadRecord('searchApiConfig');
export const saveSearchApiConfig = (config: Json) => setKey('searchApiConfig', config);
export const loadEmbeddingConfig = () => loadRecord('embeddingConfig');
export const saveEmbeddingConfig = (config: Json) => setKey('embeddingConfig', config);
export const saveMultimodalConfig = (config: Json) => setKey('multimodalConfig', config);
export const loadProxyConfig = () => loadRecord('proxyConfig');
export const saveProxyConfig = (config: Json) => setKeyNow('proxyConfig', config);
export const saveLanguage = (language: string) => setKey('language', language);

export async function saveOutputLanguage(language: string, projectId?: string): Promise<void> {
  if (projectId) {
    const map = (await loadRecord('projectOutputLanguages')) ?? {};
    await setKey('projectOutputLanguages', { ...map, [projectId]: language });
  }
  await setKey('outputLanguage', language);
}

export async function loadNovelMode(projectId?: string, projectPath?: string): Promise<boolean | null> {
  if (projectPath) {
    const meta = await loadNovelProjectMeta(projectPath);
    if (meta && typeof meta.novelMode === 'boolean') return meta.novelMode;
  }
  if (projectId) {
    const map = await loadRecord('projectNovelModes');
    const v = map?.[projectId];
    return typeof v === 'boolean' ? v : null;
  }
  const v = await getKey('novelMode');
  return typeof v === 'boolean' ? v : null;
}

export async function loadTheme(): Promise<'light' | 'dark' | 'system' | null> {
  const v = await getKey('theme__uiTest');
  return v === 'light' || v === 'dark' || v === 'system' ? v : null;
}
export const saveTheme = (theme: 'light' | 'dark' | 'system') => setKey('theme__uiTest', theme);

export async function loadVisualStyle(): Promise<VisualStyle | null> {
  const stored = await getKey<unknown>('visualStyle');
  if (stored === undefined || stored === null) return null;
  const version = await getKey<unknown>('visualStyleVersion');
  const resolved = resolveStoredVisualStyle(stored, version);
  if (stored !== resolved || resolved !== normalizeVisualStyle(stored) || version !== VISUAL_STYLE_STORAGE_VERSION) {
    const store = await getAppStateStore();
    await store.set('visualStyle', resolved);
    await store.set('visualStyleVersion', VISUAL_STYLE_STORAGE_VERSION);
    await store.save();
  }
  return resolved;
}

export async function saveVisualStyle(style: unknown): Promise<void> {
  const store = await getAppStateStore();
  await store.set('visualStyle', normalizeVisualStyle(style));
  await store.set('visualStyleVersion', VISUAL_STYLE_STORAGE_VERSION);
  await store.save();
}

export const saveUiFontSizeScale = (n: number, _projectId?: string, _projectPath?: string) => setKeyNow('uiFontSizeScale', n);

export async function loadUiFontFamily(): Promise<UiFontFamily | null> {
  const v = await getKey('uiFontFamily');
  return v === undefined || v === null ? null : normalizeUiFontFamily(v);
}
export const saveUiFontFamily = (id: unknown) => setKeyNow('uiFontFamily', normalizeUiFontFamily(id));

export async function loadMaxHistoryMessages(): Promise<number | null> {
  const v = await getKey('maxHistoryMessages');
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}
export const saveMaxHistoryMessages = (n: number, _projectId?: string, _projectPath?: string) => setKeyNow('maxHistoryMessages', n);

export async function saveLastReadChapter(path: string, projectId?: string): Promise<void> {
  if (projectId) {
    const map = (await loadRecord('projectLastReadChapters')) ?? {};
    await setKey('projectLastReadChapters', { ...map, [projectId]: path });
  }
  await setKey('lastReadChapter', path);
}

export async function loadLastReadChapter(projectId?: string): Promise<string | null> {
  if (projectId) {
    const v = (await loadRecord('projectLastReadChapters'))?.[projectId];
    if (typeof v === 'string' && v !== '') return v;
  }
  return loadText('lastReadChapter');
}

// --- per-project records ----------------------------------------------------------------------

interface ProjectScoped<T extends Json> {
  globalKey: string;
  mapKey: string;
  file: string;
  normalize: (record: Json) => T;
  /** What reaches the project folder (never a secret); the settings document's map keeps all. */
  forProject: (record: T) => Json;
  /** Fills in what a copy read back does not carry (`raw` as read, the project's id when known). */
  fromProject: (record: T, raw: Json, projectId?: string) => Promise<T>;
}

function projectFile(projectPath: string, file: string): string {
  return `${normalizeComparablePath(projectPath)}/${file}`;
}

async function writeProjectFile(projectPath: string, file: string, record: Json): Promise<void> {
  try {
    await writeFileAtomic(projectFile(projectPath, file), JSON.stringify(record, null, 2));
  } catch {
    // The project copy is a convenience; the settings document still holds the record.
  }
}

async function saveScoped<T extends Json>(spec: ProjectScoped<T>, record: T, projectId?: string, projectPath?: string): Promise<void> {
  if (projectId) {
    const map = (await loadRecord(spec.mapKey)) ?? {};
    await setKey(spec.mapKey, { ...map, [projectId]: record });
  }
  await setKey(spec.globalKey, record);
  if (projectPath) await writeProjectFile(projectPath, spec.file, spec.forProject(record));
}

async function loadScoped<T extends Json>(spec: ProjectScoped<T>, projectId?: string, projectPath?: string): Promise<{ record: T | null; raw: Json | null }> {
  if (projectPath) {
    const file = projectFile(projectPath, spec.file);
    try {
      if (await fileExists(file)) {
        const parsed = JSON.parse(await readFile(file)) as unknown;
        if (isRecord(parsed)) return { record: await spec.fromProject(spec.normalize(parsed), parsed, projectId), raw: parsed };
      }
    } catch {
      // A bad file falls back to the settings document's copy.
    }
  }
  let raw: Json | null = null;
  let fromMap = false;
  if (projectId) {
    const entry = (await loadRecord(spec.mapKey))?.[projectId];
    if (isRecord(entry)) {
      raw = entry;
      fromMap = true;
    }
  }
  if (!raw) raw = await loadRecord(spec.globalKey);
  if (!raw) return { record: null, raw: null };
  let record = spec.normalize(raw);
  if (fromMap) record = await spec.fromProject(record, raw, projectId);
  if (projectPath) await writeProjectFile(projectPath, spec.file, spec.forProject(record));
  return { record, raw };
}

function bounded(value: unknown, min: number, max: number, fallback: number): number {
  const n = typeof value === 'number' && Number.isFinite(value) ? value : fallback;
  return Math.min(max, Math.max(min, n));
}

export function normalizeNovelConfig(record: Json): NovelConfig {
  const c = { ...DEFAULT_NOVEL_CONFIG, ...record } as NovelConfig;
  const d = DEFAULT_NOVEL_CONFIG;
  c.contextTokenBudget = 0;
  c.recentSummaryWindow = bounded(c.recentSummaryWindow, 1, 30, d.recentSummaryWindow);
  c.searchTopK = bounded(c.searchTopK, 1, 20, d.searchTopK);
  c.chapterTargetChars = bounded(c.chapterTargetChars, 1000, 10000, d.chapterTargetChars);
  c.deAiBatchConcurrency = bounded(Math.trunc(Number(c.deAiBatchConcurrency)), 1, 5, d.deAiBatchConcurrency);
  c.communitySummaryInterval = bounded(c.communitySummaryInterval, 1, 50, d.communitySummaryInterval);
  return c;
}

const identity = async <T>(r: T) => r;

const NOVEL: ProjectScoped<NovelConfig> = {
  globalKey: 'novelConfig',
  mapKey: 'projectNovelConfigs',
  file: '.kavi/novel-config.json',
  normalize: normalizeNovelConfig,
  forProject: (r) => r,
  fromProject: identity,
};

export async function saveNovelConfig(config: Json | null | undefined, projectId?: string, projectPath?: string): Promise<void> {
  if (!config) return;
  await saveScoped(NOVEL, normalizeNovelConfig(config), projectId, projectPath);
}

export async function loadNovelConfig(projectId?: string, projectPath?: string): Promise<NovelConfig | null> {
  const { record, raw } = await loadScoped(NOVEL, projectId, projectPath);
  if (!record || !raw) return record;
  if (!isText(record.defaultLlmModel) && !('defaultLlmModel' in raw)) {
    const global = await loadText('defaultLlmModel');
    if (isText(global)) {
      const filled = { ...record, defaultLlmModel: global.trim() };
      await saveNovelConfig(filled, projectId, projectPath);
      return filled;
    }
  }
  return record;
}

export function normalizeRerankConfig(record: Json): RerankConfig {
  const c = { ...DEFAULT_RERANK_CONFIG, ...record } as RerankConfig;
  c.maxCandidates = bounded(c.maxCandidates, 3, 30, DEFAULT_RERANK_CONFIG.maxCandidates);
  return c;
}

// The API key stays in the private settings document (the project's entry of the map, and the
// global record): the project copy travels with the novel and never carries it.
const RERANK: ProjectScoped<RerankConfig> = {
  globalKey: 'rerankConfig',
  mapKey: 'projectRerankConfigs',
  file: '.kavi/rerank-config.json',
  normalize: normalizeRerankConfig,
  forProject: (r) => {
    const { apiKey: _omitted, ...rest } = r;
    return rest;
  },
  fromProject: async (r, raw, projectId) => {
    if (typeof raw.apiKey === 'string') return r;
    const own = projectId ? (await loadRecord('projectRerankConfigs'))?.[projectId] : undefined;
    if (isRecord(own) && typeof own.apiKey === 'string') return { ...r, apiKey: own.apiKey };
    const global = await loadRecord('rerankConfig');
    return { ...r, apiKey: typeof global?.apiKey === 'string' ? global.apiKey : '' };
  },
};

export async function saveRerankConfig(config: Json | null | undefined, projectId?: string, projectPath?: string): Promise<void> {
  if (!config) return;
  await saveScoped(RERANK, config as RerankConfig, projectId, projectPath);
}

export async function loadRerankConfig(projectId?: string, projectPath?: string): Promise<RerankConfig | null> {
  return (await loadScoped(RERANK, projectId, projectPath)).record;
}

export function normalizeRevisionFeedbackWindowConfig(record: Json): RevisionFeedbackWindowConfig {
  const c = { ...DEFAULT_REVISION_FEEDBACK_WINDOW_CONFIG, ...record } as RevisionFeedbackWindowConfig;
  const n = Number(c.lookbackChapterCount);
  c.lookbackChapterCount = Number.isFinite(n) ? Math.max(0, n) : DEFAULT_REVISION_FEEDBACK_WINDOW_CONFIG.lookbackChapterCount;
  return c;
}

const REVISION: ProjectScoped<RevisionFeedbackWindowConfig> = {
  globalKey: 'revisionFeedbackWindowConfig',
  mapKey: 'projectRevisionFeedbackWindowConfigs',
  file: '.kavi/revision-feedback-config.json',
  normalize: normalizeRevisionFeedbackWindowConfig,
  forProject: (r) => r,
  fromProject: identity,
};

export async function saveRevisionFeedbackWindowConfig(config: Json | null | undefined, projectId?: string, projectPath?: string): Promise<void> {
  if (!config) return;
  await saveScoped(REVISION, config as RevisionFeedbackWindowConfig, projectId, projectPath);
}

export async function loadRevisionFeedbackWindowConfig(projectId?: string, projectPath?: string): Promise<RevisionFeedbackWindowConfig> {
  return (await loadScoped(REVISION, projectId, projectPath)).record ?? { ...DEFAULT_REVISION_FEEDBACK_WINDOW_CONFIG };
}
