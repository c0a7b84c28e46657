// Book folders as the analysis names them: "<project>/book-analysis/<bookId>", compared without
// backslashes, doubled or trailing slashes.
import { normalizeComparablePath } from '../lib/path-utils';

export const normBook = (bookPath: string) => normalizeComparablePath(bookPath).replace(/\/{2,}/g, '/');

/** The project folder a book folder belongs to. */
export function projectOfBook(bookPath: string): string {
  const p = normBook(bookPath);
  const at = p.lastIndexOf('/book-analysis/');
  return at >= 0 ? p.slice(0, at) : p;
}

export function bookIdOf(bookPath: string): string {
  const segments = normBook(bookPath).split('/');
  return segments[segments.length - 1] ?? '';
}
