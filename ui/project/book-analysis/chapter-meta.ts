// The chapter notes of an analysed reference book ("analysis/chapter-meta.json" in its folder):
// reading them, choosing the chapters that fit a writing task, and cutting a chapter to an excerpt
// that ends on a sentence. The style prompt block calls these to find passages close to the task.
import { joinPath, normalizeComparablePath } from '../../lib/path-utils';
import { readFile } from '../fs';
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

export async function loadChapterMeta(bookFolder: string): Promise<ChapterMetaStore> {
  const empty: ChapterMetaStore = { version: 1, bookId: bookIdOf(bookFolder), entries: [], updatedAt: 0 };
  let parsed: unknown;
  try {
    parsed = JSON.parse(await readFile(joinPath(normalizeComparablePath(bookFolder), 'analysis', 'chapter-meta.json')));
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
