// The story map of a reference book: the main line as a chain of main events per chapter and the
// branches each grown from one of them. Here the map's shape as stored, the prompt that asks for
// it, the reading of an answer and its coverage check, the local merge when the model cannot
// aggregate, the self-contained HTML page, and the four-beat framework drawn from a map. The
// answers are model output: nothing of them reaches the page unescaped.
import { parseFrameworkBeats, parseFrameworkSection, type PlotFramework } from '../project/book-analysis/plot-frameworks';

export interface StoryEvent {
  label: string;
  beats: string[];
  characters: string[];
  spinoff?: string;
}

export type StoryBranchKind = 'sub' | 'task' | 'foreshadow' | 'world' | 'emotion';

export interface StoryBranch {
  id: string;
  kind: StoryBranchKind;
  label: string;
  triggeredBy: string;
  events: StoryEvent[];
}

export interface StoryMapChapter {
  id: string;
  order: number;
  title: string;
  summary: string;
  mainEvents: StoryEvent[];
  branches: StoryBranch[];
}

export interface StoryMap {
  schemaVersion: 1;
  bookId: string;
  bookTitle: string;
  mainLineLabel: string;
  mainSummary: string;
  chapters: StoryMapChapter[];
  createdAt: number;
}

export const BRANCH_KINDS: ReadonlyArray<{ kind: StoryBranchKind; label: string; color: string }> = [
  { kind: 'sub', label: '支线', color: '#4f8cff' },
  { kind: 'task', label: '任务', color: '#37c9a0' },
  { kind: 'foreshadow', label: '伏笔', color: '#ffb454' },
  { kind: 'world', label: '世界观', color: '#b07cff' },
  { kind: 'emotion', label: '情感', color: '#ff7ba9' },
];

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === 'string' ? v.trim() : typeof v === 'number' ? String(v) : '');
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.map(str).filter((s) => s.length > 0) : []);

function normalizeEvent(v: unknown): StoryEvent | null {
  if (!isObject(v)) return null;
  const label = str(v.label);
  if (!label) return null;
  const event: StoryEvent = { label, beats: strings(v.beats), characters: strings(v.characters) };
  const spinoff = str(v.spinoff);
  if (spinoff) event.spinoff = spinoff;
  return event;
}

const events = (v: unknown): StoryEvent[] => (Array.isArray(v) ? v.map(normalizeEvent).filter((e): e is StoryEvent => e !== null) : []);

function normalizeChapter(v: unknown, index: number): StoryMapChapter | null {
  if (!isObject(v)) return null;
  const id = str(v.id) || `ch-${index + 1}`;
  const order = typeof v.order === 'number' && Number.isFinite(v.order) ? v.order : /^\d+$/.test(str(v.order)) ? Number(str(v.order)) : index + 1;
  const summary = str(v.summary);
  const mainEvents = events(v.mainEvents);
  if (!summary && !mainEvents.length) return null;
  const branches: StoryBranch[] = [];
  (Array.isArray(v.branches) ? v.branches : []).forEach((b, i) => {
    if (!isObject(b)) return;
    const label = str(b.label);
    if (!label) return;
    const kind = BRANCH_KINDS.some((k) => k.kind === b.kind) ? (b.kind as StoryBranchKind) : 'sub';
    branches.push({ id: str(b.id) || `branch-${id}-${i}`, kind, label, triggeredBy: str(b.triggeredBy), events: events(b.events) });
  });
  return { id, order, title: str(v.title) || `第 ${order} 章`, summary, mainEvents, branches };
}

export function normalizeStoryMap(input: { bookId: string; bookTitle: string; raw: unknown; createdAt?: number }): StoryMap {
  const raw = isObject(input.raw) ? input.raw : {};
  const chapters = (Array.isArray(raw.chapters) ? raw.chapters : [])
    .map(normalizeChapter)
    .filter((c): c is StoryMapChapter => c !== null)
    .sort((a, b) => a.order - b.order);
  return {
    schemaVersion: 1,
    bookId: str(input.bookId),
    bookTitle: str(input.bookTitle),
    mainLineLabel: str(raw.mainLineLabel) || '主线',
    mainSummary: str(raw.mainSummary),
    chapters,
    createdAt: typeof input.createdAt === 'number' ? input.createdAt : Date.now(),
  };
}

