// The outline agent's notices, raised through the shell: save failures and failed operations stay
// on screen until dismissed (or, for save failures, until an outline is saved) and show once per
// distinct text; other operation notices stay quiet; a save written under a free name says so briefly.
import { workspaceServices } from '../project/workspace-services';

const FAILURE_WORDS = ['失败', '错误', '不支持', '无法'];

const SAVE_FAILURE_KEY = 'outline-save:';

export function showSaveFailure(text: string): void {
  if (!text) return;
  workspaceServices().notify?.('error', text, { title: '大纲保存失败', persistent: true, dedupeKey: `${SAVE_FAILURE_KEY}${text}` });
}

/** An outline saved after all: the save failures still on screen no longer hold. */
export function clearSaveFailures(): void {
  workspaceServices().withdrawNotices?.(SAVE_FAILURE_KEY);
}

/** A save that kept an existing file by writing beside it says under which name it wrote. */
export function showSavedUnderNewName(text: string): void {
  workspaceServices().notify?.('info', text, { title: '大纲已保存', dedupeKey: `outline-renamed:${text}` });
}

export function showOperationNotice(text: string): void {
  if (!FAILURE_WORDS.some((w) => text.includes(w))) return;
  workspaceServices().notify?.('error', text, { title: '大纲操作失败', persistent: true, dedupeKey: `outline-op:${text}` });
}
