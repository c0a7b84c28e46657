// The evidence snippets of an analysed reference book ("analysis/evidence.json" in its folder): the
// verbatim passages the analysis chose, of which the style ones serve as writing references.
import { joinPath, normalizeComparablePath } from '../../lib/path-utils';
import { fileExists, readFile } from '../fs';

export interface EvidenceSnippet {
  id: string;
  skill: string;
  chapterId: string;
  text: string;
  enabled: boolean;
  userPinned: boolean;
  [key: string]: unknown;
}

export interface EvidenceFile {
  version: 1;
  bookId: string;
  snippets: EvidenceSnippet[];
  updatedAt: number;
}

/** Rejects only when the existence check itself fails; a missing or damaged file has no snippets. */
export async function loadEvidence(bookFolder: string): Promise<EvidenceFile> {
  const folder = normalizeComparablePath(bookFolder);
  const segments = folder.split('/');
  const empty: EvidenceFile = { version: 1, bookId: segments[segments.length - 1] || 'unknown-book', snippets: [], updatedAt: 0 };
  const path = joinPath(folder, 'analysis', 'evidence.json');
  if (!(await fileExists(path))) return empty;
  let parsed: unknown;
  try {
    parsed = JSON.parse(await readFile(path));
  } catch {
    // An unreadable or half-written file counts as no evidence; the analysis rewrites it whole.
    return empty;
  }
  const o = parsed as Partial<EvidenceFile> | null;
  if (!o || typeof o !== 'object' || o.version !== 1 || typeof o.bookId !== 'string' || !Array.isArray(o.snippets)) return empty;
  return { version: 1, bookId: o.bookId, snippets: o.snippets, updatedAt: typeof o.updatedAt === 'number' ? o.updatedAt : 0 };
}
