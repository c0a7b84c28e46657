// The run slots of a conversation store, shared by the writing chat and the outline agent: at most
// three conversations run at once, one run per conversation, and a run is only ever ended by the run
// that holds it (its run id), so a late answer of a stopped run never overwrites a newer one.
// Pure functions over the record of run states; each store keeps the record and persists it.

export type RunStatus = 'idle' | 'running' | 'completed_unread' | 'failed' | 'interrupted';

export interface RunState {
  status: RunStatus;
  updatedAt: number;
  runId?: string;
  error?: string;
}

export type RunStates = Record<string, RunState>;

export const MAX_CONCURRENT_RUNS = 3;
export const INTERRUPTED_ERROR = '任务在软件关闭前未完成。';
export const RUN_STATUSES: readonly RunStatus[] = ['idle', 'running', 'completed_unread', 'failed', 'interrupted'];

export function runningCount(states: RunStates): number {
  return Object.values(states).filter((r) => r.status === 'running').length;
}

export function canStartRun(states: RunStates, id: string): boolean {
  return states[id]?.status !== 'running' && runningCount(states) < MAX_CONCURRENT_RUNS;
}

/** The states with the run started, or null when the conversation may not start now. */
export function startRun(states: RunStates, id: string, runId: string, now: number): RunStates | null {
  if (!canStartRun(states, id)) return null;
  return { ...states, [id]: { status: 'running', runId, updatedAt: now } };
}

function endRun(states: RunStates, id: string, runId: string, next: RunState): RunStates | null {
  const cur = states[id];
  if (!cur || cur.status !== 'running' || cur.runId !== runId) return null;
  return { ...states, [id]: next };
}

/** Finished: idle when the writer is looking at the conversation, else marked unread. Null when
 * the conversation is not running with that run id. */
export function finishRun(states: RunStates, id: string, activeId: string | null, runId: string, now: number): RunStates | null {
  return endRun(states, id, runId, { status: id === activeId ? 'idle' : 'completed_unread', updatedAt: now });
}

export function failRun(states: RunStates, id: string, error: string, runId: string, now: number): RunStates | null {
  return endRun(states, id, runId, { status: 'failed', error, updatedAt: now });
}

export function stopRun(states: RunStates, id: string, runId: string, now: number): RunStates | null {
  return endRun(states, id, runId, { status: 'idle', updatedAt: now });
}

/** Opening a conversation reads its unread result. */
export function openedRun(states: RunStates, id: string | null, now: number): RunStates {
  if (!id || states[id]?.status !== 'completed_unread') return states;
  return { ...states, [id]: { status: 'idle', updatedAt: now } };
}

/** A run found running when the states are loaded was cut off by the program closing. */
export function interruptedRun(now: number): RunState {
  return { status: 'interrupted', error: INTERRUPTED_ERROR, updatedAt: now };
}

export function withoutRun(states: RunStates, id: string): RunStates {
  if (!(id in states)) return states;
  const next = { ...states };
  delete next[id];
  return next;
}
