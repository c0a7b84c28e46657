// The reference-book styles a project has taken over (".kavi/writing-style.json"), the one that is
// enabled, and the prompt block that puts the enabled style into a writing context. Changes of one
// project's file run one after another, each reading the file afresh; a file that exists but does
// not parse is copied aside before the first write over it, so published styles are never lost.
import { withKeyLock } from '../../lib/key-lock';
import { joinPath, normalizePath } from '../../lib/path-utils';
import { createDirectory, readFile, writeFileAtomic } from '../fs';
import { keepDamagedFileAside } from '../keep-aside';
import { normalizeStyleProfile, type NormalizedStyleProfile, type StyleProfile } from './style-profile-schema';
import { cutAtCodeUnits, stripConstitutionSection } from './writing-dna-prompts';

export interface WritingStyleEntry {
  id: string;
  name: string;
  sourceBook: string;
  sourceBookId?: string;
  evidenceIds?: string[];
  profile: StyleProfile;
  createdAt: number;
  updatedAt: number;
}

export interface WritingStyleStore {
  version: 1;
  enabledStyleId: string | null;
  styles: WritingStyleEntry[];
}

export interface LoadedWritingStyleStore extends WritingStyleStore {
  /** The file exists but could not be parsed; it is copied aside before anything replaces it. */
  damaged?: boolean;
}

export interface WritingStyleInput {
  name: string;
  sourceBook: string;
  profile: StyleProfile;
  sourceBookId?: string;
  evidenceIds?: string[];
}

export interface WritingStylePromptOptions {
  includeSamples?: boolean;
  constitutionCharLimit?: number;
  samplesCharLimit?: number;
  task?: string;
  relevantChapterCount?: number;
}

const DNA_POINTS_LIMIT = 1800;
const EXCERPT_LIMIT = 300;
const STORE_FILE = '.kavi/writing-style.json';

export function writingStyleStorePath(projectPath: string): string {
  return joinPath(normalizePath(projectPath), STORE_FILE);
}

function emptyStore(): WritingStyleStore {
  return { version: 1, enabledStyleId: null, styles: [] };
}

function storeFromParsed(parsed: unknown): WritingStyleStore {
  const o = parsed && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : {};
  return {
    version: 1,
    enabledStyleId: typeof o.enabledStyleId === 'string' ? o.enabledStyleId : null,
    styles: Array.isArray(o.styles) ? (o.styles as WritingStyleEntry[]) : [],
  };
}

async function readStore(projectPath: string): Promise<LoadedWritingStyleStore> {
  let text: string;
  try {
    text = await readFile(writingStyleStorePath(projectPath));
  } catch {
    // Missing (or unreadable: the copy-aside below would fail on it too, and say so).
    return emptyStore();
  }
  try {
    return storeFromParsed(JSON.parse(text));
  } catch {
    return { ...emptyStore(), damaged: true };
  }
}

export async function loadWritingStyleStore(projectPath: string): Promise<LoadedWritingStyleStore> {
  return readStore(projectPath);
}

async function saveStore(projectPath: string, store: WritingStyleStore): Promise<void> {
  await createDirectory(joinPath(normalizePath(projectPath), '.kavi'));
  const { version, enabledStyleId, styles } = store;
  await writeFileAtomic(writingStyleStorePath(projectPath), JSON.stringify({ version, enabledStyleId, styles }, null, 2));
}

function changeStore<T>(projectPath: string, change: (store: WritingStyleStore, now: number) => { store: WritingStyleStore; result: T }): Promise<T> {
  const key = writingStyleStorePath(projectPath);
  return withKeyLock(`writing-styles:${key}`, async () => {
    const loaded = await readStore(projectPath);
    const now = Date.now();
    if (loaded.damaged) await keepDamagedFileAside(key, () => now);
    const { store, result } = change(loaded, now);
    await saveStore(projectPath, store);
    return result;
  });
}

function newStyleId(now: number): string {
  return `style-${now}-${Math.random().toString(36).slice(2, 8)}`;
}

function withOptional(entry: WritingStyleEntry, input: WritingStyleInput): WritingStyleEntry {
  const next: WritingStyleEntry = { ...entry, name: input.name, profile: input.profile };
  delete next.sourceBookId;
  delete next.evidenceIds;
  if (input.sourceBookId !== undefined) next.sourceBookId = input.sourceBookId;
  if (input.evidenceIds !== undefined) next.evidenceIds = input.evidenceIds;
  return next;
}

export function upsertWritingStyle(projectPath: string, input: WritingStyleInput): Promise<WritingStyleEntry> {
  return changeStore(projectPath, (store, now) => {
    const at = store.styles.findIndex((s) => s.sourceBook === input.sourceBook);
    const styles = [...store.styles];
    let entry: WritingStyleEntry;
    if (at >= 0) {
      entry = { ...withOptional(styles[at], input), updatedAt: now };
      styles[at] = entry;
    } else {
      entry = withOptional({ id: newStyleId(now), name: '', sourceBook: input.sourceBook, profile: {}, createdAt: now, updatedAt: now }, input);
      styles.push(entry);
    }
    return { store: { ...store, styles }, result: entry };
  });
}

export function setEnabledWritingStyle(projectPath: string, styleId: string | null): Promise<WritingStyleStore> {
  return changeStore(projectPath, (store) => {
    const enabledStyleId = styleId && store.styles.some((s) => s.id === styleId) ? styleId : null;
    const next: WritingStyleStore = { version: 1, enabledStyleId, styles: store.styles };
    return { store: next, result: next };
  });
}

