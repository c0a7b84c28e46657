// How a project becomes the open one, how the shell leaves it, and the settings restore at start.
// The page has one script thread but many awaits: a second activation may begin while the first
// is still loading, so after every await the work checks that its project is still the open one
// and stops writing into the stores when it is not.
import { setUiLanguage } from '../lib/i18n';
import { isChapterPathInProject, normalizeComparablePath, normalizePath } from '../lib/path-utils';
import { applyVisualStyle } from '../lib/visual-style-settings';
import { configFromPreset } from '../llm/model-resolver';
import { findPreset } from '../llm/presets';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import { prepareProjectTree } from '../project/file-tree-refresh';
import { fileExists, openProject, type OpenProjectRecord } from '../project/fs';
import { beginOpening } from '../project/opening';
import {
  forgetLastProject,
  getLastProject,
  loadActivePresetId,
  loadAiChatModel,
  loadAiChatReasoningDepth,
  loadAiOutlineModel,
  loadAiOutlineReasoningDepth,
  loadAiWorkflowMode,
  loadDefaultLlmModel,
  loadEmbeddingConfig,
  loadLastReadChapter,
  loadLlmConfig,
  loadNovelConfig,
  loadNovelMode,
  loadOutlineWorkflowMode,
  loadProviderConfigs,
  loadProxyConfig,
  loadRevisionFeedbackWindowConfig,
  loadSearchApiConfig,
  loadTheme,
  loadUiFontFamily,
  loadVisualStyle,
  saveLastProject,
  saveLlmConfig,
} from '../project/project-store';
import { applyUiFontFamily, useWikiStore, type LlmConfigRecord } from '../project/wiki-store';
import type { ResetStopStep } from '../project/area';
import { resetStopSteps, runActivationSteps, runBackgroundSteps, runResetClearSteps, runStartupSteps } from './area-host';
import { applyTheme } from './theme';
import { loadWorkspaceLayout, restoreWorkspaceLayout } from './workspace-layout';

export const LAST_CHAPTER_SESSION_KEY = 'lk-last-chapter-path';

export function isSameProject(a: OpenProjectRecord | null | undefined, b: OpenProjectRecord | null | undefined): boolean {
  if (!a || !b) return false;
  return a.id === b.id && normalizePath(a.path) === normalizePath(b.path);
}

export function isOpenProject(project: OpenProjectRecord): boolean {
  return isSameProject(useWikiStore.getState().project, project);
}

const store = () => useWikiStore.getState();

// --- leaving a project -----------------------------------------------------------------------

async function loadStopModule(step: ResetStopStep): Promise<{ step: ResetStopStep; loaded: unknown; ok: boolean }> {
  try {
    return { step, loaded: await step.load(), ok: true };
  } catch (err) {
    console.warn(`[Reset Project State] Failed to load ${step.module}:`, err);
    return { step, loaded: null, ok: false };
  }
}

/** Stops everything bound to the open project. Each stop is guarded: one failure never keeps the
 * next from running, since a half-reset project would leak into the next one. */
export async function resetProjectState(): Promise<void> {
  runResetClearSteps();
  try {
    window.sessionStorage.removeItem(LAST_CHAPTER_SESSION_KEY);
  } catch {
    // storage unavailable: nothing to forget
  }
  const loaded = await Promise.all(resetStopSteps().map(loadStopModule));
  for (const { step, loaded: module, ok } of loaded) {
    if (!ok) continue;
    try {
      await step.stop(module);
    } catch (err) {
      console.warn(`[Reset Project State] ${step.label} failed:`, err);
    }
  }
}

// --- opening a project -----------------------------------------------------------------------

/** Counts activations begun: one that a later one overtook while reading stops before it shows. */
let activations = 0;

export async function activateProject(project: OpenProjectRecord): Promise<void> {
  // Background work the novel's catalogue sets off waits for the open, which is round trips with
  // idle turns between them; it ends here, once the layout is restored or the open gave way.
  const opened = beginOpening();
  try {
    await activate(project);
  } finally {
    opened();
  }
}

async function activate(project: OpenProjectRecord): Promise<void> {
  const mine = ++activations;
  const layout = loadWorkspaceLayout(project.id);
  prepareProjectTree(project.path);
  // The novel's own settings are read while the novel left is stopped and the caches open, and
  // reach the store with the novel itself: one render of the workspace, not one per setting.
  const settings = Promise.all([loadNovelConfig(project.id, project.path), loadRevisionFeedbackWindowConfig(project.id, project.path)]);
  settings.catch(() => undefined);
  await resetProjectState();
  await runActivationSteps(project);
  const [novelConfig, feedbackWindow] = await settings;
  if (mine !== activations) return;

  const s = store();
  s.setProject({ id: project.id, name: project.name, path: project.path });
  s.clearTransientTaskState();
  s.setNovelMode(true);
  if (novelConfig) s.setNovelConfig(novelConfig);
  s.setRevisionFeedbackWindowConfig(feedbackWindow);

  s.setSelectedFile(null);
  s.setFileContent('');
  await s.setActiveView('wiki');
  if (!isOpenProject(project)) return;
  store().setScheduledImportConfig({ enabled: false, path: `${project.path}/raw/sources`, interval: 60, lastScan: null });
  store().bumpDataVersion();
  // The shelf's record of the novel is written while the chapter to reopen is looked up; the
  // chapter is shown only once the record is written, as when one waited for the other.
  const saved = saveLastProject(project);
  saved.catch(() => undefined);

  // What activation itself shows; the layout restore below only replaces what is still this.
  const settled = { view: 'wiki', file: null as string | null, chat: true };
  let reopen: string | null = null;
  try {
    const chapter = await loadLastReadChapter(project.id);
    if (isOpenProject(project) && chapter && isChapterPathInProject(chapter, project.path) && (await fileExists(chapter))) reopen = chapter;
  } catch (err) {
    console.error('加载最后阅读章节失败:', err);
  }
  await saved;
  if (!isOpenProject(project)) return;
  if (reopen) {
    store().setSelectedFile(reopen);
    settled.file = reopen;
  }

  store().setChatExpanded(true);

  // The layout is restored after several awaits; a writer who already moved on (another view,
  // another file, the assistant toggled) keeps what they chose.
  await restoreWorkspaceLayout(project, layout, {
    isOpenProject,
    // The chapter just found on disk need not be asked about again.
    fileExists: (path) => (reopen && path === reopen ? Promise.resolve(true) : fileExists(path)),
    setActiveView: (view) => {
      if (store().activeView === settled.view) void store().setActiveView(view);
    },
    selectFile: (path) => {
      if (store().selectedFile === settled.file) store().setSelectedFile(path);
    },
    setChatExpanded: (open) => {
      if (store().chatExpanded === settled.chat) store().setChatExpanded(open);
    },
  });
  if (!isOpenProject(project)) return;
  void runBackgroundSteps(project, { isOpen: () => isOpenProject(project) });
}

