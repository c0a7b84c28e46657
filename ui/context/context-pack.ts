// The context pack: what a model must know about the novel before it writes, reviews or checks a
// chapter, assembled from the data sources (outline layers, goal, recent summaries and chapter text,
// states, settings, soul, framework binding, revision directives, search hits), and its rendering
// into one prompt section trimmed to a budget in priority order.
import { charsPerToken, getContextTokenBudget } from '../llm/budget';
import { normalizePath } from '../lib/path-utils';
import type { RetrievalIndexEntry } from '../memory/retrieval-index';
import { buildCharacterAuraContext } from '../project/auras/context';
import { loadCharacterAuraStore } from '../project/auras/store';
import { useWikiStore } from '../project/wiki-store';
import type { DataSourceCategory } from './classification';
import { createDataSources, DataSourceRegistry, sharedReaders, type DataSourceLoadAdapter, type SnapshotsValue, type SourceContext } from './data-sources';
import { chapterGoalFrom, outlineLayersFrom, trimOutlineToBudget } from './outline-index';
import { renderRevisionDirectives, DEFAULT_WINDOW, type RevisionFeedback } from './revision-feedback';

export interface ContextPack {
  task: string;
  chapterGoal: string;
  outline: string;
  projectOutline?: string;
  chapterOutlineContext?: string;
  entitySearchOutline: string;
  recentChapterContents: string[];
  recentSummaries: string[];
  previousChapterEnding: string;
  characterStates: string;
  timeline: string;
  foreshadowingStates: string;
  cognitionStates: string;
  soulDoc: string;
  sectionBriefing: string;
  characterAuras: string;
  storyFrameworkBinding: string;
  relatedSettings: string;
  canonRules: string;
  writingStyle: string;
  searchResults: string;
  graphSearchResults: string;
  mustDo: string;
  mustAvoid: string;
  nextChapterAdvice: string;
  revisionDirectives: string;
}

export function emptyContextPack(task = ''): ContextPack {
  return {
    task,
    chapterGoal: '',
    outline: '',
    entitySearchOutline: '',
    recentChapterContents: [],
    recentSummaries: [],
    previousChapterEnding: '',
    characterStates: '',
    timeline: '',
    foreshadowingStates: '',
    cognitionStates: '',
    soulDoc: '',
    sectionBriefing: '',
    characterAuras: '',
    storyFrameworkBinding: '',
    relatedSettings: '',
    canonRules: '',
    writingStyle: '',
    searchResults: '',
    graphSearchResults: '',
    mustDo: '',
    mustAvoid: '',
    nextChapterAdvice: '',
    revisionDirectives: '',
  };
}

export function joinNonEmpty(texts: ReadonlyArray<string | undefined | null>, separator: string): string {
  return texts
    .map((t) => (t ?? '').trim())
    .filter(Boolean)
    .join(separator);
}

export function selectWritingEntitySearchOutline(parts: { chapterOutline?: string; volumeContext?: string; chapterGoal?: string; outline?: string }): string {
  for (const t of [parts.chapterOutline, parts.volumeContext, parts.chapterGoal, parts.outline]) if (t && t.trim()) return t.trim();
  return '';
}

/** The chapter a task names: "第 12 章", then "chapter12", then "ch12" / "ch.12". */
export function chapterNumberFromTask(task: string): number | undefined {
  for (const re of [/第\s*(\d+)\s*章/, /chapter\s*(\d+)/i, /\bch\.?\s*(\d+)/i]) {
    const m = re.exec(task ?? '');
    if (m && Number(m[1]) > 0) return Number(m[1]);
  }
  return undefined;
}

export interface BuildContextPackOptions {
  categories?: readonly DataSourceCategory[];
  loadAdapter?: DataSourceLoadAdapter;
}

