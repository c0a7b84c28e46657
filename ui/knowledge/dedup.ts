// Duplicate entity and concept pages: one model call finds groups of pages that describe the same
// thing under different names, a second writes the merged page. The merge backs up everything it
// touches, redirects links and `related` items to the page that stays, and tidies the index. Two
// small project files remember the groups the writer rejected and the last scan's candidates.
import { extractJsonObject } from '../lib/chapter-excerpts';
import { runWithConcurrency } from '../lib/async-pool';
import { getFileName, getRelativePath, normalizeComparablePath } from '../lib/path-utils';
import { streamChat, type ChatMessage, type LlmConfig } from '../llm';
import { modelLabel } from '../memory/foreshadowing-scan';
import { gramProbe, probeCount } from '../memory/keyword-grams';
import { keywordIndex, type IndexedPage } from '../memory/keyword-index';
import { catalogueUpToDate, knowledgeEntries, type CatalogueEntry } from '../project/catalogue';
import { createDirectory, deleteFile, readFile, readFiles, writeFile, writeFileAtomic } from '../project/fs';
import { parseWikiLink } from '../project/wiki-lookup';
import { escapeRegExp, frontBlock, mergeFrontmatterLists, readFrontmatterList, readLineField, setFrontmatterList, wikiLinkPattern } from '../project/wiki-page';
import { listKnowledgePages } from './read-pages';

export const DEDUP_IO_LIMIT = 12;

export type DedupConfidence = 'high' | 'medium' | 'low';

export interface PageSummary {
  slug: string;
  /** Relative to the project folder. */
  path: string;
  type: string;
  title: string;
  description?: string;
  tags: string[];
}

export interface DuplicateGroup {
  slugs: string[];
  reason: string;
  confidence: DedupConfidence;
}

export interface ScanCacheGroup {
  group: DuplicateGroup;
  canonicalSlug: string;
  skipped: boolean;
}

export interface DedupScanCache {
  version: 1;
  projectId: string;
  scannedAt: number;
  scannedPageCount: number | null;
  modelId?: string;
  mergeModelId?: string;
  groups: ScanCacheGroup[];
}

export interface GroupPage {
  slug: string;
  path: string;
  content: string;
}

export interface MergeResult {
  canonicalContent: string;
  canonicalPath: string;
  rewrites: Array<{ path: string; newContent: string }>;
  pagesToDelete: string[];
  backup: Array<{ path: string; content: string }>;
}

/** The system text and the user text in, the model's whole answer out. */
export type DedupModelCall = (system: string, user: string, signal?: AbortSignal) => Promise<string>;

export type ScanStage = 'loading' | 'detecting';
export type MergeStage = 'loading' | 'merging' | 'writing';


export function groupKey(slugs: readonly string[]): string {
  return slugs
    .map((s) => s.toLowerCase())
    .sort()
    .join(',');
}

const root = (projectPath: string) => normalizeComparablePath(projectPath);
const kaviFile = (projectPath: string, name: string) => `${root(projectPath)}/.kavi/${name}`;

async function writeKaviJson(projectPath: string, name: string, value: unknown): Promise<void> {
  await createDirectory(`${root(projectPath)}/.kavi`);
  await writeFile(kaviFile(projectPath, name), JSON.stringify(value, null, 2));
}

/** The model call of every dedup step: system and user message, temperature 0.1, tokens joined. */
export function dedupModelCall(model: LlmConfig): DedupModelCall {
  return async (system, user, signal) => {
    const messages: ChatMessage[] = [
      { role: 'system', content: system },
      { role: 'user', content: user },
    ];
    let text = '';
    let failure: Error | null = null;
    await streamChat(model, messages, { onToken: (t) => void (text += t), onDone: () => undefined, onError: (e) => void (failure = e) }, signal, { temperature: 0.1 });
    if (failure) throw failure;
    return text;
  };
}

// --- summaries ------------------------------------------------------------------------------------

const DESCRIPTION_MAX = 200;

