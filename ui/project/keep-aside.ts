// A store file that cannot be read or parsed may be the only copy of what the writer kept there,
// so it is copied beside itself, byte for byte, before any save may replace it.
import { copyFile } from './fs';

/** Where a damaged store file is kept: "<name>.corrupt-<ms>", beside the file itself. */
export function keptAsidePath(path: string, at: number): string {
  return `${path}.corrupt-${at}`;
}

/** Copies the damaged file aside and answers the copy's path. A failed copy rejects, and the
 * caller must then not save over the original: it is still the only copy. */
export async function keepDamagedFileAside(path: string, now: () => number = Date.now): Promise<string> {
  const aside = keptAsidePath(path, now());
  await copyFile(path, aside);
  return aside;
}
