// When the writer deletes a chapter or an outline page, the memory it produced goes too. Chapters
// wait briefly and are checked again, so a page that was only moved or restored keeps its memory.
import { runWithConcurrency } from '../lib/async-pool';
import { parseFrontmatter } from '../lib/frontmatter';
import { getFileName, normalizePath } from '../lib/path-utils';
import { isChapterPage, isFinalChapter } from '../project/chapter-frontmatter';
import { fileExists, listDirectory, readFile, writeFileAtomic, type DirEntryInfo } from '../project/fs';
import { moveToProjectTrash } from '../project/trash';
import { readSources, setSources } from '../project/wiki-page';
import { findOutlineNumber, outlineName } from './ingest';
import { chapterPageNumbers, deleteChapterSnapshotArtifacts, deleteChapterSnapshots, memoryChanged, rebuildDerivedMemoryFromSnapshots } from './snapshot-store';

export interface NovelSourceRef {
  kind: 'chapter' | 'outline';
  pagePath: string;
  content?: string;
}

export const CLEANUP_DELAY_MS = 50;
const IO_LIMIT = 16;

const pending = new Map<string, Map<number, { chapterNumber: number; pagePath: string }>>();
let timer: ReturnType<typeof setTimeout> | null = null;
let running: Promise<void> | null = null;

export function sourceChapterNumber(source: NovelSourceRef): number | null {
  const line = /^chapter_number:[ \t]*(\d+)[ \t]*$/m.exec(source.content ?? '');
  if (line && Number(line[1]) > 0) return Number(line[1]);
  const digits = /\d+/.exec(getFileName(normalizePath(source.pagePath)));
  return digits && Number(digits[0]) > 0 ? Number(digits[0]) : null;
}

export async function deleteNovelSourceMemory(projectPath: string, source: NovelSourceRef): Promise<void> {
  const project = normalizePath(projectPath);
  if (source.kind === 'outline') {
    const n = await findOutlineNumber(project, outlineName(source.pagePath));
    if (n === null) return;
    await deleteChapterSnapshots(project, n);
    await cleanEntitySources(project, [n]);
    return;
  }
  const n = sourceChapterNumber(source);
  if (n === null) return;
  const fm = parseFrontmatter(source.content ?? '').frontmatter;
  if (!fm || !isChapterPage(fm) || !isFinalChapter(fm)) return;
  const map = pending.get(project) ?? new Map();
  map.set(n, { chapterNumber: n, pagePath: normalizePath(source.pagePath) });
  pending.set(project, map);
  arm();
}

function arm(): void {
  if (timer || running) return;
  timer = setTimeout(() => {
    timer = null;
    running = runCleanups().finally(() => {
      running = null;
      if (pending.size) arm();
    });
  }, CLEANUP_DELAY_MS);
}

async function runCleanups(): Promise<void> {
  while (pending.size) {
    const [project, entries] = pending.entries().next().value as [string, Map<number, { chapterNumber: number; pagePath: string }>];
    pending.delete(project);
    try {
      await cleanProject(project, [...entries.values()]);
    } catch (err) {
      console.error('[delete-source-memory] background cleanup failed:', err);
    }
  }
}

/** Settles once no cleanup is armed or running (tests and the close path wait on it). */
export async function settleSourceMemoryCleanups(): Promise<void> {
  while (timer || running || pending.size) {
    if (running) await running;
    else await new Promise((r) => setTimeout(r, CLEANUP_DELAY_MS));
  }
}

async function cleanProject(project: string, entries: Array<{ chapterNumber: number; pagePath: string }>): Promise<void> {
  const stillThere = await runWithConcurrency(entries, IO_LIMIT, (e) => fileExists(e.pagePath).catch(() => false));
  const gone = entries.filter((_, i) => !stillThere[i]);
  if (!gone.length) return;
  let used: number[];
  try {
    used = await chapterPageNumbers(project, true);
  } catch {
    console.error('[delete-source-memory] failed to verify current chapters; cleanup skipped:', project);
    return;
  }
  const numbers = [...new Set(gone.map((e) => e.chapterNumber).filter((n) => !used.includes(n)))];
  if (!numbers.length) return;
  await runWithConcurrency(numbers, IO_LIMIT, (n) => deleteChapterSnapshotArtifacts(project, n));
  try {
    await rebuildDerivedMemoryFromSnapshots(project);
  } catch (err) {
    console.error('[delete-source-memory] failed to rebuild derived memory:', err);
  }
  await cleanEntitySources(project, numbers);
  memoryChanged();
}

function markdownFiles(entries: DirEntryInfo[], out: DirEntryInfo[] = []): DirEntryInfo[] {
  for (const e of entries) {
    if (e.is_dir) markdownFiles(e.children ?? [], out);
    else if (e.name.endsWith('.md')) out.push(e);
  }
  return out;
}

function sourceNames(n: number): string[] {
  const abs = Math.abs(n);
  return n < 0 ? [`outline-${String(abs).padStart(3, '0')}.snapshot.json`, `outline-${abs}.snapshot.json`] : [`${String(n).padStart(3, '0')}.snapshot.json`, `${n}.snapshot.json`];
}

export async function cleanEntitySources(project: string, numbers: number[]): Promise<void> {
  const drop = new Set(numbers.flatMap(sourceNames));
  let pages: DirEntryInfo[];
  try {
    pages = markdownFiles(await listDirectory(`${project}/wiki/entities`));
  } catch {
    return;
  }
  await runWithConcurrency(pages, IO_LIMIT, async (page) => {
    try {
      const text = await readFile(page.path);
      // Inline "[a, b]" and block "- a" lists alike: the writer may have edited the page by hand.
      const sources = readSources(text);
      if (!sources.length) return;
      const kept = sources.filter((s) => !drop.has(s));
      if (kept.length === sources.length) return;
      if (!kept.length) {
        // The page may hold the writer's own text: it goes to the trash, not away.
        await moveToProjectTrash(project, page.path, 'entity');
        return;
      }
      await writeFileAtomic(page.path, setSources(text, kept));
    } catch (err) {
      console.error('[delete-source-memory] failed to clean entity source:', page.path, err);
    }
  });
}
