// Writing a chapter file in its normal form, optionally under its canonical name 第N章-<title>.md;
// and the chapter actions built on it: committing a title and 一键排版.
import { parseFrontmatter } from '../lib/frontmatter';
import { normalizePath } from '../lib/path-utils';
import { firstHeading, readChapterMeta, setChapterTitle } from '../project/chapter-frontmatter';
import { chapterFileName, formatChapterTitle, legacyChapterPath, uniqueSiblingPath } from '../project/chapter-naming';
import { refreshProjectFileTree } from '../project/file-tree-refresh';
import { deleteFile, fileExists, writeFileAtomic } from '../project/fs';
import { moveToProjectTrash } from '../project/trash';
import { useWikiStore } from '../project/wiki-store';
import { normalizeChapterMarkdown } from './document-text';
import type { EditorSessionGuard } from './editor-session-guard';
import type { RetryAction, SavePhase } from './save-phases';

/** What the chapter writes need of the open document. */
export interface ChapterWriteHost {
  readonly guard: EditorSessionGuard;
  setBaseline(path: string, text: string): void;
  followRename(from: string, to: string, text: string): void;
  isOpen(path: string): boolean;
  currentText(): string;
  showText(path: string, text: string, remount?: boolean): void;
  setPhase(path: string, phase: SavePhase, retryAction?: RetryAction): void;
  abandonPendingSave(): void;
  snapshot(): { path: string | null };
}

export interface ChapterWriteResult {
  targetPath: string;
  markdown: string;
}

function folderOf(path: string): string {
  const p = normalizePath(path);
  return p.slice(0, p.lastIndexOf('/'));
}

/** The heading of a chapter text: its first "# " line, else its front-matter title. */
export function chapterHeading(text: string): string {
  const heading = firstHeading(text);
  if (heading) return heading;
  const title = parseFrontmatter(text).frontmatter?.title;
  return typeof title === 'string' ? title.trim() : '';
}

export function chapterNumberOfText(text: string): number | null {
  return readChapterMeta(parseFrontmatter(text).frontmatter)?.chapterNumber ?? null;
}

async function canonicalTarget(path: string, markdown: string, number: number | null): Promise<string> {
  const { frontmatter, body } = parseFrontmatter(markdown);
  const title = (typeof frontmatter?.title === 'string' ? frontmatter.title.trim() : '') || firstHeading(body);
  if (!title) return normalizePath(path);
  return uniqueSiblingPath(folderOf(path), chapterFileName(title, number), normalizePath(path));
}

export async function writeChapterFile(host: ChapterWriteHost, path: string, text: string, renameToCanonical: boolean): Promise<ChapterWriteResult> {
  const markdown = normalizeChapterMarkdown(text);
  const number = chapterNumberOfText(markdown);
  const source = normalizePath(path);
  const targetPath = renameToCanonical ? await canonicalTarget(source, markdown, number) : source;
  await writeFileAtomic(targetPath, markdown);
  const store = useWikiStore.getState();
  if (targetPath !== source) {
    if (store.selectedFile && normalizePath(store.selectedFile) === source) {
      host.followRename(source, targetPath, markdown);
      store.setSelectedFile(targetPath);
    }
    await deleteFile(source);
    const project = store.project?.path;
    if (number !== null && number > 0 && project) {
      // A same-number legacy file may hold another version of the chapter: it goes to the
      // project trash, where the writer can still restore it, rather than being deleted unseen.
      const legacy = legacyChapterPath(folderOf(source), number);
      if (legacy !== targetPath && legacy !== source && (await fileExists(legacy))) {
        await moveToProjectTrash(project, legacy, 'chapter').catch((err) => console.error('旧章节文件移入回收站失败:', err));
      }
    }
    if (project) await refreshProjectFileTree(project).catch(() => undefined);
  }
  host.setBaseline(targetPath, markdown);
  host.guard.markEditorSession(targetPath);
  const selected = useWikiStore.getState().selectedFile;
  if (selected && normalizePath(selected) === targetPath) useWikiStore.getState().setFileContent(markdown);
  useWikiStore.getState().bumpDataVersion();
  return { targetPath, markdown };
}

/** The title a committed entry becomes, or null when nothing changes. */
export function committedChapterTitle(entry: string, currentHeading: string, number: number | null): string | null {
  const text = entry.trim();
  let title: string;
  if (text) title = number !== null && number > 0 ? formatChapterTitle(number, text) : text;
  else title = currentHeading || (number !== null && number > 0 ? formatChapterTitle(number, '') : '');
  return title && title !== currentHeading ? title : null;
}

export async function commitChapterTitle(host: ChapterWriteHost, path: string, entry: string): Promise<void> {
  const current = host.currentText();
  const title = committedChapterTitle(entry, chapterHeading(current), chapterNumberOfText(current));
  if (title === null) return;
  host.abandonPendingSave();
  host.setPhase(path, 'saving');
  try {
    const { targetPath, markdown } = await writeChapterFile(host, path, setChapterTitle(current, title), true);
    host.showText(targetPath, markdown);
    host.setPhase(targetPath, 'saved');
  } catch (err) {
    console.error('章节标题同步失败:', err);
    host.setPhase(path, 'error', 'title');
  }
}

export async function formatChapter(host: ChapterWriteHost, path: string): Promise<void> {
  const markdown = normalizeChapterMarkdown(host.currentText());
  host.abandonPendingSave();
  host.showText(path, markdown);
  host.setBaseline(path, markdown);
  host.setPhase(path, 'saving');
  try {
    await writeFileAtomic(path, markdown);
    host.setPhase(path, 'saved');
  } catch (err) {
    console.error('格式化写作内容失败:', err);
    host.setPhase(path, 'error', 'format');
  }
}
