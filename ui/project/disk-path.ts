// The path of a project file as the writer finds it on disk. The page addresses the knowledge folder
// as "wiki/", and the file commands map that segment to the folder "KZ" where the pages are; a path
// shown to the writer names the folder on disk, so it can be found in a file manager.
import { isAbsolutePath, normalizeComparablePath, normalizePath } from '../lib/path-utils';

export const KNOWLEDGE_FOLDER_ON_DISK = 'KZ';

function swapKnowledgeFolder(rest: string): string | null {
  if (rest === 'wiki') return KNOWLEDGE_FOLDER_ON_DISK;
  return rest.startsWith('wiki/') ? `${KNOWLEDGE_FOLDER_ON_DISK}/${rest.slice(5)}` : null;
}

/** The on-disk form of a page path: "{project}/wiki/…" and a project-relative "wiki/…" name "KZ". A
 * path outside the project (or an absolute one without a known project) is shown as it is. */
export function pathOnDisk(path: string, projectPath?: string | null): string {
  const p = normalizePath(path);
  if (!isAbsolutePath(p)) return swapKnowledgeFolder(p.replace(/^\.\//, '')) ?? p;
  const root = projectPath ? normalizeComparablePath(projectPath) : '';
  if (!root || !p.startsWith(`${root}/`)) return p;
  const swapped = swapKnowledgeFolder(p.slice(root.length + 1));
  return swapped === null ? p : `${root}/${swapped}`;
}
