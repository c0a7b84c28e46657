// The actions on a review issue shared by the dashboard and the review panels: opening its chapter
// at the evidence, the AI fix dialogs (single, insert and multi-edit), view, restore and ignore, and
// the per-project state they keep.
import { create } from 'zustand';
import { message as messageBox } from '../platform/dialog';
import { normalizePath } from '../lib/path-utils';
import { extractChapterBody } from '../project/chapter-body';
import { readFile } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices } from '../project/workspace-services';
import { backupsOf, emptyDashboardState, loadDashboardState, saveDashboardState, type DashboardState } from './dashboard-state';
import type { DashboardIssue } from './dashboard-issues';
import {
  applyEdits,
  applyFix,
  defaultChapterIo,
  EMPTY_CANDIDATE,
  insertFixMessages,
  multiEditMessages,
  NO_EDITS,
  NO_INSERT_ANCHOR,
  NO_MODEL,
  NO_PROJECT,
  NO_TARGET,
  NOT_LOCATED,
  readEdits,
  readInsertAnswer,
  restoreIssue,
  snippetFixMessages,
  stripFences,
  type Edit,
  type FixSession,
} from './fixes';
import { locateAnchors, locatePassage } from './locate';
import { defaultStream, writingModel } from './review-model';
import type { ChatMessage } from '../llm';

export interface MultiSession {
  issue: DashboardIssue;
  targetPath: string;
  chapterContent: string;
  edits: Edit[];
}

interface IssueState {
  projectPath: string | null;
  state: DashboardState;
  fix: (FixSession & { busy: boolean; error: string | null }) | null;
  multi: (MultiSession & { busy: boolean; busyEdit: string | null; error: string | null }) | null;
  busyIssue: string | null;
}

export const useIssueStore = create<IssueState>()(() => ({ projectPath: null, state: emptyDashboardState(), fix: null, multi: null, busyIssue: null }));

export async function loadIssueState(projectPath: string | null): Promise<void> {
  if (!projectPath) return useIssueStore.setState({ projectPath: null, state: emptyDashboardState() });
  const state = await loadDashboardState(projectPath);
  useIssueStore.setState({ projectPath, state });
}

async function persist(state: DashboardState): Promise<void> {
  const { projectPath } = useIssueStore.getState();
  useIssueStore.setState({ state });
  if (projectPath) await saveDashboardState(projectPath, state);
}

const refuse = (text: string) => messageBox(text, { title: 'AI修改', kind: 'warning' });

/** Candidate files of an issue's target, in the order they are tried. */
export async function targetCandidates(issue: DashboardIssue, projectPath: string): Promise<string[]> {
  const base = normalizePath(projectPath).replace(/\/+$/, '');
  const out: string[] = [];
  const search = workspaceServices().searchWiki;
  const add = (p: string) => {
    if (p && !out.includes(p)) out.push(p);
  };
  if (issue.targetPath) {
    const p = normalizePath(issue.targetPath);
    if (p.includes('/wiki/')) add(p);
    else {
      add(`${base}/wiki/${p}`);
      if (!p.endsWith('.md')) add(`${base}/wiki/${p}.md`);
    }
  }
  if (search && issue.targetChapterNumber !== undefined) {
    for (const hit of await search(projectPath, `chapter_number:${issue.targetChapterNumber}`).catch(() => [])) add(hit.path);
  }
  if (search && issue.targetPath) {
    const name = normalizePath(issue.targetPath).split('/').pop() ?? '';
    const digits = /^\d{1,4}/.exec(name)?.[0];
    if (digits) for (const hit of await search(projectPath, `chapter_number:${digits}`).catch(() => [])) add(hit.path);
    for (const hit of await search(projectPath, name).catch(() => [])) add(hit.path);
  }
  return out;
}

async function readTarget(issue: DashboardIssue, projectPath: string): Promise<{ path: string; text: string } | null> {
  for (const path of await targetCandidates(issue, projectPath)) {
    try {
      return { path, text: await readFile(path) };
    } catch {
      // The next candidate.
    }
  }
  return null;
}

function showInEditor(path: string, text: string, highlight: string | null, switchView = true): void {
  const s = useWikiStore.getState();
  s.setSelectedFile(path);
  s.setFileContent(text);
  if (switchView) void s.setActiveView('wiki');
  if (highlight) s.setPendingEditorHighlight({ path, text: highlight, nonce: Date.now() });
}

/** Opens the issue's chapter, with the evidence highlighted when asked. */
export async function openIssueTarget(issue: DashboardIssue, highlight: boolean): Promise<void> {
  const projectPath = useWikiStore.getState().project?.path;
  if (!projectPath) return;
  const target = await readTarget(issue, projectPath);
  if (!target) return;
  let text: string | null = null;
  if (highlight) {
    const found = locatePassage(extractChapterBody(target.text), [issue.evidence, issue.secondaryEvidence]);
    text = found?.selection.text ?? null;
  }
  showInEditor(target.path, target.text, text);
}

