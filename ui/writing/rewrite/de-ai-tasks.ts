// Whole-chapter de-AI rewrites as background tasks: the task list and the review state per
// project, the gate that bounds how many rewrites stream at once, and the draft copies the review
// dialog saves. Tasks live in memory only; a restart forgets them.
import { create } from 'zustand';
import { normalizePath } from '../../lib/path-utils';
import { pageState } from '../../lib/scope';
import { useWikiStore } from '../../project/wiki-store';
import { cleanDeAiOutput, DE_AI_EMPTY_RESULT, extractChapterBody } from './de-ai-text';

export type DeAiTaskStatus = 'processing' | 'ready' | 'failed' | 'cancelled' | 'confirmed';

export interface DeAiTask {
  id: string;
  projectPath: string;
  chapterPath: string;
  chapterTitle: string;
  skillId: string | null;
  skillName: string;
  skillContent: string;
  modelName: string;
  sourceContent: string;
  status: DeAiTaskStatus;
  candidateContent: string;
  error: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface DeAiReviewState {
  open: boolean;
  chapterId: string | null;
}

export type DeAiTaskFields = Pick<DeAiTask, 'projectPath' | 'chapterPath' | 'chapterTitle' | 'skillId' | 'skillName' | 'skillContent' | 'modelName' | 'sourceContent'>;

interface DeAiTaskStore {
  tasks: DeAiTask[];
  reviews: Record<string, DeAiReviewState>;
  startTask: (fields: DeAiTaskFields) => string;
  updateTask: (id: string, patch: Partial<DeAiTask>) => void;
  finishTask: (id: string, candidate: string) => void;
  failTask: (id: string, error: string) => void;
  cancelTask: (id: string) => void;
  confirmTaskAndAdvanceReview: (id: string) => void;
  closeReview: (projectPath: string) => void;
  setReviewChapter: (projectPath: string, id: string) => void;
  isChapterProcessing: (chapterPath: string) => boolean;
}

export const CLOSED_REVIEW: DeAiReviewState = { open: false, chapterId: null };

/** Tasks and reviews are matched by this key: forward slashes, no trailing slash, drive paths lower-cased. */
export function deAiProjectKey(path: string): string {
  const p = path.replace(/\\/g, '/').replace(/\/$/, '');
  return /^[A-Za-z]:\//.test(p) || p.startsWith('//') ? p.toLowerCase() : p;
}

let counter = 0;

export const useDeAiTaskStore = create<DeAiTaskStore>((set, get) => {
  const patchTask = (id: string, patch: Partial<DeAiTask>) =>
    set((s) => ({ tasks: s.tasks.map((t) => (t.id === id ? { ...t, ...patch, updatedAt: Date.now() } : t)) }));
  const dropConfirmed = (tasks: DeAiTask[], key: string) => tasks.filter((t) => !(t.status === 'confirmed' && deAiProjectKey(t.projectPath) === key));
  return {
    tasks: [],
    reviews: {},
    startTask: (fields) => {
      const now = Date.now();
      counter += 1;
      const chapterPath = normalizePath(fields.chapterPath);
      const task: DeAiTask = { ...fields, chapterPath, id: `de-ai-task-${counter}-${now}`, status: 'processing', candidateContent: '', error: null, createdAt: now, updatedAt: now };
      set((s) => ({ tasks: [task, ...s.tasks.filter((t) => t.chapterPath !== chapterPath)] }));
      return task.id;
    },
    updateTask: patchTask,
    finishTask: (id, candidate) => {
      const task = get().tasks.find((t) => t.id === id);
      if (!task) return;
      patchTask(id, { status: 'ready', candidateContent: candidate, error: null });
      const key = deAiProjectKey(task.projectPath);
      if (!get().reviews[key]?.open) set((s) => ({ reviews: { ...s.reviews, [key]: { open: true, chapterId: id } } }));
    },
    failTask: (id, error) => patchTask(id, { status: 'failed', error }),
    cancelTask: (id) => patchTask(id, { status: 'cancelled' }),
    confirmTaskAndAdvanceReview: (id) => {
      const task = get().tasks.find((t) => t.id === id);
      if (!task) return;
      patchTask(id, { status: 'confirmed' });
      const key = deAiProjectKey(task.projectPath);
      const next = get().tasks.find((t) => t.status === 'ready' && deAiProjectKey(t.projectPath) === key);
      if (next) set((s) => ({ reviews: { ...s.reviews, [key]: { open: s.reviews[key]?.open ?? true, chapterId: next.id } } }));
      else set((s) => ({ tasks: dropConfirmed(s.tasks, key), reviews: { ...s.reviews, [key]: CLOSED_REVIEW } }));
    },
    closeReview: (projectPath) => {
      const key = deAiProjectKey(projectPath);
      set((s) => ({ tasks: dropConfirmed(s.tasks, key), reviews: { ...s.reviews, [key]: CLOSED_REVIEW } }));
    },
    setReviewChapter: (projectPath, id) => {
      const key = deAiProjectKey(projectPath);
      set((s) => ({ reviews: { ...s.reviews, [key]: { open: s.reviews[key]?.open ?? true, chapterId: id } } }));
    },
    isChapterProcessing: (chapterPath) => {
      const p = normalizePath(chapterPath);
      return get().tasks.some((t) => t.chapterPath === p && t.status === 'processing');
    },
  };
});

export function reviewStateOf(reviews: Record<string, DeAiReviewState>, projectPath: string): DeAiReviewState {
  return reviews[deAiProjectKey(projectPath)] ?? CLOSED_REVIEW;
}

// --- concurrency gate ---------------------------------------------------------------------------

export function deAiConcurrencyLimit(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() ? Number(value) : NaN;
  if (!Number.isFinite(n)) return 3;
  return Math.min(5, Math.max(1, Math.floor(n)));
}

/** The slots taken and the tasks waiting for one, the page's own. */
const gate = pageState('de-ai gate', () => ({ taken: 0, waiting: [] as Array<() => void> }));

function currentLimit(): number {
  return deAiConcurrencyLimit(useWikiStore.getState().novelConfig.deAiBatchConcurrency);
}

function grant(resolve: (release: () => void) => void): void {
  const g = gate();
  g.taken += 1;
  let released = false;
  resolve(() => {
    if (released) return;
    released = true;
    g.taken -= 1;
    pumpDeAiQueue();
  });
}

export function acquireDeAiSlot(): Promise<() => void> {
  return new Promise((resolve) => {
    const g = gate();
    if (g.taken < currentLimit() && g.waiting.length === 0) grant(resolve);
    else g.waiting.push(() => grant(resolve));
  });
}

export function pumpDeAiQueue(): void {
  const limit = currentLimit();
  const g = gate();
  while (g.taken < limit && g.waiting.length > 0) g.waiting.shift()!();
}

export const notifyDeAiConcurrencyChanged = pumpDeAiQueue;

export function finishDeAiTask(id: string, answer: string): void {
  const body = extractChapterBody(cleanDeAiOutput(answer));
  const store = useDeAiTaskStore.getState();
  if (body.trim()) store.finishTask(id, body);
  else store.failTask(id, DE_AI_EMPTY_RESULT);
}

// --- draft copies -------------------------------------------------------------------------------

export async function saveDeAiDraft(chapterPath: string, body: string, writeIfAbsent: (path: string, text: string) => Promise<boolean>, now: () => number = Date.now): Promise<string> {
  const path = normalizePath(chapterPath);
  const slash = path.lastIndexOf('/');
  const folder = slash >= 0 ? path.slice(0, slash + 1) : '';
  const stem = path.slice(slash + 1).replace(/\.md$/i, '') || 'chapter';
  const base = `${folder}${stem}-去AI味稿`;
  for (let n = 1; n <= 99; n++) {
    const candidate = n === 1 ? `${base}.md` : `${base}-${n}.md`;
    if (await writeIfAbsent(candidate, body)) return candidate;
  }
  const ms = now();
  // Bounded, so that a folder that refuses every name ends in an error instead of looping.
  for (let n = 1; n <= 999; n++) {
    const candidate = n === 1 ? `${base}-${ms}.md` : `${base}-${ms}-${n}.md`;
    if (await writeIfAbsent(candidate, body)) return candidate;
  }
  throw new Error('找不到可用的草稿文件名');
}