/** A page's summary, or null for a page without front matter. */
export function summarizePage(relPath: string, text: string): PageSummary | null {
  const block = frontBlock(text);
  if (!block) return null;
  const slug = getFileName(relPath).replace(/\.md$/i, '');
  const field = (key: string) => {
    const v = readLineField(text, key, true);
    return v ? v : undefined;
  };
  let description = field('description');
  if (!description) {
    const bodyStart = text.indexOf('\n', block.end + 1);
    const body = bodyStart < 0 ? '' : text.slice(bodyStart + 1);
    description = body
      .split('\n')
      .map((l) => l.trim())
      .find((l) => l && !l.startsWith('#') && !l.startsWith('|'));
  }
  if (description && description.length > DESCRIPTION_MAX) description = `${description.slice(0, DESCRIPTION_MAX - 1)}…`;
  const summary: PageSummary = {
    slug,
    path: relPath,
    type: field('type') ?? 'unknown',
    title: field('title') ?? slug,
    tags: readFrontmatterList(text, 'tags').filter((t) => typeof t === 'string' && t.trim()),
  };
  if (description) summary.description = description;
  return summary;
}

const CANDIDATE_FOLDERS = ['wiki/entities/', 'wiki/concepts/'];

/** The entity and concept pages (relative path and absolute path), entities first; from the
 * catalogue, or a listing of the folder where the back end keeps none. */
async function listCandidatePages(projectPath: string): Promise<Array<{ rel: string; abs: string }>> {
  const base = root(projectPath);
  let pages: Array<{ rel: string; abs: string }>;
  try {
    pages = knowledgeEntries(await catalogueUpToDate(base))
      .filter((e) => e.rel.endsWith('.md'))
      .map((e) => ({ rel: e.rel, abs: e.path }));
  } catch {
    pages = (await listKnowledgePages(base)).map((p) => ({ rel: getRelativePath(p.path, base), abs: p.path }));
  }
  return CANDIDATE_FOLDERS.flatMap((folder) => pages.filter((p) => p.rel.includes(folder)));
}

/** Every candidate page's summary: the descriptions are in the pages' texts, read together in batches. */
export async function loadDedupSummaries(projectPath: string): Promise<PageSummary[]> {
  const pages = await listCandidatePages(projectPath);
  if (pages.length === 0) return [];
  const answers = await readFiles(root(projectPath), pages.map((p) => p.abs));
  const out: PageSummary[] = [];
  pages.forEach((p, i) => {
    const a = answers[i];
    const s = 'text' in a ? summarizePage(p.rel, a.text) : null;
    if (s) out.push(s);
  });
  return out;
}

// --- detection ------------------------------------------------------------------------------------

export const DETECT_SYSTEM = [
  '你是一个维基维护助手。你将收到一个维基中的实体/概念页面列表。',
  '请找出描述同一实体或概念、但命名不同的重复页面，例如：',
  '- 同一名称的不同语言写法（如中文名与英文名）；',
  '- 单数与复数形式；',
  '- 缩写与全称；',
  '- 同义词；',
  '- 同一专有名词的不同拼写或译法。',
  '',
  '只输出合法的 JSON，不要输出任何其他文字，格式如下：',
  '{"groups": [{"slugs": ["slug-a", "slug-b"], "reason": "为什么它们是重复的", "confidence": "high"}]}',
  '',
  '规则：',
  '- 只包含输入列表中 2 个或更多 slug 的分组。',
  '- confidence 的取值：',
  '  - "high" = 明显是同一实体，只是命名不同。',
  '  - "medium" = 可能是同一实体，但需要结合上下文判断。',
  '  - "low" = 不确定，需要用户仔细审查。',
  '- 不要编造输入列表中不存在的 slug。',
  '- 如果没有重复项，输出 {"groups": []}。',
  '- type 不同的页面，只有在明显是同一事物时才可以归为一组。',
  '- 重要：reason 字段必须使用中文描述。',
].join('\n');

export function detectionUserText(summaries: readonly PageSummary[]): string {
  const lines = summaries.map((s) => {
    let line = `- type=${s.type}, slug=${s.slug}, title=${JSON.stringify(s.title)}`;
    if (s.tags.length) line += ` [${s.tags.join(', ')}]`;
    if (s.description) line += ` — ${s.description}`;
    return line;
  });
  return [`## Wiki pages to scan (${summaries.length} entries)`, '', ...lines, '', 'Return duplicate groups as JSON only.'].join('\n');
}

const readConfidence = (v: unknown): DedupConfidence => (v === 'high' || v === 'medium' ? v : 'low');

