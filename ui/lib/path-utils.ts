// Pure path text helpers. Paths reach the front end from both Windows-style and POSIX sources, so
// backslashes are always read as separators.
export function normalizePath(path: string): string {
  // Most paths hold no backslash; they come back as they are without a pattern run over them.
  return path.includes('\\') ? path.replace(/\\/g, '/') : path;
}

export function normalizeComparablePath(path: string): string {
  const p = normalizePath(path);
  // A tree of twelve thousand pages is indexed by this on every new listing: most paths end in no
  // separator and are answered without a pattern run over them.
  return p.endsWith('/') ? p.replace(/\/+$/, '') : p;
}

export function isPathInside(path: string, folder: string): boolean {
  const p = normalizeComparablePath(path);
  const f = normalizeComparablePath(folder);
  if (!p || !f) return false;
  return p === f || p.startsWith(`${f}/`);
}

export function isChapterPathInProject(path: string, projectFolder: string): boolean {
  const chapters = `${normalizeComparablePath(projectFolder)}/wiki/chapters`;
  return isPathInside(path, chapters) && /\.md$/i.test(path);
}

export function joinPath(...parts: string[]): string {
  return parts.map(normalizePath).join('/').replace(/\/{2,}/g, '/');
}

export function getFileName(path: string): string {
  const segments = normalizePath(path).split('/');
  return segments[segments.length - 1];
}

export function getFileStem(path: string): string {
  const name = getFileName(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

export function getRelativePath(path: string, base: string): string {
  const p = normalizePath(path);
  const b = normalizePath(base).replace(/\/$/, '');
  return p.startsWith(`${b}/`) ? p.slice(b.length + 1) : p;
}

export function isAbsolutePath(path: string): boolean {
  if (!path) return false;
  return path.startsWith('/') || path.startsWith('\\\\') || path.startsWith('//') || /^[A-Za-z]:[\\/]/.test(path);
}
