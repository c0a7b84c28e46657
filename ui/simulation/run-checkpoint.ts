// A running simulation's progress kept on disk while it runs, so a program that is killed or
// closed mid-run loses nothing: the next time the room opens, the run is saved as an unfinished
// result with its resume point, which 继续推演 picks up like a cancelled one.
import { createDirectory, deleteFile, listDirectory, readFile, writeFileAtomic } from '../project/fs';
import { saveSimulationResult, simulationPath } from '../context/story-framework';
import type { DebugTrace, ResumePoint, Rumor, StoryFramework, TimelineEvent } from './records';
import type { FullReport } from './report';

/** What a running job lends the checkpoint: read when a write is due, never copied ahead of it. */
export interface CheckpointSource {
  projectPath: string;
  frameworkId: string;
  mode: string;
  timeline: readonly TimelineEvent[];
  traces: () => unknown[];
  rumors: () => readonly Rumor[];
  snapshot: () => unknown;
}

interface CheckpointFile {
  version: 1;
  /** The page session that wrote it: a checkpoint of this session belongs to a live run. */
  session: string;
  frameworkId: string;
  mode: string;
  savedAt: number;
  timelineEvents: TimelineEvent[];
  agentSnapshot: unknown;
  rumors: Rumor[];
  debugTraces: DebugTrace[];
}

export const INTERRUPTED_BY_EXIT = '程序在推演中退出';

export function resumePointOf(events: readonly TimelineEvent[]): ResumePoint {
  const last = events[events.length - 1];
  return { nextNodeIndex: last ? last.nodeIndex : 0, nextRound: last ? last.round + 1 : 0, timelineEvents: [...events] };
}

export function interruptedReport(framework: Pick<StoryFramework, 'id'>, mode: string, reason: string, now: number): FullReport {
  return {
    frameworkId: framework.id,
    mode,
    createdAt: new Date(now).toISOString(),
    characterAnalyses: [],
    branches: [],
    recommendation: `推演未完成：${reason}。可在历史推演结果中查看已生成内容，并继续推演。`,
  };
}

/** This page's own runs; a checkpoint written under another session is left over from an exit. */
const SESSION = typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `s-${Date.now()}-${Math.random()}`;

const runningFolder = (projectPath: string) => simulationPath(projectPath, 'running');
const checkpointPath = (projectPath: string, frameworkId: string) => simulationPath(projectPath, 'running', `${frameworkId}.json`);

/**
 * Keeps one run's checkpoint: at most one write in flight and at most one a second, each of the
 * run as it stands when written. `close` ends it and removes the file, once the run's own save
 * (complete, cancelled or failed) has been made.
 */
export class RunCheckpoint {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private writing: Promise<void> = Promise.resolve();
  private lastWrite = 0;
  private closed = false;

  constructor(
    private source: CheckpointSource,
    private now: () => number = Date.now,
    private minIntervalMs = 1000,
  ) {}

  /** Something new happened in the run: a write is scheduled unless one is already due. */
  changed(): void {
    if (this.closed || this.timer) return;
    const wait = Math.max(0, this.lastWrite + this.minIntervalMs - this.now());
    this.timer = setTimeout(() => {
      this.timer = null;
      this.writing = this.writing.then(() => this.write());
    }, wait);
  }

  private async write(): Promise<void> {
    if (this.closed) return;
    const s = this.source;
    this.lastWrite = this.now();
    const file: CheckpointFile = {
      version: 1,
      session: SESSION,
      frameworkId: s.frameworkId,
      mode: s.mode,
      savedAt: this.lastWrite,
      timelineEvents: [...s.timeline],
      agentSnapshot: s.snapshot(),
      rumors: [...s.rumors()],
      debugTraces: s.traces() as DebugTrace[],
    };
    try {
      await createDirectory(runningFolder(s.projectPath));
      await writeFileAtomic(checkpointPath(s.projectPath, s.frameworkId), JSON.stringify(file));
    } catch (err) {
      // The run goes on; the next change tries again.
      console.warn('[simulation] 推演进度暂存失败:', err);
    }
  }

  /** The run has ended and made its own save: the checkpoint goes. */
  async close(): Promise<void> {
    this.closed = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    await this.writing;
    await deleteFile(checkpointPath(this.source.projectPath, this.source.frameworkId)).catch(() => undefined);
  }
}

/**
 * Turns every checkpoint that no live run of this page owns into an unfinished result of its
 * framework, then removes it. Answers the framework ids that got a result. A checkpoint that
 * cannot be read is kept, so nothing is thrown away that could still be looked at.
 */
export async function recoverInterruptedRuns(projectPath: string, save: typeof saveSimulationResult = saveSimulationResult): Promise<string[]> {
  let entries;
  try {
    entries = await listDirectory(runningFolder(projectPath), { maxDepth: 1 });
  } catch {
    return [];
  }
  const recovered: string[] = [];
  for (const e of entries) {
    if (e.is_dir || !e.name.endsWith('.json')) continue;
    let cp: CheckpointFile;
    try {
      cp = JSON.parse(await readFile(e.path)) as CheckpointFile;
    } catch (err) {
      console.warn(`[simulation] 无法读取推演暂存 ${e.path}:`, err);
      continue;
    }
    if (!cp || cp.version !== 1 || cp.session === SESSION || typeof cp.frameworkId !== 'string' || `${cp.frameworkId}.json` !== e.name) continue;
    const timeline = Array.isArray(cp.timelineEvents) ? cp.timelineEvents : [];
    const traces = Array.isArray(cp.debugTraces) ? cp.debugTraces : [];
    if (timeline.length > 0 || traces.length > 0) {
      const savedAt = Number.isFinite(cp.savedAt) ? cp.savedAt : Date.now();
      const report = interruptedReport({ id: cp.frameworkId }, cp.mode, INTERRUPTED_BY_EXIT, savedAt);
      try {
        await save(projectPath, cp.frameworkId, report, null, timeline, cp.agentSnapshot ?? null, Array.isArray(cp.rumors) ? cp.rumors : [], traces, { status: 'partial', partialReason: INTERRUPTED_BY_EXIT, resume: resumePointOf(timeline) }, () => savedAt);
      } catch (err) {
        // Kept for the next opening rather than lost.
        console.warn('[simulation] 保存中断的推演失败:', err);
        continue;
      }
      recovered.push(cp.frameworkId);
    }
    await deleteFile(e.path).catch(() => undefined);
  }
  return recovered;
}
