// What the memory center shows: a card per chapter (and outline) snapshot, the six memory pages cut
// into a few sections each, and the counts the sidebar list and the header read. Also the pure
// rules of the view: the range filter of the snapshot list, the front-matter split of an edited
// page, and which files a detail may open.
import { isPathInside, normalizePath } from '../lib/path-utils';
import { dismantlingLibraryPath, loadDismantlingLibrary, type DismantlingLibrary } from '../project/book-analysis/plot-frameworks';
import { readFiles } from '../project/fs';
import { normalizeSnapshot, snapshotKey, type ChapterSnapshot } from './snapshot';
import { listSnapshots, loadSnapshot, readSnapshotTexts } from './snapshot-store';

export const MEMORY_FILES = [
  { key: 'character-states', file: 'character-states.md', label: '人物状态' },
  { key: 'character-cognition', file: 'character-cognition.md', label: '角色认知' },
  { key: 'foreshadowing-tracker', file: 'foreshadowing-tracker.md', label: '伏笔推进' },
  { key: 'timeline', file: 'timeline.md', label: '时间线' },
  { key: 'canon-facts', file: 'canon-facts.md', label: '设定事实' },
  { key: 'conflicts', file: 'conflicts.md', label: '冲突与矛盾' },
] as const;

/** The sidebar's sections in order; the dismantling library is not listed there. */
export const MEMORY_CENTER_SECTIONS: ReadonlyArray<{ key: string; label: string }> = [{ key: 'snapshots', label: '最近章节快照' }, ...MEMORY_FILES.map(({ key, label }) => ({ key, label }))];

export const CARD_LIMIT = 10;

export interface MemoryGroup {
  title: string;
  items: string[];
}

export interface MemorySection {
  title: string;
  groups: MemoryGroup[];
  items: string[];
}

export interface MemoryFile {
  key: string;
  title: string;
  path: string;
  sections: MemorySection[];
}

export interface SnapshotCard {
  chapterNumber: number;
  chapterTitle: string;
  summary: string;
  endingHook: string;
  memorySynced: boolean;
  memorySyncedAt?: string;
  snapshotPath: string;
  characterStateChanges: string[];
  knowledgeChanges: string[];
  foreshadowingChanges: string[];
  timelineEvents: string[];
  hasMoreCharacterStateChanges: boolean;
  hasMoreKnowledgeChanges: boolean;
  hasMoreForeshadowingChanges: boolean;
  hasMoreTimelineEvents: boolean;
}

export interface MemoryCenterStats {
  snapshotCount: number;
  syncedSnapshotCount: number;
  characterCount: number;
  activeForeshadowingCount: number;
  memoryFileCount: number;
}

/** One project of the older dismantling library, as the memory center summarises it. */
export interface DismantlingProjectSummary {
  id: string;
  title: string;
  chapterCount: number;
  analysisCount: number;
  structureMemoryCount: number;
  useInChat: boolean;
  structureMemory: unknown[];
}

export interface MemoryCenterData {
  stats: MemoryCenterStats;
  snapshots: SnapshotCard[];
  allChapterNumbers: number[];
  files: MemoryFile[];
  dismantlingProjects: DismantlingProjectSummary[];
}

export const memoryFolder = (projectPath: string) => `${normalizePath(projectPath)}/wiki/memory`;
export const snapshotMarkdownPath = (projectPath: string, n: number) => `${normalizePath(projectPath)}/.novel/snapshots/${snapshotKey(n)}.snapshot.md`;

export function snapshotCard(projectPath: string, s: ChapterSnapshot): SnapshotCard {
  const first = (list: string[] | undefined) => (list ?? []).slice(0, 3);
  const more = (list: string[] | undefined) => (list ?? []).length > 3;
  return {
    chapterNumber: s.chapterNumber,
    chapterTitle: s.chapterTitle ?? '',
    summary: (s.summary ?? '').trim(),
    endingHook: (s.endingHook ?? '').trim(),
    memorySynced: !!s.memorySyncedAt,
    memorySyncedAt: s.memorySyncedAt,
    snapshotPath: snapshotMarkdownPath(projectPath, s.chapterNumber),
    characterStateChanges: first(s.characterStateChanges),
    knowledgeChanges: first(s.knowledgeChanges),
    foreshadowingChanges: first(s.foreshadowingChanges),
    timelineEvents: first(s.timelineEvents),
    hasMoreCharacterStateChanges: more(s.characterStateChanges),
    hasMoreKnowledgeChanges: more(s.knowledgeChanges),
    hasMoreForeshadowingChanges: more(s.foreshadowingChanges),
    hasMoreTimelineEvents: more(s.timelineEvents),
  };
}