async function streamText(messages: ChatMessage[], onText: (t: string) => void): Promise<string> {
  const model = writingModel();
  let text = '';
  let failure: Error | null = null;
  await defaultStream(model.config, messages, {
    onToken: (t) => {
      text += t;
      onText(text);
    },
    onDone: () => {},
    onError: (e) => {
      failure = e;
    },
  });
  if (failure) throw failure;
  return text;
}

async function fixPreconditions(issue: DashboardIssue): Promise<{ projectPath: string; path: string; text: string } | null> {
  const projectPath = useWikiStore.getState().project?.path;
  if (!projectPath) return void (await refuse(NO_PROJECT)), null;
  if (!writingModel().usable) return void (await refuse(NO_MODEL)), null;
  const target = await readTarget(issue, projectPath);
  if (!target) return void (await refuse(NO_TARGET)), null;
  return { projectPath, ...target };
}

function patchFix(patch: Partial<NonNullable<IssueState['fix']>>): void {
  const fix = useIssueStore.getState().fix;
  if (fix) useIssueStore.setState({ fix: { ...fix, ...patch } });
}

async function generateFix(): Promise<void> {
  const fix = useIssueStore.getState().fix;
  if (!fix) return;
  patchFix({ busy: true, error: null, candidateContent: fix.mode === 'insert_before' ? '' : '' });
  try {
    if (fix.mode === 'replace') {
      const answer = await streamText(snippetFixMessages(fix.issue, fix.sourceContent), (t) => patchFix({ candidateContent: t }));
      if (!answer.trim()) throw new Error(EMPTY_CANDIDATE);
      patchFix({ candidateContent: answer.trim() });
    } else {
      const chapter = extractChapterBody(await readFile(fix.targetPath));
      const answer = await streamText(insertFixMessages(fix.issue, chapter), () => {});
      const { anchorText, insertText } = readInsertAnswer(answer);
      const anchor = locatePassage(chapter, [anchorText]);
      if (!anchor) throw new Error(NO_INSERT_ANCHOR);
      patchFix({ anchor, sourceContent: anchor.selection.text, candidateContent: `${insertText}\n${anchor.selection.text}` });
    }
  } catch (err) {
    console.error('[Dashboard] rewrite failed:', err);
    patchFix({ error: err instanceof Error && err.message ? err.message : '生成失败，请稍后重试。' });
  } finally {
    patchFix({ busy: false });
  }
}

/** "AI修改" of a dashboard row. */
export async function startFix(issue: DashboardIssue): Promise<void> {
  useIssueStore.setState({ busyIssue: issue.id });
  try {
    const target = await fixPreconditions(issue);
    if (!target) return;
    if (issue.source === 'factcheck') {
      useIssueStore.setState({ fix: { mode: 'insert_before', issue, targetPath: target.path, anchor: null, sourceContent: 'AI 正在根据当前章节判断补写位置。', candidateContent: '', busy: false, error: null } });
    } else {
      const anchor = locatePassage(extractChapterBody(target.text), [issue.evidence, issue.secondaryEvidence]);
      if (!anchor) return void (await refuse(NOT_LOCATED));
      useIssueStore.setState({ fix: { mode: 'replace', issue, targetPath: target.path, anchor, sourceContent: anchor.selection.text, candidateContent: '', busy: false, error: null } });
    }
    await generateFix();
  } finally {
    useIssueStore.setState({ busyIssue: null });
  }
}

export const regenerateFix = generateFix;

export function setFixCandidate(text: string): void {
  patchFix({ candidateContent: text });
}

export function closeFix(): void {
  if (!useIssueStore.getState().fix?.busy) useIssueStore.setState({ fix: null });
}

function afterWrite(path: string, highlight: string): void {
  const s = useWikiStore.getState();
  s.bumpDataVersion();
  if (s.selectedFile && normalizePath(s.selectedFile) === normalizePath(path)) {
    void readFile(path).then((text) => showInEditor(path, text, highlight, false));
  }
}

export async function confirmFix(): Promise<void> {
  const fix = useIssueStore.getState().fix;
  if (!fix || fix.busy) return;
  try {
    const state = await applyFix(fix, useIssueStore.getState().state);
    await persist(state);
    afterWrite(fix.targetPath, fix.candidateContent);
    useIssueStore.setState({ fix: null });
  } catch (err) {
    patchFix({ error: err instanceof Error ? err.message : String(err) });
  }
}

// --- multi-edit -------------------------------------------------------------------------------

function patchMulti(patch: Partial<NonNullable<IssueState['multi']>>): void {
  const multi = useIssueStore.getState().multi;
  if (multi) useIssueStore.setState({ multi: { ...multi, ...patch } });
}

