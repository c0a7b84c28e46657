// What the cards of a skill's tab say about a task, derived in one place from the task record, its
// chunk records and the live progress. The records move at different moments (a module stays
// `running` after its task was paused, its completed chunk ids are written only when it publishes,
// a skipped chunk stays `failed` in a finished task), so a card that read each field on its own
// could say "已暂停" beside "分析中" or "0/9" beside "4/9"; every card reads this instead.
import type { AnalysisProgress } from './analysis-adapter';
import type { AnalysisChunk, AnalysisModule, AnalysisSkill, AnalysisTask } from './analysis-records';
import { CHUNK_STATUS_LABELS, MODULE_STATUS_LABELS, overallPercentage, SKILL_LABELS, TASK_STATUS_LABELS } from './analysis-view-model';

type Progresses = Readonly<Record<string, AnalysisProgress>>;
type ModuleStatus = AnalysisModule['status'];

/** Task states in which a module may really be at work or halted half-way. */
const UNDER_WAY = new Set<AnalysisTask['status']>(['running', 'paused', 'failed', 'queued']);

/** A module's status as its task's state allows it: only a running task has a running module, a
 * running task's current skill is running, and a finished task leaves nothing half-done. */
export function shownModuleStatus(task: AnalysisTask, skill: AnalysisSkill, module: Pick<AnalysisModule, 'status'> | undefined): ModuleStatus {
  const status = module?.status ?? 'pending';
  if (!task.selectedSkills.includes(skill)) return status;
  if (task.status === 'running') return task.currentSkill === skill && status !== 'completed' ? 'running' : status;
  if (status !== 'running') return status;
  if (task.status === 'failed') return 'failed';
  if (task.status === 'completed') return 'completed';
  return 'pending';
}

export interface ChunkCount {
  done: number;
  all: number;
}

/** Completed chunks of a skill: the chunk records when the task has any for it (they move with
 * every chunk), else the module's own lists (a module known only from the book's manifest). */
export function chunkCount(task: AnalysisTask, skill: AnalysisSkill, chunks: readonly AnalysisChunk[], module: AnalysisModule | undefined): ChunkCount {
  const mine = chunks.filter((c) => c.taskId === task.id && c.skill === skill);
  if (mine.length) return { done: mine.filter((c) => c.status === 'completed').length, all: mine.length };
  return { done: module?.completedChunkIds?.length ?? 0, all: module?.chunkIds?.length ?? 0 };
}

/** The skill the task card counts chunks of: the current one, else the first selected skill not
 * finished yet (a task paused before its first step names none). */
function focusSkill(task: AnalysisTask): AnalysisSkill | null {
  if (task.currentSkill) return task.currentSkill;
  return task.selectedSkills.find((s) => task.modules[s]?.status !== 'completed' && task.modules[s]?.status !== 'skipped') ?? null;
}

export interface TaskCardState {
  statusLabel: string;
  /** " · 当前：" is shown only while a step is under way. */
  currentSkillLabel: string | null;
  chips: Array<{ skill: AnalysisSkill; label: string }>;
  running: boolean;
  count: ChunkCount;
  stageLabel: string | null;
  percentage: number;
}

export function taskCardState(task: AnalysisTask, chunks: readonly AnalysisChunk[], progresses: Progresses): TaskCardState {
  const focus = focusSkill(task);
  const running = task.status === 'running';
  const stage = running && task.currentSkill ? Object.entries(progresses).find(([k]) => k.startsWith(`${task.id}:${task.currentSkill}:`))?.[1]?.stageLabel : undefined;
  return {
    statusLabel: TASK_STATUS_LABELS[task.status] ?? task.status,
    currentSkillLabel: task.currentSkill && UNDER_WAY.has(task.status) ? SKILL_LABELS[task.currentSkill] : null,
    chips: task.selectedSkills.map((skill) => ({ skill, label: `${SKILL_LABELS[skill]} · ${MODULE_STATUS_LABELS[shownModuleStatus(task, skill, task.modules[skill])] ?? '待分析'}` })),
    running,
    count: focus ? chunkCount(task, focus, chunks, task.modules[focus]) : { done: 0, all: 0 },
    stageLabel: stage ?? null,
    percentage: running ? overallPercentage(task, chunks, progresses) : 0,
  };
}