// ---- prompt ----

export interface StoryPromptChapter {
  id: string;
  order: number;
  title: string;
  content: string;
}

export interface StoryCharacterHint {
  name: string;
  aliases: string[];
  category: string;
}

const CHAPTER_SAMPLE_LIMIT = 12_000;
const SAMPLE_LIMIT = 24_000;

export function storySample(chapters: readonly StoryPromptChapter[]): string {
  const sample = chapters
    .map((c) => {
      const content = c.content.length > CHAPTER_SAMPLE_LIMIT ? `${c.content.slice(0, CHAPTER_SAMPLE_LIMIT)}\n[本章内容过长已截断]` : c.content;
      return `【章节ID：${c.id} · 第 ${c.order} 章 · ${c.title}】\n${content}`;
    })
    .join('\n\n———\n\n');
  return sample.length > SAMPLE_LIMIT ? `${sample.slice(0, SAMPLE_LIMIT)}\n\n…（样本过长已截断）…` : sample;
}

export const STORY_SYSTEM_PROMPT = '你是严谨的小说故事结构拆解助手，只输出用户要求的 JSON，不要围栏与解释。';

const STORY_SHAPE = `{
  "mainLineLabel": "主线名称",
  "mainSummary": "一句话概括主线",
  "chapters": [
    {
      "id": "必须使用上文【章节ID：】中的 ID",
      "order": 1,
      "title": "章节标题",
      "summary": "本章结构概要",
      "mainEvents": [
        { "label": "主线事件", "beats": ["环节"], "characters": ["涉及人物"], "spinoff": "延伸悬念" }
      ],
      "branches": [
        {
          "id": "branch-ch0001-0",
          "kind": "sub|task|foreshadow|world|emotion",
          "label": "分支名称",
          "triggeredBy": "触发它的主线事件 label",
          "events": [{ "label": "分支事件", "beats": ["环节"], "characters": ["涉及人物"] }]
        }
      ]
    }
  ]
}`;

/** The story prompt of a chunk without the character hints, which follow as their own part. */
export function storyPrompt(title: string, chapters: readonly StoryPromptChapter[]): string {
  return [
    `拆书作品：《${title}》`,
    '',
    '你是小说故事结构拆解专家。请把下面提供的章节拆解成「主线 + 分支」的故事导图（思维导图式结构），供作者写新书时复用节奏与结构。',
    '核心约定：',
    '1. 主线是贯穿全书的核心事件链，按章节顺序列出每章的主线事件（mainEvents）。',
    '2. 分支是从某个主线事件生发出的新故事，类型为 sub（支线）、task（任务）、foreshadow（伏笔）、world（世界观）或 emotion（情感）。',
    '3. 每个分支必须写明 triggeredBy：触发它的本章主线事件的 label。',
    '4. 事件只描述结构与功能，不得照搬原作的设定与专有名词（人物名仅用于标注涉及者）。',
    '5. 全部使用中文，不得编造；某章没有分支时 branches 返回空数组。',
    '只输出一个 JSON 对象（不要 markdown 围栏、不要解释），结构如下：',
    STORY_SHAPE,
    '原文样本（已截断）：',
    storySample(chapters),
  ].join('\n');
}

export function storyHintPart(hints: readonly StoryCharacterHint[]): string {
  if (!hints.length) return '';
  return [
    '临时人物线索（只用于理解人物关系、目标和冲突）：',
    ...hints.map((h) => `- ${h.name}${h.aliases.length ? `（别名：${h.aliases.join('、')}）` : ''} · ${h.category}`),
    '禁止输出角色 Skill、角色档案或人物仿写指令。',
    '',
  ].join('\n');
}

export const STORY_AGGREGATE_SYSTEM = '你只汇总已有故事导图，禁止新增未分析章节。';

