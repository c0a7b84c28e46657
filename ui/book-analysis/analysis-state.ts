// The analysis records of a project as the last run left them. A run the program did not finish
// (it was closed or killed) comes back paused, its running chunks pending again, and a chunk that
// says completed but lost its result is done again rather than trusted. A task keeps its range's
// chunk plan: a planned chunk without a record of that plan is pending. A task written before the
// plan was kept has its chunks from their records alone.
import { listDirectory, readFiles } from '../project/fs';
import type { DirEntryInfo } from '../project/fs';
import { bookAnalysisFolder, projectKey } from '../project/book-analysis/library';
import {
  ANALYSIS_SKILLS,
  analysisFolder,
  normBook,
  plannedChunk,
  SAFE_ID,
  saveAnalysisChunk,
  saveAnalysisTask,
  type AnalysisChunk,
  type AnalysisChunkPlan,
  type AnalysisTask,
} from './analysis-records';

export const INTERRUPTED_BY_CLOSE = '软件上次关闭时分析尚未完成';

async function listOrNone(path: string, maxDepth: number): Promise<DirEntryInfo[]> {
  try {
    return await listDirectory(path, { maxDepth });
  } catch {
    return [];
  }
}

function parsed(text: string): Record<string, unknown> | null {
  try {
    const v = JSON.parse(text) as unknown;
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function isTask(v: Record<string, unknown> | null, folder: string): v is Record<string, unknown> & AnalysisTask {
  return (
    !!v &&
    v.version === 1 &&
    typeof v.id === 'string' &&
    typeof v.bookId === 'string' &&
    typeof v.bookPath === 'string' &&
    Array.isArray(v.selectedSkills) &&
    typeof v.status === 'string' &&
    !!v.modules &&
    typeof v.modules === 'object' &&
    normBook(v.bookPath) === folder
  );
}

function isChunk(v: Record<string, unknown> | null, taskId: string, skill: string): v is Record<string, unknown> & AnalysisChunk {
  return !!v && v.version === 1 && typeof v.id === 'string' && v.taskId === taskId && v.skill === skill && Array.isArray(v.chapterIds) && typeof v.status === 'string';
}

const finite = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);

/** The task's chunk plan when it is whole; a damaged one counts as none (the records alone then). */
function planOf(task: AnalysisTask): AnalysisChunkPlan | null {
  const plan = task.chunkPlan as unknown;
  if (!plan || typeof plan !== 'object') return null;
  const { id, chunks } = plan as Record<string, unknown>;
  if (typeof id !== 'string' || !id || !Array.isArray(chunks)) return null;
  const whole = chunks.every((c: unknown) => {
    if (!c || typeof c !== 'object') return false;
    const p = c as Record<string, unknown>;
    return typeof p.id === 'string' && SAFE_ID.test(p.id) && Array.isArray(p.chapterIds) && p.chapterIds.every((x) => typeof x === 'string') && finite(p.startOrder) && finite(p.endOrder) && finite(p.wordCount);
  });
  return whole ? (plan as AnalysisChunkPlan) : null;
}

export async function loadAnalysisState(projectPath: string, now: () => number = Date.now): Promise<{ tasks: AnalysisTask[]; chunks: AnalysisChunk[] }> {
  const root = bookAnalysisFolder(projectPath);
  const project = projectKey(projectPath);
  const books = (await listOrNone(root, 1)).filter((e) => e.is_dir && e.name.startsWith('book-')).map((e) => `${root}/${e.name}`);
  const tasks: AnalysisTask[] = [];
  const chunks: AnalysisChunk[] = [];
  for (const book of books) {
    const taskFiles = (await listOrNone(`${analysisFolder(book)}/tasks`, 1)).filter((e) => !e.is_dir && e.name.endsWith('.json')).map((e) => `${analysisFolder(book)}/tasks/${e.name}`);
    if (!taskFiles.length) continue;
    const bookTasks: AnalysisTask[] = [];
    for (const r of await readFiles(project, taskFiles)) {
      if ('error' in r) continue;
      const t = parsed(r.text);
      if (isTask(t, book)) bookTasks.push(t);
    }
    // Every chunk file of the book's tasks in one read; the same listing tells which results exist.
    const wanted: Array<{ path: string; task: AnalysisTask; skill: string }> = [];
    const resultFiles = new Set<string>();
    for (const task of bookTasks) {
      const folder = `${analysisFolder(book)}/chunks/${task.id}`;
      for (const skillDir of await listOrNone(folder, 2)) {
        if (!skillDir.is_dir || !(ANALYSIS_SKILLS as readonly string[]).includes(skillDir.name)) continue;
        for (const f of skillDir.children ?? []) {
          const path = `${folder}/${skillDir.name}/${f.name}`;
          if (f.is_dir || !f.name.endsWith('.json')) continue;
          if (f.name.endsWith('.result.json')) resultFiles.add(path);
          else wanted.push({ path, task, skill: skillDir.name });
        }
      }
    }
    const read = await readFiles(project, wanted.map((w) => w.path));
    for (const task of bookTasks) {
      if (task.status === 'running') {
        task.status = 'paused';
        task.error = INTERRUPTED_BY_CLOSE;
        task.updatedAt = now();
        await saveAnalysisTask(task);
      }
      tasks.push(task);
    }
    const perKey = new Map<string, AnalysisChunk[]>();
    // Of a planned task, the records of its plan by chunk; the chunks without one are pending.
    const planned = new Map<string, AnalysisChunkPlan>();
    for (const task of bookTasks) {
      const plan = planOf(task);
      if (plan) planned.set(task.id, plan);
    }
    const recorded = new Map<string, AnalysisChunk>();
    for (let i = 0; i < wanted.length; i++) {
      const r = read[i];
      if ('error' in r) continue;
      const c = parsed(r.text);
      if (!isChunk(c, wanted[i].task.id, wanted[i].skill)) continue;
      const plan = planned.get(c.taskId);
      // A record of an earlier range (left when its folder could not be removed) is not this one's.
      if (plan && (c.planId !== plan.id || !plan.chunks.some((p) => p.id === c.id))) continue;
      let changed = false;
      if (c.status === 'running') {
        c.status = 'pending';
        changed = true;
      } else if (c.status === 'completed' && !(c.resultPath && resultFiles.has(normBook(c.resultPath)))) {
        c.status = 'pending';
        c.resultPath = null;
        changed = true;
      }
      if (changed) {
        c.error = null;
        c.startedAt = null;
        c.completedAt = null;
        c.updatedAt = now();
        await saveAnalysisChunk(book, c);
      }
      if (plan) recorded.set(`${c.taskId}/${c.skill}/${c.id}`, c);
      else {
        const key = `${c.taskId}/${c.skill}`;
        perKey.set(key, [...(perKey.get(key) ?? []), c]);
      }
    }
    for (const task of bookTasks) {
      const plan = planned.get(task.id);
      if (!plan) continue;
      for (const skill of ANALYSIS_SKILLS) {
        const listed = task.modules[skill]?.chunkIds;
        const ids = new Set(Array.isArray(listed) ? listed : []);
        const list = plan.chunks.filter((p) => ids.has(p.id)).map((p) => recorded.get(`${task.id}/${skill}/${p.id}`) ?? plannedChunk(task.id, skill, plan.id, p, task.updatedAt));
        if (list.length) perKey.set(`${task.id}/${skill}`, list);
      }
    }
    for (const list of perKey.values()) chunks.push(...list.sort((a, b) => a.startOrder - b.startOrder));
  }
  tasks.sort((a, b) => a.createdAt - b.createdAt);
  return { tasks, chunks };
}
