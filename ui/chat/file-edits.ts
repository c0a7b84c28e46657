// Exact text replacements an agent reply proposes in `file_edit` blocks: read out of the reply,
// and applied only to chapter and outline files of the open project, only where the text is found.
import { readFile, realPath, writeFileAtomic } from '../project/fs';

export interface FileEdit {
  filePath: string;
  search: string;
  replace: string;
}

export interface ParsedReply {
  textContent: string;
  edits: FileEdit[];
  hasEdits: boolean;
}

export interface FileEditResult {
  filePath: string;
  success: boolean;
  error?: string;
  originalContent?: string;
  newContent?: string;
}

export const OUTSIDE_FOLDERS_ERROR = '只能修改 wiki/chapters/ 或 wiki/outlines/ 下的文件';
export const SEARCH_MISSING_ERROR = '未找到要替换的内容（search 文本不匹配）';

const BLOCK = /<file_edit\s+path="([^"]+)">\s*<search>\s*([\s\S]*?)\s*<\/search>\s*<replace>\s*([\s\S]*?)\s*<\/replace>\s*<\/file_edit>/g;
const LOOSE_BLOCK = /<file_edit\s+path="[^"]*">[\s\S]*?<\/file_edit>/g;

export function parseAgentResponse(text: string): ParsedReply {
  const edits: FileEdit[] = [];
  for (const m of text.matchAll(BLOCK)) edits.push({ filePath: m[1].trim(), search: m[2].trim(), replace: m[3].trim() });
  return { textContent: text.replace(LOOSE_BLOCK, '').trim(), edits, hasEdits: edits.length > 0 };
}

/** The file an edit may touch, or null: below the chapters or outlines folder, no ".." anywhere. */
export function editTarget(projectPath: string, proposed: string): string | null {
  const root = projectPath.replace(/\\/g, '/').replace(/\/+$/, '');
  const given = proposed.replace(/\\/g, '/');
  const target = given.startsWith(`${root}/`) ? given : `${root}/${given}`;
  const segments = target.split('/');
  if (segments.some((s) => s === '..' || s === '.')) return null;
  const inside = [`${root}/wiki/chapters/`, `${root}/wiki/outlines/`].some((folder) => target.startsWith(folder) && target.length > folder.length);
  return inside ? target.replace(/\/{2,}/g, '/') : null;
}

/** Whether the target, its links resolved, lies outside the project (also when that cannot be told). */
async function leavesProject(projectPath: string, target: string): Promise<boolean> {
  try {
    const [root, real] = await Promise.all([realPath(projectPath), realPath(target)]);
    return !real.startsWith(`${root.replace(/\/+$/, '')}/`);
  } catch {
    return true;
  }
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** Applies the edits in order, each on the file as the previous one left it; a failure never stops the rest. */
export async function applyFileEdits(projectPath: string, edits: FileEdit[]): Promise<FileEditResult[]> {
  const results: FileEditResult[] = [];
  for (const edit of edits) {
    const named = editTarget(projectPath, edit.filePath);
    // A link under the chapters folder must not carry a reply's edit out of the project.
    const target = named && !(await leavesProject(projectPath, named)) ? named : null;
    if (!target) {
      results.push({ filePath: edit.filePath, success: false, error: OUTSIDE_FOLDERS_ERROR });
      continue;
    }
    let originalContent: string | undefined;
    try {
      originalContent = await readFile(target);
      if (!edit.search || !originalContent.includes(edit.search)) {
        results.push({ filePath: edit.filePath, success: false, error: SEARCH_MISSING_ERROR, originalContent });
        continue;
      }
      const newContent = originalContent.split(edit.search).join(edit.replace);
      // Replaced whole or not at all: a torn chapter file would lose the writer's text.
      await writeFileAtomic(target, newContent);
      results.push({ filePath: edit.filePath, success: true, originalContent, newContent });
    } catch (err) {
      results.push({ filePath: edit.filePath, success: false, error: errorText(err), ...(originalContent !== undefined ? { originalContent } : {}) });
    }
  }
  return results;
}
