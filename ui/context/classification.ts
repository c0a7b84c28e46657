// Which kinds of novel context each writing intent may see: the twelve data-source categories, the
// default routes, the project's editable "classification/classification.md" (and per-feature
// variants merged over it), and applying a route to a context pack by emptying what it does not allow.
import { joinPath, normalizeComparablePath, normalizePath } from '../lib/path-utils';
import { useCatalogueStore } from '../project/catalogue';
import { fileExists, readFile, subscribeProjectFileMutations, writeFileAtomic } from '../project/fs';

export const ALL_DATA_SOURCE_CATEGORIES = [
  'outline',
  'recent_summaries',
  'chapter_content',
  'character_states',
  'foreshadowing',
  'timeline',
  'settings',
  'soul',
  'memory',
  'graph',
  'plot_tools',
  'revision',
] as const;
export type DataSourceCategory = (typeof ALL_DATA_SOURCE_CATEGORIES)[number];

export const DATA_SOURCE_CATEGORY_LABELS: Readonly<Record<DataSourceCategory, string>> = {
  outline: '大纲结构',
  recent_summaries: '最近剧情摘要',
  chapter_content: '章节正文',
  character_states: '人物状态',
  foreshadowing: '伏笔状态',
  timeline: '时间线',
  settings: '设定与正史',
  soul: '作品灵魂',
  memory: '记忆中心',
  graph: '图谱检索',
  plot_tools: '剧情工具',
  revision: '修订反馈',
};

const CATEGORY_FIELDS: Readonly<Record<DataSourceCategory, readonly string[]>> = {
  outline: ['outline', 'chapterGoal'],
  recent_summaries: ['recentSummaries'],
  chapter_content: ['recentChapterContents', 'previousChapterEnding'],
  character_states: ['characterStates', 'characterAuras', 'cognitionStates'],
  foreshadowing: ['foreshadowingStates'],
  timeline: ['timeline'],
  settings: ['relatedSettings', 'canonRules'],
  soul: ['soulDoc'],
  memory: ['searchResults'],
  graph: ['graphSearchResults'],
  plot_tools: ['nextChapterAdvice'],
  revision: ['revisionDirectives'],
};

export interface ClassificationRoute {
  intent: string;
  label?: string;
  required: DataSourceCategory[];
  optional: DataSourceCategory[];
  forbidden: DataSourceCategory[];
}

export interface ClassificationConfig {
  routes: ClassificationRoute[];
  version: string;
}

export const LATEST_CLASSIFICATION_VERSION = '1.0.0';

const C = (list: string): DataSourceCategory[] => (list ? (list.split(' ') as DataSourceCategory[]) : []);
const route = (intent: string, label: string, required: string, optional: string, forbidden: string): ClassificationRoute => ({
  intent,
  label,
  required: C(required),
  optional: C(optional),
  forbidden: C(forbidden),
});

