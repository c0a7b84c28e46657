// Draft chapters into the novel's chapter files. A chapter already holding the number is found by
// number (whatever its file is called), and is only replaced with overwrite on and once its old text
// sits in ".kavi/chapter-backups" under a name no other backup has; an old chapter that cannot be
// read or copied stops the import.
import { yamlString } from '../lib/yaml-string';
import { isPathInside, joinPath, normalizePath } from '../lib/path-utils';
import { chapterFileName, findChapterPath, nextChapterNumber, uniqueSiblingPath } from '../project/chapter-naming';
import { createDirectory, readFile, realPath, writeFileAtomic, writeFileIfAbsent } from '../project/fs';
import { confineBelow, writeBackupCopy } from '../project/safe-paths';
import type { StoryDraft, StoryFramework } from './records';

export interface ImportOptions {
  startChapter?: number;
  overwrite?: boolean;
  selectedIndices?: number[];
  onProgress?: (current: number, total: number, title: string) => void;
  now?: () => number;
}

export interface ImportResult {
  importedCount: number;
  chapterPaths: string[];
  startChapter: number;
  backedUpPaths: string[];
}

const three = (n: number) => String(n).padStart(3, '0');
const pad2 = (n: number) => String(n).padStart(2, '0');

/** "20300506-070809-042": the UTC date and time of a chapter backup, to the millisecond. */
export function chapterBackupStamp(at: number): string {
  const d = new Date(at);
  const date = `${d.getUTCFullYear()}${pad2(d.getUTCMonth() + 1)}${pad2(d.getUTCDate())}`;
  const time = `${pad2(d.getUTCHours())}${pad2(d.getUTCMinutes())}${pad2(d.getUTCSeconds())}`;
  return `${date}-${time}-${String(d.getUTCMilliseconds()).padStart(3, '0')}`;
}

/** Keeps the chapter text an import replaces as "chapter-{NNN}-{date}-{time}-{ms}.md"; a name an
 * earlier backup holds (two imports in one millisecond) takes "-2", "-3" …, so no backup is ever
 * written over another. */
export async function backupChapterFile(input: { projectPath: string; chapterPath: string; chapterNumber: number | null | undefined; content: string; now?: () => number }): Promise<string> {
  const project = normalizePath(input.projectPath).replace(/\/+$/, '');
  const folder = joinPath(project, '.kavi', 'chapter-backups');
  await confineBelow(project, folder, realPath, '章节备份文件夹指向本书之外（可能是链接），未做替换。');
  await createDirectory(folder);
  const num = input.chapterNumber && input.chapterNumber > 0 ? three(input.chapterNumber) : 'unknown';
  return writeBackupCopy({ folder, stem: `chapter-${num}`, ext: '.md', stamp: chapterBackupStamp((input.now ?? Date.now)()), text: input.content, writeIfAbsent: writeFileIfAbsent });
}

export function importedChapterTitle(title: string, number: number): string {
  return title.startsWith('第') ? title : `第${number}章 ${title}`;
}

export function importedChapterText(input: { number: number; title: string; frameworkId: string; frameworkTitle: string; date: string; content: string }): string {
  return [
    '---',
    'type: chapter',
    `chapter_number: ${input.number}`,
    'chapter_status: draft',
    `title: ${yamlString(input.title)}`,
    'source: story-simulation',
    `framework_id: ${yamlString(input.frameworkId)}`,
    `framework_title: ${yamlString(input.frameworkTitle)}`,
    `created: ${input.date}`,
    '---',
    '',
    `# ${input.title}`,
    '',
    input.content,
    '',
  ].join('\n');
}

export async function importDraftToChapters(projectPath: string, framework: Pick<StoryFramework, 'id' | 'title'>, draft: Pick<StoryDraft, 'chapters'>, options: ImportOptions = {}): Promise<ImportResult> {
  const project = normalizePath(projectPath).replace(/\/+$/, '');
  const folder = joinPath(project, 'wiki', 'chapters');
  await createDirectory(folder);
  const start = options.startChapter && options.startChapter > 0 ? Math.floor(options.startChapter) : await nextChapterNumber(project);
  const now = options.now ?? Date.now;
  const date = new Date(now()).toISOString().slice(0, 10);
  const picked = (options.selectedIndices && options.selectedIndices.length > 0 ? options.selectedIndices : draft.chapters.map((_, i) => i)).filter((i) => Number.isInteger(i) && i >= 0 && i < draft.chapters.length);
  if (picked.length === 0) throw new Error('未选择任何章节，请至少选择一章导入。');
  const chapterPaths: string[] = [];
  const backedUpPaths: string[] = [];
  for (let k = 0; k < picked.length; k++) {
    const chapter = draft.chapters[picked[k]];
    const number = start + k;
    options.onProgress?.(k + 1, picked.length, chapter.title);
    const existing = await findChapterPath(project, number);
    const title = importedChapterTitle(chapter.title, number);
    // A chapter of this number found elsewhere (another novel's folder never) is replaced in place,
    // under whatever name the writer gave it; a new one is named as every new chapter is (第N章-…).
    const target = existing && isPathInside(normalizePath(existing), folder) ? normalizePath(existing) : await uniqueSiblingPath(folder, chapterFileName(title, number));
    const name = target.slice(target.lastIndexOf('/') + 1);
    // A chapter file (or the chapter folder) that is a link out of the novel is not written through.
    await confineBelow(project, target, realPath, `章节文件 ${name} 指向本书之外（可能是链接），未做替换。`);
    if (existing) {
      if (!options.overwrite) throw new Error(`章节文件已存在：${name}。请先删除已有章节或选择覆盖模式。`);
      let old: string;
      try {
        old = await readFile(existing);
      } catch (e) {
        throw new Error(`无法读取原章节 ${name}，未做替换：${e instanceof Error ? e.message : String(e)}`);
      }
      try {
        backedUpPaths.push(await backupChapterFile({ projectPath: project, chapterPath: existing, chapterNumber: number, content: old, now }));
      } catch (e) {
        throw new Error(`无法备份原章节 ${name}，未做替换：${e instanceof Error ? e.message : String(e)}`);
      }
    }
    await writeFileAtomic(target, importedChapterText({ number, title, frameworkId: framework.id, frameworkTitle: framework.title, date, content: chapter.content }));
    chapterPaths.push(target);
  }
  return { importedCount: chapterPaths.length, chapterPaths, startChapter: start, backedUpPaths };
}
