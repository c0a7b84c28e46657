// Setting vocabularies shared by the global store and the typed settings: fonts, reasoning depths,
// workflow modes, the sidebar navigation, and the default records of the novel and rerank settings.
export const DEFAULT_NOVEL_CONFIG = {
  contextTokenBudget: 0,
  recentSummaryWindow: 8,
  searchTopK: 5,
  chapterTargetChars: 3000,
  autoIngestOnSave: true,
  autoExtractOnImport: true,
  deepPreviousChaptersAnalysis: false,
  writingWebSearchEnabled: true,
  reviewReasoningEffort: 'high',
  defaultLlmModel: '',
  writingModel: '',
  reviewModel: '',
  summaryModel: '',
  extractModel: '',
  deAiModel: '',
  deAiBatchConcurrency: 3,
  communitySummaryEnabled: true,
  communitySummaryInterval: 5,
  communitySummaryAsync: true,
  autoGenerateChapterTitle: true,
  draftMemoryHintEnabled: true,
  draftMemoryHintSeen: false,
};
export type NovelConfig = typeof DEFAULT_NOVEL_CONFIG & Record<string, unknown>;

export const DEFAULT_RERANK_CONFIG = {
  enabled: false,
  useMainLlm: true,
  provider: 'custom',
  apiKey: '',
  model: '',
  ollamaUrl: 'http://127.0.0.1:11434',
  customEndpoint: '',
  apiMode: 'chat_completions',
  maxCandidates: 12,
};
export type RerankConfig = typeof DEFAULT_RERANK_CONFIG & Record<string, unknown>;

export const DEFAULT_REVISION_FEEDBACK_WINDOW_CONFIG = {
  currentChapterIncludeShouldImprove: true,
  previousChapterCarryEnabled: true,
  lookbackChapterCount: 2,
  lookbackIncludeMustFixOnly: true,
};
export type RevisionFeedbackWindowConfig = typeof DEFAULT_REVISION_FEEDBACK_WINDOW_CONFIG & Record<string, unknown>;

export const DEFAULT_SOURCE_WATCH_CONFIG = {
  enabled: true,
  autoIngest: true,
  includeExtensions: ['md', 'mdx', 'txt', 'docx', 'pptx', 'xls', 'xlsx', 'odt', 'odp', 'ods', 'rtf', 'html', 'htm', 'csv'],
  excludeExtensions: ['tmp', 'temp', 'bak', 'swp', 'part', 'partial', 'crdownload', 'exe', 'dll', 'so', 'dylib', 'bin', 'iso', 'dmg'],
  excludeDirs: ['.git', '.svn', '.hg', '.obsidian', '.idea', '.vscode', 'node_modules', '.cache', '__pycache__'],
  excludeGlobs: ['~$*', '.~lock.*#', '*.draft.*', 'draft-*', '*.private.*'],
  maxFileSizeMb: 100,
};

// --- sidebar navigation -----------------------------------------------------------------------

export const SIDEBAR_NAV_VIEWS = [
  'wiki',
  'sources',
  'graph',
  'lint',
  'soul',
  'skillLibrary',
  'bookAnalysis',
  'reviewCenter',
  'storySimulation',
  'search',
  'trash',
] as const;

export interface SidebarNavConfig {
  order: string[];
  hidden: string[];
}

export function defaultSidebarNavConfig(): SidebarNavConfig {
  return { order: [...SIDEBAR_NAV_VIEWS], hidden: [] };
}

const KNOWN_VIEWS = new Set<string>(SIDEBAR_NAV_VIEWS);

export function normalizeSidebarNavConfig(value: unknown): SidebarNavConfig {
  const record = value && typeof value === 'object' ? (value as { order?: unknown; hidden?: unknown }) : {};
  const order: string[] = [];
  for (const id of Array.isArray(record.order) ? record.order : []) {
    if (typeof id === 'string' && KNOWN_VIEWS.has(id) && !order.includes(id)) order.push(id);
  }
  for (const id of SIDEBAR_NAV_VIEWS) if (!order.includes(id)) order.push(id);
  if (order[0] !== 'wiki') order.splice(0, order.length, 'wiki', ...order.filter((v) => v !== 'wiki'));
  const hidden: string[] = [];
  for (const id of Array.isArray(record.hidden) ? record.hidden : []) {
    if (typeof id === 'string' && KNOWN_VIEWS.has(id) && !hidden.includes(id)) hidden.push(id);
  }
  return { order, hidden };
}

// --- UI fonts ---------------------------------------------------------------------------------

