// Writing confirmed save requests under the project's "wiki/outlines": every target checked to lie
// inside that folder by its real path, new files never overwrite (a free "-2" … name is taken), and
// a file about to be replaced (by replace, patch, or the page beside an appended outline) copied
// first to ".kavi/outline-backups" under a name of its own, so a wrong save can be undone.
import { normalizeComparablePath } from '../lib/path-utils';
import { normalizeOutlineBody } from '../project/outline-body';
import { backupStampMs, cleanNameText, fitSegment, isConfinedBelow, isDotSegment, relativeFolderSegments, writeBackupCopy, type RealPathOf } from '../project/safe-paths';
import type { OutlineSaveRequest } from './save-requests';

export interface SaveFormats {
  md: boolean;
  html: boolean;
}

export interface OutlineFileOps {
  createFolder: (path: string) => Promise<void>;
  fileExists: (path: string) => Promise<boolean>;
  /** Absent where the environment cannot read files back: appends are then skipped. */
  readFile?: (path: string) => Promise<string>;
  writeFile: (path: string, text: string) => Promise<void>;
  /** Used for replace, patch and append, where an interrupted write would damage a kept file. */
  writeFileAtomic?: (path: string, text: string) => Promise<void>;
  /** Creates a file only where none is (copies of replaced files); else the existence check and a write. */
  writeFileIfAbsent?: (path: string, text: string) => Promise<boolean>;
  /** The path with its links resolved: every target must lie below the outline folder by it. */
  realPath: RealPathOf;
}

export interface WriteOutlineInput extends OutlineFileOps {
  outlineRoot: string;
  confirmed: boolean;
  requests: readonly OutlineSaveRequest[];
  formats?: SaveFormats;
  /** Where copies of replaced files go; by default "{project}/.kavi/outline-backups". */
  backupRoot?: string;
  now?: () => Date;
}

export interface SavedOutlineFile {
  path: string;
  fileName: string;
  writeMode: string;
}

/** A new file that took a free name because one of its files' names was taken. */
export interface RenamedOutlineFile {
  /** The name the request asked for (cleaned and fitted as written). */
  requested: string;
  /** The name it was written under. */
  used: string;
}

export interface OutlineWriteResult {
  saved: SavedOutlineFile[];
  skipped: string[];
  errors: string[];
  renamed: RenamedOutlineFile[];
}

export const PARENT_FOLDER_ERROR = '目标文件夹不能包含上级目录。';
export const ABSOLUTE_FOLDER_ERROR = '目标文件夹不能使用绝对路径。';
export const NAME_SEPARATOR_ERROR = '文件名不能包含路径分隔符。';
export const EMPTY_NAME_ERROR = '文件名不能为空。';
export const OUTSIDE_OUTLINES_ERROR = '目标文件夹指向大纲目录之外（可能是链接），已拒绝写入。';

function defaultBackupRoot(root: string): string {
  const project = root.replace(/\/wiki\/outlines$/i, '');
  return `${project}/.kavi/outline-backups`;
}

/** "20261218T134400123Z": the copy's time, to the millisecond. */
export const backupStamp = backupStampMs;

const splitName = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? { base: name.slice(0, dot), ext: name.slice(dot) } : { base: name, ext: '' };
};

/** Where one request writes: its folder below the outline root, the folder as written below it,
 * and the file's base name and extension. */
export interface OutlineTarget {
  folder: string;
  folderRel: string;
  base: string;
  ext: string;
}

// The longest extension a request writes beside its Markdown; the base name leaves room for it.
const LONGEST_SIBLING_EXT = '.html';

/** The target of a request, from model text or the dialog: NFKC and control characters cleaned
 * before the checks (so "‥" or "．．" is the ".." it becomes), each name fitted to the name limit. */
