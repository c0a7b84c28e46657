// Finished reviews and checks kept as JSON records under the project's working folder, one folder
// per kind, so the review center can list, reopen and delete them; and the two path helpers that
// take a knowledge page's media or relative link back to a project file.
import { normalizePath } from '../lib/path-utils';
import { createDirectory, listDirectory, readFiles, writeFileAtomic, type DirEntryInfo } from '../project/fs';
import { moveToProjectTrash } from '../project/trash';

export type HistoryKind = 'lint' | 'review';

export interface GenerationHistoryRecord {
  id: string;
  kind: HistoryKind;
  title: string;
  chapterNumber?: number;
  sourcePath?: string;
  results: unknown[];
  dimensionResults?: unknown;
  createdAt: string;
  filePath: string;
}

export interface NewHistoryRecord {
  kind: HistoryKind;
  title: string;
  chapterNumber?: number;
  sourcePath?: string;
  results: unknown[];
  dimensionResults?: unknown;
}

const root = (projectPath: string) => normalizePath(projectPath).replace(/\/+$/, '');
const historyFolder = (projectPath: string, kind: HistoryKind) => `${root(projectPath)}/.kavi/generation-history/${kind}`;

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

export function historyId(now: Date, random: () => number = Math.random): string {
  const date = `${now.getUTCFullYear()}${pad(now.getUTCMonth() + 1)}${pad(now.getUTCDate())}`;
  const time = `${pad(now.getUTCHours())}${pad(now.getUTCMinutes())}${pad(now.getUTCSeconds())}`;
  let tail = '';
  while (tail.length < 6) tail += Math.floor(random() * 36).toString(36);
  return `${date}-${time}-${tail}`;
}

// Lists on screen follow every stored or deleted record, whichever panel started the run: a run
// outlives the panel that began it when the writer moves about the review center.
const changeListeners = new Set<(kind: HistoryKind) => void>();
export function onGenerationHistoryChange(listener: (kind: HistoryKind) => void): () => void {
  changeListeners.add(listener);
  return () => changeListeners.delete(listener);
}
function announceChange(kind: HistoryKind): void {
  for (const listener of [...changeListeners]) listener(kind);
}

export async function saveGenerationHistory(projectPath: string, entry: NewHistoryRecord, now: Date = new Date()): Promise<GenerationHistoryRecord> {
  const base = root(projectPath);
  await createDirectory(`${base}/.kavi`);
  await createDirectory(`${base}/.kavi/generation-history`);
  const folder = historyFolder(projectPath, entry.kind);
  await createDirectory(folder);
  const id = historyId(now);
  const record: GenerationHistoryRecord = {
    id,
    kind: entry.kind,
    title: entry.title,
    ...(entry.chapterNumber !== undefined ? { chapterNumber: entry.chapterNumber } : {}),
    ...(entry.sourcePath !== undefined ? { sourcePath: entry.sourcePath.replace(/\\/g, '/') } : {}),
    results: entry.results,
    ...(entry.dimensionResults !== undefined ? { dimensionResults: entry.dimensionResults } : {}),
    createdAt: now.toISOString(),
    filePath: `${folder}/${id}.json`,
  };
  await writeFileAtomic(record.filePath, JSON.stringify(record, null, 2));
  announceChange(entry.kind);
  return record;
}

function isRecord(v: unknown, kind: HistoryKind): v is GenerationHistoryRecord {
  if (!v || typeof v !== 'object') return false;
  const r = v as Record<string, unknown>;
  return (
    typeof r.id === 'string' &&
    typeof r.title === 'string' &&
    typeof r.createdAt === 'string' &&
    typeof r.filePath === 'string' &&
    r.kind === kind &&
    Array.isArray(r.results)
  );
}

/** Newest first. A record's `filePath` is the file the listing found: the stored one is file
 * content and never names what a later delete acts on. */
export async function listGenerationHistory(projectPath: string, kind: HistoryKind): Promise<GenerationHistoryRecord[]> {
  let entries: DirEntryInfo[];
  try {
    entries = await listDirectory(historyFolder(projectPath, kind), { maxDepth: 1 });
  } catch {
    return [];
  }
  // One record per review run: a writer reviewing chapter after chapter keeps thousands, read a
  // few hundred to a call.
  const files = entries.filter((e) => !e.is_dir && e.name.endsWith('.json'));
  const read = files.length ? await readFiles(projectPath, files.map((e) => e.path)).catch(() => []) : [];
  const out: GenerationHistoryRecord[] = [];
  files.forEach((e, i) => {
    const answer = read[i];
    if (!answer || !('text' in answer)) return;
    try {
      const parsed: unknown = JSON.parse(answer.text);
      if (isRecord(parsed, kind)) out.push({ ...parsed, filePath: normalizePath(e.path) });
    } catch {
      // An unreadable or broken record is left out of the list.
    }
  });
  return out.sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
}

export const HISTORY_OUTSIDE = '历史记录路径不在项目的审阅历史目录中';

/** Moves a listed record into the project trash; only a ".json" file directly in a history kind
 * folder of this project is accepted. */
export async function deleteGenerationHistory(projectPath: string, recordFilePath: string): Promise<void> {
  const path = normalizePath(recordFilePath);
  const base = `${root(projectPath)}/.kavi/generation-history/`;
  const rest = path.startsWith(base) ? path.slice(base.length) : '';
  const m = /^(lint|review)\/([^/]+\.json)$/.exec(rest);
  if (!m || m[2].startsWith('.') || rest.includes('..')) throw new Error(HISTORY_OUTSIDE);
  await moveToProjectTrash(projectPath, path, 'history');
  announceChange(m[1] as HistoryKind);
}

export { resolveRawSourceForMedia, resolveWikiRelativePath } from '../project/media-source';