/** Back to the bookshelf. */
export async function switchAwayFromProject(): Promise<void> {
  await resetProjectState();
  const s = store();
  s.setProject(null);
  s.setFileTree([]);
  s.setSelectedFile(null);
  s.setFileContent('');
}

export async function openProjectAt(path: string): Promise<OpenProjectRecord> {
  const project = await openProject(path);
  await activateProject(project);
  return project;
}

// --- start-up --------------------------------------------------------------------------------

export interface StartupHooks {
  /** Shows the bookshelf's alert when the last project cannot be opened; logging is done here. */
  onLastProjectFailed?: (err: unknown) => void;
}

/** Restores the global settings in their fixed order, then reopens the last project. Every
 * loaded value reaches the store only when the loader returned one. */
export async function runStartupSequence(hooks: StartupHooks = {}): Promise<void> {
  try {
    const theme = (await loadTheme()) ?? 'system';
    store().setTheme(theme);
    applyTheme(theme);

    const visual = (await loadVisualStyle()) ?? store().visualStyle;
    store().setVisualStyle(visual);
    applyVisualStyle('classic');

    const font = await loadUiFontFamily();
    if (font) {
      store().setUiFontFamily(font);
      applyUiFontFamily(font);
    }

    const llm = await loadLlmConfig();
    if (llm) store().setLlmConfig(llm as LlmConfigRecord);
    const chatModel = await loadAiChatModel();
    if (chatModel) store().setAiChatModel(chatModel);
    // A model chosen by the user while the stored one loads must not be overwritten by it.
    const revision = store().aiOutlineModelRevision;
    const outlineModel = await loadAiOutlineModel();
    if (outlineModel && store().aiOutlineModelRevision === revision) store().setAiOutlineModel(outlineModel);

    const workflow = await loadAiWorkflowMode();
    if (workflow) store().setAiWorkflowMode(workflow);
    const outlineWorkflow = await loadOutlineWorkflowMode();
    if (outlineWorkflow) store().setOutlineWorkflowMode(outlineWorkflow);
    store().setAiChatReasoningDepth(await loadAiChatReasoningDepth());
    store().setAiOutlineReasoningDepth(await loadAiOutlineReasoningDepth());

    const defaultModel = await loadDefaultLlmModel();
    if (defaultModel) store().setDefaultLlmModel(defaultModel);
    const providers = await loadProviderConfigs();
    if (providers) store().setProviderConfigs(providers);

    const presetId = await loadActivePresetId();
    if (presetId) {
      store().setActivePresetId(presetId);
      const preset = findPreset(presetId);
      if (preset) {
        const saved = providers ? (providers[presetId] as ProviderConfig | undefined) : undefined;
        const config = configFromPreset(preset, saved, store().llmConfig as unknown as LlmConfig);
        store().setLlmConfig(config as unknown as LlmConfigRecord);
        await saveLlmConfig(config as unknown as Record<string, unknown>);
      }
    }

    const embedding = await loadEmbeddingConfig();
    if (embedding) store().setEmbeddingConfig(embedding);
    const search = await loadSearchApiConfig();
    if (search) store().setSearchApiConfig(search);
    const proxy = await loadProxyConfig();
    if (proxy) store().setProxyConfig(proxy as ReturnType<typeof store>['proxyConfig']);

    await setUiLanguage('zh');

    const novelMode = await loadNovelMode();
    if (novelMode !== null) store().setNovelMode(novelMode);
    await runStartupSteps();
    store().setRevisionFeedbackWindowConfig(await loadRevisionFeedbackWindowConfig());

    const last = await getLastProject();
    if (last && !(await fileExists(last.path).catch(() => true))) {
      // The folder was removed or moved away since: the shelf shows instead, without a warning.
      await forgetLastProject();
    } else if (last) {
      try {
        await openProjectAt(last.path);
      } catch (err) {
        console.error('打开上次项目失败:', err);
        // A half-activated project is left the way the bookshelf control leaves one.
        if (store().project) await switchAwayFromProject();
        hooks.onLastProjectFailed?.(err);
      }
    }
  } catch (err) {
    console.error('应用初始化失败:', err);
  }
}

export function projectChaptersFolder(projectPath: string): string {
  return `${normalizeComparablePath(normalizePath(projectPath))}/wiki/chapters`;
}
