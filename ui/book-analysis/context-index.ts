// The reference books' part of what the writing assistant is told: one index over every analysed
// book of the project (".kavi/book-analysis-context.json"), rebuilt when a skill publishes or a
// book goes, and searched on every writing turn with the task text. The search runs per turn, so
// the index is read again only when its file changed, and its normalised texts are worked out once
// and kept with it.
import { joinPath, normalizeComparablePath } from '../lib/path-utils';
import { withKeyLock } from '../lib/key-lock';
import { listDirectory, readFile, readFiles, type DirEntryInfo, type FileReadResult } from '../project/fs';
import { bookAnalysisFolder } from '../project/book-analysis/library';
import type { EvidenceSnippet } from '../project/book-analysis/evidence';
import { bookIdOf } from './book-paths';
import { writeProjectRecord } from './record-writes';

export const CONTEXT_INDEX_FILE = '.kavi/book-analysis-context.json';

export interface ContextModule {
  skill: string;
  summary: string;
  range: { startOrder: number; endOrder: number } | null;
  updatedAt: number;
}

export interface ContextBook {
  bookId: string;
  title: string;
  modules: ContextModule[];
  evidence: EvidenceSnippet[];
}

export interface BookAnalysisContextIndex {
  version: 1;
  books: ContextBook[];
  updatedAt: number;
}

export const SKILL_KEYWORDS: Readonly<Record<string, readonly string[]>> = {
  characters: ['角色', '人物', '人设', '动机', '成长弧', '说话方式'],
  story: ['故事', '剧情', '情节', '框架', '爽点', '钩子', '铺垫'],
  style: ['文风', '风格', '幽默', '热血', '高燃', '句式', '词汇', '叙事视角'],
};

export interface ContextIndexIo {
  listDirectory: (path: string) => Promise<DirEntryInfo[]>;
  readFiles: (projectPath: string, paths: readonly string[]) => Promise<FileReadResult[]>;
  readFile: (path: string) => Promise<string>;
  writeFileAtomic: (path: string, contents: string) => Promise<void>;
}

const defaultIo: ContextIndexIo = {
  listDirectory: (path) => listDirectory(path, { maxDepth: 1 }),
  readFiles,
  readFile,
  // The index leaves in the batches of the project's analysis records (a publish writes it beside
  // the task's own records), each file still replaced atomically.
  writeFileAtomic: (path, contents) => writeProjectRecord(path.slice(0, -CONTEXT_INDEX_FILE.length - 1), path, contents),
};

const isBlank = (v: unknown) => typeof v !== 'string' || v.trim() === '';

/** The books as the prompt may see them: modules with a summary, evidence the writer left on. */
export function buildBookAnalysisContextIndex(books: ContextBook[], now: number = Date.now()): BookAnalysisContextIndex {
  return {
    version: 1,
    books: books.map((b) => ({
      bookId: b.bookId,
      title: b.title,
      modules: b.modules.filter((m) => !isBlank(m.summary)),
      evidence: b.evidence.filter((e) => e && e.enabled === true),
    })),
    updatedAt: now,
  };
}

function parseJson(result: FileReadResult | undefined): unknown {
  if (!result || !('text' in result)) return null;
  try {
    return JSON.parse(result.text);
  } catch {
    // A damaged manifest or evidence file contributes nothing; its book still counts by its title.
    return null;
  }
}

const record = (v: unknown): Record<string, unknown> | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

function modulesOf(manifest: unknown): ContextModule[] {
  const modules = record(record(manifest)?.modules);
  if (!modules) return [];
  const out: ContextModule[] = [];
  for (const [key, value] of Object.entries(modules)) {
    const m = record(value);
    if (!m || isBlank(m.summary)) continue;
    const range = record(m.range);
    out.push({
      skill: typeof m.skill === 'string' && m.skill ? m.skill : key,
      summary: m.summary as string,
      range: range && typeof range.startOrder === 'number' && typeof range.endOrder === 'number' ? { startOrder: range.startOrder, endOrder: range.endOrder } : null,
      updatedAt: typeof m.updatedAt === 'number' ? m.updatedAt : 0,
    });
  }
  return out;
}

function evidenceOf(file: unknown): EvidenceSnippet[] {
  const snippets = record(file)?.snippets;
  return Array.isArray(snippets) ? (snippets.filter((s) => record(s)) as EvidenceSnippet[]) : [];
}

/** A book whose manifest and evidence a publish is writing: the rebuild takes them from here
 * instead of reading them back. `evidence` gives the evidence file once it is written; `manifest`
 * the manifest's new contents once its write is asked for, so the index leaves in its batch, after
 * it; `metadata`, when the publish read the book's metadata itself, that very file, not read twice.
 * A rejection means the file is not written, and the rebuild writes nothing. */
