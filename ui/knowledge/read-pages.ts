// Every ".md" page of the knowledge folder, depth first in listing order, read 16 at a time so that
// a folder of ten thousand pages does not flood the file service; unreadable pages are skipped.
import { normalizeComparablePath } from '../lib/path-utils';
import { listDirectory, readFile, type DirEntryInfo } from '../project/fs';

export const PAGE_READ_BATCH = 16;

export interface ListedPage {
  path: string;
  name: string;
}

/** The knowledge folder's Markdown files; a failed listing throws. */
export async function listKnowledgePages(projectPath: string): Promise<ListedPage[]> {
  const entries = await listDirectory(`${normalizeComparablePath(projectPath)}/wiki`);
  const out: ListedPage[] = [];
  const walk = (list: DirEntryInfo[]) => {
    for (const e of list) {
      if (e.is_dir) walk(e.children ?? []);
      else if (e.name.endsWith('.md')) out.push({ path: e.path, name: e.name });
    }
  };
  walk(entries);
  return out;
}

/** Texts of the pages in their order; null for a page that could not be read. */
export async function readPagesInBatches(pages: readonly ListedPage[], batch = PAGE_READ_BATCH): Promise<Array<string | null>> {
  const texts: Array<string | null> = new Array(pages.length).fill(null);
  for (let i = 0; i < pages.length; i += batch) {
    const slice = pages.slice(i, i + batch);
    const got = await Promise.all(slice.map((p) => readFile(p.path).then((t) => t, () => null)));
    got.forEach((t, j) => {
      texts[i + j] = t;
    });
  }
  return texts;
}