export const DEFAULT_CLASSIFICATION_ROUTES: readonly ClassificationRoute[] = [
  route('write_chapter', '章节生成', 'outline soul character_states foreshadowing', 'recent_summaries chapter_content timeline settings memory graph plot_tools', 'revision'),
  route('continue_chapter', '章节续写', 'outline chapter_content character_states soul', 'recent_summaries foreshadowing timeline settings memory graph plot_tools', 'revision'),
  route('rewrite_chapter', '章节改写', 'outline chapter_content character_states soul', 'recent_summaries foreshadowing timeline settings memory graph revision', ''),
  route('polish_chapter', '章节润色', 'chapter_content soul', 'outline recent_summaries character_states foreshadowing timeline settings', 'memory graph plot_tools revision'),
  route('review_chapter', 'AI 审稿', 'chapter_content outline character_states foreshadowing', 'recent_summaries timeline settings soul memory graph revision', 'plot_tools'),
  route('lint_chapter', '连贯性检查', 'chapter_content character_states foreshadowing timeline', 'outline recent_summaries settings memory graph', 'plot_tools revision soul'),
  route('generate_outline', '大纲生成', 'soul settings', 'outline character_states foreshadowing timeline memory graph plot_tools', 'chapter_content recent_summaries revision'),
  route('search_plot', '剧情搜索', 'graph recent_summaries', 'outline chapter_content character_states foreshadowing timeline settings memory', 'plot_tools revision soul'),
  route('extract_memory', '章节摄取', 'chapter_content', 'outline character_states foreshadowing timeline settings', 'soul memory graph plot_tools revision recent_summaries'),
  route('character_query', '人物查询', 'character_states memory', 'outline recent_summaries chapter_content foreshadowing timeline settings graph', 'plot_tools revision soul'),
  route('foreshadowing_query', '伏笔查询', 'foreshadowing', 'outline recent_summaries chapter_content character_states timeline memory graph', 'settings soul plot_tools revision'),
  route('timeline_query', '时间线查询', 'timeline', 'outline recent_summaries chapter_content character_states foreshadowing memory graph', 'settings soul plot_tools revision'),
  route('setting_query', '设定查询', 'settings', 'outline memory graph soul', 'recent_summaries chapter_content character_states foreshadowing timeline plot_tools revision'),
  route('general_chat', '一般对话', '', ALL_DATA_SOURCE_CATEGORIES.join(' '), ''),
];

const copyRoute = (r: ClassificationRoute): ClassificationRoute => ({ ...r, required: [...r.required], optional: [...r.optional], forbidden: [...r.forbidden] });

export const DEFAULT_CLASSIFICATION_CONFIG: ClassificationConfig = {
  routes: DEFAULT_CLASSIFICATION_ROUTES.map(copyRoute),
  version: LATEST_CLASSIFICATION_VERSION,
};

const START_MARKER = '<!-- AUTO-GENERATED-ROUTE:START -->';
const END_MARKER = '<!-- AUTO-GENERATED-ROUTE:END -->';
const SECTIONS = [
  ['required', '必载数据源'],
  ['optional', '选载数据源'],
  ['forbidden', '禁载数据源'],
] as const;

export const CLASSIFICATION_PARSE_ERROR = 'classification.md 格式不正确，无法解析';

function isCategory(name: string): name is DataSourceCategory {
  return (ALL_DATA_SOURCE_CATEGORIES as readonly string[]).includes(name);
}

export function getAllCategories(): DataSourceCategory[] {
  return [...ALL_DATA_SOURCE_CATEGORIES];
}

export function getCategoryFields(category: string): string[] {
  return isCategory(category) ? [...CATEGORY_FIELDS[category]] : [];
}

export function serializeClassificationToMarkdown(config: ClassificationConfig): string {
  const lines = [
    '# 意图路由配置 (classification.md)',
    '',
    `<!-- classification-version:${config.version || LATEST_CLASSIFICATION_VERSION} -->`,
    '',
    '本文件定义了不同写作意图对应的数据源装载规则。',
    '',
    '## 路由规则说明',
    '',
    '- **必载 (required)**：必须加载的数据源，不可被裁剪',
    '- **选载 (optional)**：可选加载的数据源，可根据上下文裁剪',
    '- **禁载 (forbidden)**：禁止加载的数据源，始终排除',
    '',
    START_MARKER,
    '',
  ];
  for (const r of config.routes) {
    lines.push(`### ${r.label || r.intent} (\`${r.intent}\`)`, '');
    for (const [key, title] of SECTIONS) {
      lines.push(`#### ${title}`, '');
      const list = r[key];
      if (list.length === 0) lines.push('- 无');
      for (const c of list) lines.push(`- ${DATA_SOURCE_CATEGORY_LABELS[c] ?? c} (\`${c}\`)`);
      lines.push('');
    }
    lines.push('');
  }
  lines.push(END_MARKER, '', '## 数据源分类说明', '');
  for (const c of ALL_DATA_SOURCE_CATEGORIES) lines.push(`- \`${c}\`：${DATA_SOURCE_CATEGORY_LABELS[c]}`);
  lines.push('');
  return lines.join('\n');
}

