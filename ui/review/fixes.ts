// AI fixes of review issues: the prompts and answer readers of the single, insert and multi-edit
// fixes, writing the result into the chapter with backups of what was replaced, and undoing them.
import type { ChatMessage } from '../llm';
import { normalizePath } from '../lib/path-utils';
import { extractChapterBody, replaceSelection } from '../project/chapter-body';
import { readFile, writeFileAtomic } from '../project/fs';
import { workspaceServices } from '../project/workspace-services';
import { backupsOf, type DashboardState, type RewriteBackup } from './dashboard-state';
import type { DashboardIssue } from './dashboard-issues';
import { locateExact, locatePassage, type LocatedPassage } from './locate';

export const FIX_REFUSED = 'AI修改暂时无法继续：';
export const NO_PROJECT = `${FIX_REFUSED}当前没有打开项目。`;
export const NO_MODEL = `${FIX_REFUSED}请先在设置里配置可用的 AI 模型。`;
export const NO_TARGET = `${FIX_REFUSED}没有找到对应章节，暂时无法改写。`;
export const NOT_LOCATED = `${FIX_REFUSED}没有定位到可改写的正文片段。`;
export const EMPTY_CANDIDATE = 'AI 没有返回可替换内容，请重新生成或检查模型设置。';
export const BAD_INSERT = 'AI 返回格式不正确，请重新生成。';
export const NO_INSERT_ANCHOR = 'AI 没有找到可用的补写落点，请重新生成。';
export const NO_EDITS = 'AI 没有返回可用的修改项，请重新生成或检查模型设置。';
export const APPLY_NOT_LOCATED = '原文片段已经找不到了，没有写入。请重新生成后再确认。';

const SNIPPET_SYSTEM = ['你是长篇小说编辑。', '请根据问题说明和修改建议，直接改写给定正文片段。', '不要改变未被要求修改的剧情事实、人物关系、章节时序和关键信息。', '只输出修改后的正文片段，不要解释，不要加标题，不要加引号。'];
const INSERT_SYSTEM = [
  '你是长篇小说编辑。',
  '请根据事实检查问题，为当前章节补写一小段必要的过渡事件。',
  '目标是补足中间因果、移动过程、物品转移或状态变化支撑，而不是整章重写。',
  '不要删除原文已有内容，不要改变章节主线，不要改动无关人物、时间线和设定。',
  '你必须先从当前章节正文中选择一个合适的插入锚点，再输出要插入的正文。',
  '只返回 JSON，不要解释，不要加代码块。',
  `JSON 格式：${JSON.stringify({ anchor_text: '从当前章节原文中原样复制的一句或一段锚点文本', insert_text: '需要补写到锚点前的正文内容' })}`,
];
const MULTI_SYSTEM = [
  '你是长篇小说审稿编辑。',
  '请根据审稿问题，找出当前章节中需要修改的一个或多个原文片段，并为每个片段给出替换后的正文。',
  '如果已给出可定位片段，请优先只修改这些片段；如果问题需要多处联动修改，可以补充其他必须修改的原文片段。',
  '不要整章重写，不要改变无关剧情事实、人物关系、时间线和关键设定。',
  '只返回 JSON 数组，不要解释，不要加代码块。',
  `数组元素格式：${JSON.stringify({ original_text: '当前章节中必须原样存在的原文片段', replacement_text: '替换后的正文片段', note: '简短说明' })}`,
];
const DEFAULT_SUGGESTION = '请直接修正这个问题，并保持原段落信息不丢失。';

const messages = (system: string[], parts: string[]): ChatMessage[] => [
  { role: 'system', content: system.join('\n') },
  { role: 'user', content: parts.filter((p) => p).join('\n\n') },
];

export function snippetFixMessages(issue: DashboardIssue, source: string): ChatMessage[] {
  return messages(SNIPPET_SYSTEM, [`问题说明：${issue.message}`, `修改建议：${issue.suggestion || DEFAULT_SUGGESTION}`, '需要修改的正文片段：', source]);
}

export function insertFixMessages(issue: DashboardIssue, chapter: string): ChatMessage[] {
  return messages(INSERT_SYSTEM, [
    `问题类型：${issue.detail}`,
    `问题说明：${issue.message}`,
    `修改建议：${issue.suggestion || '请补足支撑这次事实变化的中间事件。'}`,
    issue.secondaryEvidence ? `上一处证据：${issue.secondaryEvidence}` : '',
    issue.evidence ? `当前证据：${issue.evidence}` : '',
    '当前章节正文：',
    chapter,
  ]);
}