export function storyAggregatePrompt(maps: readonly StoryMap[]): string {
  return [
    [
      '你是小说故事导图汇总专家。以下是同一作品不同章节区块已经完成的故事导图 JSON。',
      '请合并为一个导图：按章节 order 排序、主线事件链保持推进顺序、同名/同功能分支去重合并，',
      '分支的 triggeredBy 保持指向合并后的主线事件 label。不得新增未分析章节，不得编造事件。',
      '输出与输入相同结构的单个 JSON（含 mainLineLabel / mainSummary / chapters），不要围栏与解释。',
    ].join('\n'),
    ...maps.map((m, i) => `区块 ${i + 1}：\n${JSON.stringify(m)}`),
  ].join('\n\n');
}

// ---- reading an answer ----

/** The JSON object of an answer: inside its first fenced block when it has one, from the first
 * "{" to the last "}"; null when none parses. */
export function storyAnswerObject(answer: string): unknown {
  const fenced = /```(?:json)?[^\S\n]*\n?([\s\S]*?)```/i.exec(answer);
  const body = fenced ? fenced[1] : answer;
  const start = body.indexOf('{');
  const end = body.lastIndexOf('}');
  if (start < 0 || end <= start) return null;
  try {
    return JSON.parse(body.slice(start, end + 1));
  } catch {
    return null;
  }
}

export const STORY_PARSE_FAILED = '故事导图提取失败：AI 输出缺少主线事件或章节结构，请重试该区块';

export function parseStoryAnswer(answer: string, book: { bookId: string; bookTitle: string }, createdAt?: number): StoryMap {
  const map = normalizeStoryMap({ ...book, raw: storyAnswerObject(answer), createdAt });
  if (!map.chapters.length) throw new Error(STORY_PARSE_FAILED);
  return map;
}

/** ch-0001, CH0001 and ch-1 name the same chapter. */
export function comparableChapterId(id: string): string {
  const m = /^ch-?0*(\d+)$/i.exec(id.trim());
  return m ? `ch-${m[1]}` : id.trim();
}

/** Throws naming the chunk's chapters the map left out. */
export function checkStoryCoverage(map: StoryMap, chapters: ReadonlyArray<{ id: string; order: number }>): void {
  const covered = new Set(map.chapters.map((c) => comparableChapterId(c.id)));
  const missing = chapters.filter((c) => !covered.has(comparableChapterId(c.id)));
  if (missing.length) throw new Error(`故事导图缺少第 ${missing.map((c) => c.order).join('、')} 章，请重试该区块`);
}

/** The chunks' maps merged without the model: used when the aggregate request fails. */
export function mergeStoryMapsLocally(maps: readonly StoryMap[], now: number = Date.now()): StoryMap {
  const base = maps[0];
  const label = maps.map((m) => m.mainLineLabel).find((l) => l && l !== '主线') ?? base.mainLineLabel;
  const summaries = maps.map((m) => m.mainSummary).filter(Boolean);
  return {
    ...base,
    mainLineLabel: label,
    mainSummary: summaries.length ? summaries.join('；') : base.mainSummary,
    chapters: maps.flatMap((m) => m.chapters).sort((a, b) => a.order - b.order),
    createdAt: now,
  };
}

// ---- HTML page ----