async function generateEdits(): Promise<void> {
  const multi = useIssueStore.getState().multi;
  if (!multi) return;
  patchMulti({ busy: true, error: null, edits: [] });
  try {
    const anchors = locateAnchors(multi.chapterContent, [multi.issue.evidence, multi.issue.secondaryEvidence]).map((a) => a.selection.text);
    const edits = readEdits(await streamText(multiEditMessages(multi.issue, anchors, multi.chapterContent), () => {}), multi.issue.id);
    if (!edits.length) throw new Error(NO_EDITS);
    patchMulti({ edits });
  } catch (err) {
    console.error('[ReviewView] AI review rewrite failed:', err);
    patchMulti({ error: err instanceof Error && err.message ? err.message : '生成失败，请稍后重试。' });
  } finally {
    patchMulti({ busy: false });
  }
}

/** "AI修改" of a review panel's issue. */
export async function startMultiEdit(issue: DashboardIssue): Promise<void> {
  useIssueStore.setState({ busyIssue: issue.id });
  try {
    const target = await fixPreconditions(issue);
    if (!target) return;
    useIssueStore.setState({ multi: { issue, targetPath: target.path, chapterContent: extractChapterBody(target.text), edits: [], busy: false, busyEdit: null, error: null } });
    await generateEdits();
  } finally {
    useIssueStore.setState({ busyIssue: null });
  }
}

export const regenerateAllEdits = generateEdits;

export function updateEdit(id: string, patch: Partial<Edit>): void {
  const multi = useIssueStore.getState().multi;
  if (multi) patchMulti({ edits: multi.edits.map((e) => (e.id === id ? { ...e, ...patch } : e)) });
}

export function setAllEdits(patch: Partial<Edit>): void {
  const multi = useIssueStore.getState().multi;
  if (multi) patchMulti({ edits: multi.edits.map((e) => ({ ...e, ...patch })) });
}

export async function regenerateEdit(id: string): Promise<void> {
  const multi = useIssueStore.getState().multi;
  const edit = multi?.edits.find((e) => e.id === id);
  if (!multi || !edit) return;
  patchMulti({ busyEdit: id, error: null });
  try {
    const answer = await streamText(multiEditMessages({ ...multi.issue, evidence: edit.originalText, secondaryEvidence: '' }, [edit.originalText], multi.chapterContent), () => {});
    const [first] = readEdits(answer, multi.issue.id);
    const replacement = first?.replacementText ?? (answer.includes('[') ? '' : stripFences(answer));
    if (!replacement) throw new Error('AI 没有返回可用的单条修改结果。');
    updateEdit(id, { replacementText: replacement, note: first?.note ?? edit.note, status: 'pending' });
  } catch (err) {
    patchMulti({ error: err instanceof Error && err.message ? err.message : '重新生成失败，请稍后重试。' });
  } finally {
    patchMulti({ busyEdit: null });
  }
}

export function closeMulti(): void {
  if (!useIssueStore.getState().multi?.busy) useIssueStore.setState({ multi: null });
}

export async function confirmEdits(): Promise<void> {
  const multi = useIssueStore.getState().multi;
  if (!multi || multi.busy) return;
  try {
    const body = extractChapterBody(await readFile(multi.targetPath));
    const { body: next, backups } = applyEdits(body, multi.edits, multi.issue, multi.targetPath);
    await defaultChapterIo.writeBody(multi.targetPath, next);
    const state = useIssueStore.getState().state;
    await persist({ ...state, rewrites: { ...state.rewrites, ...backups } });
    afterWrite(multi.targetPath, Object.values(backups)[0]?.replacementText ?? '');
    useIssueStore.setState({ multi: null });
  } catch (err) {
    patchMulti({ error: err instanceof Error ? err.message : String(err) });
  }
}

// --- view, restore, ignore --------------------------------------------------------------------

export async function viewFix(issue: DashboardIssue): Promise<void> {
  const backups = backupsOf(useIssueStore.getState().state, issue.id);
  if (!backups.length) return;
  const path = backups[0][1].targetPath;
  const text = await readFile(path).catch(() => null);
  if (text === null) return;
  const shown = backups.find(([, b]) => text.includes(b.replacementText))?.[1] ?? backups[0][1];
  showInEditor(path, text, shown.replacementText);
}

export async function restoreFix(issue: DashboardIssue): Promise<void> {
  const before = useIssueStore.getState().state;
  const path = backupsOf(before, issue.id)[0]?.[1].targetPath ?? issue.targetPath ?? '';
  const out = await restoreIssue(issue.id, before);
  if (out.restored) {
    await persist(out.state);
    if (out.highlight) afterWrite(path, out.highlight);
  }
  if (out.message) await messageBox(out.message, { title: '恢复原文', kind: 'warning' });
}

export async function ignoreIssue(issue: DashboardIssue): Promise<void> {
  const state = useIssueStore.getState().state;
  await persist({ ...state, ignored: { ...state.ignored, [issue.id]: true } });
}