export interface PublishingBook {
  bookPath: string;
  manifest: Promise<unknown>;
  evidence: Promise<unknown>;
  metadata?: Promise<unknown>;
}

/** Reads three small files per book (metadata, manifest, evidence) in few round trips. With
 * `publishing`, that book's manifest and evidence come from its publish: the other files are read
 * meanwhile, and the index is written only once both are given. Rebuilds of one project run
 * one after another, so each reads what the one before it published. */
export function rebuildBookAnalysisContextIndex(projectPath: string, io: Partial<ContextIndexIo> = {}, publishing?: PublishingBook): Promise<BookAnalysisContextIndex> {
  const ops = { ...defaultIo, ...io };
  const project = normalizeComparablePath(projectPath);
  const own = publishing ? bookIdOf(publishing.bookPath) : null;
  return new Promise<BookAnalysisContextIndex>((resolve, reject) => {
    void withKeyLock(`book-analysis-context:${project}`, async () => {
      let entries: DirEntryInfo[] = [];
      try {
        entries = await ops.listDirectory(bookAnalysisFolder(project));
      } catch {
        // A project without reference books rebuilds to an index without books.
        entries = [];
      }
      const folders = entries.filter((e) => e.is_dir && e.name.startsWith('book-')).sort((a, b) => a.name.localeCompare(b.name));
      const ownMetadata = publishing?.metadata;
      const paths = folders.flatMap((f) => {
        const book = joinPath(bookAnalysisFolder(project), f.name);
        if (f.name !== own) return [joinPath(book, 'metadata.json'), joinPath(book, 'analysis', 'manifest.json'), joinPath(book, 'analysis', 'evidence.json')];
        return ownMetadata ? [] : [joinPath(book, 'metadata.json')];
      });
      const read = paths.length ? await ops.readFiles(project, paths) : [];
      const [ownManifest, ownEvidence, ownMeta] = publishing ? await Promise.all([publishing.manifest, publishing.evidence, ownMetadata]) : [null, null, undefined];
      const books: ContextBook[] = [];
      let at = 0;
      for (const f of folders) {
        const mine = f.name === own;
        const given = mine && ownMetadata !== undefined;
        const meta = record(given ? ownMeta : parseJson(read[at]));
        const manifest = mine ? ownManifest : parseJson(read[at + 1]);
        const evidence = mine ? ownEvidence : parseJson(read[at + 2]);
        at += mine ? (given ? 0 : 1) : 3;
        if (!meta || isBlank(meta.title)) continue;
        books.push({ bookId: f.name, title: meta.title as string, modules: modulesOf(manifest), evidence: evidenceOf(evidence) });
      }
      const index = buildBookAnalysisContextIndex(books);
      // The atomic write makes the folder it writes into.
      await ops.writeFileAtomic(joinPath(project, CONTEXT_INDEX_FILE), JSON.stringify(index, null, 2));
      resolve(index);
      // The file's size and time are taken after the caller goes on; the next rebuild waits for them.
      await remember(project, index, ops);
    }).catch(reject);
  });
}

// --- search ---------------------------------------------------------------------------------

const normalise = (text: unknown) => (typeof text === 'string' ? text.toLowerCase().replace(/\s+/g, '') : '');

interface PreparedEvidence {
  snippet: EvidenceSnippet;
  tags: string[];
  purpose: string;
  reason: string;
  text: string;
}

interface PreparedBook {
  book: ContextBook;
  title: string;
  evidence: PreparedEvidence[];
}

const prepared = new WeakMap<BookAnalysisContextIndex, PreparedBook[]>();

function prepare(index: BookAnalysisContextIndex): PreparedBook[] {
  let books = prepared.get(index);
  if (books) return books;
  books = (Array.isArray(index.books) ? index.books : []).map((book) => ({
    book,
    title: normalise(book.title),
    evidence: (Array.isArray(book.evidence) ? book.evidence : []).map((snippet) => ({
      snippet,
      // An empty value is contained in every query; it says nothing about this one and never scores.
      tags: (Array.isArray(snippet.tags) ? snippet.tags : []).map(normalise).filter((t) => t !== ''),
      purpose: normalise(snippet.purpose),
      reason: normalise(snippet.reason),
      text: normalise(snippet.text),
    })),
  }));
  prepared.set(index, books);
  return books;
}

const contains = (query: string, value: string) => value !== '' && value.length <= query.length && query.includes(value);