/** The groups of an answer, kept to slugs of the input and outside the rejected list; a garbled
 * answer gives none. */
export function readDetectionAnswer(answer: string, summaries: readonly PageSummary[], notDuplicates: readonly string[][] = []): DuplicateGroup[] {
  const object = extractJsonObject(answer);
  const raw = object && Array.isArray(object.groups) ? object.groups : [];
  const known = new Set(summaries.map((s) => s.slug));
  const rejected = new Set(notDuplicates.map(groupKey));
  const out: DuplicateGroup[] = [];
  for (const entry of raw) {
    if (!entry || typeof entry !== 'object' || Array.isArray(entry)) continue;
    const e = entry as Record<string, unknown>;
    const texts = Array.isArray(e.slugs) ? e.slugs.filter((s): s is string => typeof s === 'string') : [];
    if (texts.length < 2) continue;
    const slugs = [...new Set(texts.filter((s) => known.has(s)))];
    if (slugs.length < 2 || rejected.has(groupKey(slugs))) continue;
    out.push({ slugs, reason: typeof e.reason === 'string' ? e.reason : '', confidence: readConfidence(e.confidence) });
  }
  return out;
}

export async function detectDuplicateGroups(
  summaries: readonly PageSummary[],
  call: DedupModelCall,
  options: { signal?: AbortSignal; notDuplicates?: readonly string[][] } = {},
): Promise<DuplicateGroup[]> {
  if (summaries.length < 2) return [];
  const answer = await call(DETECT_SYSTEM, detectionUserText(summaries), options.signal);
  return readDetectionAnswer(answer, summaries, options.notDuplicates);
}

export interface ScanOptions {
  summaries?: PageSummary[];
  onLog?: (message: string) => void;
  onProgress?: (stage: ScanStage) => void;
  signal?: AbortSignal;
  /** Replaces the model call (tests). */
  call?: DedupModelCall;
}

export async function scanDuplicates(projectPath: string, model: LlmConfig, options: ScanOptions = {}): Promise<{ groups: DuplicateGroup[]; scannedPageCount: number }> {
  const log = options.onLog ?? (() => undefined);
  const stage = options.onProgress ?? (() => undefined);
  log(`开始扫描，模型：${modelLabel(model)}`);
  stage('loading');
  log('正在读取实体 / 概念页面…');
  const summaries = options.summaries ?? (await loadDedupSummaries(projectPath));
  log(`已读取 ${summaries.length} 个实体 / 概念页面`);
  if (summaries.length < 2) {
    log('页面不足 2 个，跳过模型检测');
    return { groups: [], scannedPageCount: summaries.length };
  }
  stage('detecting');
  const notDuplicates = await loadNotDuplicates(projectPath);
  if (notDuplicates.length) log(`已加载 ${notDuplicates.length} 组「非重复」白名单`);
  log('正在调用模型分析重复候选…');
  const groups = await detectDuplicateGroups(summaries, options.call ?? dedupModelCall(model), { signal: options.signal, notDuplicates });
  log(`模型分析完成，得到 ${groups.length} 组重复候选`);
  return { groups, scannedPageCount: summaries.length };
}

// --- merging --------------------------------------------------------------------------------------

export const MERGE_SYSTEM = [
  '你是一个维基维护助手。你将收到几个描述同一实体或概念但名称不同的维基页面。请将它们合并为一个连贯的维基页面。',
  '',
  '请输出合并后的完整文件（包括 front matter 和正文），不要有任何前言或解释。',
  '你回复的第一个字符必须是 "-"（"---" 的开头）。',
  '',
  '规则：',
  '- 保留每一条不同的事实陈述，不要遗漏任何信息。',
  '- 去除重复和冗余的内容。',
  '- 按统一后的主题重新组织章节结构。',
  '- 如果输入页面使用了 [[wikilink]] 语法，合并后的页面也使用该语法。',
  '- 保留标准的 front matter 字段：type、title、created、updated、tags、related、sources（调用方随后会覆盖 sources、tags、related 和 updated）。',
  '- 选择最具描述性的标题，优先使用正文大部分内容所用的语言。',
].join('\n');

