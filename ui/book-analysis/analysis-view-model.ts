// The rules the book analysis view shows by: which task a skill's tab follows, the overall
// percentage of a task, the labels of statuses, and the checks of the range dialog.
import type { AnalysisProgress } from './analysis-adapter';
import type { AnalysisChunk, AnalysisSkill, AnalysisTask } from './analysis-records';
import { CHAPTER_CHAR_CAP } from './chunk-plan';

export const SKILL_LABELS: Record<AnalysisSkill, string> = { characters: '角色', story: '故事', style: '文风' };
export const SKILL_TAB_LABELS: Record<AnalysisSkill, string> = { characters: '角色 Skill', story: '故事 Skill', style: '文风 Skill' };

export const TASK_STATUS_LABELS: Record<string, string> = {
  queued: '排队中',
  running: '进行中',
  paused: '已暂停',
  failed: '失败',
  cancelled: '已取消',
  completed: '已完成',
  'awaiting-range': '待选择章节',
  'awaiting-character-selection': '待选择角色',
};

export const MODULE_STATUS_LABELS: Record<string, string> = { idle: '待分析', pending: '待分析', running: '分析中', completed: '已完成', failed: '失败', skipped: '未选择' };
export const CHUNK_STATUS_LABELS: Record<string, string> = { pending: '待处理', running: '进行中', completed: '已完成', failed: '失败', skipped: '已跳过', cancelled: '已取消' };

const LIVE = new Set(['queued', 'running', 'paused', 'failed', 'awaiting-character-selection']);

/** The task a skill's tab follows: the newest live task that selected the skill, else the newest. */
export function taskForSkill(tasks: readonly AnalysisTask[], bookId: string, skill: AnalysisSkill): AnalysisTask | null {
  const mine = tasks.filter((t) => t.bookId === bookId).sort((a, b) => b.updatedAt - a.updatedAt);
  return mine.find((t) => t.selectedSkills.includes(skill) && LIVE.has(t.status)) ?? mine[0] ?? null;
}

/** A task's overall figure: publishing and aggregating sit between 90 and 100, chunks fill 0…90. */
export function overallPercentage(task: AnalysisTask, chunks: readonly AnalysisChunk[], progresses: Readonly<Record<string, AnalysisProgress>>): number {
  const skill = task.currentSkill;
  if (!skill) return task.status === 'completed' ? 100 : 0;
  const late = progresses[`${task.id}:${skill}:publish`] ?? progresses[`${task.id}:${skill}:aggregate`];
  if (late) return Math.min(100, Math.max(90, Math.round(late.percentage)));
  const mine = chunks.filter((c) => c.taskId === task.id && c.skill === skill);
  if (!mine.length) {
    const any = Object.entries(progresses).find(([k]) => k.startsWith(`${task.id}:${skill}:`));
    return any ? Math.round(any[1].percentage) : 0;
  }
  const done = mine.filter((c) => c.status === 'completed').length;
  const running = mine.filter((c) => c.status === 'running').reduce((n, c) => n + (progresses[`${task.id}:${skill}:${c.id}`]?.percentage ?? 0) / 100, 0);
  return Math.min(90, Math.round(((done + running) / mine.length) * 90));
}

export const MAX_RANGE_CHAPTERS = 100;

/** The first problem of a chosen range, or null. The fields take any chapter of the book; only
 * the length of one run is limited. */
export function rangeProblem(start: number, end: number, chapterOrders: readonly number[]): string | null {
  const n = chapterOrders.length;
  if (!Number.isFinite(start) || start <= 0) return '起始章节必须大于 0';
  if (!Number.isFinite(end) || end < start) return '结束章节不能小于起始章节';
  if (end - start + 1 > MAX_RANGE_CHAPTERS) return '单次最多分析 100 章，请分批处理';
  if (end > n) return `本作品共 ${n} 章，最多只能选择第 ${n} 章`;
  const present = new Set(chapterOrders);
  for (let k = start; k <= end; k++) if (!present.has(k)) return `第 ${k} 章不存在，请根据作品实际章节范围选择`;
  return null;
}

export function rangeHint(n: number): string {
  return `当前作品共 ${n} 章；单次最多分析 100 章，请选择第 1～${n} 章。`;
}

export function longChapters(chapters: ReadonlyArray<{ order: number; wordCount: number }>, start: number, end: number): number[] {
  return chapters.filter((c) => c.order >= start && c.order <= end && c.wordCount > CHAPTER_CHAR_CAP).map((c) => c.order);
}

const grouped = new Intl.NumberFormat('zh-CN');

/** One request's line in the usage block. */
export function traceStageLabel(stage: string | undefined): string {
  if (!stage) return '请求';
  if (stage === 'verification' || stage.startsWith('verification')) return '后台验证';
  if (stage === 'recognition' || stage.endsWith(':recognition')) return '角色识别';
  if (stage === 'skill-generation') return '角色技能生成';
  const [skill, phase] = stage.split(':');
  const name = skill === 'characters' ? '角色' : skill === 'story' ? '故事' : skill === 'style' ? '文风' : '分析';
  const step = phase === 'chunk' ? '区块' : phase === 'aggregate' ? '汇总' : phase === 'publish' ? '发布' : '请求';
  return `${name}${step}`;
}

export const formatCount = (n: number | undefined) => (typeof n === 'number' && Number.isFinite(n) ? grouped.format(Math.round(n)) : '未完整提供');