// Each list ends, before its generic family, with the Linux face of the same style: Noto Sans or
// Serif CJK SC, and the AR PL families for 楷体 and 仿宋 (AR PL UMing, a Song face, stands in for 仿宋).
export const UI_FONT_FAMILIES = [
  { id: 'system', label: '本机默认', css: 'system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", "Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", sans-serif' },
  { id: 'microsoft-yahei', label: '微软雅黑', css: '"Microsoft YaHei", "Microsoft JhengHei", "PingFang SC", "Noto Sans CJK SC", system-ui, sans-serif' },
  { id: 'simsun', label: '宋体', css: 'SimSun, "Songti SC", "Noto Serif CJK SC", serif' },
  { id: 'kaiti', label: '楷体', css: 'KaiTi, "Kaiti SC", "AR PL UKai CN", serif' },
  { id: 'fangsong', label: '仿宋', css: 'FangSong, "Fangsong SC", "AR PL UMing CN", serif' },
  { id: 'dengxian', label: '等线', css: 'DengXian, "Microsoft YaHei", "Noto Sans CJK SC", system-ui, sans-serif' },
  { id: 'arial', label: 'Arial', css: 'Arial, "Microsoft YaHei", "Noto Sans CJK SC", system-ui, sans-serif' },
] as const;
export type UiFontFamily = (typeof UI_FONT_FAMILIES)[number]['id'];
export const UI_FONT_OPTIONS = UI_FONT_FAMILIES.map((f) => ({ value: f.id, label: f.label, cssFamily: f.css }));

export function normalizeUiFontFamily(id: unknown): UiFontFamily {
  return (UI_FONT_FAMILIES.find((f) => f.id === id)?.id ?? 'system') as UiFontFamily;
}

export function applyUiFontFamily(id: unknown, element?: HTMLElement): void {
  const target = element ?? (typeof document === 'undefined' ? null : document.documentElement);
  if (!target) return;
  const font = UI_FONT_FAMILIES.find((f) => f.id === id) ?? UI_FONT_FAMILIES[0];
  target.style.setProperty('--kavi-ui-font-family', font.css);
}

export const UI_FONT_SCALE_MIN = 0.85;
export const UI_FONT_SCALE_MAX = 1.3;

export function normalizeUiFontSizeScale(n: number): number {
  const bounded = Math.min(UI_FONT_SCALE_MAX, Math.max(UI_FONT_SCALE_MIN, n));
  return Math.round(bounded * 100) / 100;
}

// --- reasoning depth and workflow modes ------------------------------------------------------

export const REASONING_DEPTHS = ['auto', 'off', 'low', 'medium', 'high', 'max'] as const;
export type ReasoningDepth = (typeof REASONING_DEPTHS)[number];

export function normalizeReasoningDepth(value: unknown): ReasoningDepth {
  return (REASONING_DEPTHS as readonly unknown[]).includes(value) ? (value as ReasoningDepth) : 'auto';
}

export function reasoningDepthIndex(value: unknown): number {
  const i = (REASONING_DEPTHS as readonly unknown[]).indexOf(value);
  return i < 0 ? 0 : i;
}

export function reasoningDepthFromSlider(n: number): ReasoningDepth {
  if (!Number.isFinite(n)) return 'auto';
  return REASONING_DEPTHS[Math.min(5, Math.max(0, Math.round(n)))];
}

export function applyReasoningDepth<T extends { reasoning?: Record<string, unknown> }>(config: T, depth: ReasoningDepth): T {
  if (depth === 'auto') return config;
  return { ...config, reasoning: { ...(config.reasoning ?? {}), mode: depth } };
}

export const AI_WORKFLOW_MODES = ['fast', 'standard', 'strict'] as const;
export type AiWorkflowMode = (typeof AI_WORKFLOW_MODES)[number];
export const OUTLINE_WORKFLOW_MODES = ['fast', 'standard', 'plan', 'discuss'] as const;
export type OutlineWorkflowMode = (typeof OUTLINE_WORKFLOW_MODES)[number];

export function isAiWorkflowMode(value: unknown): value is AiWorkflowMode {
  return (AI_WORKFLOW_MODES as readonly unknown[]).includes(value);
}

export function isOutlineWorkflowMode(value: unknown): value is OutlineWorkflowMode {
  return (OUTLINE_WORKFLOW_MODES as readonly unknown[]).includes(value);
}

export function normalizeAiWorkflowMode(value: unknown): AiWorkflowMode {
  return isAiWorkflowMode(value) ? value : 'standard';
}

export function normalizeOutlineWorkflowMode(value: unknown): OutlineWorkflowMode {
  return isOutlineWorkflowMode(value) ? value : 'standard';
}

export function aiWorkflowModeLabel(mode: unknown): string {
  return { fast: '快速', standard: '标准', strict: '严格' }[normalizeAiWorkflowMode(mode)];
}
