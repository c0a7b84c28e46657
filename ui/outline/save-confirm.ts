// What a confirmed save dialog writes: the chosen characters or the checked outline files, with the
// names and folders the writer edited, under the project's "wiki/outlines".
import { normalizeComparablePath } from '../lib/path-utils';
import { stripControls } from '../project/safe-paths';
import type { CharacterDraft, OutlineSaveDialogRequest } from './save-queue';
import type { OutlineSaveRequest } from './save-requests';
import { writeOutlineSaveRequests, type OutlineFileOps, type OutlineWriteResult, type RenamedOutlineFile, type SaveFormats } from './save-writer';

export const FOLDER_CHOICES = ['大纲', '卷纲', '章纲', '人物小传', '设定', '伏笔', '组织', '质量检查'];

/** A file name as typed in the dialog: characters a file name cannot hold removed, ".md" added back. */
export function editedFileName(typed: string): string {
  const stem = stripControls(typed).replace(/\.md$/i, '').replace(/[\\/:*?<>|"]/g, '').trim();
  return `${stem || '未命名'}.md`;
}

export interface DialogRow {
  checked: boolean;
  /** The name without ".md", as the writer edits it. */
  name: string;
  folder: string;
}

export function initialRows(item: OutlineSaveDialogRequest): DialogRow[] {
  // A name from the model may hold line breaks; the one-line field shows (and saves) it cleaned.
  return item.requests.map((r) => ({ checked: true, name: stripControls(r.fileName).replace(/\.md$/i, ''), folder: r.targetFolder }));
}

export function draftRequest(draft: CharacterDraft): OutlineSaveRequest {
  return {
    targetFolder: '人物小传',
    fileName: draft.fileName,
    fileType: 'character',
    writeMode: 'create',
    referencedSkills: ['JueseSkill/character-design'],
    sourceIntent: '保存人物小传',
    content: draft.content,
  };
}

export function confirmedRequests(item: OutlineSaveDialogRequest, rows: readonly DialogRow[], drafts: readonly CharacterDraft[]): OutlineSaveRequest[] {
  if (item.mode === 'character') return drafts.filter((d) => d.selected).map(draftRequest);
  return item.requests.flatMap((r, i) => {
    const row = rows[i];
    if (!row?.checked) return [];
    return [{ ...r, fileName: editedFileName(row.name), targetFolder: row.folder }];
  });
}

export interface ConfirmSaveEnv extends OutlineFileOps {
  projectPath: string;
  /** Re-reads the project's files after something was written. */
  refreshProject: () => Promise<void> | void;
  operationNotice: (text: string) => void;
  /** Tells the writer which names a save took in place of names already in use. */
  renamedNotice?: (text: string) => void;
  /** Takes back the save-failure notices once something was saved. */
  clearSaveFailures?: () => void;
  /** Shows the next waiting dialog. */
  closeDialog: () => void;
  reloadVolumeDigest?: () => void;
}

/** What the writer is told of new files written beside files of the same name, which stay as they were. */
export function renamedText(renamed: readonly RenamedOutlineFile[]): string {
  const names = renamed.map((r) => `「${r.requested}」已另存为「${r.used}」`).join('，');
  return `同名文件已存在，原文件未改动：${names}。`;
}

/** Writes a confirmed dialog; true when the dialog closed because something was saved. */
export async function saveConfirmedDialog(requests: OutlineSaveRequest[], formats: SaveFormats, env: ConfirmSaveEnv): Promise<boolean> {
  if (requests.length === 0) return false;
  let result: OutlineWriteResult;
  try {
    result = await writeOutlineSaveRequests({
      ...env,
      outlineRoot: `${normalizeComparablePath(env.projectPath)}/wiki/outlines`,
      confirmed: true,
      requests,
      formats: formats.md || formats.html ? formats : { md: true, html: true },
    });
  } catch (e) {
    env.operationNotice(`保存失败：${e instanceof Error ? e.message : String(e)}`);
    return false;
  }
  if (result.saved.length > 0) {
    env.clearSaveFailures?.();
    if (result.renamed.length > 0) env.renamedNotice?.(renamedText(result.renamed));
    await env.refreshProject();
    env.closeDialog();
    return true;
  }
  if (result.skipped.length > 0) env.operationNotice(result.skipped.slice(0, 2).join('\n'));
  else if (result.errors.length > 0) env.operationNotice(`保存失败：${result.errors.slice(0, 2).join('；')}`);
  else env.reloadVolumeDigest?.();
  return false;
}