export function sourceConfig(): SourceContext['config'] {
  const s = useWikiStore.getState();
  const nc = (s.novelConfig ?? {}) as { recentSummaryWindow?: number; searchTopK?: number };
  return {
    recentSummaryWindow: Number(nc.recentSummaryWindow) > 0 ? Number(nc.recentSummaryWindow) : 8,
    searchTopK: Number(nc.searchTopK) > 0 ? Number(nc.searchTopK) : 5,
    snapshotLookback: 3,
    revisionFeedbackWindowConfig: s.revisionFeedbackWindowConfig ?? DEFAULT_WINDOW,
  };
}

export function sourceContextOf(projectPath: string, task: string, chapterNumber?: number): SourceContext {
  const n = chapterNumber && chapterNumber > 0 ? chapterNumber : chapterNumberFromTask(task);
  return { projectPath: normalizePath(projectPath).replace(/\/+$/, ''), task, ...(n ? { chapterNumber: n } : {}), config: sourceConfig() };
}

function retrievalLines(entries: RetrievalIndexEntry[], n: number | undefined, window: number) {
  const before = n ? entries.filter((e) => e.chapterNumber < n) : entries;
  const last3 = before.slice(-3);
  return {
    summaries: before.slice(-window).filter((e) => e.summary?.trim()).map((e) => `第${e.chapterNumber}章 ${e.chapterTitle}：${e.summary}`),
    characters: last3.filter((e) => e.characterStates?.trim()).map((e) => `第${e.chapterNumber}章：${e.characterStates}`),
    timeline: last3.filter((e) => e.timelineEvents?.trim()).map((e) => `第${e.chapterNumber}章：${e.timelineEvents}`),
    foreshadowing: last3.flatMap((e) => (e.foreshadowingChanges ?? '').split(/\r?\n/).map((l) => l.trim()).filter(Boolean)),
  };
}

const FORESHADOWING_HINT = '以下伏笔近期反复出现，但尚未明显推进，需注意是否在本章继续铺设或回收：';

