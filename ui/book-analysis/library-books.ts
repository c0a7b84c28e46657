// The books of a project as the sidebar and the view list them: every "book-analysis/book-*"
// folder whose metadata parses, with its counts of character records and skill documents, newest
// first. A folder without metadata (an import that stopped before publishing) is not a book.
import { listDirectory, readFile } from '../project/fs';
import { bookAnalysisFolder, type BookMetadata } from '../project/book-analysis/library';

export interface LibraryBook {
  id: string;
  path: string;
  title: string;
  author?: string;
  totalChapters: number;
  totalWords: number;
  createdAt: number;
  updatedAt: number;
  charactersCount: number;
  skillsCount: number;
}

async function countFiles(folder: string, suffix: string): Promise<number> {
  try {
    return (await listDirectory(folder, { maxDepth: 1 })).filter((e) => !e.is_dir && e.name.endsWith(suffix)).length;
  } catch {
    // A book without the folder has none of these yet.
    return 0;
  }
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export async function loadLibraryBooks(projectPath: string): Promise<LibraryBook[]> {
  let entries;
  try {
    entries = await listDirectory(bookAnalysisFolder(projectPath), { maxDepth: 1 });
  } catch {
    // No library folder yet: no books.
    return [];
  }
  const books: LibraryBook[] = [];
  for (const e of entries) {
    if (!e.is_dir || !e.name.startsWith('book-')) continue;
    try {
      const meta = JSON.parse(await readFile(`${e.path}/metadata.json`)) as Partial<BookMetadata>;
      if (!meta || typeof meta !== 'object') throw new Error('metadata is not an object');
      books.push({
        id: e.name,
        path: e.path,
        title: typeof meta.title === 'string' && meta.title ? meta.title : e.name,
        author: typeof meta.author === 'string' && meta.author ? meta.author : undefined,
        totalChapters: num(meta.totalChapters),
        totalWords: num(meta.totalWords),
        createdAt: num(meta.createdAt),
        updatedAt: num(meta.updatedAt),
        charactersCount: await countFiles(`${e.path}/characters`, '.json'),
        skillsCount: await countFiles(`${e.path}/skills`, '.md'),
      });
    } catch (err) {
      console.warn(`Failed to load book ${e.name}:`, err);
    }
  }
  return books.sort((a, b) => b.updatedAt - a.updatedAt);
}