export function generateDefaultClassificationMarkdown(): string {
  return serializeClassificationToMarkdown(DEFAULT_CLASSIFICATION_CONFIG);
}

function sectionCategories(piece: string[], title: string): DataSourceCategory[] {
  const start = piece.findIndex((l) => l.trim() === `#### ${title}`);
  if (start < 0) return [];
  const out: DataSourceCategory[] = [];
  for (let i = start + 1; i < piece.length && !piece[i].startsWith('#'); i++) {
    const line = piece[i].trim();
    if (line === '无' || line === '- 无') continue;
    const m = /^-\s+.*\(`([^`]+)`\)\s*$/.exec(line);
    if (m && isCategory(m[1]) && !out.includes(m[1])) out.push(m[1]);
  }
  return out;
}

export function deserializeClassificationFromMarkdown(text: string): ClassificationConfig | null {
  const source = String(text ?? '');
  const versionMatch = /<!--\s*classification-version:(\S+?)\s*-->/.exec(source);
  const version = versionMatch ? versionMatch[1] : LATEST_CLASSIFICATION_VERSION;
  const start = source.indexOf(START_MARKER);
  if (start < 0) return null;
  const end = source.indexOf(END_MARKER, start + START_MARKER.length);
  if (end < 0) return null;
  const block = source.slice(start + START_MARKER.length, end).trim();
  const pieces: string[][] = [];
  for (const line of block.split(/\r?\n/)) {
    if (line.startsWith('### ')) pieces.push([line]);
    else if (pieces.length > 0) pieces[pieces.length - 1].push(line);
  }
  const routes: ClassificationRoute[] = [];
  for (const piece of pieces) {
    const head = /^###\s+(.*?)\s*\(`([^`]+)`\)\s*$/.exec(piece[0]);
    if (!head) continue;
    const r: ClassificationRoute = { intent: head[2], required: [], optional: [], forbidden: [] };
    if (head[1] && head[1] !== head[2]) r.label = head[1];
    for (const [key, title] of SECTIONS) r[key] = sectionCategories(piece, title);
    routes.push(r);
  }
  return routes.length ? { routes, version } : null;
}

const classificationFolder = (projectPath: string) => joinPath(normalizePath(projectPath), 'classification');
const classificationPath = (projectPath: string, feature?: string) =>
  joinPath(classificationFolder(projectPath), feature ? `classification.${feature}.md` : 'classification.md');

/** Feature names become a file name; anything that could leave the folder is refused. */
function safeFeature(feature: string): boolean {
  return /^[A-Za-z0-9_-]+$/.test(feature);
}

export async function readProjectClassificationRaw(projectPath: string): Promise<string> {
  const path = classificationPath(projectPath);
  if (!(await fileExists(path))) return '';
  return readFile(path);
}

export async function loadProjectClassification(projectPath: string): Promise<ClassificationConfig | null> {
  const path = classificationPath(projectPath);
  if (!(await fileExists(path))) return null;
  const config = deserializeClassificationFromMarkdown(await readFile(path));
  if (!config) throw new Error(CLASSIFICATION_PARSE_ERROR);
  return config;
}

export async function writeProjectClassification(projectPath: string, config: ClassificationConfig): Promise<void> {
  await writeFileAtomic(classificationPath(projectPath), serializeClassificationToMarkdown(config));
}

export async function initProjectClassification(projectPath: string): Promise<void> {
  if (await fileExists(classificationPath(projectPath))) return;
  await writeProjectClassification(projectPath, DEFAULT_CLASSIFICATION_CONFIG);
}

export interface ClassificationVersionInfo {
  upToDate: boolean;
  currentVersion: string;
  latestVersion: string;
  needsUpgrade: boolean;
  canUpgrade: boolean;
}