/** The books the query is about, as prompt text; "" when none is. */
export function searchBookAnalysisContextIndex(index: BookAnalysisContextIndex, query: string, limit = 8): string {
  const q = normalise(query);
  if (!q) return '';
  const skillsAsked = new Set(Object.entries(SKILL_KEYWORDS).filter(([, words]) => words.some((w) => q.includes(w))).map(([skill]) => skill));
  const scored: Array<{ score: number; text: string }> = [];
  for (const p of prepare(index)) {
    const bonus = contains(q, p.title) ? 4 : 0;
    const modules = (Array.isArray(p.book.modules) ? p.book.modules : []).filter((m) => bonus > 0 || skillsAsked.has(m.skill));
    const kept: Array<{ score: number; e: EvidenceSnippet }> = [];
    for (const e of p.evidence) {
      let score = 0;
      for (const tag of e.tags) if (contains(q, tag)) score += 3;
      if (contains(q, e.purpose)) score += 2;
      if (contains(q, e.reason)) score += 2;
      if (contains(q, e.text)) score += 1;
      score += bonus;
      if (score > 0) kept.push({ score, e: e.snippet });
    }
    kept.sort((a, b) => b.score - a.score);
    const evidence = kept.slice(0, Math.max(0, limit));
    const score = bonus + 2 * modules.length + evidence.reduce((sum, k) => sum + k.score, 0);
    if (score <= 0) continue;
    const lines = [`拆书作品：《${p.book.title}》`];
    for (const m of modules) lines.push(`${m.skill} 分析（第 ${m.range?.startOrder ?? '?'}～${m.range?.endOrder ?? '?'} 章）：${m.summary}`);
    for (const { e } of evidence) {
      const tags = Array.isArray(e.tags) && e.tags.length ? e.tags.join('、') : e.skill;
      lines.push(`证据 · 第 ${e.chapterOrder ?? '?'} 章 · ${tags}：${e.text}`);
      lines.push(`用途：${e.purpose ?? ''}；保存原因：${e.reason ?? ''}`);
    }
    scored.push({ score, text: lines.join('\n') });
  }
  scored.sort((a, b) => b.score - a.score);
  return scored.map((s) => s.text).join('\n\n');
}

function indexFromJson(value: unknown): BookAnalysisContextIndex | null {
  const o = record(value);
  if (!o || o.version !== 1 || !Array.isArray(o.books)) return null;
  return { version: 1, books: o.books.filter((b) => record(b)) as ContextBook[], updatedAt: typeof o.updatedAt === 'number' ? o.updatedAt : 0 };
}

const EMPTY_INDEX: BookAnalysisContextIndex = { version: 1, books: [], updatedAt: 0 };

// The last index read or written per project with the file's size and time: a turn whose file is
// unchanged searches the index already parsed and prepared instead of reading megabytes again.
interface KnownIndex {
  size: number | null;
  mtimeMs: number | null;
  index: BookAnalysisContextIndex;
}
const known = new Map<string, KnownIndex>();

async function indexFileStat(project: string, ops: ContextIndexIo): Promise<{ size: number; mtimeMs: number } | null> {
  try {
    const entry = (await ops.listDirectory(joinPath(project, '.kavi'))).find((e) => !e.is_dir && e.name === 'book-analysis-context.json');
    return entry && typeof entry.size === 'number' && typeof entry.mtimeMs === 'number' ? { size: entry.size, mtimeMs: entry.mtimeMs } : null;
  } catch {
    // No folder, or a listing that failed: the file is read as if it had changed.
    return null;
  }
}

async function remember(project: string, index: BookAnalysisContextIndex, ops: ContextIndexIo): Promise<void> {
  const stat = await indexFileStat(project, ops);
  known.set(project, { size: stat?.size ?? null, mtimeMs: stat?.mtimeMs ?? null, index });
}

export async function loadBookAnalysisContextIndex(projectPath: string, io: Partial<ContextIndexIo> = {}): Promise<BookAnalysisContextIndex> {
  const ops = { ...defaultIo, ...io };
  const project = normalizeComparablePath(projectPath);
  const stat = await indexFileStat(project, ops);
  const last = known.get(project);
  if (stat && last && last.size === stat.size && last.mtimeMs === stat.mtimeMs) return last.index;
  let text: string;
  try {
    text = await ops.readFile(joinPath(project, CONTEXT_INDEX_FILE));
  } catch {
    // No index yet (no book analysed): nothing to add to the prompt.
    known.delete(project);
    return EMPTY_INDEX;
  }
  let index: BookAnalysisContextIndex;
  try {
    index = indexFromJson(JSON.parse(text)) ?? EMPTY_INDEX;
  } catch {
    // A damaged index adds nothing; the next publish or deletion writes it afresh.
    index = EMPTY_INDEX;
  }
  known.set(project, { size: stat?.size ?? null, mtimeMs: stat?.mtimeMs ?? null, index });
  return index;
}

export async function searchBookAnalysisContext(projectPath: string, query: string, io: Partial<ContextIndexIo> = {}): Promise<string> {
  return searchBookAnalysisContextIndex(await loadBookAnalysisContextIndex(projectPath, io), query);
}