export async function buildContextPack(projectPath: string, task: string, chapterNumber?: number, options: BuildContextPackOptions = {}): Promise<ContextPack> {
  if (!useWikiStore.getState().novelMode) return emptyContextPack(task);
  const ctx = sourceContextOf(projectPath, task, chapterNumber);
  const registry = new DataSourceRegistry();
  const wanted = options.categories && options.categories.length > 0 ? new Set(options.categories) : null;
  for (const source of createDataSources(sharedReaders(ctx.projectPath))) {
    if (!wanted || source.categories.some((c) => wanted.has(c))) registry.register(source);
  }
  registry.setLoadAdapter(options.loadAdapter ?? null);
  // Whether any character has an aura is read beside the sources: a novel without one (most) then
  // makes no read after them, where the auras' matching needs the sources' text first.
  const readBindings = () => loadCharacterAuraStore(ctx.projectPath).then((store) => store.bindings.length);
  const adapter = options.loadAdapter;
  const auraBindings = adapter?.aside ? adapter.aside('characterAuraBindings', readBindings) : readBindings();
  const [values, bound] = await Promise.all([registry.loadAll(ctx), auraBindings]);
  const str = (name: string) => {
    const v = values.get(name);
    return typeof v === 'string' ? v : '';
  };
  const arr = (name: string) => {
    const v = values.get(name);
    return Array.isArray(v) ? (v as string[]) : [];
  };
  const snapshots = (values.get('snapshots') as SnapshotsValue | undefined) ?? { recentSummaries: [], previousChapterEnding: '', characterStates: '', foreshadowingSignals: [], timeline: '' };
  const retrieval = ((values.get('retrieval') as { entries?: RetrievalIndexEntry[] } | undefined)?.entries ?? []) as RetrievalIndexEntry[];
  const n = ctx.chapterNumber;
  const pack = emptyContextPack(task);

  const bookRefs = str('bookAnalysisReferences');
  pack.searchResults = joinNonEmpty([str('searchResults'), bookRefs], '\n\n');

  const r = retrievalLines(retrieval, n, ctx.config.recentSummaryWindow);
  pack.recentSummaries = r.summaries.length ? r.summaries : snapshots.recentSummaries.length ? snapshots.recentSummaries : arr('fallbackRecentSummaries');
  pack.previousChapterEnding = snapshots.previousChapterEnding?.trim() ? snapshots.previousChapterEnding : str('fallbackPreviousEnding');
  pack.characterStates = joinNonEmpty([r.characters.join('\n'), snapshots.characterStates, str('fallbackCharacterStates')], '\n\n');
  pack.timeline = joinNonEmpty([r.timeline.join('\n'), snapshots.timeline, str('fallbackTimeline')], '\n\n');

  const fallbackForeshadowing = str('fallbackForeshadowingStates').trim();
  const foreshadowingLines = r.foreshadowing.length
    ? r.foreshadowing
    : snapshots.foreshadowingSignals.length
      ? snapshots.foreshadowingSignals
      : fallbackForeshadowing
        ? [fallbackForeshadowing]
        : [];
  const lines = foreshadowingLines.filter((l) => l.trim());
  if (lines.length > 0) {
    let text = lines.join('\n');
    const names = lines
      .filter((l) => /未回收|未解决|新增伏笔/.test(l))
      .map((l) => l.split(/[：:]/)[0].trim())
      .filter((name, i, all) => name && pack.searchResults.trim() && pack.searchResults.includes(name) && all.indexOf(name) === i);
    if (names.length) text += `\n\n${FORESHADOWING_HINT}${names.join('、')}`;
    pack.foreshadowingStates = text;
  }

  const outlineValue = values.get('outline');
  const layers = outlineValue && typeof outlineValue === 'object' ? outlineLayersFrom(outlineValue) : null;
  const volumeContext = str('volumeContext');
  const chapterOutline = str('chapterOutline');
  if (layers) {
    pack.outline = joinNonEmpty([layers.full, volumeContext, chapterOutline], '\n\n');
    pack.projectOutline = layers.project;
    pack.chapterOutlineContext = joinNonEmpty([layers.task, volumeContext, chapterOutline], '\n\n');
  }
  if (n) {
    const fromOutline = chapterGoalFrom(layers?.full ?? '', n);
    const fromChapter = chapterGoalFrom(chapterOutline, n);
    pack.chapterGoal = joinNonEmpty([fromOutline, fromChapter !== fromOutline ? fromChapter : ''], '\n');
  }
  pack.entitySearchOutline = selectWritingEntitySearchOutline({ chapterOutline, volumeContext, chapterGoal: pack.chapterGoal, outline: pack.outline });

  const cognition = str('cognitionText');
  const matchingText = joinNonEmpty([pack.chapterGoal, chapterOutline, str('fallbackCharacterStates'), snapshots.characterStates, cognition], '\n\n');
  pack.characterAuras = bound > 0 ? await buildCharacterAuraContext(ctx.projectPath, task, { matchingText }) : '';

  const firstForeshadowing = pack.foreshadowingStates.split('\n').find((l) => l.trim()) ?? '';
  const canon = str('canonRules');
  pack.mustDo = [
    ...pack.chapterGoal.split('\n').filter((l) => l.trim()).map((l) => `- ${l}`),
    ...(pack.previousChapterEnding.trim() ? [`- 优先承接上一章结尾：${pack.previousChapterEnding}`] : []),
    ...(firstForeshadowing ? [`- 注意推进或回应相关伏笔：${firstForeshadowing}`] : []),
  ].join('\n');
  pack.mustAvoid = [
    ...(canon.trim() ? [`- 不要违背既有设定：${canon}`] : []),
    ...(pack.timeline.trim() ? [`- 不要写乱当前时间线：${pack.timeline}`] : []),
    ...(pack.characterStates.trim() ? [`- 不要写错当前人物状态：${pack.characterStates}`] : []),
  ].join('\n');
  const lastTwo = pack.recentSummaries.slice(-2).join('；');
  pack.nextChapterAdvice = [
    pack.previousChapterEnding.trim() && `- 优先延续上一章结尾带出的悬念或动作：${pack.previousChapterEnding}`,
    pack.chapterGoal.trim() && `- 本章核心推进应围绕：${pack.chapterGoal}`,
    firstForeshadowing && `- 结合近期伏笔决定是否继续铺设、推进或回收：${firstForeshadowing}`,
    pack.timeline.trim() && `- 保持时间线连续：${pack.timeline}`,
    pack.searchResults.trim() && `- 参考记忆库相关命中补足场景细节：${pack.searchResults}`,
    lastTwo.trim() && `- 注意承接最近剧情：${lastTwo}`,
  ]
    .filter(Boolean)
    .join('\n');
  const feedback = values.get('revisionFeedback') as RevisionFeedback | undefined;
  pack.revisionDirectives = feedback ? renderRevisionDirectives(feedback) : '';

  pack.recentChapterContents = arr('recentChapterContents');
  pack.soulDoc = str('soulDoc');
  pack.cognitionStates = cognition;
  pack.relatedSettings = str('relatedSettings');
  pack.canonRules = canon;
  pack.writingStyle = str('writingStyle');
  pack.graphSearchResults = str('graphSearchResults');
  pack.sectionBriefing = str('sectionBriefing');
  pack.storyFrameworkBinding = str('storyFrameworkBinding');
  return pack;
}

