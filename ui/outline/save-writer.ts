// Writing confirmed save requests under the project's "wiki/outlines": every target checked to lie
// inside that folder, new files never overwrite (a free "-2" … name is taken), and a file about to
// be replaced or patched copied first to ".kavi/outline-backups" so a wrong "replace" can be undone.
import { isPathInside, normalizeComparablePath } from '../lib/path-utils';
import { normalizeOutlineBody } from '../project/outline-body';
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

export interface OutlineWriteResult {
  saved: SavedOutlineFile[];
  skipped: string[];
  errors: string[];
}

export const PARENT_FOLDER_ERROR = '目标文件夹不能包含上级目录。';

/** Resolves "." and ".." segments of a slash path so that the containment check sees the real target. */
function resolveDots(path: string): string {
  const absolute = path.startsWith('/');
  const out: string[] = [];
  for (const seg of path.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') out.pop();
    else out.push(seg);
  }
  return `${absolute ? '/' : ''}${out.join('/')}`;
}

function defaultBackupRoot(root: string): string {
  const project = root.replace(/\/wiki\/outlines$/i, '');
  return `${project}/.kavi/outline-backups`;
}

/** "20261218T134400Z": UTC, sortable, and safe in a file name on every system. */
export function backupStamp(at: Date): string {
  return at.toISOString().replace(/\.\d{3}Z$/, 'Z').replace(/[-:]/g, '');
}

const splitName = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? { base: name.slice(0, dot), ext: name.slice(dot) } : { base: name, ext: '' };
};

export async function writeOutlineSaveRequests(input: WriteOutlineInput): Promise<OutlineWriteResult> {
  const root = normalizeComparablePath(input.outlineRoot);
  const formats = input.formats ?? { md: true, html: true };
  const atomic = input.writeFileAtomic ?? input.writeFile;
  const backupRoot = normalizeComparablePath(input.backupRoot ?? defaultBackupRoot(root));
  const now = input.now ?? (() => new Date());
  const result: OutlineWriteResult = { saved: [], skipped: [], errors: [] };

  for (const request of input.requests) {
    const folderRel = request.targetFolder.replace(/\\/g, '/').replace(/^\/+|\/+$/g, '');
    const folder = resolveDots(`${root}/${folderRel}`);
    const mdTarget = resolveDots(`${folder}/${request.fileName}`);
    if (!isPathInside(folder, root) || !isPathInside(mdTarget, folder) || mdTarget === folder) {
      result.errors.push(PARENT_FOLDER_ERROR);
      continue;
    }
    await input.createFolder(folder);
    const { base, ext } = splitName(request.fileName);

    // The paths a request writes for a given base name, each with its text.
    const filesFor = (b: string, e: string): Array<{ path: string; name: string; text: string }> => {
      const files: Array<{ path: string; name: string; text: string }> = [];
      if (formats.md) files.push({ path: `${folder}/${b}${e}`, name: `${b}${e}`, text: normalizeOutlineBody(request.content) });
      if (formats.html && request.htmlContent) files.push({ path: `${folder}/${b}.html`, name: `${b}.html`, text: request.htmlContent });
      if (formats.html && request.fileType === 'volume-outline' && request.structuredData) {
        files.push({ path: `${folder}/${b}.json`, name: `${b}.json`, text: request.structuredData });
      }
      return files;
    };

    if (request.writeMode === 'replace' || request.writeMode === 'patch') {
      if (!input.confirmed) {
        result.skipped.push(`已跳过 ${request.fileName}：${request.writeMode} 需要用户明确确认。`);
        continue;
      }
      const files = filesFor(base, ext);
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
      const path = `${folder}/${request.fileName}`;
      const existing = (await input.fileExists(path)) ? await input.readFile(path) : '';
      // The kept text loses only its trailing white space: its front matter, if any, stays.
      const before = existing.replace(/\s+$/, '');
      const added = normalizeOutlineBody(request.content).trim();
      const text = before ? `${before}\n\n${added}\n` : `${added}\n`;
      await atomic(path, text);
      result.saved.push({ path, fileName: request.fileName, writeMode: 'append' });
      if (input.confirmed && formats.html && request.htmlContent) {
        const htmlPath = `${folder}/${base}.html`;
        await atomic(htmlPath, request.htmlContent);
        result.saved.push({ path: htmlPath, fileName: `${base}.html`, writeMode: 'append' });
      }
      continue;
    }

    // create: the first free name, so an earlier file of the same name is never touched.
    let chosen = base;
    const taken = async (b: string) => {
      for (const f of filesFor(b, ext)) if (await input.fileExists(f.path)) return true;
      return false;
    };
    if (await taken(base)) {
      chosen = `${base}-${Date.now()}`;
      for (let i = 2; i <= 99; i++) {
        if (!(await taken(`${base}-${i}`))) {
          chosen = `${base}-${i}`;
          break;
        }
      }
    }
    for (const f of filesFor(chosen, ext)) {
      await atomic(f.path, f.text);
      result.saved.push({ path: f.path, fileName: f.name, writeMode: request.writeMode });
    }
  }
  return result;
}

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
  await ops.createFolder(folder);
  await (ops.writeFileAtomic ?? ops.writeFile)(`${folder}/${base}-${backupStamp(at)}${ext}`, text);
}
