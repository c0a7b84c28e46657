// Talks to the simulation worker. The worker starts with the first request; a request it does not
// answer within 3 seconds is computed in place and the worker is dropped for good, and so is every
// request pending when the worker reports an error (they are computed in place rather than left
// unanswered). Where no worker can be made, everything is computed in place.
import { useEffect, useMemo } from 'react';
import type { SimulationBranch } from './records';
import { calcBoardLayout, calcBranchDiff, calcClueRelations, handleWorkerRequest, packClues, type BoardCard, type BranchDiff } from './worker-calc';

export const WORKER_TIMEOUT_MS = 3000;

interface WorkerLike {
  postMessage: (message: unknown) => void;
  terminate: () => void;
  onmessage: ((ev: MessageEvent) => void) | null;
  onerror: ((ev: ErrorEvent | Event) => void) | null;
}

export type WorkerFactory = () => WorkerLike | null;

const defaultFactory: WorkerFactory = () => {
  if (typeof Worker === 'undefined') return null;
  return new Worker(new URL('./simulation.worker.ts', import.meta.url), { type: 'module' }) as unknown as WorkerLike;
};

interface Pending {
  request: { id: string; type: string; payload: unknown };
  resolve: (payload: unknown) => void;
  timer: ReturnType<typeof setTimeout>;
}

export interface SimulationWorkerClient {
  calcClueRelations: (clues: ReadonlyArray<{ id: string; content: string }>) => Promise<{ pairs: Array<[string, string, number]> }>;
  calcBoardLayout: (cards: readonly BoardCard[], connections: ReadonlyArray<{ fromCardId: string; toCardId: string }>) => Promise<Array<{ id: string; x: number; y: number }>>;
  calcBranchDiff: (a: SimulationBranch, b: SimulationBranch) => Promise<BranchDiff>;
  terminate: () => void;
  /** Whether requests still go to a worker. */
  usesWorker: () => boolean;
}

export function createSimulationWorkerClient(factory: WorkerFactory = defaultFactory, now: () => number = Date.now): SimulationWorkerClient {
  let worker: WorkerLike | null = null;
  let failed = false;
  let counter = 0;
  const pending = new Map<string, Pending>();
  const inPlace = (request: Pending['request']) => handleWorkerRequest(request)?.payload;

  const fail = () => {
    failed = true;
    worker?.terminate();
    worker = null;
    for (const p of pending.values()) {
      clearTimeout(p.timer);
      p.resolve(inPlace(p.request));
    }
    pending.clear();
  };

  const start = (): WorkerLike | null => {
    if (worker || failed) return worker;
    try {
      worker = factory();
    } catch {
      worker = null;
    }
    if (!worker) {
      failed = true;
      return null;
    }
    worker.onmessage = (ev: MessageEvent) => {
      const data = ev.data as { id?: string; payload?: unknown };
      const p = data && typeof data.id === 'string' ? pending.get(data.id) : undefined;
      if (!p) return;
      clearTimeout(p.timer);
      pending.delete(data.id!);
      p.resolve(data.payload);
    };
    worker.onerror = () => fail();
    return worker;
  };

  const request = <T>(type: string, payload: unknown): Promise<T> => {
    const id = `req-${Math.trunc(now())}-${++counter}`;
    const req = { id, type, payload };
    const w = start();
    if (!w) return Promise.resolve(inPlace(req) as T);
    return new Promise<T>((resolve) => {
      const timer = setTimeout(() => {
        pending.delete(id);
        fail();
        resolve(inPlace(req) as T);
      }, WORKER_TIMEOUT_MS);
      pending.set(id, { request: req, resolve: resolve as (p: unknown) => void, timer });
      try {
        w.postMessage(req);
      } catch {
        clearTimeout(timer);
        pending.delete(id);
        resolve(inPlace(req) as T);
      }
    });
  };

  return {
    calcClueRelations: (clues) => request('calc-clue-relations', { packed: packClues(clues) }),
    calcBoardLayout: (cards, connections) => request('calc-board-layout', { cards, connections }),
    calcBranchDiff: (a, b) => request('calc-branch-diff', { branchA: a, branchB: b }),
    terminate: () => {
      for (const p of pending.values()) clearTimeout(p.timer);
      pending.clear();
      worker?.terminate();
      worker = null;
    },
    usesWorker: () => !failed,
  };
}

/** The view's client, ended with the component. */
export function useSimulationWorker(factory?: WorkerFactory): SimulationWorkerClient {
  const client = useMemo(() => createSimulationWorkerClient(factory), [factory]);
  useEffect(() => () => client.terminate(), [client]);
  return client;
}

export { calcBoardLayout, calcBranchDiff, calcClueRelations };
