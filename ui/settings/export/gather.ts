// Reading a project into exportable works, one work per output file. It only reads: whatever
// cannot be read or parsed is left out silently, and one category failing leaves the others whole.
import { runWithConcurrency } from '../../lib/async-pool';
import { parseFrontmatter } from '../../lib/frontmatter';
import { libraryIndexFromJson, libraryIndexPath } from '../../project/book-analysis/library';
import { parseChineseNumeral } from '../../project/chapter-naming';
import {
  listDirectory as listDirectoryDefault,
  readFile as readFileDefault,
  readFiles as readFilesDefault,
  type DirEntryInfo,
  type FileReadResult,
} from '../../project/fs';

export interface ExportBlock {
  title: string;
  paragraphs: string[];
}

export interface ExportWork {
  title: string;
  source: string;
  blocks: ExportBlock[];
}

export const EXPORT_CATEGORIES = [
  { id: 'chapters', label: '章节' },
  { id: 'outlines', label: '大纲' },
  { id: 'book-analysis', label: '拆书库' },
  { id: 'story-simulation', label: '剧情推演室' },
  { id: 'soul-works', label: '灵魂作品' },
] as const;
export type ExportCategory = (typeof EXPORT_CATEGORIES)[number]['id'];
export type GatheredWorks = Record<ExportCategory, ExportWork[]>;

export interface ExportFileService {
  listDirectory: (path: string) => Promise<DirEntryInfo[]>;
  readFile: (path: string) => Promise<string>;
  /** Many files of the project in few round trips; without it each file is read on its own. */
  readFiles?: (projectPath: string, paths: readonly string[]) => Promise<FileReadResult[]>;
}

export interface ExportProject {
  id: string;
  name: string;
  path: string;
}

const defaultFiles: ExportFileService = {
  listDirectory: (path) => listDirectoryDefault(path, false),
  readFile: readFileDefault,
  readFiles: readFilesDefault,
};

const collator = new Intl.Collator('zh-CN', { numeric: true, sensitivity: 'base' });
const folderCollator = new Intl.Collator('zh-CN');

const SOUL_FIELDS: Array<[string, string]> = [
  ['sourceNote', '来源说明'],
  ['corpus', '语料'],
  ['styleDescription', '风格描述'],
  ['behaviorRules', '行为规则'],
  ['boundaries', '边界'],
  ['notes', '备注'],
  ['expressionDna', '表达 DNA'],
  ['mentalModel', '心智模型'],
  ['decisionHeuristics', '决策启发'],
  ['valueAntiPatterns', '价值反模式'],
  ['honestyBoundaries', '诚实边界'],
  ['sourceUrls', '来源链接'],
  ['localDocumentPaths', '本地资料'],
  ['generationPrompt', '生成提示词'],
];

/** How a section's body becomes paragraphs: Markdown pages at blank lines, chapters at every line,
 * because the chapter editor writes one paragraph per line, indented by "　　", with no blank line
 * between them: split at blank lines, a whole chapter was one paragraph and lost its first indent. */
export type ParagraphSplit = 'blank-lines' | 'lines';

