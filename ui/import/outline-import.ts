// Bringing outline documents into the project: single files land in "wiki/outlines", a chosen
// folder keeps its tree below a folder of its own name.
import { getFileName, getFileStem, normalizeComparablePath, normalizePath } from '../lib/path-utils';
import { slugifyFileName, uniqueSiblingPath } from '../project/chapter-naming';
import { normalizeOutlineBody } from '../project/outline-body';
import { confineBelow, stripControls } from '../project/safe-paths';
import { createDirectory, listDirectory, writeFileAtomic, type DirEntryInfo } from '../project/fs';
import { OUTLINE_IMPORT_EXTENSIONS, isImportable } from './chapter-names';
import { readDocumentText } from './document-text';

export interface PlannedOutlineFile {
  path: string;
  name: string;
  targetFolders: string[];
}

export { normalizeOutlineBody };

export function buildOutlineDocument(title: string, text: string): string {
  const body = normalizeOutlineBody(text).trim();
  // A heading of its own on the first line; a bare "#" line is no title.
  if (/^#[ \t]+\S/.test(body)) return `${body}\n`;
  const t = title.trim();
  if (t && body) return `# ${t}\n\n${body}\n`;
  if (t) return `# ${t}\n`;
  if (body) return `${body}\n`;
  return '';
}

async function importOutlineFile(projectPath: string, sourcePath: string, targetFolders: string[]): Promise<string | null> {
  if (!isImportable(normalizePath(sourcePath), OUTLINE_IMPORT_EXTENSIONS)) return null;
  const outlines = `${normalizeComparablePath(projectPath)}/wiki/outlines`;
  let folder = outlines;
  await createDirectory(folder).catch(() => undefined);
  for (const name of targetFolders) {
    // The names come from the chosen folder's tree: each is one folder of its own, never "..".
    folder = `${folder}/${slugifyFileName(name, 'folder')}`;
    // A folder already there that is a link out of the novel is neither entered nor made below.
    await confineBelow(outlines, folder);
    // A folder that cannot be made shows again, with its reason, at the write below.
    await createDirectory(folder).catch(() => undefined);
  }
  const title = stripControls(getFileStem(sourcePath)) || 'untitled';
  const text = await readDocumentText(sourcePath);
  const path = await uniqueSiblingPath(folder, `${slugifyFileName(title, 'untitled')}.md`);
  await confineBelow(outlines, path);
  await writeFileAtomic(path, buildOutlineDocument(title, text));
  return path;
}

export async function importOutlineFiles(projectPath: string, files: string[]): Promise<string[]> {
  const written: string[] = [];
  for (const file of files) {
    try {
      const path = await importOutlineFile(projectPath, file, []);
      if (path) written.push(path);
    } catch (err) {
      console.error('[outline-import] failed to import file:', file, err);
    }
  }
  return written;
}

export async function planOutlineFolderImport(folder: string): Promise<PlannedOutlineFile[]> {
  const root = normalizeComparablePath(folder);
  const rootName = getFileName(root) || 'imported-outline';
  const planned: PlannedOutlineFile[] = [];
  const walk = (entries: DirEntryInfo[], below: string[]) => {
    for (const e of entries) {
      if (e.name.startsWith('.')) continue;
      if (e.is_dir) walk(e.children ?? [], [...below, e.name]);
      else if (isImportable(e.path, OUTLINE_IMPORT_EXTENSIONS)) planned.push({ path: normalizePath(e.path), name: e.name, targetFolders: [rootName, ...below] });
    }
  };
  walk(await listDirectory(root, { includeHidden: false }), []);
  return planned;
}

export async function importOutlineFolderFiles(projectPath: string, planned: PlannedOutlineFile[]): Promise<string[]> {
  const written: string[] = [];
  for (const file of planned) {
    try {
      const path = await importOutlineFile(projectPath, file.path, file.targetFolders);
      if (path) written.push(path);
    } catch (err) {
      console.error('[outline-import] failed to import folder file:', file.path, err);
    }
  }
  return written;
}