// --- rendering ---------------------------------------------------------------------------------

type PackField = Exclude<keyof ContextPack, 'task' | 'projectOutline' | 'chapterOutlineContext' | 'entitySearchOutline'>;

export const CONTEXT_PACK_SECTIONS: ReadonlyArray<{ field: PackField; title: string; priority: number }> = [
  { field: 'sectionBriefing', title: '## 本节速记', priority: 0 },
  { field: 'chapterGoal', title: '## 当前章节目标', priority: 2 },
  { field: 'mustDo', title: '## 本章必须完成', priority: 3 },
  { field: 'mustAvoid', title: '## 本章避免违背', priority: 4 },
  { field: 'soulDoc', title: '## 项目灵魂', priority: 5 },
  { field: 'storyFrameworkBinding', title: '## 故事框架绑定', priority: 5.5 },
  { field: 'outline', title: '## 必须遵守的大纲', priority: 6 },
  { field: 'recentSummaries', title: '## 最近剧情摘要', priority: 7 },
  { field: 'previousChapterEnding', title: '## 上一章结尾', priority: 8 },
  { field: 'characterStates', title: '## 当前人物状态', priority: 9 },
  { field: 'characterAuras', title: '## 角色灵魂', priority: 10 },
  { field: 'foreshadowingStates', title: '## 当前伏笔状态', priority: 11 },
  { field: 'recentChapterContents', title: '## 最近章节正文片段', priority: 12 },
  { field: 'revisionDirectives', title: '## 最近检查待修正项', priority: 13 },
  { field: 'cognitionStates', title: '## 角色认知状态', priority: 14 },
  { field: 'timeline', title: '## 时间线', priority: 15 },
  { field: 'relatedSettings', title: '## 相关地点/组织/物品', priority: 16 },
  { field: 'canonRules', title: '## 禁止违背', priority: 17 },
  { field: 'nextChapterAdvice', title: '## 下一章推进建议', priority: 18 },
  { field: 'writingStyle', title: '## 写作风格', priority: 19 },
  { field: 'searchResults', title: '## 相关搜索结果', priority: 20 },
  { field: 'graphSearchResults', title: '## 图谱关联节点', priority: 21 },
];

export interface TrimContextPackOptions {
  excludeOutline?: boolean;
  maxContextSize?: number;
}

export interface TrimmedContextPack {
  prompt: string;
  trimmedFields: string[];
  partiallyTrimmedField?: { fieldKey: string; originalChars: number; keptChars: number };
  trimmedChars: number;
  originalChars: number;
  finalChars: number;
}