/** Chapters highest first, then outline snapshots from −1 downwards. */
export function cardOrder(a: number, b: number): number {
  if (a > 0 && b > 0) return b - a;
  if (a > 0 || b > 0) return a > 0 ? -1 : 1;
  return b - a;
}

/** A memory page without its front matter: the front-matter block (with its closing line break)
 * and the body, so that a save can write the block back unchanged. */
export function splitFrontMatter(text: string): { frontMatter: string; body: string } {
  const clean = text.replace(/^\uFEFF/, '');
  const m = /^---[ \t]*\r?\n[\s\S]*?\r?\n---[ \t]*(?:\r?\n|$)/.exec(clean);
  return m ? { frontMatter: m[0], body: clean.slice(m[0].length) } : { frontMatter: '', body: clean };
}

export function parseMemorySections(text: string): MemorySection[] {
  const sections: MemorySection[] = [];
  let section: MemorySection | null = null;
  let group: MemoryGroup | null = null;
  for (const raw of splitFrontMatter(text).body.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || /^#\s/.test(line)) continue;
    if (line.startsWith('## ')) {
      section = { title: line.slice(3).trim(), groups: [], items: [] };
      sections.push(section);
      group = null;
    } else if (line.startsWith('### ')) {
      if (!section) sections.push((section = { title: '概览', groups: [], items: [] }));
      group = { title: line.slice(4).trim(), items: [] };
      section.groups.push(group);
    } else if (line.startsWith('- ')) {
      if (group) group.items.push(line.slice(2).trim());
      else if (section) section.items.push(line.slice(2).trim());
    }
  }
  return sections
    .map((s) => ({ ...s, groups: s.groups.filter((g) => g.items.length) }))
    .filter((s) => s.items.length || s.groups.length)
    .slice(0, 3)
    .map((s) => ({ title: s.title, items: s.items.slice(0, 3), groups: s.groups.slice(0, 4).map((g) => ({ title: g.title, items: g.items.slice(0, 3) })) }));
}

/** Items plus groups over all sections: the sidebar's count of a memory page. */
export function memoryFileItemCount(file: MemoryFile): number {
  return file.sections.reduce((n, s) => n + s.items.length + s.groups.length, 0);
}

function activeForeshadowingGroups(file: MemoryFile | undefined): number {
  if (!file?.sections.length) return 0;
  const active = file.sections.find((s) => /进行中|in progress|active/i.test(s.title)) ?? file.sections[0];
  return active.groups.length;
}

/** The six memory pages and the dismantling library, in one round trip rather than seven calls
 * (and the library's existence check before its read) queued behind the view's other reads. */
async function readPagesAndLibrary(projectPath: string): Promise<{ files: MemoryFile[]; dismantling: DismantlingLibrary }> {
  const folder = memoryFolder(projectPath);
  const libraryPath = dismantlingLibraryPath(projectPath);
  const read = await readFiles(projectPath, [...MEMORY_FILES.map(({ file }) => `${folder}/${file}`), libraryPath]).catch(() => []);
  const files: MemoryFile[] = [];
  MEMORY_FILES.forEach(({ key, label }, i) => {
    const answer = read[i];
    // A page not written yet (or a read that failed as a whole) is left out; its section shows as unavailable.
    if (answer && 'text' in answer) files.push({ key, title: label, path: answer.path, sections: parseMemorySections(answer.text) });
  });
  const library = read[MEMORY_FILES.length];
  const text = library && 'text' in library ? library.text : null;
  // A library that is missing or cannot be read or parsed reads as empty; it is never written from here.
  const dismantling = await loadDismantlingLibrary(projectPath, {
    fileExists: async (path) => path === libraryPath && text !== null,
    readFile: async () => text ?? '',
  });
  return { files, dismantling };
}

// A stored snapshot names its chapter and, once synced, the time; a file that does not is no snapshot.
const SNAPSHOT_MARK = /"chapterNumber"\s*:\s*-?\d/;
const SYNCED_MARK = /"memorySyncedAt"\s*:\s*"[^"]/;