export function mergeUserText(pages: readonly GroupPage[]): string {
  const blocks = pages.map((p, i) => `## Page ${i + 1} (slug: ${p.slug})\n\n${p.content}\n`);
  return [
    `These ${pages.length} wiki pages have been confirmed by the user to describe the same topic.`,
    `Merge them into a single coherent page (the canonical slug will be "${pages[0]?.slug ?? ''}" or whichever the caller chose).`,
    '',
    blocks.join('\n---\n\n'),
    '',
    'Now output the merged file. First character must be `-`.',
  ].join('\n');
}

/** A merge answer the canonical page may become: a closed front-matter block and a body. */
export function mergeAnswerProblem(answer: string): string | null {
  const text = answer.replace(/^\uFEFF/, '').replace(/\r\n/g, '\n');
  if (!text.trim()) return '模型返回了空的合并结果，未写入任何文件。';
  const block = frontBlock(text);
  if (!block) return '模型返回的合并结果缺少完整的 front matter，未写入任何文件。';
  const after = text.indexOf('\n', block.end + 1);
  if (after < 0 || !text.slice(after + 1).trim()) return '模型返回的合并结果没有正文，未写入任何文件。';
  return null;
}

/** `updated` set to the date: the first scalar line gets it, else it becomes the last field. */
export function setUpdated(text: string, today: string): string {
  const block = frontBlock(text);
  if (!block) return text;
  const lines = block.text.split('\n');
  const i = block.text ? lines.findIndex((l) => /^updated:/.test(l) && !/^updated:[ \t\r]*(\[|$)/.test(l)) : -1;
  if (i < 0) return `${text.slice(0, block.end)}\nupdated: ${today}${text.slice(block.end)}`;
  lines[i] = `updated: ${today}`;
  return `${text.slice(0, block.start)}${lines.join('\n')}${text.slice(block.end)}`;
}

/** Links whose target is exactly a redirected slug point to the new slug, keeping their label. */
export function redirectLinks(text: string, redirect: ReadonlyMap<string, string>): string {
  return text.replace(wikiLinkPattern(), (raw, target: string, label?: string) => {
    const to = redirect.get(target.trim());
    if (to === undefined) return raw;
    return label !== undefined ? `[[${to}|${label}]]` : `[[${to}]]`;
  });
}

/** `related` items mapped through the redirect, duplicates (ignoring case) dropped; rewritten only
 * when the list changed. */
export function redirectRelated(text: string, redirect: ReadonlyMap<string, string>): string {
  const items = readFrontmatterList(text, 'related');
  if (!items.length) return text;
  const seen = new Set<string>();
  const out: string[] = [];
  for (const item of items) {
    const link = parseWikiLink(item);
    const to = redirect.get(link.slug);
    let next = item;
    if (to !== undefined) next = item.startsWith('[[') ? (link.label !== link.slug ? `[[${to}|${link.label}]]` : `[[${to}]]`) : to;
    const key = parseWikiLink(next).slug.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(next);
  }
  if (out.length === items.length && out.every((v, i) => v === items[i])) return text;
  return setFrontmatterList(text, 'related', out);
}

const isoDay = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

export async function mergeDuplicateGroup(
  input: { pages: GroupPage[]; canonicalSlug: string; otherPages: GroupPage[] },
  call: DedupModelCall,
  options: { signal?: AbortSignal; today?: string } = {},
): Promise<MergeResult> {
  const { pages, canonicalSlug, otherPages } = input;
  const canonical = pages.find((p) => p.slug === canonicalSlug);
  if (!canonical) throw new Error(`canonicalSlug "${canonicalSlug}" is not in the group: ${pages.map((p) => p.slug).join(', ')}`);
  if (pages.length < 2) throw new Error('mergeDuplicateGroup requires at least 2 pages in the group');
  const answer = await call(MERGE_SYSTEM, mergeUserText(pages), options.signal);
  const problem = mergeAnswerProblem(answer);
  if (problem) throw new Error(problem);
  let merged = answer.replace(/^\uFEFF/, '').replace(/\r\n/g, '\n');
  for (const p of pages) merged = mergeFrontmatterLists(merged, p.content, ['sources', 'tags', 'related']);
  merged = setUpdated(merged, options.today ?? isoDay(new Date()));

  const redirect = new Map(pages.filter((p) => p !== canonical).map((p) => [p.slug, canonicalSlug]));
  const rewrites: MergeResult['rewrites'] = [];
  for (const page of otherPages) {
    const next = redirectRelated(redirectLinks(page.content, redirect), redirect);
    if (next !== page.content) rewrites.push({ path: page.path, newContent: next });
  }
  const rewritten = new Set(rewrites.map((r) => r.path));
  return {
    canonicalContent: merged,
    canonicalPath: canonical.path,
    rewrites,
    pagesToDelete: pages.filter((p) => p !== canonical).map((p) => p.path),
    backup: [...pages.map((p) => ({ path: p.path, content: p.content })), ...otherPages.filter((p) => rewritten.has(p.path)).map((p) => ({ path: p.path, content: p.content }))],
  };
}

/** Index lines that mention a removed slug: a wiki link, a Markdown link to slug.md, or slug.md. */
export function cleanIndex(text: string, removed: readonly string[]): string {
  if (!removed.length) return text;
  const tests = removed.map((slug) => {
    const s = escapeRegExp(slug);
    return new RegExp(`\\[\\[\\s*${s}\\s*(?:\\|[^\\]]*)?\\]\\]|\\([^)]*?${s}\\.md\\)|(?:^|[^\\w-])${s}\\.md(?![\\w-])`);
  });
  return text
    .split('\n')
    .filter((line) => !tests.some((t) => t.test(line)))
    .join('\n');
}

/** Backup file names: "/" and "\" become "_"; a name already taken gets "-2", "-3", … before ".md". */
export function backupNames(paths: readonly string[]): string[] {
  const used = new Set<string>();
  return paths.map((p) => {
    const flat = p.replace(/[\\/]/g, '_');
    let name = flat;
    const dot = flat.lastIndexOf('.');
    const [stem, ext] = dot > 0 ? [flat.slice(0, dot), flat.slice(dot)] : [flat, ''];
    for (let n = 2; used.has(name.toLowerCase()); n++) name = `${stem}-${n}${ext}`;
    used.add(name.toLowerCase());
    return name;
  });
}

export const backupFolderName = (now: Date) => `dedup-${now.toISOString().replace(/[:.]/g, '-')}`;

export interface ExecuteOptions {
  signal?: AbortSignal;
  onProgress?: (stage: MergeStage) => void;
  onLog?: (message: string) => void;
  call?: DedupModelCall;
  today?: string;
  now?: () => Date;
}

const slugOfRel = (rel: string) => getFileName(rel).replace(/\.md$/i, '');

/** Every ".md" page of the knowledge folder with its text (a back end without a catalogue). */
async function everyPage(base: string): Promise<GroupPage[]> {
  const listed = (await listKnowledgePages(base)).map((p) => ({ rel: getRelativePath(p.path, base), abs: p.path })).filter((p) => p.rel.includes('wiki/'));
  const texts = await runWithConcurrency(listed, DEDUP_IO_LIMIT, (p) => readFile(p.abs).catch(() => null));
  const pages: GroupPage[] = [];
  listed.forEach((p, i) => {
    if (texts[i] !== null) pages.push({ slug: slugOfRel(p.rel), path: p.rel, content: texts[i]! });
  });
  return pages;
}

/**
 * The pages a merge of these slugs can touch, with their texts: the candidate pages of the group's
 * slugs, "index.md", and every page whose text may hold a merged-away slug (a link or a `related`
 * item naming it holds it; the keyword index rules the others out). The rest
 * would come out of the merge unchanged, so they are not read. Null without a catalogue.
 */
async function pagesForMerge(base: string, slugs: readonly string[], canonicalSlug: string): Promise<GroupPage[] | null> {
  let entries: CatalogueEntry[];
  try {
    entries = knowledgeEntries(await catalogueUpToDate(base)).filter((e) => e.rel.endsWith('.md'));
  } catch {
    return null;
  }
  let index: ReadonlyMap<string, IndexedPage> | null = null;
  try {
    index = await keywordIndex(base, entries);
  } catch {
    // Without the index every page is read.
  }
  const wanted = new Set(slugs);
  // Only links and items naming a merged-away slug are rewritten.
  const probes = slugs.filter((s) => s !== canonicalSlug).map((s) => gramProbe(s.toLowerCase()));
  const mayHold = (e: CatalogueEntry) => {
    if (wanted.has(slugOfRel(e.rel)) || getFileName(e.rel) === 'index.md') return true;
    const page = index?.get(e.rel);
    return !page || !page.grams.exact || probes.some((p) => probeCount(page.grams, p) !== 0);
  };
  const toRead = entries.filter(mayHold);
  const answers = await readFiles(base, toRead.map((e) => e.path));
  const pages: GroupPage[] = [];
  toRead.forEach((e, i) => {
    const a = answers[i];
    if ('text' in a) pages.push({ slug: slugOfRel(e.rel), path: e.rel, content: a.text });
  });
  return pages;
}

export async function executeDuplicateMerge(projectPath: string, group: DuplicateGroup, canonicalSlug: string, model: LlmConfig, options: ExecuteOptions = {}): Promise<MergeResult> {
  const log = options.onLog ?? (() => undefined);
  const stage = options.onProgress ?? (() => undefined);
  const base = root(projectPath);
  log(`开始合并 ${group.slugs.join(', ')} → ${canonicalSlug}，模型：${modelLabel(model)}`);
  stage('loading');
  log('正在读取 wiki 页面…');
  const pages = (await pagesForMerge(base, group.slugs, canonicalSlug)) ?? (await everyPage(base));
  log(`已读取 ${pages.length} 个 wiki 页面`);

  // Only entity and concept pages are candidates: a chapter or source page of the same name must
  // never be read into the merge or deleted by it.
  const bySlug = new Map<string, GroupPage>();
  for (const p of pages) if (CANDIDATE_FOLDERS.some((f) => p.path.includes(f))) bySlug.set(p.slug, p);
  const groupPages: GroupPage[] = [];
  for (const slug of group.slugs) {
    const page = bySlug.get(slug);
    if (!page) throw new Error(`Slug "${slug}" not found on disk — was the page deleted between detection and merge?`);
    groupPages.push(page);
  }
  const inGroup = new Set(groupPages.map((p) => p.path));
  const otherPages = pages.filter((p) => !inGroup.has(p.path));

  stage('merging');
  log('正在调用模型合并正文…');
  const result = await mergeDuplicateGroup({ pages: groupPages, canonicalSlug, otherPages }, options.call ?? dedupModelCall(model), { signal: options.signal, today: options.today });
  log('模型正文合并完成');
  // A cancel that arrived with the model's answer still stops the merge here; once writing has
  // begun it runs to the end.
  if (options.signal?.aborted) throw new Error('合并已取消');

  stage('writing');
  log('正在写入备份与文件…');
  const folderRel = `.kavi/page-history/${backupFolderName((options.now ?? (() => new Date()))())}`;
  const folder = `${base}/${folderRel}`;
  await createDirectory(`${base}/.kavi`);
  await createDirectory(`${base}/.kavi/page-history`);
  await createDirectory(folder);
  const names = backupNames(result.backup.map((b) => b.path));
  await runWithConcurrency(result.backup, DEDUP_IO_LIMIT, (b, i) => writeFileAtomic(`${folder}/${names[i]}`, b.content));
  log(`已备份 ${result.backup.length} 个文件 → ${folderRel}`);

  await writeFileAtomic(`${base}/${result.canonicalPath}`, result.canonicalContent);
  log(`已写入主条目 ${result.canonicalPath}`);
  await runWithConcurrency(result.rewrites, DEDUP_IO_LIMIT, (r) => writeFileAtomic(`${base}/${r.path}`, r.newContent));
  if (result.rewrites.length) log(`已改写 ${result.rewrites.length} 个交叉引用页面`);

  await runWithConcurrency(result.pagesToDelete, DEDUP_IO_LIMIT, async (path) => {
    try {
      await deleteFile(`${base}/${path}`);
    } catch (err) {
      console.error(`[dedup] failed to delete ${path}: ${err instanceof Error ? err.message : String(err)}`);
      log(`删除失败（已有备份）：${path}`);
    }
  });
  if (result.pagesToDelete.length) log(`已删除 ${result.pagesToDelete.length} 个合并掉的页面`);

  const index = pages.find((p) => p.path === 'wiki/index.md');
  if (index) {
    const removed = groupPages.filter((p) => p.slug !== canonicalSlug).map((p) => p.slug);
    const cleaned = cleanIndex(index.content, removed);
    if (cleaned !== index.content) {
      await writeFileAtomic(`${base}/wiki/index.md`, cleaned);
      log('已更新 wiki/index.md');
    }
  }
  log('合并完成');
  return result;
}

// --- not-duplicates and the scan cache ------------------------------------------------------------

const NOT_DUPLICATES = 'dedup-not-duplicates.json';
const SCAN_CACHE = 'dedup-scan-cache.json';

export async function loadNotDuplicates(projectPath: string): Promise<string[][]> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(await readFile(kaviFile(projectPath, NOT_DUPLICATES)));
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.filter((e): e is string[] => Array.isArray(e) && e.every((s) => typeof s === 'string'));
}

