// The window title: the product name, and with a project its name and the chapters' total.
import { countChapterWords } from '../project/chapter-naming';
import { listDirectory, readFile, type DirEntryInfo } from '../project/fs';
import { appWindow } from '../platform/window';
import { chaptersFolder } from './bookshelf-sources';

export const PRODUCT_NAME = '澜笺AI写作';

export function buildWindowTitle(projectName: string | null | undefined, total: number | null | undefined): string {
  const name = (projectName ?? '').trim();
  if (!name) return PRODUCT_NAME;
  const base = `${PRODUCT_NAME}｜${name}`;
  return typeof total === 'number' && Number.isFinite(total) ? `${base}｜总字数：${Math.trunc(total)}字` : base;
}

export async function applyWindowTitle(title: string): Promise<void> {
  document.title = title;
  try {
    await appWindow.setTitle(title);
  } catch {
    // The document title is set; the frame's title is a nicety.
  }
}

function markdownFiles(tree: DirEntryInfo[]): DirEntryInfo[] {
  const out: DirEntryInfo[] = [];
  for (const e of tree) {
    if (e.is_dir) out.push(...markdownFiles(e.children ?? []));
    else if (/\.md$/i.test(e.name)) out.push(e);
  }
  return out;
}

/** Unreadable chapters count as empty; a failed listing fails the total. */
export async function computeChapterTotal(projectPath: string, isStale: () => boolean): Promise<number | null> {
  const files = markdownFiles(await listDirectory(chaptersFolder(projectPath)));
  let total = 0;
  for (const f of files) {
    if (isStale()) return null;
    try {
      total += countChapterWords(await readFile(f.path));
    } catch {
      // empty
    }
  }
  return isStale() ? null : total;
}