export function parseExportBlock(text: string, fallbackTitle: string, split: ParagraphSplit = 'blank-lines'): ExportBlock {
  const { frontmatter, body } = parseFrontmatter(text);
  const normal = body.replace(/\r\n/g, '\n');
  const lines = (split === 'lines' ? normal : normal.trim()).split('\n');
  const at = lines.findIndex((l) => /^#\s/.test(l));
  const heading = at >= 0 ? lines[at].slice(1).trim() : '';
  const fmTitle = frontmatter && typeof frontmatter.title === 'string' ? frontmatter.title.trim() : '';
  const title = fmTitle || heading || fallbackTitle;
  if (at >= 0) lines.splice(at, 1);
  if (split === 'lines') {
    // Only the end of a line is trimmed: the indent at its start is the chapter's own.
    return { title, paragraphs: lines.map((l) => l.replace(/\s+$/, '')).filter((l) => l.trim() !== '') };
  }
  const paragraphs = lines
    .join('\n')
    .split(/\n[ \t\f\v\u00a0\u3000]*\n/)
    .map((p) => p.trim())
    .filter((p) => p !== '');
  return { title, paragraphs };
}

export function baseNameOf(path: string): string {
  const last = path.split(/[\\/]/).pop() ?? '';
  const dot = last.lastIndexOf('.');
  const stem = dot >= 0 ? last.slice(0, dot) : last;
  return stem || '未命名内容';
}

/** The chapter or outline number in a title: 第…章/节/卷 first (Chinese numerals up to 万 read in
 * full, so 第一百零五章 is 105), else the first run of digits. */
export function orderNumberOf(title: string): number | null {
  const m = /第\s*([0-9零〇一二两三四五六七八九十百千万]+)\s*[章节卷]/.exec(title);
  if (m) {
    const run = m[1];
    if (/^[0-9]+$/.test(run)) return Number(run);
    const n = parseChineseNumeral(run);
    if (n !== null && n > 0) return n;
    if (n === null) return null;
  }
  const d = /[0-9]+/.exec(title);
  return d ? Number(d[0]) : null;
}

function isMarkdown(name: string): boolean {
  return /\.md$/i.test(name);
}

function joinUnder(root: string, ...parts: string[]): string {
  return [root.replace(/[\\/]+$/, ''), ...parts].join('/');
}

function filesDeep(entries: DirEntryInfo[], keep: (name: string) => boolean, out: DirEntryInfo[] = []): DirEntryInfo[] {
  for (const e of entries) {
    if (e.is_dir) filesDeep(e.children ?? [], keep, out);
    else if (keep(e.name)) out.push(e);
  }
  return out;
}

const byName = (a: DirEntryInfo, b: DirEntryInfo) => collator.compare(a.name, b.name);

interface Numbered {
  block: ExportBlock;
  number: number | null;
  name: string;
}

function compareNumbered(a: Numbered, b: Numbered): number {
  if (a.number !== null && b.number !== null && a.number !== b.number) return a.number - b.number;
  if (a.number !== null && b.number === null) return -1;
  if (a.number === null && b.number !== null) return 1;
  return collator.compare(a.block.title, b.block.title) || collator.compare(a.name, b.name);
}

// A 2,000-chapter novel read file by file waits on 2,000 round trips to the back end: the pages
// go in batches when the service offers them, else a few single reads at once. Either way the
// texts come back in the fixed order of the pages.
const READS_IN_FLIGHT = 16;

async function readAll(files: ExportFileService, project: ExportProject, entries: DirEntryInfo[]): Promise<Array<string | null>> {
  if (files.readFiles) {
    const read = await files.readFiles(project.path, entries.map((e) => e.path));
    return read.map((r) => ('text' in r ? r.text : null));
  }
  return runWithConcurrency(entries, READS_IN_FLIGHT, (e) => files.readFile(e.path).catch(() => null));
}

async function gatherPages(project: ExportProject, files: ExportFileService, kind: 'chapters' | 'outlines'): Promise<ExportWork[]> {
  const tree = await files.listDirectory(joinUnder(project.path, 'wiki', kind));
  // Per folder: its sub-folders (folder order), each walked whole, then its own pages.
  const groups: DirEntryInfo[][] = [];
  const walk = (entries: DirEntryInfo[]) => {
    const folders = entries.filter((e) => e.is_dir).sort((a, b) => folderCollator.compare(a.name, b.name));
    for (const f of folders) walk(f.children ?? []);
    groups.push(entries.filter((e) => !e.is_dir && isMarkdown(e.name)));
  };
  walk(tree);
  const texts = await readAll(files, project, groups.flat());
  const blocks: ExportBlock[] = [];
  let at = 0;
  for (const group of groups) {
    const own: Numbered[] = [];
    for (const e of group) {
      const text = texts[at++];
      if (text === null) continue;
      const fallback = baseNameOf(e.name).replace(/-/g, ' ');
      const block = parseExportBlock(text, fallback, kind === 'chapters' ? 'lines' : 'blank-lines');
      let number: number | null = null;
      if (kind === 'chapters') {
        const raw = parseFrontmatter(text).frontmatter?.chapter_number;
        const n = typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : NaN;
        if (Number.isFinite(n) && n > 0) number = n;
      }
      number ??= orderNumberOf(block.title) ?? orderNumberOf(fallback);
      own.push({ block, number, name: e.name });
    }
    own.sort(compareNumbered);
    blocks.push(...own.map((o) => o.block));
  }
  if (!blocks.length) return [];
  return [{ title: `${project.name}-${kind === 'chapters' ? '章节' : '大纲'}`, source: kind, blocks }];
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

async function gatherBooks(project: ExportProject, files: ExportFileService): Promise<ExportWork[]> {
  const library = libraryIndexFromJson(JSON.parse(await files.readFile(libraryIndexPath(project.path))));
  if (!library) return [];
  const works: ExportWork[] = [];
  for (const entry of library.entries as unknown[]) {
    if (!isObject(entry)) continue;
    const blocks: ExportBlock[] = [];
    try {
      if (typeof entry.sourcePath !== 'string') throw new Error('no source');
      blocks.push(parseExportBlock(await files.readFile(entry.sourcePath), '正文'));
    } catch {
      try {
        const tree = await files.listDirectory(joinUnder(project.path, 'book-analysis', String(entry.bookId ?? ''), 'chapters'));
        const chapters = filesDeep(tree, isMarkdown).sort(byName);
        // An unreadable chapter of the book is left out.
        (await readAll(files, project, chapters)).forEach((text, i) => {
          if (text !== null) blocks.push(parseExportBlock(text, baseNameOf(chapters[i].name)));
        });
      } catch {
        // Neither the source nor the chapters: the book has nothing to export.
      }
    }
    if (!blocks.length) continue;
    const title = typeof entry.title === 'string' && entry.title !== '' ? entry.title : String(entry.bookId ?? '');
    works.push({ title, source: 'book-analysis', blocks });
  }
  return works.sort((a, b) => collator.compare(a.title, b.title));
}

const pretty = (v: unknown) => JSON.stringify(v, null, 2);

function resultFromJson(name: string, data: unknown): { block: ExportBlock; date: string | null } {
  const root = isObject(data) ? data : {};
  const report = isObject(root.report) ? root.report : {};
  const draft = isObject(root.draft) ? root.draft : {};
  const paragraphs: string[] = [];
  if (report.recommendation !== undefined && report.recommendation !== null && report.recommendation !== '') paragraphs.push(`推荐：${String(report.recommendation)}`);
  if (Array.isArray(report.branches)) for (const b of report.branches) paragraphs.push(`剧情分支：\n${pretty(b)}`);
  if (Array.isArray(report.characterAnalyses)) for (const c of report.characterAnalyses) paragraphs.push(`角色分析：\n${pretty(c)}`);
  if (Array.isArray(draft.chapters)) {
    for (const ch of draft.chapters) {
      const c = isObject(ch) ? ch : {};
      const title = (typeof c.title === 'string' ? c.title.trim() : '') || '未命名章节';
      const content = typeof c.content === 'string' ? c.content.trim() : '';
      paragraphs.push(`${title}\n${content}`.trim());
    }
  }
  if (Array.isArray(root.timelineEvents) && root.timelineEvents.length) paragraphs.push(`时间线：\n${pretty(root.timelineEvents)}`);
  if (Array.isArray(root.rumors) && root.rumors.length) paragraphs.push(`传闻：\n${pretty(root.rumors)}`);
  const title = baseNameOf(name).replace(/^result-/i, '推演结果');
  return { block: { title, paragraphs }, date: typeof report.createdAt === 'string' ? report.createdAt : null };
}

function dateOfMarkdown(text: string): string | null {
  for (const line of text.split(/\r?\n/)) {
    const m = /^-\s*生成时间：(.*)$/.exec(line);
    if (m) return m[1].trim();
  }
  return null;
}

async function gatherSimulations(project: ExportProject, files: ExportFileService): Promise<ExportWork[]> {
  const frameworks = filesDeep(await files.listDirectory(joinUnder(project.path, '.kavi', 'simulations', 'frameworks')), isMarkdown).sort(byName);
  const works: ExportWork[] = [];
  for (const fw of frameworks) {
    let framework: ExportBlock;
    try {
      framework = parseExportBlock(await files.readFile(fw.path), baseNameOf(fw.name));
    } catch {
      continue;
    }
    const id = baseNameOf(fw.name);
    const results: Array<{ block: ExportBlock; date: string | null; name: string }> = [];
    try {
      const found = filesDeep(await files.listDirectory(joinUnder(project.path, '.kavi', 'simulations', 'results', id)), (n) => /\.(json|md)$/i.test(n)).sort(byName);
      const jsonBases = new Set(found.filter((f) => /\.json$/i.test(f.name)).map((f) => baseNameOf(f.name)));
      for (const f of found) {
        const json = /\.json$/i.test(f.name);
        if (!json && jsonBases.has(baseNameOf(f.name))) continue;
        try {
          const text = await files.readFile(f.path);
          if (json) results.push({ ...resultFromJson(f.name, JSON.parse(text)), name: f.name });
          else results.push({ block: parseExportBlock(text, baseNameOf(f.name)), date: dateOfMarkdown(text), name: f.name });
        } catch {
          // A result that cannot be read or parsed is left out.
        }
      }
    } catch {
      // No results folder: the framework stands alone.
    }
    results.sort((a, b) => {
      if (a.date !== null && b.date !== null && a.date !== b.date) return a.date < b.date ? 1 : -1;
      if (a.date !== null && b.date === null) return -1;
      if (a.date === null && b.date !== null) return 1;
      return collator.compare(a.name, b.name);
    });
    works.push({ title: framework.title, source: 'story-simulation', blocks: [framework, ...results.map((r) => r.block)] });
  }
  return works.sort((a, b) => collator.compare(a.title, b.title));
}

async function gatherSouls(project: ExportProject, files: ExportFileService): Promise<ExportWork[]> {
  const data = JSON.parse(await files.readFile(joinUnder(project.path, '.kavi', 'character-aura.json'))) as unknown;
  const list = isObject(data) && Array.isArray(data.customAuras) ? data.customAuras.filter(isObject) : [];
  const works: ExportWork[] = [];
  list.forEach((aura, i) => {
    const name = typeof aura.name === 'string' ? aura.name.trim() : '';
    const blocks: ExportBlock[] = [];
    for (const [field, label] of SOUL_FIELDS) {
      const v = aura[field];
      if (typeof v === 'string' && v.trim() !== '') blocks.push({ title: label, paragraphs: [v.trim()] });
    }
    if (blocks.length) works.push({ title: name || `未命名灵魂作品${i + 1}`, source: 'soul-works', blocks });
  });
  return works.sort((a, b) => collator.compare(a.title, b.title));
}

/** The five categories at once, each on its own: a failing one is simply empty. */
export async function collectExportWorks(project: ExportProject, files: ExportFileService = defaultFiles): Promise<GatheredWorks> {
  const quiet = (p: Promise<ExportWork[]>) => p.catch(() => [] as ExportWork[]);
  const [chapters, outlines, books, sims, souls] = await Promise.all([
    quiet(gatherPages(project, files, 'chapters')),
    quiet(gatherPages(project, files, 'outlines')),
    quiet(gatherBooks(project, files)),
    quiet(gatherSimulations(project, files)),
    quiet(gatherSouls(project, files)),
  ]);
  return { chapters, outlines, 'book-analysis': books, 'story-simulation': sims, 'soul-works': souls };
}
