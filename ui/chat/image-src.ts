// Image sources of rendered documents. Remote and inline images load as written; every local file
// goes through the back end's file route, which serves only files inside the open project.
import { assetUrl, isAssetUrl } from '../platform';
import { isAbsolutePath, normalizePath } from '../lib/path-utils';

function fileUrlPath(url: string): string | null {
  try {
    return decodeURIComponent(new URL(url).pathname);
  } catch {
    return null;
  }
}

export function resolveImageSrc(url: string, projectPath: string | null | undefined): string {
  if (!url) return url;
  if (/^(?:https?:|data:|blob:)/i.test(url) || isAssetUrl(url)) return url;
  // A file address would bypass the project confinement of the file route; it goes through it.
  if (/^file:/i.test(url)) {
    const path = fileUrlPath(url);
    return path ? assetUrl(path) : '';
  }
  if (!projectPath) return url;
  if (isAbsolutePath(url)) return assetUrl(normalizePath(url));
  const rel = normalizePath(url).replace(/^\.\//, '');
  return assetUrl(`${normalizePath(projectPath).replace(/\/$/, '')}/wiki/${rel}`);
}
