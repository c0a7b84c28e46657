// The chapter notes of an analysed reference book ("analysis/chapter-meta.json" in its folder):
// building an entry from a chapter and its style annotation (length, scenes, dialogue share),
// keeping them per book, choosing the chapters that fit a writing task, cutting a chapter to an
// excerpt that ends on a sentence, and the Markdown table the analysis reports show.
import { joinPath, normalizeComparablePath } from '../../lib/path-utils';
import { createDirectory, fileExists, readFile, writeFileAtomic } from '../fs';
import { splitStyleSentences } from '../profiles/style-metrics';

export interface ChapterMetaEntry {
  chapterId: string;
  order: number;
  title: string;
  wordCount: number;
  hookType: string;
  structurePattern: string;
  sceneCount: number;
  topicTags: string[];
  dialogueRatio: number;
  updatedAt: number;
}

export interface ChapterMetaStore {
  version: 1;
  bookId: string;
  entries: ChapterMetaEntry[];
  updatedAt: number;
}

function bookIdOf(bookFolder: string): string {
  const segments = normalizeComparablePath(bookFolder).split('/');
  return segments[segments.length - 1] || 'unknown-book';
}

/** The file operations the store uses; the file-service wrapper unless a caller gives others. */
export interface ChapterMetaFileOps {
  createDirectory: (path: string) => Promise<void>;
  exists: (path: string) => Promise<boolean>;
  read: (path: string) => Promise<string>;
  writeAtomic: (path: string, text: string) => Promise<void>;
}

const projectFileOps: ChapterMetaFileOps = { createDirectory, exists: fileExists, read: readFile, writeAtomic: writeFileAtomic };
const metaPath = (bookFolder: string) => joinPath(normalizeComparablePath(bookFolder), 'analysis', 'chapter-meta.json');

export async function loadChapterMeta(bookFolder: string, ops: ChapterMetaFileOps = projectFileOps): Promise<ChapterMetaStore> {
  const empty: ChapterMetaStore = { version: 1, bookId: bookIdOf(bookFolder), entries: [], updatedAt: 0 };
  let parsed: unknown;
  try {
    if (!(await ops.exists(metaPath(bookFolder)))) return empty;
    parsed = JSON.parse(await ops.read(metaPath(bookFolder)));
  } catch {
    // A book that was never annotated, or whose notes are damaged, simply has no notes.
    return empty;
  }
  const o = parsed as Partial<ChapterMetaStore> | null;
  if (!o || typeof o !== 'object' || o.version !== 1 || typeof o.bookId !== 'string' || !Array.isArray(o.entries)) return empty;
  return { version: 1, bookId: o.bookId, entries: o.entries, updatedAt: typeof o.updatedAt === 'number' ? o.updatedAt : 0 };
}

