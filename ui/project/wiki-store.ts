// The front end's one global store: the open project, its file tree and path index, selections of
// every view, the graph view's display settings and a mirror of every global setting. Settings are
// persisted by the typed loaders and savers (project-store); a few display preferences live in
// local storage and are read here at page load.
import { create } from 'zustand';
import { confirm as confirmDialog } from '../platform/dialog';
import {
  VISUAL_STYLE_STORAGE_KEY,
  VISUAL_STYLE_STORAGE_VERSION,
  VISUAL_STYLE_STORAGE_VERSION_KEY,
  normalizeVisualStyle,
  resolveStoredVisualStyle,
  type VisualStyle,
} from '../lib/visual-style-settings';
import type { DirEntryInfo, OpenProjectRecord } from './fs';
import { normalizeConfigSizes, normalizeProviderConfigSizes } from '../llm/context-size';
import type { TrashEntry } from './trash';
import { afterOpening } from './opening';
import { treeCarriedFrom } from './tree-carry';
import { buildProjectPathIndex, emptyPathIndex, type ProjectPathIndex } from './wiki-lookup';
import {
  DEFAULT_NOVEL_CONFIG,
  DEFAULT_RERANK_CONFIG,
  DEFAULT_REVISION_FEEDBACK_WINDOW_CONFIG,
  DEFAULT_SOURCE_WATCH_CONFIG,
  defaultSidebarNavConfig,
  normalizeReasoningDepth,
  normalizeSidebarNavConfig,
  normalizeUiFontFamily,
  normalizeUiFontSizeScale,
  type AiWorkflowMode,
  type NovelConfig,
  type OutlineWorkflowMode,
  type ReasoningDepth,
  type RerankConfig,
  type RevisionFeedbackWindowConfig,
  type SidebarNavConfig,
  type UiFontFamily,
} from './workspace-settings';

export * from './workspace-settings';
export { parseWikiLink, resolveSourceReference, resolveWikiLink } from './wiki-lookup';

// --- local storage at page load ---------------------------------------------------------------

export const UI_FONT_SIZE_SCALE_KEY = 'kavi-ui-font-size-scale';
export const UI_FONT_FAMILY_KEY = 'kavi-ui-font-family';
export const SIDEBAR_NAV_CONFIG_KEY = 'kavi-sidebar-nav-config';

