// Bringing a writer's chapter files into the project: each becomes a page under "wiki/chapters"
// with a "第N章" title and chapter front matter, never overwriting a page; afterwards the memory
// of the new pages may be extracted one by one.
import { yamlString } from '../lib/yaml-string';
import { getFileName, normalizeComparablePath, normalizePath } from '../lib/path-utils';
import { chapterFileName, uniqueSiblingPath } from '../project/chapter-naming';
import { createDirectory, listDirectory, writeFileAtomic, type DirEntryInfo } from '../project/fs';
import type { ChapterExtractionRequest, ChapterExtractionSummary } from '../project/workspace-services';
import { readDocumentText } from './document-text';
import {
  CHAPTER_IMPORT_EXTENSIONS,
  chapterTitleSuffix,
  importedChapterTitle,
  isImportable,
  sortChapterSources,
  sourceNumber,
  type ChapterSource,
} from './chapter-names';

export interface ImportedChapter {
  sourcePath: string;
  path: string;
  title: string;
  chapterNumber: number;
}

/** The chapter body of an imported text: no front matter, no leading level-one heading. */
export function importedChapterBody(text: string): string {
  let body = text.replace(/^\uFEFF/, '');
  body = body.replace(/^---\r?\n[\s\S]*?\r?\n---[ \t]*(?:\r?\n|$)/, '');
  body = body.trim();
  body = body.replace(/^#[ \t]+\S[^\r\n]*(?:\r?\n){0,2}/, '');
  return body.trim();
}

export function chapterPageText(title: string, n: number, body: string, final: boolean): string {
  return ['---', 'type: chapter', `title: ${yamlString(title)}`, `chapter_number: ${n}`, `chapter_status: ${final ? 'final' : 'draft'}`, '---', '', `# ${title}`, '', body].join('\n') + '\n';
}

/** An imported chapter is named as every new chapter of the novel is (第N章-…), so it does not
 * sort and read apart from the chapters written here. */
export function chapterImportFileName(title: string, n: number): string {
  return chapterFileName(chapterTitleSuffix(title), n);
}

export async function importChapterFiles(projectPath: string, files: string[], options: { finalForMemoryExtraction: boolean }): Promise<ImportedChapter[]> {
  const sources: ChapterSource[] = files
    .filter((f) => isImportable(normalizePath(f), CHAPTER_IMPORT_EXTENSIONS))
    .map((f) => ({ path: normalizePath(f), name: getFileName(f) }));
  const folder = `${normalizeComparablePath(projectPath)}/wiki/chapters`;
  // A folder that cannot be made shows again, with its reason, at the first write.
  await createDirectory(folder).catch(() => undefined);
  const written: ImportedChapter[] = [];
  const sorted = sortChapterSources(sources);
  for (let i = 0; i < sorted.length; i++) {
    const source = sorted[i];
    try {
      const n = sourceNumber(source) ?? i + 1;
      const title = importedChapterTitle(source.name, n);
      const body = importedChapterBody(await readDocumentText(source.path));
      const path = await uniqueSiblingPath(folder, chapterImportFileName(title, n));
      await writeFileAtomic(path, chapterPageText(title, n, body, options.finalForMemoryExtraction));
      written.push({ sourcePath: source.path, path, title, chapterNumber: n });
    } catch (err) {
      console.error('[chapter-import] failed to import chapter file:', source.path, err);
    }
  }
  return written;
}

function importableFiles(entries: DirEntryInfo[], extensions: readonly string[], out: ChapterSource[] = []): ChapterSource[] {
  for (const e of entries) {
    if (e.name.startsWith('.')) continue;
    if (e.is_dir) importableFiles(e.children ?? [], extensions, out);
    else if (isImportable(e.path, extensions)) out.push({ path: normalizePath(e.path), name: e.name });
  }
  return out;
}

export async function listChapterFolderFiles(folder: string): Promise<ChapterSource[]> {
  return sortChapterSources(importableFiles(await listDirectory(folder, { includeHidden: false }), CHAPTER_IMPORT_EXTENSIONS));
}

export type ExtractionSummary = ChapterExtractionSummary;
export type ExtractionRequest = ChapterExtractionRequest;

/** One chapter at a time; a failure is counted and described, never thrown. */
export async function extractImportedChapterMemory(request: ExtractionRequest): Promise<ExtractionSummary> {
  const summary: ExtractionSummary = { completed: 0, failed: 0, cancelled: false, errors: [] };
  const total = request.chapterPaths.length;
  for (const path of request.chapterPaths) {
    if (request.signal?.aborted) break;
    request.onProgress?.({ completed: summary.completed + summary.failed, total, currentPath: path });
    const name = getFileName(path);
    try {
      const result = await request.ingestChapter(request.projectPath, path, request.reviewModel, request.signal);
      if (result.snapshot) summary.completed += 1;
      else {
        summary.failed += 1;
        summary.errors.push(`${name}：${result.error || result.failReason || '提取失败'}`);
      }
    } catch (err) {
      summary.failed += 1;
      summary.errors.push(`${name}：${err instanceof Error ? err.message : String(err)}`);
    }
  }
  summary.cancelled = !!request.signal?.aborted;
  return summary;
}