const TOKEN_SPLIT = /[\s,，。、；;：:!！?？"'“”「」()（）[\]【】/\\|-]+/;

export function queryTokens(query: string): string[] {
  return (query ?? '')
    .toLowerCase()
    .split(TOKEN_SPLIT)
    .map((t) => t.trim())
    .filter((t) => t.length >= 2);
}

export function scoreChapterMeta(entry: ChapterMetaEntry, tokens: readonly string[]): number {
  if (tokens.length === 0) return 0;
  const tags = (Array.isArray(entry.topicTags) ? entry.topicTags : []).map((t) => String(t).toLowerCase());
  const title = String(entry.title ?? '').toLowerCase();
  const shape = `${entry.hookType ?? ''}${entry.structurePattern ?? ''}`.toLowerCase();
  let score = 0;
  for (const token of tokens) {
    if (tags.some((tag) => tag.includes(token) || token.includes(tag))) score += 3;
    if (title.includes(token)) score += 2;
    if (shape.includes(token)) score += 1;
  }
  return score;
}

const byOrderDescending = (a: ChapterMetaEntry, b: ChapterMetaEntry) => (b.order ?? 0) - (a.order ?? 0);

export function selectRelevantChapters(entries: readonly ChapterMetaEntry[], query: string, limit: number): ChapterMetaEntry[] {
  if (!entries || entries.length === 0 || limit <= 0) return [];
  const tokens = queryTokens(query);
  const scored = entries
    .map((entry) => ({ entry, score: scoreChapterMeta(entry, tokens) }))
    .filter((s) => s.score > 0)
    .sort((a, b) => b.score - a.score || byOrderDescending(a.entry, b.entry))
    .map((s) => s.entry);
  const chosen = scored.slice(0, limit);
  if (chosen.length >= limit) return chosen;
  const byLength = [...entries].sort((a, b) => (a.wordCount ?? 0) - (b.wordCount ?? 0));
  const threshold = Math.min(800, byLength[Math.floor(byLength.length / 2)].wordCount ?? 0);
  const rest = entries.filter((e) => !chosen.includes(e)).sort(byOrderDescending);
  for (const entry of rest.filter((e) => (e.wordCount ?? 0) >= threshold)) {
    if (chosen.length >= limit) return chosen;
    chosen.push(entry);
  }
  for (const entry of rest) {
    if (chosen.length >= limit) break;
    if (!chosen.includes(entry)) chosen.push(entry);
  }
  return chosen;
}

export function excerptChapterBody(body: string, maxChars: number): string {
  const text = (body ?? '').replace(/^#[^\n]*(?:\n|$)/, '').trim();
  if (!text) return '';
  if (text.length <= maxChars) return text;
  let excerpt = '';
  for (const sentence of splitStyleSentences(text)) {
    const next = excerpt + sentence.trim();
    if (next.length > maxChars) break;
    excerpt = next;
  }
  return excerpt || text.slice(0, maxChars);
}

export interface ChapterAnnotation {
  hookType?: string;
  structurePattern?: string;
  topicTags?: string[];
}

const SCENE_BREAK = /\n[ \t]*\n(?:[ \t]*\n)+|\n[ \t]*(?:[*＊·•]{3,}|[-—─]{3,}|={3,})[ \t]*(?=\n|$)/;

export function estimateSceneCount(text: string): number {
  const t = (text ?? '').trim();
  if (!t) return 0;
  const parts = t.split(new RegExp(SCENE_BREAK.source, 'g')).filter((p) => p.trim());
  return Math.max(1, parts.length);
}

const DIALOGUE_MARKS = /[“”「」『』]/;

export function computeDialogueRatio(text: string): number {
  const lines = (text ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
  if (lines.length === 0) return 0;
  const share = lines.filter((l) => DIALOGUE_MARKS.test(l)).length / lines.length;
  return Math.round(share * 10_000) / 10_000;
}

export function buildChapterMetaEntry(input: { chapterId: string; order: number; title: string; body: string; annotation?: ChapterAnnotation | null; now: number }): ChapterMetaEntry {
  const body = (input.body ?? '').trim();
  const a = input.annotation ?? null;
  return {
    chapterId: input.chapterId,
    order: input.order,
    title: input.title,
    wordCount: body.length,
    hookType: a?.hookType ?? '',
    structurePattern: a?.structurePattern ?? '',
    sceneCount: estimateSceneCount(body),
    topicTags: Array.isArray(a?.topicTags) ? [...a.topicTags] : [],
    dialogueRatio: computeDialogueRatio(body),
    updatedAt: input.now,
  };
}

export async function upsertChapterMeta(bookFolder: string, entries: readonly ChapterMetaEntry[], ops: ChapterMetaFileOps = projectFileOps, now: () => number = Date.now): Promise<ChapterMetaStore> {
  const store = await loadChapterMeta(bookFolder, ops);
  const byId = new Map(store.entries.map((e) => [e.chapterId, e] as const));
  for (const e of entries) byId.set(e.chapterId, e);
  const next: ChapterMetaStore = { ...store, entries: [...byId.values()].sort((a, b) => (a.order ?? 0) - (b.order ?? 0)), updatedAt: now() };
  await ops.createDirectory(joinPath(normalizeComparablePath(bookFolder), 'analysis'));
  await ops.writeAtomic(metaPath(bookFolder), JSON.stringify(next, null, 2));
  return next;
}

export function formatChapterMetaForMarkdown(entries: readonly ChapterMetaEntry[]): string {
  if (!entries || entries.length === 0) return '（无章节标注）';
  const row = (cells: Array<string | number>) => `| ${cells.join(' | ')} |`;
  const lines = ['| 章节 | 标题 | 字数 | hook | 结构 | 场景数 | 对白占比 | 题材标签 |', '| - | - | - | - | - | - | - | - |'];
  for (const e of entries) {
    const tags = Array.isArray(e.topicTags) && e.topicTags.length ? e.topicTags.join('、') : '—';
    lines.push(row([e.chapterId, e.title || '—', e.wordCount, e.hookType || '—', e.structurePattern || '—', e.sceneCount, `${(e.dialogueRatio * 100).toFixed(1)}%`, tags]));
  }
  return lines.join('\n');
}
