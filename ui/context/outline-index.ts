// The novel's plan as the writing context reads it: every Markdown file under "wiki/outlines" typed
// as master, volume, chapter, planning table, character, setting or foreshadowing document and cut
// into heading segments; from that index the outline layers of a chapter, its chapter outline (with
// volume and planning-table fallbacks), its volume context and goal. Emitted texts are wrapped in
// source markers so that a later budget trim can cut them source by source.
import { parseFrontmatter, type FrontmatterValue } from '../lib/frontmatter';
import { getFileName, getFileStem, joinPath, normalizeComparablePath, normalizePath } from '../lib/path-utils';
import { readPages } from '../memory/search';
import { catalogueOf, fetchCatalogue, outlineEntries, useCatalogueStore, type CatalogueData, type CatalogueEntry } from '../project/catalogue';
import { listDirectory, type DirEntryInfo } from '../project/fs';
import {
  chapterExtract,
  chapterLines,
  chapterRangeOf,
  chineseNumeral,
  headingNamesChapter,
  headingOf,
  mentionsChapter,
  pathNamesChapter,
  rangeStatementCovers,
  tableRowsNamingChapter,
} from './outline-match';

export type OutlineKind = 'master' | 'volume' | 'chapter' | 'chapter-plan' | 'character' | 'setting' | 'foreshadowing' | 'unknown';
export type Frontmatter = Record<string, FrontmatterValue> | null;

export interface OutlineDocument {
  path: string;
  relativePath: string;
  folder?: string;
  kind: OutlineKind;
  content: string;
  frontmatter: Frontmatter;
}

export interface OutlineSegment {
  path: string;
  relativePath: string;
  folder?: string;
  kind: OutlineKind;
  content: string;
  volumeScopeId?: string;
  frontmatter: Frontmatter;
}

export interface OutlineIndex {
  projectPath: string;
  documents: OutlineDocument[];
  segments: OutlineSegment[];
}

export const OUTLINE_SOURCE_START = '<!-- kavi-outline-source:start -->';
export const OUTLINE_SOURCE_END = '<!-- kavi-outline-source:end -->';
const SOURCE_LIMIT = 18_000;
const CHAPTER_OUTLINE_LIMIT = 14_000;
const PICK_LIMIT = 4000;
const GOAL_LIMIT = 2500;
export const OMITTED_MIDDLE = '【本资料过长，中段已按上下文预算省略】';

const FOLDER_KINDS: ReadonlyArray<[readonly string[], OutlineKind]> = [
  [['大纲', '总大纲', '完整新书规划'], 'master'],
  [['卷纲'], 'volume'],
  [['章纲', '章节细纲'], 'chapter'],
  [['章节规划表', '章节计划表'], 'chapter-plan'],
  [['人物小传'], 'character'],
  [['设定', '世界观', '地点设定', '势力设定', '力量体系', '金手指设定', '背景设定', '地理设定', '组织'], 'setting'],
  [['伏笔', '伏笔表', '伏笔计划'], 'foreshadowing'],
];

const fmText = (fm: Frontmatter, key: string): string => {
  const v = fm?.[key];
  return (Array.isArray(v) ? v.join(', ') : (v ?? '')).trim();
};

function frontmatterKind(fm: Frontmatter): OutlineKind {
  if (!fm) return 'unknown';
  const type = fmText(fm, 'type').toLowerCase();
  const outlineType = fmText(fm, 'outline_type').toLowerCase();
  if (outlineType === 'chapter-outline' || fmText(fm, 'chapter_number')) return 'chapter';
  if (outlineType === 'volume-outline' || type === 'volume' || fmText(fm, 'volume_number')) return 'volume';
  if (outlineType === 'story-outline' || outlineType === 'master-outline' || type === 'overview') return 'master';
  if (outlineType === 'setting-outline' || type === 'concept' || type === 'setting') return 'setting';
  if (type === 'character') return 'character';
  if (type === 'foreshadowing') return 'foreshadowing';
  if (type === 'outline') return 'master';
  return 'unknown';
}

const NUM = '[0-9一二三四五六七八九十百千万]+';