interface Section {
  field: PackField;
  title: string;
  value: string | string[];
  size: number;
}

const contentLength = (v: string | string[]) => (Array.isArray(v) ? v.reduce((n, e) => n + e.length, 0) : v.length);
const sectionLines = (s: { title: string; value: string | string[] }) => [s.title, ...(Array.isArray(s.value) ? s.value : [s.value]), ''];

function shortenSection(section: Section, room: number): string | string[] | null {
  const v = section.value;
  if (section.field === 'outline' && typeof v === 'string') return trimOutlineToBudget(v, room);
  if (Array.isArray(v)) {
    const kept: string[] = [];
    let used = 0;
    for (let i = v.length - 1; i >= 0; i--) {
      if (used + v[i].length > room) break;
      kept.unshift(v[i]);
      used += v[i].length;
    }
    if (kept.length) return kept;
    const last = v[v.length - 1] ?? '';
    return [`${last.slice(0, room)}...`];
  }
  const head = Math.floor(room * 0.4);
  const tail = Math.max(0, room - head - 5);
  return `${v.slice(0, head)}\n...\n${tail > 0 ? v.slice(v.length - tail) : ''}`;
}

export function trimContextPack(pack: ContextPack, tokenBudget: number, options: TrimContextPackOptions = {}): TrimmedContextPack {
  const header = ['# 小说上下文包', '', '## 当前任务', pack.task, ''];
  const sections: Section[] = [];
  for (const def of [...CONTEXT_PACK_SECTIONS].sort((a, b) => a.priority - b.priority)) {
    if (def.field === 'outline' && options.excludeOutline) continue;
    const value = pack[def.field] as string | string[];
    const empty = Array.isArray(value) ? value.length === 0 : !(value ?? '').trim();
    if (empty) continue;
    sections.push({ field: def.field, title: def.title, value, size: contentLength(value) + def.title.length + 3 });
  }
  const headerSize = header.join('\n').length + 2;
  const tokens = tokenBudget > 0 ? tokenBudget : getContextTokenBudget(options.maxContextSize);
  const budget = Math.floor(tokens * charsPerToken());
  const originalChars = headerSize + sections.reduce((n, s) => n + s.size, 0);
  const lines = [...header];
  const trimmedFields: string[] = [];
  let partiallyTrimmedField: TrimmedContextPack['partiallyTrimmedField'];
  let total = headerSize;
  let trimming = false;
  for (const s of sections) {
    if (!trimming && total + s.size <= budget) {
      lines.push(...sectionLines(s));
      total += s.size;
      continue;
    }
    if (!trimming) {
      trimming = true;
      const room = budget - total - s.title.length - 3;
      const original = contentLength(s.value);
      if (room > 100 && room < original) {
        const shortened = shortenSection(s, room);
        if (shortened !== null) {
          const kept = contentLength(shortened);
          lines.push(...sectionLines({ title: s.title, value: shortened }));
          total += kept + s.title.length + 3;
          partiallyTrimmedField = { fieldKey: s.field, originalChars: original, keptChars: kept };
          continue;
        }
      }
    }
    trimmedFields.push(s.field);
  }
  const finalChars = total;
  if (trimmedFields.length > 0 || partiallyTrimmedField) {
    lines.push(`[...已裁剪 ${trimmedFields.length} 个低优先级上下文字段，约 ${originalChars - finalChars} 字符...]`, '');
  }
  return {
    prompt: lines.join('\n'),
    trimmedFields,
    ...(partiallyTrimmedField ? { partiallyTrimmedField } : {}),
    trimmedChars: originalChars - finalChars,
    originalChars,
    finalChars,
  };
}

export function contextPackToPrompt(pack: ContextPack, tokenBudget: number, options: TrimContextPackOptions = {}): string {
  return trimContextPack(pack, tokenBudget, options).prompt;
}