export function escapeHtml(text: unknown): string {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export function storyMapCounts(map: StoryMap): { chapters: number; mainEvents: number; branches: number } {
  return {
    chapters: map.chapters.length,
    mainEvents: map.chapters.reduce((n, c) => n + c.mainEvents.length, 0),
    branches: map.chapters.reduce((n, c) => n + c.branches.length, 0),
  };
}

function eventsHtml(list: readonly StoryEvent[]): string {
  return list
    .map((e, i) => {
      const parts = [`<div class="ev"><div class="ev-label">${escapeHtml(`${i + 1}. ${e.label}`)}</div>`];
      if (e.beats.length) parts.push(`<ul>${e.beats.map((b) => `<li>${escapeHtml(b)}</li>`).join('')}</ul>`);
      if (e.characters.length) parts.push(`<div class="ev-meta">涉及：${escapeHtml(e.characters.join('、'))}</div>`);
      if (e.spinoff) parts.push(`<div class="ev-meta">延伸悬念：${escapeHtml(e.spinoff)}</div>`);
      parts.push('</div>');
      return parts.join('');
    })
    .join('');
}

function branchHtml(b: StoryBranch): string {
  const kind = BRANCH_KINDS.find((k) => k.kind === b.kind) ?? BRANCH_KINDS[0];
  return [
    '<div class="branch">',
    `<div class="branch-head"><span class="badge" style="background:${kind.color}">${escapeHtml(kind.label)}</span><strong>${escapeHtml(b.label)}</strong></div>`,
    b.triggeredBy ? `<div class="ev-meta">触发环节：${escapeHtml(b.triggeredBy)}</div>` : '',
    eventsHtml(b.events),
    '</div>',
  ].join('');
}

function chapterHtml(c: StoryMapChapter): string {
  return [
    '<details open class="chapter">',
    `<summary><span class="ch-order">${escapeHtml(`第 ${c.order} 章`)}</span> <span class="ch-title">${escapeHtml(c.title)}</span> <span class="ch-count">${escapeHtml(`${c.mainEvents.length} 主线 · ${c.branches.length} 分支`)}</span></summary>`,
    c.summary ? `<p class="ch-summary">${escapeHtml(c.summary)}</p>` : '',
    '<h3>主线事件</h3>',
    c.mainEvents.length ? eventsHtml(c.mainEvents) : '<p class="muted">（本章未提取到主线事件）</p>',
    c.branches.length ? `<h3>分支（由主线环节生发）</h3>${c.branches.map(branchHtml).join('')}` : '',
    '</details>',
  ].join('');
}

const PAGE_STYLE = `:root{color-scheme:light;--brand:#4f8cff}
*{box-sizing:border-box}
body{margin:0;background:#f6f8fb;color:#1f2937;font:15px/1.7 -apple-system,"PingFang SC","Noto Sans CJK SC","Microsoft YaHei",sans-serif}
main{max-width:860px;margin:0 auto;padding:24px 16px 48px}
header h1{margin:0 0 4px;font-size:24px;color:var(--brand)}
.meta,.muted,.ev-meta{color:#6b7280;font-size:13px}
.chapter{background:#fff;border:1px solid #e5e7eb;border-radius:10px;padding:10px 16px;margin:12px 0}
.chapter summary{cursor:pointer;font-weight:600}
.ch-count{color:#6b7280;font-weight:400;font-size:13px}
h3{font-size:14px;margin:12px 0 6px;color:var(--brand)}
.ev{margin:6px 0 6px 4px}
.ev ul{margin:2px 0 2px 18px;padding:0}
.branch{border-left:3px solid #e5e7eb;padding:4px 10px;margin:8px 0}
.badge{display:inline-block;color:#fff;border-radius:999px;padding:0 8px;margin-right:6px;font-size:12px}
footer{margin-top:24px;color:#9ca3af;font-size:12px;text-align:center}`;

export const STORY_MAP_FOOTER = '本导图由 KaviWrite 拆书库生成 · 仅供结构参考，禁止复用原作人物、设定与表达';

export function renderStoryMapHtml(map: StoryMap): string {
  const counts = storyMapCounts(map);
  const title = `《${map.bookTitle}》故事导图`;
  const generated = new Date(map.createdAt).toLocaleString('zh-CN');
  return [
    '<!DOCTYPE html>',
    '<html lang="zh-CN">',
    '<head>',
    '<meta charset="UTF-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    `<title>${escapeHtml(title)}</title>`,
    `<style>${PAGE_STYLE}</style>`,
    '</head>',
    '<body>',
    '<main>',
    '<header>',
    `<h1>${escapeHtml(title)}</h1>`,
    `<div>主线：${escapeHtml(map.mainLineLabel)}</div>`,
    map.mainSummary ? `<p>${escapeHtml(map.mainSummary)}</p>` : '',
    '</header>',
    `<div class="meta">${escapeHtml(`共 ${counts.chapters} 章 · 主线事件 ${counts.mainEvents} 条 · 分支 ${counts.branches} 条 · 生成于 ${generated}`)}</div>`,
    map.chapters.length ? map.chapters.map(chapterHtml).join('\n') : '<p class="muted">（未提取到章节内容）</p>',
    `<footer>${escapeHtml(STORY_MAP_FOOTER)}</footer>`,
    '</main>',
    '</body>',
    '</html>',
    '',
  ].join('\n');
}

// ---- the framework drawn from a map ----

const eventText = (e: StoryEvent | undefined) => (e ? [e.label, ...e.beats].join('；') : '');

export function buildStoryFrameworkMarkdown(map: StoryMap): string {
  const chapters = map.chapters;
  const firstChapter = chapters[0];
  const lastChapter = chapters[chapters.length - 1];
  const first = firstChapter?.mainEvents[0];
  const middle = chapters.slice(1, -1).flatMap((c) => c.mainEvents.slice(0, 2));
  const last = lastChapter?.mainEvents[lastChapter.mainEvents.length - 1];
  const opening = eventText(first) || map.mainSummary;
  const buildup = middle.map(eventText).join('；') || opening;
  const payoff = eventText(last) || eventText(middle[middle.length - 1]) || opening;
  const endingHook = last?.spinoff || lastChapter?.branches[0]?.label || payoff;
  const template = map.mainSummary || `${map.mainLineLabel}结构`;
  return [
    '## 框架归属与衔接',
    '属于：main',
    `与上一框架衔接点：${firstChapter?.summary ?? ''}`,
    `与下一框架衔接点：${endingHook}`,
    `覆盖本批章节数：${chapters.length}`,
    '',
    '## 开局钩子',
    opening,
    '',
    '## 铺垫',
    buildup,
    '',
    '## 爽点',
    payoff,
    '',
    '## 结尾钩子',
    endingHook,
    '',
    '## 可复用结构记忆',
    `一句话可复用模板：${template}`,
    '适用场景：主线推进 + 分支生发的节奏参考。',
    '作者手搓留白：请在章纲阶段用人设卡、文风、对话设计、整活或玩梗补充血肉层。',
  ].join('\n');
}

export const FRAMEWORK_HANDCRAFT_HINT = '作者手搓留白：请在章纲阶段用人设卡、文风、对话设计、整活或玩梗补充血肉层。';

export function buildFrameworkDraft(input: { bookId: string; bookTitle: string; markdown: string; rangeChapterIds: string[]; createdAt: number }): PlotFramework | null {
  const beats = parseFrameworkBeats(input.markdown);
  if (!beats) return null;
  const section = parseFrameworkSection(input.markdown);
  const template = section.reusableTemplate ?? /一句话可复用模板\s*[:：]\s*(.*)$/m.exec(input.markdown)?.[1]?.trim() ?? '';
  const title = template || (input.bookTitle ? `${input.bookTitle}故事框架` : '拆书故事框架');
  const framework: PlotFramework = {
    id: `framework-${input.bookId.replace(/[^A-Za-z0-9_-]/g, '-')}-${input.createdAt}`,
    title,
    beats,
    rangeChapterIds: [...input.rangeChapterIds],
    line: section.line ?? 'main',
    characters: [],
    directionHints: '由拆书库选中章节提取的故事框架；用于约束章纲的节奏、期待、爽点与结尾钩子。',
    handcraftHints: FRAMEWORK_HANDCRAFT_HINT,
    reusableTemplate: template,
    foreshadowing: [],
    sourceDismantlingProjectId: `book-analysis:${input.bookId}`,
    sourceDismantlingProjectTitle: input.bookTitle,
    autoPacing: true,
    tags: [],
    history: [],
    createdAt: input.createdAt,
    updatedAt: input.createdAt,
  };
  if (section.prevConnector) framework.prevConnector = section.prevConnector;
  if (section.nextConnector) framework.nextConnector = section.nextConnector;
  return framework;
}