export interface CurrentChunk {
  index: number;
  total: number;
  startOrder: number;
  endOrder: number;
  progress: AnalysisProgress | null;
}

export interface ModuleSectionState {
  statusLabel: string;
  range: { startOrder: number; endOrder: number } | null;
  count: ChunkCount;
  summary: string | null;
  /** Another skill of the same task that is running now. */
  otherRunning: AnalysisSkill | null;
  current: CurrentChunk | null;
  published: boolean;
  /** Changes whenever the skill publishes again: the result panels read the files anew. */
  publishedKey: string | null;
}

/** The skill section of a tab. `task` is the task the tab follows (or none) and `module` the module
 * shown: the task's when it selected the skill, else the one the book's manifest published. */
export function moduleSectionState(task: AnalysisTask | null, skill: AnalysisSkill, module: AnalysisModule | undefined, chunks: readonly AnalysisChunk[], progresses: Progresses): ModuleSectionState {
  const own = !!task && task.selectedSkills.includes(skill);
  const status = module ? (own && task ? shownModuleStatus(task, skill, module) : module.status) : null;
  const count = own && task ? chunkCount(task, skill, chunks, module) : { done: module?.completedChunkIds?.length ?? 0, all: module?.chunkIds?.length ?? 0 };
  let current: CurrentChunk | null = null;
  // A chunk is "current" only while its task is under way on this very skill; a finished task's
  // skipped chunk is listed below with its own retry, not named as the one being worked on.
  if (task && own && UNDER_WAY.has(task.status) && task.currentSkill === skill) {
    const mine = chunks.filter((c) => c.taskId === task.id && c.skill === skill);
    const at = (task.status === 'running' ? mine.find((c) => c.status === 'running') : undefined) ?? mine.find((c) => c.status === 'failed');
    if (at) current = { index: mine.indexOf(at) + 1, total: mine.length, startOrder: at.startOrder, endOrder: at.endOrder, progress: at.status === 'running' ? (progresses[`${task.id}:${skill}:${at.id}`] ?? null) : null };
  }
  const published = status === 'completed';
  return {
    statusLabel: status ? (MODULE_STATUS_LABELS[status] ?? status) : '尚未分析',
    range: module?.range ?? null,
    count,
    summary: module?.summary || null,
    otherRunning: task?.status === 'running' && task.currentSkill && task.currentSkill !== skill ? task.currentSkill : null,
    current,
    published,
    publishedKey: published && module?.resultPath ? `${module.resultPath}@${module.updatedAt}` : null,
  };
}

/** A chunk row's status line. */
export function chunkStatusLine(chunk: AnalysisChunk): string {
  return `${CHUNK_STATUS_LABELS[chunk.status] ?? chunk.status}${chunk.attempts ? ` · 尝试 ${chunk.attempts}` : ''}`;
}

/** The figure shown last for one run of a task's step. */
export interface SteadyFigure {
  key: string;
  value: number;
}

/** The overall figure never moves back while one step of one task runs: a chunk that fails or
 * starts again drops its fraction, and a retried chunk shows its old progress for a moment before
 * its new one, but the bar the writer watches only holds still until the work catches up. A new
 * step (another skill, another task) starts from its own figure. */
export function steadyPercentage(last: SteadyFigure | null, task: AnalysisTask, value: number): SteadyFigure {
  const key = `${task.id}:${task.currentSkill ?? ''}`;
  if (!last || last.key !== key) return { key, value };
  return { key, value: Math.max(last.value, value) };
}