export function multiEditMessages(issue: DashboardIssue, anchors: string[], chapter: string): ChatMessage[] {
  return messages(MULTI_SYSTEM, [
    `审稿问题：${issue.message}`,
    `修改建议：${issue.suggestion || DEFAULT_SUGGESTION}`,
    issue.evidence ? `审稿证据：${issue.evidence}` : '',
    issue.secondaryEvidence ? `补充证据：${issue.secondaryEvidence}` : '',
    anchors.length ? `已定位到的候选原文片段：\n${anchors.map((a, i) => `片段${i + 1}：${a}`).join('\n\n')}` : '',
    `当前章节全文：\n${chapter}`,
  ]);
}

export function stripFences(answer: string): string {
  return answer
    .trim()
    .replace(/^```(?:json)?[ \t]*\n?/i, '')
    .replace(/\n?```$/, '')
    .trim();
}

/** The insert fix's answer read as JSON (never evaluated): the anchor and the text to put before it. */
export function readInsertAnswer(answer: string): { anchorText: string; insertText: string } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(stripFences(answer));
  } catch {
    throw new Error(BAD_INSERT);
  }
  const r = (parsed && typeof parsed === 'object' ? parsed : {}) as Record<string, unknown>;
  const anchorText = String(r.anchorText ?? r.anchor_text ?? '').trim();
  const insertText = String(r.insertText ?? r.insert_text ?? '').trim();
  if (!anchorText || !insertText) throw new Error(BAD_INSERT);
  return { anchorText, insertText };
}

export interface Edit {
  id: string;
  originalText: string;
  replacementText: string;
  note: string;
  status: 'pending' | 'ignored';
  editing: boolean;
}

export function readEdits(answer: string, issueId: string): Edit[] {
  const text = stripFences(answer);
  const first = text.indexOf('[');
  const last = text.lastIndexOf(']');
  if (first < 0 || last < first) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text.slice(first, last + 1));
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const out: Edit[] = [];
  for (const item of parsed) {
    const r = (item && typeof item === 'object' ? item : {}) as Record<string, unknown>;
    const original = String(r.original_text ?? r.originalText ?? r.search ?? '').trim();
    const replacement = String(r.replacement_text ?? r.replacementText ?? r.replace ?? '').trim();
    if (!original || !replacement) continue;
    out.push({ id: `${issueId}:edit-${out.length + 1}`, originalText: original, replacementText: replacement, note: String(r.note ?? r.reason ?? ''), status: 'pending', editing: false });
  }
  return out;
}

// --- reading and writing chapters --------------------------------------------------------------

export interface ChapterIo {
  read: (path: string) => Promise<string>;
  writeBody: (path: string, body: string) => Promise<void>;
}

/** The open editor's way when the writing area offers it, else the body swapped inside the file
 * (front matter and heading kept) with the atomic write. */
async function writeBody(path: string, body: string): Promise<void> {
  const service = workspaceServices().writeChapterBody;
  if (service) return service(path, body);
  const current = await readFile(path);
  const old = extractChapterBody(current);
  const at = old ? current.indexOf(old) : -1;
  const next = at >= 0 ? current.slice(0, at) + body + current.slice(at + old.length) : `${current.replace(/\s*$/, '')}\n\n${body}\n`;
  await writeFileAtomic(path, next);
}

export const defaultChapterIo: ChapterIo = { read: readFile, writeBody };

export interface FixSession {
  mode: 'replace' | 'insert_before';
  issue: DashboardIssue;
  targetPath: string;
  anchor: LocatedPassage | null;
  sourceContent: string;
  candidateContent: string;
}

/** Writes a single or insert fix and answers the state with its backup; throws when the passage
 * can no longer be found, so the dialog can say so instead of doing nothing. */
