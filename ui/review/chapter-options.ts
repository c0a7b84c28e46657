// The review sidebar's chapter selector: the project's chapter files in chapter order, each
// labelled with its front-matter title, else its first heading, else its file name.
import { parseFrontmatter } from '../lib/frontmatter';
import { normalizePath } from '../lib/path-utils';
import { listChapterFiles } from '../project/chapter-naming';
import type { DirEntryInfo } from '../project/fs';

export interface ChapterOption {
  path: string;
  label: string;
}

/** Chapter files under the knowledge folder's chapters folder, at any depth. */
export function chapterFilesOf(tree: DirEntryInfo[]): DirEntryInfo[] {
  const out: DirEntryInfo[] = [];
  const walk = (entries: DirEntryInfo[]) => {
    for (const e of entries) {
      if (e.is_dir) walk(e.children ?? []);
      else if (/\.md$/i.test(e.name) && /\/(?:wiki|KZ)\/chapters\//.test(normalizePath(e.path))) out.push(e);
    }
  };
  walk(tree);
  return listChapterFiles(out);
}

export function chapterLabel(name: string, text: string | null): string {
  const fallback = name.replace(/\.md$/i, '');
  if (text === null) return fallback;
  const { frontmatter, body } = parseFrontmatter(text);
  const title = typeof frontmatter?.title === 'string' ? frontmatter.title.trim() : '';
  if (title) return title;
  const heading = /^# (.+)$/m.exec(body)?.[1]?.trim();
  return heading || fallback;
}

export async function chapterOptions(files: DirEntryInfo[], read: (path: string) => Promise<string>): Promise<ChapterOption[]> {
  return Promise.all(
    files.map(async (f) => {
      const text = await read(f.path).catch(() => null);
      return { path: normalizePath(f.path), label: chapterLabel(f.name, text) };
    }),
  );
}