export async function loadEnabledWritingStyle(projectPath: string): Promise<(WritingStyleEntry & { profile: NormalizedStyleProfile }) | null> {
  const store = await readStore(projectPath);
  if (!store.enabledStyleId) return null;
  const entry = store.styles.find((s) => s && s.id === store.enabledStyleId);
  if (!entry) return null;
  return { ...entry, profile: normalizeStyleProfile(entry.profile ?? {}) };
}

/** Trimmed, and cut to the limit with "…" when longer; never between the halves of a pair. */
export function shortenToLimit(text: string, limit: number): string {
  const trimmed = (text ?? '').trim();
  if (trimmed.length <= limit) return trimmed;
  return `${cutAtCodeUnits(trimmed, limit)}…`;
}

/**
 * Whether an id may become one segment of a read path: ids of chapters come from model answers, so
 * anything that could climb out of the book's folder or name a hidden file is refused.
 */
export function isSafePathSegment(id: unknown): id is string {
  return typeof id === 'string' && id !== '' && !/[/\\\0]/.test(id) && !id.includes('..') && !id.startsWith('.');
}

function stripFrontMatter(text: string): string {
  const m = /^---\r?\n[\s\S]*?\r?\n---(?:\r?\n|$)/.exec(text);
  return m ? text.slice(m[0].length) : text;
}

async function relevantExcerpts(projectPath: string, bookId: string, task: string, count: number): Promise<string[]> {
  if (!isSafePathSegment(bookId)) return [];
  const bookFolder = joinPath(normalizePath(projectPath), 'book-analysis', bookId);
  const { loadChapterMeta, selectRelevantChapters, excerptChapterBody } = await import('../book-analysis/chapter-meta');
  const meta = await loadChapterMeta(bookFolder);
  if (meta.entries.length === 0) return [];
  const excerpts: string[] = [];
  for (const chapter of selectRelevantChapters(meta.entries, task, count)) {
    if (!isSafePathSegment(chapter.chapterId)) continue;
    let body: string;
    try {
      body = await readFile(joinPath(bookFolder, 'chapters', `${chapter.chapterId}.md`));
    } catch {
      continue;
    }
    const excerpt = excerptChapterBody(stripFrontMatter(body).trim(), EXCERPT_LIMIT);
    if (excerpt) excerpts.push(excerpt);
  }
  return excerpts;
}

async function evidencePassages(projectPath: string, bookId: string, ids: readonly string[]): Promise<string[]> {
  if (!isSafePathSegment(bookId)) return [];
  const { loadEvidence } = await import('../book-analysis/evidence');
  const evidence = await loadEvidence(joinPath(normalizePath(projectPath), 'book-analysis', bookId));
  const wanted = new Set(ids);
  return evidence.snippets.filter((s) => s && s.skill === 'style' && s.enabled && wanted.has(s.id)).map((s) => String(s.text ?? ''));
}

const RELEVANT_HEADING = '题材最接近的原文片段（用来校准句子呼吸与段落衔接，只学写法，不要照抄内容）：';
const REFERENCE_HEADING = '文风参考片段（只学写法，不要照抄内容）：';

export async function buildWritingStylePromptBlock(projectPath: string, options: WritingStylePromptOptions = {}): Promise<string> {
  const entry = await loadEnabledWritingStyle(projectPath);
  if (!entry) return '';
  const { includeSamples = true, constitutionCharLimit = 800, samplesCharLimit = 2500, task = '', relevantChapterCount = 5 } = options;
  const profile = entry.profile;
  const lines = [
    `目标文风来源：《${entry.sourceBook}》。`,
    '只模仿这种叙事密度、描写克制度、句式与节奏。严禁借用下方参考片段中的人物、地名、设定、情节——它们只是文风样例，不是剧情素材。',
    '',
    '风格硬约束：',
    shortenToLimit(profile.constitution, constitutionCharLimit),
  ];
  if (profile.integratedDna.trim()) {
    const points = stripConstitutionSection(profile.integratedDna);
    if (points) lines.push('', 'Writing DNA 要点（写作时逐条对照）：', shortenToLimit(points, DNA_POINTS_LIMIT));
  }

  let passages: string[] = [];
  let heading = REFERENCE_HEADING;
  if (entry.sourceBookId && task.trim()) {
    try {
      passages = await relevantExcerpts(projectPath, entry.sourceBookId, task, relevantChapterCount);
    } catch {
      // A failed lookup of related chapters falls through to the evidence and the samples.
      passages = [];
    }
    if (passages.length) heading = RELEVANT_HEADING;
  }
  if (!passages.length && entry.sourceBookId && Array.isArray(entry.evidenceIds) && entry.evidenceIds.length) {
    passages = await evidencePassages(projectPath, entry.sourceBookId, entry.evidenceIds);
  }
  if (!passages.length) passages = profile.samples;

  if (includeSamples && passages.length) {
    const taken: string[] = [];
    let total = 0;
    for (const raw of passages) {
      if (typeof raw !== 'string' || !raw.trim()) continue;
      const passage = raw.trim();
      if (total + passage.length > samplesCharLimit) break;
      total += passage.length;
      taken.push(`- ${passage}`);
    }
    if (taken.length) lines.push('', heading, ...taken);
  }
  return lines.join('\n');
}