export async function applyFix(session: FixSession, state: DashboardState, io: ChapterIo = defaultChapterIo, now: Date = new Date()): Promise<DashboardState> {
  if (!session.anchor) throw new Error(APPLY_NOT_LOCATED);
  const body = extractChapterBody(await io.read(session.targetPath));
  let result = replaceSelection(body, session.anchor.selection, session.candidateContent);
  if (!result.ok) {
    const again = locatePassage(body, [session.sourceContent, session.anchor.evidence]);
    result = again ? replaceSelection(body, again.selection, session.candidateContent) : result;
  }
  if (!result.ok) throw new Error(APPLY_NOT_LOCATED);
  await io.writeBody(session.targetPath, result.body);
  const backup: RewriteBackup = {
    itemId: session.issue.id,
    targetPath: normalizePath(session.targetPath),
    evidence: session.anchor.evidence,
    originalText: session.sourceContent,
    replacementText: session.candidateContent,
    updatedAt: now.toISOString(),
  };
  return { ...state, rewrites: { ...state.rewrites, [session.issue.id]: backup } };
}

export function notLocatedMessage(n: number): string {
  return `有 ${n} 条原文片段没有定位到，已取消写入。请重新生成或编辑原文片段。`;
}

/** Applies the pending edits all or nothing; answers the new body and the backups to store. */
export function applyEdits(body: string, edits: Edit[], issue: DashboardIssue, targetPath: string, now: Date = new Date()): { body: string; backups: Record<string, RewriteBackup> } {
  const pending = edits.filter((e) => e.status === 'pending' && e.replacementText.trim());
  if (!pending.length) throw new Error('没有可确认的修改项。');
  let text = body;
  let missing = 0;
  const backups: Record<string, RewriteBackup> = {};
  for (const e of pending) {
    const range = locateExact(text, e.originalText);
    if (!range) {
      missing += 1;
      continue;
    }
    const original = text.slice(range.start, range.end);
    text = text.slice(0, range.start) + e.replacementText + text.slice(range.end);
    backups[e.id] = { itemId: issue.id, targetPath: normalizePath(targetPath), evidence: e.originalText, originalText: original, replacementText: e.replacementText, updatedAt: now.toISOString() };
  }
  if (missing) throw new Error(notLocatedMessage(missing));
  return { body: text, backups };
}

/** Undoes one backup on a body; null when neither the replacement nor the evidence is found. */
export function undoBackup(body: string, backup: RewriteBackup): string | null {
  const at = body.indexOf(backup.replacementText);
  if (at >= 0) return body.slice(0, at) + backup.originalText + body.slice(at + backup.replacementText.length);
  const found = locatePassage(body, [backup.evidence, backup.originalText]);
  if (!found) return null;
  return body.slice(0, found.selection.start) + backup.originalText + body.slice(found.selection.end);
}

export interface RestoreOutcome {
  state: DashboardState;
  restored: number;
  failed: number;
  /** What the writer is told when something could not be undone. */
  message: string | null;
  /** The first original put back, for the editor's highlight. */
  highlight: string | null;
}

/**
 * Undoes an issue's backups newest first. A backup that cannot be undone is kept (it holds the only
 * copy of the original), and the file is left alone when nothing could be undone.
 */
export async function restoreIssue(issueId: string, state: DashboardState, io: ChapterIo = defaultChapterIo): Promise<RestoreOutcome> {
  const backups = backupsOf(state, issueId).sort(([, a], [, b]) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
  if (!backups.length) return { state, restored: 0, failed: 0, message: null, highlight: null };
  const byPath = new Map<string, Array<[string, RewriteBackup]>>();
  for (const entry of backups) byPath.set(entry[1].targetPath, [...(byPath.get(entry[1].targetPath) ?? []), entry]);
  const rewrites = { ...state.rewrites };
  let restored = 0;
  let failed = 0;
  let highlight: string | null = null;
  for (const [path, list] of byPath) {
    let body: string;
    try {
      body = extractChapterBody(await io.read(path));
    } catch {
      failed += list.length;
      continue;
    }
    const undone: string[] = [];
    for (const [key, backup] of list) {
      const next = undoBackup(body, backup);
      if (next === null) {
        failed += 1;
        continue;
      }
      body = next;
      undone.push(key);
      highlight ??= backup.originalText;
    }
    if (!undone.length) continue;
    await io.writeBody(path, body);
    for (const key of undone) delete rewrites[key];
    restored += undone.length;
  }
  const message = failed ? `${failed} 条未能恢复` : null;
  return { state: { ...state, rewrites }, restored, failed, message, highlight };
}