export function outlineRequestTarget(outlineRoot: string, request: Pick<OutlineSaveRequest, 'targetFolder' | 'fileName'>): OutlineTarget | { error: string } {
  const root = normalizeComparablePath(outlineRoot);
  const rel = relativeFolderSegments(String(request.targetFolder ?? '').replace(/\\/g, '/').replace(/^\/+/, ''));
  if (!rel.ok) return { error: rel.reason === 'parent' ? PARENT_FOLDER_ERROR : ABSOLUTE_FOLDER_ERROR };
  const name = cleanNameText(request.fileName);
  if (!name) return { error: EMPTY_NAME_ERROR };
  if (/[\\/]/.test(name)) return { error: NAME_SEPARATOR_ERROR };
  const { base, ext } = splitName(name);
  if (!base.trim() || isDotSegment(base)) return { error: EMPTY_NAME_ERROR };
  const room = ext.length > LONGEST_SIBLING_EXT.length ? ext : LONGEST_SIBLING_EXT;
  const fitted = fitSegment(base, room).slice(0, -room.length);
  const folderRel = rel.segments.join('/');
  return { folder: folderRel ? `${root}/${folderRel}` : root, folderRel, base: fitted, ext };
}

interface RequestFile {
  path: string;
  name: string;
  text: string;
}

/** The files a request writes for a given base name, each with its text. */
function requestFiles(folder: string, request: OutlineSaveRequest, formats: SaveFormats, base: string, ext: string): RequestFile[] {
  const files: RequestFile[] = [];
  if (formats.md) files.push({ path: `${folder}/${base}${ext}`, name: `${base}${ext}`, text: normalizeOutlineBody(request.content) });
  if (formats.html && request.htmlContent) files.push({ path: `${folder}/${base}.html`, name: `${base}.html`, text: request.htmlContent });
  if (formats.html && request.fileType === 'volume-outline' && request.structuredData) {
    files.push({ path: `${folder}/${base}.json`, name: `${base}.json`, text: request.structuredData });
  }
  return files;
}

/** The existing files a confirmed save would replace (a copy of each is kept first): every file of
 * a replace or patch that is there, and the HTML page beside an appended outline. */
export interface PlannedReplacement {
  path: string;
  /** Folder and name below the outline root, as the dialog shows it. */
  shown: string;
  writeMode: string;
}

export async function plannedReplacements(input: { outlineRoot: string; requests: readonly OutlineSaveRequest[]; formats: SaveFormats; fileExists: (path: string) => Promise<boolean> }): Promise<PlannedReplacement[]> {
  const out: PlannedReplacement[] = [];
  for (const request of input.requests) {
    const target = outlineRequestTarget(input.outlineRoot, request);
    if ('error' in target) continue;
    let files: RequestFile[];
    if (request.writeMode === 'replace' || request.writeMode === 'patch') files = requestFiles(target.folder, request, input.formats, target.base, target.ext);
    else if (request.writeMode === 'append') files = requestFiles(target.folder, request, { md: false, html: input.formats.html }, target.base, target.ext).filter((f) => f.name.endsWith('.html'));
    else continue;
    for (const f of files) {
      if (!(await input.fileExists(f.path))) continue;
      out.push({ path: f.path, shown: target.folderRel ? `${target.folderRel}/${f.name}` : f.name, writeMode: request.writeMode });
    }
  }
  return out;
}

