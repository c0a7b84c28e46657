// Where a book's story maps live: every generation in its own folder under "<book>/story-maps",
// and a copy of the newest at the book root, which the wiki preview and the view open. Deleting a
// generation moves its folder to the project trash and lets the root copies follow the newest left.
// Also the chapters of a book as the story analysis reads them, a chosen few at a time.
import { joinPath } from '../lib/path-utils';
import { createDirectory, deleteFile, fileExists, listDirectory, readFile, readFiles, writeFileAtomic } from '../project/fs';
import { moveToProjectTrash } from '../project/trash';
import { normBook, projectOfBook } from './book-paths';
import { renderStoryMapHtml, type StoryMap } from './story-map';

export const STORY_MAP_DIR_PATTERN = /^story-map-\d+(-\d+)?$/;
export const BAD_STORY_MAP_DIR = '故事导图目录名不合法，已取消删除';

export const storyMapsFolder = (bookPath: string) => `${normBook(bookPath)}/story-maps`;

export interface StoredStoryMap {
  dirName: string;
  map: StoryMap;
  jsonPath: string;
  htmlPath: string;
}

const mapJson = (map: StoryMap) => `${JSON.stringify(map, null, 2)}\n`;

async function writeRootCopies(bookPath: string, json: string, html: string): Promise<void> {
  await writeFileAtomic(joinPath(normBook(bookPath), 'story-map.json'), json);
  await writeFileAtomic(joinPath(normBook(bookPath), 'story-map.html'), html);
}

/** Writes a generation into a folder of its own and makes the root copies match it. */
export async function writeStoryMapFiles(bookPath: string, map: StoryMap): Promise<StoredStoryMap> {
  const folder = storyMapsFolder(bookPath);
  await createDirectory(folder);
  let dirName = `story-map-${map.createdAt}`;
  for (let n = 1; await fileExists(joinPath(folder, dirName)); n++) dirName = `story-map-${map.createdAt}-${n}`;
  const dir = joinPath(folder, dirName);
  await createDirectory(dir);
  const json = mapJson(map);
  const html = renderStoryMapHtml(map);
  const jsonPath = joinPath(dir, 'story-map.json');
  const htmlPath = joinPath(dir, 'story-map.html');
  await writeFileAtomic(jsonPath, json);
  await writeFileAtomic(htmlPath, html);
  await writeRootCopies(bookPath, json, html);
  return { dirName, map, jsonPath, htmlPath };
}

const isMap = (v: unknown): v is StoryMap => !!v && typeof v === 'object' && Array.isArray((v as StoryMap).chapters);

/** The book's generations, oldest first; folders whose map does not read are passed over. */
export async function listStoryMaps(bookPath: string): Promise<StoredStoryMap[]> {
  const folder = storyMapsFolder(bookPath);
  let entries;
  try {
    entries = await listDirectory(folder);
  } catch {
    return [];
  }
  const dirs = entries.filter((e) => e.is_dir).map((e) => e.name);
  const jsonPaths = dirs.map((d) => joinPath(folder, d, 'story-map.json'));
  const texts = await readFiles(projectOfBook(bookPath), jsonPaths).catch(() => []);
  const out: StoredStoryMap[] = [];
  dirs.forEach((dirName, i) => {
    const r = texts[i];
    if (!r || 'error' in r) return;
    try {
      const map = JSON.parse(r.text) as unknown;
      if (isMap(map)) out.push({ dirName, map, jsonPath: jsonPaths[i], htmlPath: joinPath(folder, dirName, 'story-map.html') });
    } catch {
      // A folder whose map was damaged is not a generation the writer can open.
    }
  });
  return out.sort((a, b) => (Number(a.map.createdAt) || 0) - (Number(b.map.createdAt) || 0) || (a.dirName < b.dirName ? -1 : 1));
}

/** Removes one generation (to the project trash when a project is given); the root copies then
 * follow the newest generation left, or go when none is. */
export async function deleteStoryMap(bookPath: string, dirName: string, projectPath?: string): Promise<void> {
  if (typeof dirName !== 'string' || !STORY_MAP_DIR_PATTERN.test(dirName)) throw new Error(BAD_STORY_MAP_DIR);
  const dir = joinPath(storyMapsFolder(bookPath), dirName);
  if (!(await fileExists(dir))) return;
  if (projectPath) await moveToProjectTrash(projectPath, dir, 'storymap');
  else await deleteFile(dir);
  const left = await listStoryMaps(bookPath);
  const newest = left[left.length - 1];
  const root = normBook(bookPath);
  if (newest) {
    const html = await readFile(newest.htmlPath).catch(() => renderStoryMapHtml(newest.map));
    await writeRootCopies(bookPath, await readFile(newest.jsonPath), html);
  } else {
    for (const name of ['story-map.json', 'story-map.html']) {
      const path = joinPath(root, name);
      if (await fileExists(path)) await deleteFile(path);
    }
  }
}

export interface BookChapter {
  id: string;
  title: string;
  order: number;
  content: string;
}

function unquote(value: string): string {
  const v = value.trim();
  return /^(["']).*\1$/.test(v) && v.length >= 2 ? v.slice(1, -1) : v;
}

/** A chapter file's id, title and order from its front matter (the stem and 0 when missing) and
 * the text after it. */
export function parseBookChapter(text: string, stem: string): BookChapter {
  const m = /^\uFEFF?---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(text);
  const head = m?.[1] ?? '';
  const field = (k: string) => {
    const f = new RegExp(`^${k}\\s*:(.*)$`, 'm').exec(head);
    return f ? unquote(f[1]) : '';
  };
  const order = Number(field('order'));
  return {
    id: field('id') || stem,
    title: field('title') || stem,
    order: Number.isFinite(order) ? order : 0,
    content: (m ? text.slice(m[0].length) : text).trim(),
  };
}

/** The book's chapters, read a batch at a time: only those asked for when ids are given. */
export async function loadBookChapters(bookPath: string, chapterIds?: readonly string[]): Promise<BookChapter[]> {
  const folder = `${normBook(bookPath)}/chapters`;
  let stems: string[];
  if (chapterIds) {
    stems = [...chapterIds];
  } else {
    let entries;
    try {
      entries = await listDirectory(folder);
    } catch {
      return [];
    }
    stems = entries.filter((e) => !e.is_dir && e.name.endsWith('.md')).map((e) => e.name.slice(0, -3));
  }
  const results = await readFiles(projectOfBook(bookPath), stems.map((s) => `${folder}/${s}.md`));
  const wanted = chapterIds ? new Set(chapterIds) : null;
  const out: BookChapter[] = [];
  results.forEach((r, i) => {
    if ('error' in r) return;
    const chapter = parseBookChapter(r.text, stems[i]);
    if (wanted && !wanted.has(chapter.id)) return;
    out.push(chapter);
  });
  return out.sort((a, b) => a.order - b.order);
}