export async function addNotDuplicate(projectPath: string, slugs: readonly string[]): Promise<void> {
  if (slugs.length < 2) return;
  const list = await loadNotDuplicates(projectPath);
  const key = groupKey(slugs);
  if (list.some((e) => groupKey(e) === key)) return;
  list.push([...slugs].sort());
  await writeKaviJson(projectPath, NOT_DUPLICATES, list);
}

function readCacheGroup(raw: unknown): ScanCacheGroup | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const g = (r.group ?? {}) as Record<string, unknown>;
  const slugs = Array.isArray(g.slugs) ? g.slugs.filter((s): s is string => typeof s === 'string') : [];
  if (slugs.length < 2) return null;
  const canonicalSlug = typeof r.canonicalSlug === 'string' ? r.canonicalSlug : slugs[0];
  if (!slugs.includes(canonicalSlug)) return null;
  return { group: { slugs, reason: typeof g.reason === 'string' ? g.reason : '', confidence: readConfidence(g.confidence) }, canonicalSlug, skipped: r.skipped === true };
}

export async function readDedupScanCache(projectPath: string): Promise<DedupScanCache | null> {
  let r: Record<string, unknown>;
  try {
    const parsed: unknown = JSON.parse(await readFile(kaviFile(projectPath, SCAN_CACHE)));
    if (!parsed || typeof parsed !== 'object') return null;
    r = parsed as Record<string, unknown>;
  } catch {
    return null;
  }
  if (r.version !== 1 || typeof r.projectId !== 'string' || !r.projectId || typeof r.scannedAt !== 'number' || !Number.isFinite(r.scannedAt)) return null;
  const cache: DedupScanCache = {
    version: 1,
    projectId: r.projectId,
    scannedAt: r.scannedAt,
    scannedPageCount: typeof r.scannedPageCount === 'number' && Number.isFinite(r.scannedPageCount) ? r.scannedPageCount : null,
    groups: (Array.isArray(r.groups) ? r.groups : []).map(readCacheGroup).filter((g): g is ScanCacheGroup => g !== null),
  };
  if (typeof r.modelId === 'string' && r.modelId) cache.modelId = r.modelId;
  if (typeof r.mergeModelId === 'string' && r.mergeModelId) cache.mergeModelId = r.mergeModelId;
  return cache;
}

export async function writeDedupScanCache(projectPath: string, cache: DedupScanCache): Promise<void> {
  await writeKaviJson(projectPath, SCAN_CACHE, cache);
}

export async function removeGroupFromScanCache(projectPath: string, slugs: readonly string[]): Promise<boolean> {
  const cache = await readDedupScanCache(projectPath);
  if (!cache) return false;
  const key = groupKey(slugs);
  const groups = cache.groups.filter((g) => groupKey(g.group.slugs) !== key);
  if (groups.length === cache.groups.length) return false;
  await writeDedupScanCache(projectPath, { ...cache, groups, scannedAt: Date.now() });
  return true;
}

// --- the panel's list hook --------------------------------------------------------------------------

let scanList: { removeGroup: (slugs: readonly string[]) => void } | null = null;

export function registerDedupScanList(hook: { removeGroup: (slugs: readonly string[]) => void } | null): void {
  scanList = hook;
}

export function notifyGroupRemoved(slugs: readonly string[]): void {
  try {
    scanList?.removeGroup(slugs);
  } catch (err) {
    console.error('[Dedup Scan Session] removeGroup failed:', err);
  }
}