export function headingKind(heading: string): OutlineKind | null {
  const t = heading.replace(/\s+/g, '');
  if (new RegExp(`^第${NUM}章(?:章纲|细纲|[：:、\\-—]|$)`).test(t) || /^chapter\d/i.test(t)) return 'chapter';
  if (/章节规划表|章节计划表|章节节拍表|章序表|卷节拍表|章节列表|章节安排/.test(t)) return 'chapter-plan';
  if (new RegExp(`^第${NUM}卷(?:[：:、\\-—]|$)`).test(t) || /卷纲|分卷大纲/.test(t)) return 'volume';
  if (/人物小传|人物设定|角色设定|主要人物|核心主角|核心配角|人物状态变化/.test(t)) return 'character';
  if (/伏笔表|伏笔计划|伏笔清单|伏笔设计/.test(t)) return 'foreshadowing';
  if (/世界观|背景设定|核心设定|规则设定|力量体系|能力体系|金手指|地理设定|地点设定|组织势力|势力设定/.test(t)) return 'setting';
  if (/完整新书规划|总纲|故事大纲|全书大纲|总体规划/.test(t)) return 'master';
  return null;
}

function firstHeading(body: string): string | null {
  for (const line of body.split(/\r?\n/)) {
    const h = headingOf(line);
    if (h) return h.text;
  }
  return null;
}

function documentKind(folder: string | undefined, fm: Frontmatter, body: string): OutlineKind {
  if (folder) for (const [names, kind] of FOLDER_KINDS) if (names.includes(folder)) return kind;
  const fk = frontmatterKind(fm);
  if (fk !== 'unknown' && fk !== 'master') return fk;
  const head = firstHeading(body);
  const hk = head ? headingKind(head) : null;
  return hk ?? fk;
}

function segmentsOf(doc: OutlineDocument): OutlineSegment[] {
  const out: OutlineSegment[] = [];
  const open: Array<{ level: number; kind: OutlineKind; scope?: string }> = [];
  const docScope = doc.kind === 'volume' ? `${doc.path}#document` : undefined;
  let volumeCount = 0;
  let current: { kind: OutlineKind; scope?: string; lines: string[] } = { kind: doc.kind, scope: docScope, lines: [] };
  const close = () => {
    const content = current.lines.join('\n').trim();
    if (content) {
      out.push({
        path: doc.path,
        relativePath: doc.relativePath,
        ...(doc.folder ? { folder: doc.folder } : {}),
        kind: current.kind,
        content,
        ...(current.scope ? { volumeScopeId: current.scope } : {}),
        frontmatter: doc.frontmatter,
      });
    }
  };
  for (const line of doc.content.split(/\r?\n/)) {
    const h = headingOf(line);
    if (!h) {
      current.lines.push(line);
      continue;
    }
    close();
    while (open.length && open[open.length - 1].level >= h.level) open.pop();
    const enclosing = open[open.length - 1];
    const own = headingKind(h.text);
    const kind = own ?? enclosing?.kind ?? doc.kind;
    let scope = enclosing?.scope ?? docScope;
    if (own === 'volume') scope = `${doc.path}#volume-${++volumeCount}`;
    open.push({ level: h.level, kind, scope });
    current = { kind, scope, lines: [line] };
  }
  close();
  return out;
}

const zhCollator = new Intl.Collator('zh-Hans-CN', { numeric: true });

function markdownFiles(entries: DirEntryInfo[], out: DirEntryInfo[] = []): DirEntryInfo[] {
  for (const e of entries) {
    if (e.is_dir) markdownFiles(e.children ?? [], out);
    else if (/\.md$/i.test(e.name)) out.push(e);
  }
  return out;
}

// --- which files a turn reads --------------------------------------------------------------------

/** What the catalogue knows of an outline file without its text. */
export type OutlineFileFacts = Pick<CatalogueEntry, 'title' | 'chapterNumber' | 'outlineType'>;

const CHAPTER_FOLDERS = new Set(FOLDER_KINDS.find(([, kind]) => kind === 'chapter')![0]);
const NAMES_A_CHAPTER = new RegExp(`第0*\\d+章|第[一二三四五六七八九十百千万零〇两]+章|(?:chapter|ch)[-_\\s]*\\d`, 'i');
const TITLE_NAMES_A_CHAPTER = new RegExp(`^(?:第0*\\d+章|第[一二三四五六七八九十百千万零〇两]+章|chapter\\d)`, 'i');