export interface LoadedClassification {
  config: ClassificationConfig;
  source: 'default' | 'project' | 'project_with_feature';
  fallbackReason?: string;
  versionInfo: ClassificationVersionInfo;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

function cloneConfig(config: ClassificationConfig): ClassificationConfig {
  return { routes: config.routes.map(copyRoute), version: config.version };
}

/**
 * The state of the files a load reads, as the open novel's catalogue knows them (their sizes and
 * times, or their absence), or null when the catalogue does not follow that novel: a load kept at
 * one state is answered again without a read while it holds.
 */
function classificationState(projectPath: string, feature?: string): string | null {
  const { data, projectPath: open } = useCatalogueStore.getState();
  const root = normalizeComparablePath(projectPath);
  if (!data || open !== root || normalizeComparablePath(data.projectPath) !== root) return null;
  const stamp = (name: string) => {
    const e = data.entries.get(`classification/${name}`);
    return e ? `${e.size}:${e.mtimeMs}` : '-';
  };
  return `${stamp('classification.md')}|${feature ? stamp(`classification.${feature}.md`) : ''}`;
}

const kept = new Map<string, { state: string; loaded: Promise<LoadedClassification> }>();
let keptWatch: (() => void) | null = null;

/** The page's own writes in the folder drop what was kept at once, before the catalogue hears of them. */
function watchOwnWrites(): void {
  keptWatch ??= subscribeProjectFileMutations((m) => {
    if (/(^|\/)classification\/[^/]*$/.test(m.path.replace(/\\/g, '/'))) kept.clear();
  });
}

const copyLoaded = (l: LoadedClassification): LoadedClassification => ({ ...l, config: cloneConfig(l.config), versionInfo: { ...l.versionInfo } });

/**
 * The project's classification routes (merged with a feature's), read once per state of their
 * files while the novel's catalogue follows them; each caller gets its own copy.
 */
export async function loadClassificationConfig(projectPath: string, feature?: string): Promise<LoadedClassification> {
  const state = classificationState(projectPath, feature);
  if (state === null) return readClassificationConfig(projectPath, feature);
  watchOwnWrites();
  const key = `${normalizeComparablePath(projectPath)}\n${feature ?? ''}`;
  let held = kept.get(key);
  if (!held || held.state !== state) {
    held = { state, loaded: readClassificationConfig(projectPath, feature) };
    kept.set(key, held);
    const mine = held;
    // A failed read is not kept.
    mine.loaded.catch(() => kept.get(key) === mine && kept.delete(key));
  }
  return copyLoaded(await held.loaded);
}

async function readClassificationConfig(projectPath: string, feature?: string): Promise<LoadedClassification> {
  const answer = (config: ClassificationConfig, source: LoadedClassification['source'], fallbackReason?: string): LoadedClassification => ({
    config,
    source,
    ...(fallbackReason ? { fallbackReason } : {}),
    versionInfo: checkClassificationVersion(config),
  });
  let project: ClassificationConfig | null;
  try {
    project = await loadProjectClassification(projectPath);
  } catch (e) {
    return answer(cloneConfig(DEFAULT_CLASSIFICATION_CONFIG), 'default', `项目级 classification.md 加载失败：${messageOf(e)}`);
  }
  if (!project) return answer(cloneConfig(DEFAULT_CLASSIFICATION_CONFIG), 'default');
  if (!feature) return answer(project, 'project');
  try {
    if (!safeFeature(feature)) throw new Error(`classification.${feature}.md 格式不正确，无法解析`);
    const path = classificationPath(projectPath, feature);
    if (!(await fileExists(path))) return answer(project, 'project');
    const featureConfig = deserializeClassificationFromMarkdown(await readFile(path));
    if (!featureConfig) throw new Error(`classification.${feature}.md 格式不正确，无法解析`);
    return answer({ ...project, routes: mergeRoutes(project.routes, featureConfig.routes) }, 'project_with_feature');
  } catch (e) {
    return answer(project, 'project', `分支级 classification 加载失败：${messageOf(e)}`);
  }
}

export function mergeRoutes(projectRoutes: readonly ClassificationRoute[], featureRoutes: readonly ClassificationRoute[]): ClassificationRoute[] {
  const merged = projectRoutes.map(copyRoute);
  for (const f of featureRoutes) {
    const p = merged.find((r) => r.intent === f.intent);
    if (!p) {
      merged.push(copyRoute(f));
      continue;
    }
    const forbidden = [...p.forbidden];
    for (const c of f.forbidden) if (!forbidden.includes(c)) forbidden.push(c);
    // The project's required list stays as it is: applying a route keeps required categories even
    // when a feature forbids them, and validation reports that conflict.
    const optional = p.optional.filter((c) => !forbidden.includes(c));
    for (const c of f.optional) if (!forbidden.includes(c) && !optional.includes(c)) optional.push(c);
    p.forbidden = forbidden;
    p.optional = optional;
  }
  return merged;
}

export function validateFeatureRoutes(projectRoutes: readonly ClassificationRoute[], featureRoutes: readonly ClassificationRoute[]): { valid: boolean; errors: string[] } {
  const errors: string[] = [];
  for (const f of featureRoutes) {
    const p = projectRoutes.find((r) => r.intent === f.intent);
    if (!p) continue;
    for (const c of p.required) if (f.forbidden.includes(c)) errors.push(`意图 ${f.intent}：分支级禁载不能包含项目级必载数据源 ${c}`);
    for (const c of f.required) if (!p.required.includes(c) && !p.optional.includes(c)) errors.push(`意图 ${f.intent}：分支级必载 ${c} 不在项目级必载或选载中`);
  }
  return { valid: errors.length === 0, errors };
}

export function getRouteRule(config: ClassificationConfig, intent: string): ClassificationRoute | undefined {
  return config.routes.find((r) => r.intent === intent);
}

export function hasDefaultRoute(intent: string): boolean {
  return DEFAULT_CLASSIFICATION_ROUTES.some((r) => r.intent === intent);
}

export function getDefaultRoute(intent: string): ClassificationRoute | undefined {
  const r = DEFAULT_CLASSIFICATION_ROUTES.find((d) => d.intent === intent);
  return r ? copyRoute(r) : undefined;
}

export function resolveRouteRule(config: ClassificationConfig, intent: string): ClassificationRoute {
  return getRouteRule(config, intent) ?? getDefaultRoute(intent) ?? { intent, required: [], optional: [], forbidden: [] };
}

export interface AppliedRoute<P> {
  pack: P;
  blockedSources: DataSourceCategory[];
  keptSources: DataSourceCategory[];
}

export function applyRouteRules<P extends object>(pack: P, r: ClassificationRoute): AppliedRoute<P> {
  const out = { ...pack } as Record<string, unknown>;
  const blockedSources: DataSourceCategory[] = [];
  const keptSources: DataSourceCategory[] = [];
  for (const c of ALL_DATA_SOURCE_CATEGORIES) {
    if (r.required.includes(c) || r.optional.includes(c)) {
      keptSources.push(c);
      continue;
    }
    blockedSources.push(c);
    for (const field of CATEGORY_FIELDS[c]) out[field] = Array.isArray(out[field]) ? [] : '';
  }
  return { pack: out as P, blockedSources, keptSources };
}

function versionParts(version: string): [number, number, number] {
  const m = /^(\d+)\.(\d+)\.(\d+)$/.exec(String(version ?? '').trim());
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : [0, 0, 0];
}

function compareVersions(a: string, b: string): number {
  const x = versionParts(a);
  const y = versionParts(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] - y[i];
  return 0;
}

export function checkClassificationVersion(config: ClassificationConfig): ClassificationVersionInfo {
  const upToDate = compareVersions(config.version, LATEST_CLASSIFICATION_VERSION) >= 0;
  return { upToDate, currentVersion: config.version, latestVersion: LATEST_CLASSIFICATION_VERSION, needsUpgrade: !upToDate, canUpgrade: !upToDate };
}

export function upgradeClassificationConfig(config: ClassificationConfig): ClassificationConfig {
  const routes = config.routes.map(copyRoute);
  for (const d of DEFAULT_CLASSIFICATION_ROUTES) if (!routes.some((r) => r.intent === d.intent)) routes.push(copyRoute(d));
  return { routes, version: LATEST_CLASSIFICATION_VERSION };
}