function parseSnapshot(text: string, n: number): ChapterSnapshot | null {
  try {
    return normalizeSnapshot(JSON.parse(text), `chapter-${n}`, n);
  } catch {
    return null;
  }
}

/**
 * Every snapshot is read, a few hundred to a call (a long novel has one per chapter, thousands),
 * but only the cards shown are parsed whole: the others are only counted (and whether they were
 * synced), which keeps a long novel's memory center as quick as reading its files.
 */
export async function loadMemoryCenterData(projectPath: string): Promise<MemoryCenterData> {
  const [numbers, { files, dismantling }] = await Promise.all([listSnapshots(projectPath), readPagesAndLibrary(projectPath)]);
  const ordered = [...numbers].sort(cardOrder);
  // A snapshot that cannot be read is passed over, as is every one when the read fails as a whole.
  const texts = await readSnapshotTexts(projectPath, ordered);
  const cards: SnapshotCard[] = [];
  const chapterNumbers: number[] = [];
  let snapshotCount = 0;
  let synced = 0;
  ordered.forEach((n, i) => {
    const text = texts[i];
    if (text === null) return;
    if (cards.length < CARD_LIMIT) {
      const s = parseSnapshot(text, n);
      if (!s) return;
      cards.push(snapshotCard(projectPath, s));
      if (s.memorySyncedAt) synced++;
    } else {
      if (!SNAPSHOT_MARK.test(text)) return;
      if (SYNCED_MARK.test(text)) synced++;
    }
    snapshotCount++;
    if (n > 0) chapterNumbers.push(n);
  });
  const byKey = new Map(files.map((f) => [f.key, f]));
  return {
    stats: {
      snapshotCount,
      syncedSnapshotCount: synced,
      characterCount: byKey.get('character-states')?.sections.reduce((n, s) => n + s.groups.length, 0) ?? 0,
      activeForeshadowingCount: activeForeshadowingGroups(byKey.get('foreshadowing-tracker')),
      memoryFileCount: files.length,
    },
    snapshots: cards,
    allChapterNumbers: chapterNumbers,
    files,
    dismantlingProjects: dismantling.projects.map((p) => ({
      id: p.id,
      title: p.title,
      chapterCount: p.chapters.length,
      analysisCount: p.analyses.length,
      structureMemoryCount: p.structureMemory.length,
      useInChat: p.useInChat,
      structureMemory: p.structureMemory.slice(0, 5),
    })),
  };
}

export async function loadSnapshotCard(projectPath: string, n: number): Promise<SnapshotCard | null> {
  const s = await loadSnapshot(projectPath, n);
  return s ? snapshotCard(projectPath, s) : null;
}

// --- the snapshot list's range -----------------------------------------------------------------------

export interface ChapterRange {
  start: number | null;
  end: number | null;
}

/** The loaded chapter cards within the range: start..end when both are set in order, else from the
 * start, else up to the end; an empty range shows them all. */
export function filterCardsByRange(cards: readonly SnapshotCard[], { start, end }: ChapterRange): SnapshotCard[] {
  const chapters = cards.filter((c) => c.chapterNumber > 0);
  if (start !== null && end !== null && start <= end) return chapters.filter((c) => c.chapterNumber >= start && c.chapterNumber <= end);
  if (start !== null) return chapters.filter((c) => c.chapterNumber >= start);
  if (end !== null) return chapters.filter((c) => c.chapterNumber <= end);
  return chapters;
}

// --- which files a detail may open ---------------------------------------------------------------------

const SNAPSHOT_FILE = /^(?:\d+|outline-\d+)\.snapshot\.md$/;

export function isSnapshotMarkdown(path: string): boolean {
  return SNAPSHOT_FILE.test(normalizePath(path).split('/').pop() ?? '');
}

/** Only memory pages and snapshot Markdown of this project open in a detail. */
export function isMemoryCenterFile(projectPath: string, path: string): boolean {
  const root = normalizePath(projectPath);
  const p = normalizePath(path);
  if (p.split('/').includes('..') || !p.endsWith('.md')) return false;
  return isPathInside(p, `${root}/wiki/memory`) || (isPathInside(p, `${root}/.novel/snapshots`) && isSnapshotMarkdown(p));
}