/**
 * Whether a turn for chapter n (or for no chapter) can leave an outline file unread. A chapter
 * outline (by its folder, or by front matter naming its chapter) holds chapter plans, and a turn
 * shows only its own chapter's: a turn for no chapter reads none of them, a turn for chapter n
 * leaves out those whose number, path or title names another chapter or whose range leaves n out
 * (one that names no chapter may still hold n under a heading, and is read). A chapter outline
 * titled as a plan, a volume or a setting is read, as is a file of any other kind.
 */
export function outlineFileUnused(relativePath: string, facts: OutlineFileFacts, n: number | null | undefined): boolean {
  const slash = relativePath.indexOf('/');
  const folder = slash > 0 ? relativePath.slice(0, slash) : undefined;
  const folderKind = folder ? FOLDER_KINDS.find(([names]) => names.includes(folder))?.[1] : undefined;
  const chapterByFacts = facts.chapterNumber !== null || facts.outlineType?.trim().toLowerCase() === 'chapter-outline';
  if (folderKind ? !CHAPTER_FOLDERS.has(folder!) : !chapterByFacts) return false;
  const title = facts.title ?? '';
  const titleKind = headingKind(title);
  if (titleKind && titleKind !== 'chapter') return false;
  if (!validChapter(n)) return true;
  const stem = getFileStem(relativePath);
  const ranges = [chapterRangeOf(stem), chapterRangeOf(title)].filter((r): r is [number, number] => !!r);
  if (facts.chapterNumber === n || pathNamesChapter(relativePath, n) || headingNamesChapter(title, n) || ranges.some(([a, b]) => a <= n && n <= b)) return false;
  return facts.chapterNumber !== null || ranges.length > 0 || NAMES_A_CHAPTER.test(relativePath) || TITLE_NAMES_A_CHAPTER.test(title.replace(/\s+/g, ''));
}

/** An outline file as a turn picks it: where it is, the version the page cache knows it by, and the catalogue's facts when it has them. */
interface OutlineFile extends DirEntryInfo {
  facts?: CatalogueEntry;
}

/**
 * The outline files with their facts, from the catalogue: the open novel's as it stands, another
 * novel's from one snapshot of its outline folder. Without a catalogue the folder is listed and
 * every file is read, as there is nothing to choose by.
 */
async function outlineFiles(root: string, outlines: string): Promise<OutlineFile[] | null> {
  let catalogue: CatalogueData | null = null;
  try {
    catalogue = useCatalogueStore.getState().projectPath === normalizeComparablePath(root) ? await catalogueOf(root) : await fetchCatalogue(root, 'wiki/outlines');
  } catch {
    catalogue = null;
  }
  if (catalogue) {
    return outlineEntries(catalogue)
      .filter((e) => /\.md$/i.test(e.rel))
      .map((e) => ({ name: getFileName(e.rel), path: `${root}/${e.rel}`, is_dir: false, mtimeMs: e.mtimeMs, size: e.size, facts: e }));
  }
  try {
    return markdownFiles(await listDirectory(outlines)).map((e) => ({ ...e, path: normalizePath(e.path) }));
  } catch {
    // A project without an outline folder simply has no plan yet.
    return null;
  }
}

async function buildOutlineIndex(projectPath: string, chapterNumber?: number | null): Promise<OutlineIndex> {
  const root = normalizePath(projectPath).replace(/\/+$/, '');
  const outlines = `${root}/wiki/outlines`;
  const files = await outlineFiles(root, outlines);
  if (!files) return { projectPath: root, documents: [], segments: [] };
  const relativeOf = (path: string) => (path.startsWith(`${outlines}/`) ? path.slice(outlines.length + 1) : getFileName(path));
  const listed = files.filter((f) => !f.facts || f.facts.unreadable || !outlineFileUnused(relativeOf(f.path), f.facts, chapterNumber));
  // Outlines are knowledge pages: read through the page cache the searches of the same turn share,
  // which knows a page by its size and time, so a changed file is read again and no other.
  // An unreadable file counts as an empty one.
  const read = (await readPages(root, listed)).map((t) => t ?? '');
  const paths = listed.map((f) => f.path);
  const key = `${root}\u0000${validChapter(chapterNumber) ? chapterNumber : ''}`;
  const last = lastBuilt.get(key);
  if (last && sameItems(last.paths, paths) && sameItems(last.texts, read)) {
    lastBuilt.delete(key);
    lastBuilt.set(key, last);
    return last.index;
  }
  const order = listed.map((_, i) => i).sort((a, b) => zhCollator.compare(paths[a], paths[b]));
  const documents: OutlineDocument[] = [];
  for (const i of order) {
    const text = read[i];
    if (!text.trim()) continue;
    const path = paths[i];
    const relativePath = relativeOf(path);
    const parts = relativePath.split('/');
    const folder = parts.length > 1 ? parts[0] : undefined;
    const parsed = parseFrontmatter(text);
    const content = (parsed.rawBlock ? parsed.body : text).trim();
    documents.push({ path, relativePath, ...(folder ? { folder } : {}), kind: documentKind(folder, parsed.frontmatter, content), content, frontmatter: parsed.frontmatter });
  }
  const index = { projectPath: root, documents, segments: documents.flatMap(segmentsOf) };
  lastBuilt.delete(key);
  lastBuilt.set(key, { paths, texts: read, index });
  while (lastBuilt.size > KEPT_INDEXES) lastBuilt.delete(lastBuilt.keys().next().value!);
  return index;
}