function storage(): Storage | null {
  try {
    return typeof window !== 'undefined' && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

function readKey(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeKey(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // A preference that cannot be stored only lasts for this page.
  }
}

export function readUiFontSizeScale(raw: string | null = readKey(UI_FONT_SIZE_SCALE_KEY)): number {
  const n = Number(raw ?? '1');
  if (raw !== null && raw.trim() === '') return 1;
  return Number.isFinite(n) ? normalizeUiFontSizeScale(n) : 1;
}

export function readSidebarNavConfig(raw: string | null = readKey(SIDEBAR_NAV_CONFIG_KEY)): SidebarNavConfig {
  if (raw === null) return defaultSidebarNavConfig();
  try {
    return normalizeSidebarNavConfig(JSON.parse(raw));
  } catch {
    return defaultSidebarNavConfig();
  }
}

function readVisualStyle(): VisualStyle {
  const stored = readKey(VISUAL_STYLE_STORAGE_KEY);
  const version = readKey(VISUAL_STYLE_STORAGE_VERSION_KEY);
  const resolved = resolveStoredVisualStyle(stored, version);
  if (storage() && (stored !== resolved || version !== VISUAL_STYLE_STORAGE_VERSION)) {
    writeKey(VISUAL_STYLE_STORAGE_KEY, resolved);
    writeKey(VISUAL_STYLE_STORAGE_VERSION_KEY, VISUAL_STYLE_STORAGE_VERSION);
  }
  return resolved;
}

export type GraphLabelDisplayMode = 'auto' | 'focused' | 'all';
export type GraphEdgeStyle = 'curve' | 'arrow' | 'line';

function readGraphPrefs() {
  const label = readKey('lk-graph-label-display-mode');
  const color = readKey('lk-graph-edge-color');
  const strengthRaw = readKey('lk-graph-edge-strength');
  const strength = Number(strengthRaw ?? '180');
  const style = readKey('lk-graph-edge-style');
  return {
    graphLabelDisplayMode: (label === 'auto' || label === 'focused' || label === 'all' ? label : 'all') as GraphLabelDisplayMode,
    graphEdgeColorHex: color && /^#[0-9a-fA-F]{6}$/.test(color) ? color : '#7f8ea3',
    graphEdgeStrengthPercent: strengthRaw !== null && strengthRaw.trim() === '' ? 180 : Number.isFinite(strength) ? Math.min(260, Math.max(100, strength)) : 180,
    graphEdgeStyle: (style === 'curve' || style === 'arrow' || style === 'line' ? style : 'curve') as GraphEdgeStyle,
    graphEdgeLabelsAlwaysVisible: readKey('lk-graph-edge-labels-always') === 'true',
  };
}

// --- the skill-library leave guard ------------------------------------------------------------

export async function confirmDiscardSkillLibraryDraft(): Promise<boolean> {
  if (typeof window === 'undefined' || typeof document === 'undefined') return true;
  return confirmDialog('当前 Skill 还有未保存修改，确定放弃修改吗？');
}

// --- the store --------------------------------------------------------------------------------

export interface GraphStats {
  nodeCount: number;
  edgeCount: number;
  hiddenCount: number;
  filteredNodeCount: number;
  filteredEdgeCount: number;
}

export type LlmConfigRecord = Record<string, unknown> & { provider: string; maxContextSize: number };
export type ProviderConfigs = Record<string, Record<string, unknown>>;
export type Theme = 'light' | 'dark' | 'system';

export function defaultLlmConfig(): LlmConfigRecord {
  return {
    provider: 'openai',
    apiKey: '',
    maxContextSize: 204800,
    model: '',
    ollamaUrl: 'http://localhost:11434',
    customEndpoint: '',
    azureApiVersion: '2024-10-21',
    azureModelFamily: 'auto',
    reasoning: { mode: 'auto' },
    localCliIsolation: false,
  };
}

interface WikiState {
  project: OpenProjectRecord | null;
  fileTree: DirEntryInfo[];
  projectPathIndex: ProjectPathIndex;
  selectedFile: string | null;
  selectedTrashItem: TrashEntry | null;
  fileContent: string;
  pendingEditorHighlight: unknown;
  pendingScrollImageSrc: string | null;
  selectedMemoryCenterEntry: string | null;
  chatExpanded: boolean;
  searchPanelOpen: boolean;
  activeView: string;
  activeSettingsCategory: string | null;
  activeModelSettingsTab: string | null;
  selectedSoulId: string | null;
  selectedSoulTab: string;
  selectedSoulSection: string;
  selectedSkillLibrarySkillId: string | null;
  skillLibraryDraftDirty: boolean;
  selectedWritingSkillLibrarySkillId: string | null;
  writingSkillLibraryDraftDirty: boolean;
  selectedReviewDimension: string | null;
  selectedReviewFilePath: string;
  graphMode: string;
  graphDisplayMode: string;
  graphColorMode: string;
  graphLabelDisplayMode: GraphLabelDisplayMode;
  graphShowFilters: boolean;
  graphShowEdgeControls: boolean;
  graphEdgeStyle: GraphEdgeStyle;
  graphEdgeColorHex: string;
  graphEdgeStrengthPercent: number;
  graphEdgeLabelsAlwaysVisible: boolean;
  graphStats: GraphStats;
  refreshGraph: (() => void) | null;
  llmConfig: LlmConfigRecord;
  aiChatModel: string;
  aiOutlineModel: string;
  aiOutlineModelRevision: number;
  aiChatReasoningDepth: ReasoningDepth;
  aiOutlineReasoningDepth: ReasoningDepth;
  defaultLlmModel: string;
  providerConfigs: ProviderConfigs;
  activePresetId: string | null;
  dataVersion: number;
  bindingVersion: number;
  searchApiConfig: Record<string, unknown>;
  embeddingConfig: Record<string, unknown>;
  rerankConfig: RerankConfig;
  multimodalConfig: Record<string, unknown>;
  outputLanguage: string;
  proxyConfig: { enabled: boolean; url: string; bypassLocal: boolean };
  scheduledImportConfig: Record<string, unknown>;
  sourceWatchConfig: typeof DEFAULT_SOURCE_WATCH_CONFIG;
  novelMode: boolean;
  chatEditModeEnabled: boolean;
  aiWorkflowMode: AiWorkflowMode;
  outlineWorkflowMode: OutlineWorkflowMode;
  planExecuteEnabled: boolean;
  novelConfig: NovelConfig;
  communitySummaryError: string | null;
  searchHistory: unknown[];
  searchTrigger: unknown;
  revisionFeedbackWindowConfig: RevisionFeedbackWindowConfig;
  finalChapterSave: unknown;
  lintRun: ({ runId: string } & Record<string, unknown>) | null;
  reviewRun: ({ runId: string } & Record<string, unknown>) | null;
  theme: Theme;
  uiFontSizeScale: number;
  uiFontFamily: UiFontFamily;
  visualStyle: VisualStyle;
  sidebarNavConfig: SidebarNavConfig;
}

type Setters = {
  [K in keyof WikiState as `set${Capitalize<K & string>}`]: (value: WikiState[K]) => void;
};

interface SpecialActions {
  setFileTree: (tree: DirEntryInfo[], options?: { syncPathIndex?: boolean }) => void;
  setProjectPathIndexFromTree: (tree: DirEntryInfo[]) => void;
  setActiveView: (view: string) => Promise<void>;
  setSelectedSkillLibrarySkillId: (id: string | null) => Promise<void>;
  setSelectedWritingSkillLibrarySkillId: (id: string | null) => Promise<void>;
  setRerankConfig: (partial: Partial<RerankConfig>) => void;
  setNovelConfig: (partial: Partial<NovelConfig>) => void;
  finishLintRun: (runId: string, patch: Record<string, unknown>) => void;
  finishReviewRun: (runId: string, patch: Record<string, unknown>) => void;
  clearTransientTaskState: () => void;
  bumpDataVersion: () => void;
  bumpBindingVersion: () => void;
}

export type WikiStore = WikiState & Omit<Setters, keyof SpecialActions> & SpecialActions;

export function initialWikiState(): WikiState {
  return {
    project: null,
    fileTree: [],
    projectPathIndex: emptyPathIndex(),
    selectedFile: null,
    selectedTrashItem: null,
    fileContent: '',
    pendingEditorHighlight: null,
    pendingScrollImageSrc: null,
    selectedMemoryCenterEntry: null,
    chatExpanded: false,
    searchPanelOpen: false,
    activeView: 'wiki',
    activeSettingsCategory: null,
    activeModelSettingsTab: null,
    selectedSoulId: null,
    selectedSoulTab: 'project',
    selectedSoulSection: 'builtIn',
    selectedSkillLibrarySkillId: null,
    skillLibraryDraftDirty: false,
    selectedWritingSkillLibrarySkillId: null,
    writingSkillLibraryDraftDirty: false,
    selectedReviewDimension: null,
    selectedReviewFilePath: '',
    graphMode: 'overview',
    graphDisplayMode: 'graph',
    graphColorMode: 'type',
    graphShowFilters: false,
    graphShowEdgeControls: false,
    ...readGraphPrefs(),
    graphStats: { nodeCount: 0, edgeCount: 0, hiddenCount: 0, filteredNodeCount: 0, filteredEdgeCount: 0 },
    refreshGraph: null,
    llmConfig: defaultLlmConfig(),
    aiChatModel: '',
    aiOutlineModel: '',
    aiOutlineModelRevision: 0,
    aiChatReasoningDepth: 'auto',
    aiOutlineReasoningDepth: 'auto',
    defaultLlmModel: '',
    providerConfigs: {},
    activePresetId: null,
    dataVersion: 0,
    bindingVersion: 0,
    searchApiConfig: { provider: 'none', apiKey: '', serpApiEngine: 'google', searXngUrl: '', searXngCategories: ['general'], providerConfigs: {} },
    embeddingConfig: { enabled: false, endpoint: '', apiKey: '', model: '' },
    rerankConfig: { ...DEFAULT_RERANK_CONFIG },
    multimodalConfig: {
      enabled: false,
      useMainLlm: true,
      provider: 'custom',
      apiKey: '',
      model: '',
      ollamaUrl: 'http://localhost:11434',
      customEndpoint: '',
      azureApiVersion: '2024-10-21',
      azureModelFamily: 'auto',
      apiMode: 'chat_completions',
      concurrency: 4,
    },
    outputLanguage: 'Chinese',
    proxyConfig: { enabled: false, url: '', bypassLocal: true },
    scheduledImportConfig: { enabled: false, path: '', interval: 60, lastScan: null },
    sourceWatchConfig: structuredClone(DEFAULT_SOURCE_WATCH_CONFIG),
    novelMode: true,
    chatEditModeEnabled: false,
    aiWorkflowMode: 'standard',
    outlineWorkflowMode: 'standard',
    planExecuteEnabled: false,
    novelConfig: { ...DEFAULT_NOVEL_CONFIG },
    communitySummaryError: null,
    searchHistory: [],
    searchTrigger: null,
    revisionFeedbackWindowConfig: { ...DEFAULT_REVISION_FEEDBACK_WINDOW_CONFIG },
    finalChapterSave: null,
    lintRun: null,
    reviewRun: null,
    theme: 'system',
    uiFontSizeScale: readUiFontSizeScale(),
    uiFontFamily: normalizeUiFontFamily(readKey(UI_FONT_FAMILY_KEY)),
    visualStyle: readVisualStyle(),
    sidebarNavConfig: readSidebarNavConfig(),
  };
}

function capital(key: string): string {
  return key.charAt(0).toUpperCase() + key.slice(1);
}

// A tree handed over again (a novel reopened unchanged gets the tree it had) keeps its index: the
// trees set here are only read once set. The index is made at the first lookup, not as the tree is
// set: the open of a novel of twelve thousand pages shows its tree first, and a link is resolved
// later, if at all. A tree carried from the one before by a few changed pages takes that tree's
// index with the same changes when it was made.
const pathIndexes = new WeakMap<DirEntryInfo[], ProjectPathIndex>();
const builtIndexes = new WeakMap<DirEntryInfo[], ProjectPathIndex>();

function pathIndexOf(tree: DirEntryInfo[]): ProjectPathIndex {
  let index = pathIndexes.get(tree);
  if (!index) {
    pathIndexes.set(tree, (index = indexOnFirstLookup(tree)));
    madeWhenIdle(index);
  }
  return index;
}

/** How long an idle turn is waited for before the index is made anyway, in ms. */
export const PATH_INDEX_IDLE_WAIT_MS = 2000;

/** Made once the novel shows and the page is idle, so that a page of links shown later does not make it in its render. */
function madeWhenIdle(index: ProjectPathIndex): void {
  // A tree set over since (an early tree, then its refresh) is not the one lookups will ask.
  const make = () => {
    if (useWikiStore.getState().projectPathIndex === index) void index.byPath;
  };
  void afterOpening().then(() => {
    const idle = (globalThis as { requestIdleCallback?: (go: () => void, o: { timeout: number }) => number }).requestIdleCallback;
    if (typeof idle === 'function') idle(make, { timeout: PATH_INDEX_IDLE_WAIT_MS });
    else setTimeout(make, 0);
  });
}

function indexOnFirstLookup(tree: DirEntryInfo[]): ProjectPathIndex {
  let made: ProjectPathIndex | null = null;
  const built = (): ProjectPathIndex => {
    if (!made) {
      made = carriedPathIndex(tree) ?? buildProjectPathIndex(tree);
      builtIndexes.set(tree, made);
    }
    return made;
  };
  return {
    get byPath() {
      return built().byPath;
    },
    get filesByName() {
      return built().filesByName;
    },
  };
}

/** The index of the tree before with the carried changes, or null (built whole then). */
function carriedPathIndex(tree: DirEntryInfo[]): ProjectPathIndex | null {
  const carry = treeCarriedFrom(tree);
  const before = carry && builtIndexes.get(carry.from);
  if (!carry || !before) return null;
  const byPath = new Map(before.byPath);
  const filesByName = new Map(before.filesByName);
  for (const path of carry.removed) {
    const item = byPath.get(path);
    if (!item) continue;
    byPath.delete(path);
    const rest = (filesByName.get(item.name) ?? []).filter((x) => x !== item);
    if (rest.length) filesByName.set(item.name, rest);
    else filesByName.delete(item.name);
  }
  for (const e of carry.made) {
    const item = { name: e.name, path: e.path };
    const had = byPath.get(e.path);
    byPath.set(e.path, item);
    if (e.is_dir) continue;
    const list = filesByName.get(e.name);
    // A lookup by name takes the first of a name in tree order: a second page of a name put in
    // would need its place among the others, which only a walk of the tree gives.
    if (had) filesByName.set(e.name, (list ?? []).map((x) => (x === had ? item : x)));
    else if (!list) filesByName.set(e.name, [item]);
    else return null;
  }
  return { byPath, filesByName };
}

export const useWikiStore = create<WikiStore>()((set, get) => {
  const initial = initialWikiState();
  const plain: Record<string, (value: unknown) => void> = {};
  for (const key of Object.keys(initial)) plain[`set${capital(key)}`] = (value) => set({ [key]: value } as Partial<WikiStore>);

  const special: SpecialActions & Record<string, unknown> = {
    setFileTree: (tree, options) => {
      if (options?.syncPathIndex === false) set({ fileTree: tree });
      else set({ fileTree: tree, projectPathIndex: pathIndexOf(tree) });
    },
    setProjectPathIndexFromTree: (tree) => set({ projectPathIndex: pathIndexOf(tree) }),
    setSelectedFile: (path: string | null) => set({ selectedFile: path, selectedTrashItem: null }),
    setSelectedTrashItem: (entry: TrashEntry | null) => set({ selectedTrashItem: entry, selectedFile: null }),
    setActiveView: async (view) => {
      const s = get();
      const leavingDirty =
        (s.activeView === 'skillLibrary' && view !== 'skillLibrary' && s.skillLibraryDraftDirty) ||
        (s.activeView === 'writingSkillLibrary' && view !== 'writingSkillLibrary' && s.writingSkillLibraryDraftDirty);
      if (leavingDirty && !(await confirmDiscardSkillLibraryDraft())) return;
      set((cur) => ({
        activeView: view,
        skillLibraryDraftDirty: view === 'skillLibrary' ? cur.skillLibraryDraftDirty : false,
        writingSkillLibraryDraftDirty: view === 'writingSkillLibrary' ? cur.writingSkillLibraryDraftDirty : false,
      }));
    },
    setSelectedSkillLibrarySkillId: async (id) => {
      if (get().selectedSkillLibrarySkillId === id) return;
      if (get().skillLibraryDraftDirty && !(await confirmDiscardSkillLibraryDraft())) return;
      set({ selectedSkillLibrarySkillId: id, skillLibraryDraftDirty: false });
    },
    setSelectedWritingSkillLibrarySkillId: async (id) => {
      if (get().selectedWritingSkillLibrarySkillId === id) return;
      if (get().writingSkillLibraryDraftDirty && !(await confirmDiscardSkillLibraryDraft())) return;
      set({ selectedWritingSkillLibrarySkillId: id, writingSkillLibraryDraftDirty: false });
    },
    setAiOutlineModel: (model: string) => set((s) => ({ aiOutlineModel: model, aiOutlineModelRevision: s.aiOutlineModelRevision + 1 })),
    setAiChatReasoningDepth: (depth: unknown) => set({ aiChatReasoningDepth: normalizeReasoningDepth(depth) }),
    setAiOutlineReasoningDepth: (depth: unknown) => set({ aiOutlineReasoningDepth: normalizeReasoningDepth(depth) }),
    setLlmConfig: (config: LlmConfigRecord) => set({ llmConfig: normalizeConfigSizes(config) }),
    setProviderConfigs: (map: ProviderConfigs) => set({ providerConfigs: normalizeProviderConfigSizes(map) }),
    setRerankConfig: (partial) => set((s) => ({ rerankConfig: { ...s.rerankConfig, ...partial } })),
    setNovelConfig: (partial) =>
      set((s) => {
        const next: Partial<WikiState> = { novelConfig: { ...s.novelConfig, ...partial } };
        if (partial && 'defaultLlmModel' in partial) next.defaultLlmModel = String(partial.defaultLlmModel ?? '');
        return next;
      }),
    finishLintRun: (runId, patch) => set((s) => (s.lintRun && s.lintRun.runId === runId ? { lintRun: { ...s.lintRun, ...patch } } : {})),
    finishReviewRun: (runId, patch) =>
      set((s) => (s.reviewRun && s.reviewRun.runId === runId ? { reviewRun: { ...s.reviewRun, ...patch } } : {})),
    clearTransientTaskState: () => set({ finalChapterSave: null, lintRun: null, reviewRun: null }),
    setUiFontSizeScale: (n: number) => {
      const value = normalizeUiFontSizeScale(n);
      writeKey(UI_FONT_SIZE_SCALE_KEY, String(value));
      set({ uiFontSizeScale: value });
    },
    setUiFontFamily: (id: unknown) => {
      const value = normalizeUiFontFamily(id);
      writeKey(UI_FONT_FAMILY_KEY, value);
      set({ uiFontFamily: value });
    },
    setVisualStyle: (id: unknown) => {
      const value = normalizeVisualStyle(id);
      writeKey(VISUAL_STYLE_STORAGE_KEY, value);
      writeKey(VISUAL_STYLE_STORAGE_VERSION_KEY, VISUAL_STYLE_STORAGE_VERSION);
      set({ visualStyle: value });
    },
    setSidebarNavConfig: (config: unknown) => {
      const value = normalizeSidebarNavConfig(config);
      writeKey(SIDEBAR_NAV_CONFIG_KEY, JSON.stringify(value));
      set({ sidebarNavConfig: value });
    },
    bumpDataVersion: () => set((s) => ({ dataVersion: s.dataVersion + 1 })),
    bumpBindingVersion: () => set((s) => ({ bindingVersion: s.bindingVersion + 1 })),
  };

  return { ...initial, ...plain, ...special } as unknown as WikiStore;
});