export async function writeOutlineSaveRequests(input: WriteOutlineInput): Promise<OutlineWriteResult> {
  const root = normalizeComparablePath(input.outlineRoot);
  const formats = input.formats ?? { md: true, html: true };
  const atomic = input.writeFileAtomic ?? input.writeFile;
  const backupRoot = normalizeComparablePath(input.backupRoot ?? defaultBackupRoot(root));
  const now = input.now ?? (() => new Date());
  const result: OutlineWriteResult = { saved: [], skipped: [], errors: [], renamed: [] };
  // Every file is written only once it lies below the outline folder by its real path.
  const inside = (path: string) => isConfinedBelow(root, path, input.realPath);
  const allInside = async (files: RequestFile[]) => {
    for (const f of files) if (!(await inside(f.path))) return false;
    return true;
  };

  for (const request of input.requests) {
    const target = outlineRequestTarget(root, request);
    if ('error' in target) {
      result.errors.push(target.error);
      continue;
    }
    const { folder, folderRel, base, ext } = target;
    if (folder !== root && !(await inside(folder))) {
      result.errors.push(OUTSIDE_OUTLINES_ERROR);
      continue;
    }
    await input.createFolder(folder);
    const filesFor = (b: string, e: string) => requestFiles(folder, request, formats, b, e);

    if (request.writeMode === 'replace' || request.writeMode === 'patch') {
      if (!input.confirmed) {
        result.skipped.push(`已跳过 ${request.fileName}：${request.writeMode} 需要用户明确确认。`);
        continue;
      }
      const files = filesFor(base, ext);
      if (!(await allInside(files))) {
        result.errors.push(OUTSIDE_OUTLINES_ERROR);
        continue;
      }
      for (const f of files) {
        if (!(await input.fileExists(f.path))) continue;
        await backUp(input, f.path, f.name, folderRel, backupRoot, now());
      }
      for (const f of files) {
        await atomic(f.path, f.text);
        result.saved.push({ path: f.path, fileName: f.name, writeMode: request.writeMode });
      }
      continue;
    }

    if (request.writeMode === 'append') {
      if (!input.readFile) {
        result.skipped.push(`已跳过 ${request.fileName}：当前环境缺少追加读取能力。`);
        continue;
      }
      const name = `${base}${ext}`;
      const path = `${folder}/${name}`;
      const html = input.confirmed && formats.html && request.htmlContent ? { path: `${folder}/${base}.html`, name: `${base}.html`, text: request.htmlContent } : null;
      if (!(await allInside(html ? [{ path, name, text: '' }, html] : [{ path, name, text: '' }]))) {
        result.errors.push(OUTSIDE_OUTLINES_ERROR);
        continue;
      }
      const existing = (await input.fileExists(path)) ? await input.readFile(path) : '';
      // The kept text loses only its trailing white space: its front matter, if any, stays.
      const before = existing.replace(/\s+$/, '');
      const added = normalizeOutlineBody(request.content).trim();
      const text = before ? `${before}\n\n${added}\n` : `${added}\n`;
      // The page beside the outline is replaced whole, so the writer's page is kept first.
      if (html && (await input.fileExists(html.path))) await backUp(input, html.path, html.name, folderRel, backupRoot, now());
      await atomic(path, text);
      result.saved.push({ path, fileName: name, writeMode: 'append' });
      if (html) {
        await atomic(html.path, html.text);
        result.saved.push({ path: html.path, fileName: html.name, writeMode: 'append' });
      }
      continue;
    }

    // create: the first free name, so an earlier file of the same name is never touched.
    const taken = async (b: string) => {
      for (const f of filesFor(b, ext)) if (await input.fileExists(f.path)) return true;
      return false;
    };
    const variant = (suffix: string) => fitSegment(base, `${suffix}${LONGEST_SIBLING_EXT}`).slice(0, -LONGEST_SIBLING_EXT.length);
    let chosen = base;
    if (await taken(base)) {
      chosen = variant(`-${Date.now()}`);
      for (let i = 2; i <= 99; i++) {
        if (!(await taken(variant(`-${i}`)))) {
          chosen = variant(`-${i}`);
          break;
        }
      }
    }
    const files = filesFor(chosen, ext);
    if (!(await allInside(files))) {
      result.errors.push(OUTSIDE_OUTLINES_ERROR);
      continue;
    }
    for (const f of files) {
      await atomic(f.path, f.text);
      result.saved.push({ path: f.path, fileName: f.name, writeMode: request.writeMode });
    }
    if (chosen !== base && files.length > 0) result.renamed.push({ requested: `${base}${ext}`, used: `${chosen}${ext}` });
  }
  return result;
}

/** Copies a file about to be replaced into the backups, under a name no earlier copy has. */
async function backUp(ops: OutlineFileOps, path: string, name: string, folderRel: string, backupRoot: string, at: Date): Promise<void> {
  if (!ops.readFile) throw new Error(`无法备份 ${name}：当前环境不能读取原文件，已停止替换。`);
  let text: string;
  try {
    text = await ops.readFile(path);
  } catch (e) {
    throw new Error(`无法备份 ${name}：${e instanceof Error ? e.message : String(e)}，已停止替换。`);
  }
  const { base, ext } = splitName(name);
  const folder = folderRel ? `${backupRoot}/${folderRel}` : backupRoot;
  if (folderRel && !(await isConfinedBelow(backupRoot, folder, ops.realPath))) throw new Error(`无法备份 ${name}：备份文件夹指向备份目录之外，已停止替换。`);
  await ops.createFolder(folder);
  const write = ops.writeFileAtomic ?? ops.writeFile;
  const writeIfAbsent =
    ops.writeFileIfAbsent ??
    (async (p: string, t: string) => {
      if (await ops.fileExists(p)) return false;
      await write(p, t);
      return true;
    });
  await writeBackupCopy({ folder, stem: base, ext, stamp: backupStamp(at), text, writeIfAbsent });
}