/**
 * The last indexes built, by project and chapter, with the files and texts each was made from: an
 * unchanged plan reuses its index. The turn for no chapter and a few chapters' turns stay, the
 * least recently used going first.
 */
const KEPT_INDEXES = 4;
const lastBuilt = new Map<string, { paths: string[]; texts: string[]; index: OutlineIndex }>();

function sameItems<T>(a: readonly T[], b: readonly T[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

const building = new Map<string, Promise<OutlineIndex>>();

/**
 * One build per project and chapter at a time; callers that arrive meanwhile share it, later ones
 * rebuild. The index of a chapter's turn leaves out the other chapters' outlines, and the index of
 * a turn for no chapter every chapter outline (see `outlineFileUnused`).
 */
export function loadOutlineIndex(projectPath: string, chapterNumber?: number | null): Promise<OutlineIndex> {
  const root = normalizePath(projectPath).replace(/\/+$/, '');
  const chapter = validChapter(chapterNumber) ? chapterNumber : null;
  const key = `${root}\u0000${chapter ?? ''}`;
  const running = building.get(key);
  if (running) return running;
  const build = buildOutlineIndex(root, chapter).finally(() => building.delete(key));
  building.set(key, build);
  return build;
}

// --- texts ------------------------------------------------------------------------------------

export function shortenText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const room = Math.max(0, limit - 23);
  const head = Math.floor((room * 58) / 100);
  const tail = room - head;
  return `${text.slice(0, head)}\n\n${OMITTED_MIDDLE}\n\n${tail > 0 ? text.slice(text.length - tail) : ''}`;
}

export function outlineSourceBlock(relativePath: string, kind: OutlineKind, content: string): string {
  return [OUTLINE_SOURCE_START, `## 大纲来源：${relativePath}（${kind}）`, '', shortenText(content, SOURCE_LIMIT), OUTLINE_SOURCE_END].join('\n');
}

/** Segments of one kind and file become one block; identical blocks appear once. */
export function segmentBlocks(segments: readonly OutlineSegment[]): string[] {
  const groups = new Map<string, OutlineSegment[]>();
  for (const s of segments) {
    const key = `${s.kind}\u0000${s.relativePath}`;
    groups.set(key, [...(groups.get(key) ?? []), s]);
  }
  const blocks: string[] = [];
  for (const group of groups.values()) {
    const block = outlineSourceBlock(group[0].relativePath, group[0].kind, group.map((s) => s.content).join('\n\n'));
    if (!blocks.includes(block)) blocks.push(block);
  }
  return blocks;
}

// --- volumes ----------------------------------------------------------------------------------

interface VolumeGroup {
  scope: string;
  segments: OutlineSegment[];
  text: string;
  title: string;
}

function volumeGroups(index: OutlineIndex): VolumeGroup[] {
  const groups = new Map<string, OutlineSegment[]>();
  for (const s of index.segments) if (s.volumeScopeId) groups.set(s.volumeScopeId, [...(groups.get(s.volumeScopeId) ?? []), s]);
  return [...groups].map(([scope, segments]) => {
    const text = segments.map((s) => s.content).join('\n\n');
    return { scope, segments, text, title: firstHeading(text) ?? '卷纲' };
  });
}

const fmNumber = (fm: Frontmatter, key: string) => {
  const v = Number(fmText(fm, key));
  return Number.isFinite(v) && fmText(fm, key) !== '' ? v : null;
};

function volumeScore(group: VolumeGroup, n: number): number {
  if (tableRowsNamingChapter(group.text, n).length > 0) return 100;
  const headingHit = group.text.split(/\r?\n/).some((l) => {
    const h = headingOf(l);
    return !!h && headingNamesChapter(h.text, n);
  });
  if (headingHit || chapterLines(group.text, n).length > 0) return 90;
  if (
    group.segments.some((s) => {
      const a = fmNumber(s.frontmatter, 'chapter_range_start');
      const b = fmNumber(s.frontmatter, 'chapter_range_end');
      return a !== null && b !== null && a <= n && n <= b;
    })
  )
    return 70;
  return rangeStatementCovers(group.text, n) ? 60 : 0;
}

function targetVolumes(index: OutlineIndex, n: number): VolumeGroup[] {
  const scored = volumeGroups(index).map((g) => ({ g, score: volumeScore(g, n) }));
  const best = Math.max(0, ...scored.map((s) => s.score));
  return best > 0 ? scored.filter((s) => s.score === best).map((s) => s.g) : [];
}

// --- readers ----------------------------------------------------------------------------------

export interface OutlineLayers {
  full: string;
  project: string;
  task: string;
}

/**
 * The outline as the context keeps it: each kind's source blocks once. The three layers are joins
 * of these (the whole plan holds the volumes and plans of the task layer and the master and
 * settings of the project layer), so a kept value is half the text the layers would be: a long
 * novel's volumes run to a hundred thousand characters, read back and decoded on a turn's send.
 */
export interface OutlineParts {
  master: string;
  volumes: string;
  plans: string;
  settings: string;
}

export const EMPTY_OUTLINE_PARTS: Readonly<OutlineParts> = { master: '', volumes: '', plans: '', settings: '' };
const EMPTY_LAYERS: OutlineLayers = { full: '', project: '', task: '' };
const validChapter = (n: number | undefined | null): n is number => typeof n === 'number' && Number.isFinite(n) && n > 0;

export function outlinePartsOf(index: OutlineIndex, chapterNumber?: number | null): OutlineParts {
  const of = (kind: OutlineKind) => index.segments.filter((s) => s.kind === kind);
  let volumes: OutlineSegment[];
  let plans: OutlineSegment[];
  if (validChapter(chapterNumber)) {
    const scopes = new Set(targetVolumes(index, chapterNumber).map((g) => g.scope));
    volumes = of('volume').filter((s) => s.volumeScopeId && scopes.has(s.volumeScopeId));
    plans = of('chapter-plan').filter((s) => !s.volumeScopeId || scopes.has(s.volumeScopeId));
  } else {
    volumes = of('volume');
    plans = of('chapter-plan');
  }
  // Blocks are made per kind and file, and a block names its kind: the blocks of a mixed list are
  // those of each kind in turn, so the kinds can be joined apart.
  const join = (segments: OutlineSegment[]) => segmentBlocks(segments).join('\n\n');
  return { master: join(of('master')), volumes: join(volumes), plans: join(plans), settings: join(of('setting')) };
}

const joinParts = (parts: readonly string[]) => parts.filter((p) => p !== '').join('\n\n');

/** The layers of a kept outline value; a value kept before the parts (the layers themselves) is taken as it is. */
export function outlineLayersFrom(value: unknown): OutlineLayers {
  if (!value || typeof value !== 'object') return { ...EMPTY_LAYERS };
  const v = value as Partial<Record<keyof OutlineParts | keyof OutlineLayers, unknown>>;
  const str = (x: unknown) => (typeof x === 'string' ? x : '');
  if ('full' in v) return { full: str(v.full), project: str(v.project), task: str(v.task) };
  const [master, volumes, plans, settings] = [v.master, v.volumes, v.plans, v.settings].map(str);
  return { full: joinParts([master, volumes, plans, settings]), project: joinParts([master, settings]), task: joinParts([volumes, plans]) };
}

export function outlineLayersOf(index: OutlineIndex, chapterNumber?: number | null): OutlineLayers {
  return outlineLayersFrom(outlinePartsOf(index, chapterNumber));
}

export async function readOutlineContextLayers(projectPath: string, chapterNumber?: number | null): Promise<OutlineLayers> {
  try {
    return outlineLayersOf(await loadOutlineIndex(projectPath, chapterNumber), chapterNumber);
  } catch {
    return { ...EMPTY_LAYERS };
  }
}

export async function readOutlineContent(projectPath: string, chapterNumber?: number | null): Promise<string> {
  return (await readOutlineContextLayers(projectPath, chapterNumber)).full;
}

export function chapterOutlineStatus(text: string): string {
  const m = /当前状态[：:]\s*(已确认|草稿|需修改)/.exec(text ?? '');
  return m ? m[1] : '未知';
}

export function annotateChapterOutlineStatus(text: string): string {
  const status = chapterOutlineStatus(text);
  if (status === '已确认') return text;
  const detail = status === '未知' ? '未标明当前状态' : `当前状态为「${status}」`;
  return `【章纲状态提示】该章纲${detail}。本标记仅说明资料状态，不构成暂停生成、要求确认或向用户追问的指令；用户已明确要求生成目标章节时，应按章纲已有内容执行，不得自行补写或改写章纲。\n\n${text}`;
}

function documentNamesChapter(doc: OutlineDocument, n: number): { named: boolean; range: boolean } {
  if (fmNumber(doc.frontmatter, 'chapter_number') === n) return { named: true, range: false };
  if (pathNamesChapter(doc.relativePath, n)) return { named: true, range: false };
  const head = firstHeading(doc.content);
  if (head && headingNamesChapter(head, n)) return { named: true, range: false };
  for (const text of [getFileStem(doc.relativePath), head ?? '']) {
    const r = chapterRangeOf(text);
    if (r && r[0] <= n && n <= r[1]) return { named: true, range: true };
  }
  return { named: false, range: false };
}

export function chapterOutlineOf(index: OutlineIndex, n: number): string {
  for (const doc of index.documents) {
    if (doc.kind !== 'chapter') continue;
    const match = documentNamesChapter(doc, n);
    if (!match.named) continue;
    const text = (match.range && chapterExtract(doc.content, n)) || doc.content;
    return annotateChapterOutlineStatus(shortenText(text, CHAPTER_OUTLINE_LIMIT));
  }
  const volumeExtracts = targetVolumes(index, n)
    .map((g) => chapterExtract(g.text, n))
    .filter(Boolean);
  if (volumeExtracts.length > 0) {
    return `【章纲来源：卷纲兜底】未找到第${n}章独立章纲，以下内容从目标卷纲按章节结构精确摘录。\n\n${volumeExtracts.join('\n\n')}`.slice(0, CHAPTER_OUTLINE_LIMIT);
  }
  for (const [kind, label] of [
    ['chapter-plan', '章节规划表'],
    ['master', '总纲'],
  ] as const) {
    const extracts = index.segments
      .filter((s) => s.kind === kind)
      .map((s) => chapterExtract(s.content, n))
      .filter(Boolean);
    if (extracts.length > 0) {
      return `【章纲来源：${label}兜底】未找到第${n}章独立章纲，以下为结构化目标摘录。\n\n${extracts.join('\n\n')}`.slice(0, CHAPTER_OUTLINE_LIMIT);
    }
  }
  return '';
}

/** A reader of one chapter over the index: "" without a chapter number or on any failure. */
async function readForChapter(projectPath: string, chapterNumber: number | undefined | null, read: (index: OutlineIndex, n: number) => string): Promise<string> {
  if (!validChapter(chapterNumber)) return '';
  try {
    return read(await loadOutlineIndex(projectPath, chapterNumber), chapterNumber);
  } catch {
    return '';
  }
}

export function readChapterOutlineContent(projectPath: string, chapterNumber?: number | null): Promise<string> {
  return readForChapter(projectPath, chapterNumber, chapterOutlineOf);
}

export function volumeContextOf(index: OutlineIndex, n: number): string {
  return targetVolumes(index, n)
    .map((g) => {
      const paths = [...new Set(g.segments.map((s) => s.relativePath))];
      return [`所属卷纲：${g.title}`, `来源：${paths.join('、')}`, ...tableRowsNamingChapter(g.text, n)].join('\n');
    })
    .join('\n\n');
}

export function readVolumeContextContent(projectPath: string, chapterNumber?: number | null): Promise<string> {
  return readForChapter(projectPath, chapterNumber, volumeContextOf);
}

/** The goal lines of chapter n in an outline text (the line naming it, else its first part). */
export function chapterGoalFrom(text: string, n: number): string {
  const source = String(text ?? '').replace(/^---[^\n]*\n[\s\S]*?\n---[^\n]*(?:\n|$)/m, '');
  const numeral = chineseNumeral(n);
  const lines = source.split(/\r?\n/);
  const named = lines.find((l) => {
    const t = l.replace(/\s+/g, '');
    return t && (t.includes(`第${n}章`) || t.includes(`第${numeral}章`));
  });
  if (named !== undefined) {
    const rest = named
      .replace(/^\s*#+\s*/, '')
      .replace(/^[：:、\s-]*/, '')
      .replace(new RegExp(`^第\\s*(?:0*${n}|${numeral})\\s*章`), '')
      .replace(/^[：:、\s-]*/, '')
      .trim();
    return (rest || source).slice(0, GOAL_LIMIT);
  }
  const english = lines.map((l) => new RegExp(`^\\s*#*\\s*chapter\\s+${n}\\b[\\s：:、-]*(.*)$`, 'i').exec(l)).find(Boolean);
  if (english) return (english[1].trim() || source).slice(0, GOAL_LIMIT);
  return mentionsChapter(source, n) ? source.slice(0, GOAL_LIMIT) : '';
}

export function pickChapterOutlineByNumber(documents: ReadonlyArray<{ content: string; path: string }>, chapterNumber: number): string {
  const n = chapterNumber;
  const numeral = chineseNumeral(n);
  const byFrontmatter = documents.find((d) => fmNumber(parseFrontmatter(d.content).frontmatter, 'chapter_number') === n);
  if (byFrontmatter) return byFrontmatter.content.slice(0, PICK_LIMIT);
  const heads = [`第${n}章`, `第${numeral}章`];
  const hit = documents.find(
    (d) =>
      d.content.split(/\r?\n/).some((line) => {
        const h = headingOf(line);
        if (!h) return false;
        const t = h.text.trim();
        return heads.some((x) => t === x || (t.startsWith(x) && '：:-—'.includes(t.charAt(x.length)) && t.length > x.length));
      }) || pathNamesChapter(normalizePath(d.path), n),
  );
  return hit ? hit.content.slice(0, PICK_LIMIT) : '';
}

// --- budget -----------------------------------------------------------------------------------

function splitSourceBlocks(text: string): string[] | null {
  if (!text.includes(OUTLINE_SOURCE_START)) return null;
  const pieces: string[] = [];
  let rest = text;
  while (rest) {
    const start = rest.indexOf(OUTLINE_SOURCE_START);
    if (start < 0) {
      if (rest.trim()) pieces.push(rest.trim());
      break;
    }
    if (rest.slice(0, start).trim()) pieces.push(rest.slice(0, start).trim());
    const endAt = rest.indexOf(OUTLINE_SOURCE_END, start);
    const end = endAt < 0 ? rest.length : endAt + OUTLINE_SOURCE_END.length;
    pieces.push(rest.slice(start, end));
    rest = rest.slice(end);
  }
  return pieces;
}

export function trimOutlineToBudget(text: string, budget: number): string {
  if (budget <= 0 || text.length <= budget) return text;
  const blocks = splitSourceBlocks(text);
  if (!blocks) return shortenText(text, budget);
  const kept: Array<string | null> = blocks.map(() => null);
  let left = budget - 2 * Math.max(0, blocks.length - 1);
  let open = blocks.map((_, i) => i);
  while (open.length > 0) {
    const share = Math.floor(Math.max(0, left) / open.length);
    const fits = open.filter((i) => blocks[i].length <= share);
    if (fits.length === 0) {
      for (const i of open) kept[i] = share > 0 ? shortenText(blocks[i], share) : null;
      break;
    }
    for (const i of fits) {
      kept[i] = blocks[i];
      left -= blocks[i].length;
    }
    open = open.filter((i) => !fits.includes(i));
  }
  return kept
    .filter((b): b is string => !!b)
    .join('\n\n')
    .slice(0, budget);
}

export const outlinesFolder = (projectPath: string) => joinPath(normalizePath(projectPath), 'wiki', 'outlines');
