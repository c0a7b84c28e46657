// Where a knowledge page's picture came from: an import puts a source document's pictures under
// "media/<document name>/", so the name leads back to the document under raw/sources. The chat's
// reference list and the search view jump from a picture to its document through it.
import { normalizePath } from '../lib/path-utils';
import { listDirectory, type DirEntryInfo } from './fs';

const root = (projectPath: string) => normalizePath(projectPath).replace(/\/+$/, '');

const MEDIA_SEGMENT = /(?:^|\/)media\/([^/]+)\//;

export async function resolveRawSourceForMedia(mediaPath: string, projectPath: string): Promise<string | null> {
  const m = MEDIA_SEGMENT.exec(mediaPath.replace(/\\/g, '/'));
  if (!m) return null;
  const name = m[1];
  let tree: DirEntryInfo[];
  try {
    tree = await listDirectory(`${root(projectPath)}/raw/sources`, { maxDepth: 30 });
  } catch {
    return null;
  }
  const walk = (entries: DirEntryInfo[]): string | null => {
    for (const e of entries) {
      if (e.is_dir) {
        const found = walk(e.children ?? []);
        if (found) return found;
        continue;
      }
      const dot = e.name.lastIndexOf('.');
      if ((dot > 0 ? e.name.slice(0, dot) : e.name) === name) return normalizePath(e.path);
    }
    return null;
  };
  return walk(tree);
}

export function resolveWikiRelativePath(path: string, projectPath: string): string {
  if (path.startsWith('/') || /^[A-Za-z]:/.test(path) || path.startsWith('\\\\')) return path;
  return `${projectPath.replace(/[\\/]+$/, '')}/wiki/${path.replace(/^\.\//, '')}`;
}
