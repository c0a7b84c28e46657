// What the reference-book analysis adds to the library once it is built: the analysis tasks per
// project (a book being analysed cannot be deleted), the context index rebuilt after a deletion,
// and the souls made from a book's characters. Until then nothing is registered and the library
// works without them: no book counts as analysed, no soul line is shown, nothing is cleaned.

export interface AnalysisTaskRef {
  bookId: string;
  status: string;
}

const analysisTasks = new Map<string, AnalysisTaskRef[]>();

export function setAnalysisTasks(projectKey: string, tasks: AnalysisTaskRef[]): void {
  analysisTasks.set(projectKey, tasks);
}

export function isBookBeingAnalysed(projectKey: string, bookId: string): boolean {
  return (analysisTasks.get(projectKey) ?? []).some((t) => t.bookId === bookId && (t.status === 'queued' || t.status === 'running' || t.status === 'paused'));
}

export interface BookAnalysisSeams {
  rebuildContextIndex?: (projectPath: string) => Promise<void>;
  /** Custom souls of category 拆书角色 per book title. */
  countBookSouls?: (projectPath: string, titles: string[]) => Promise<Record<string, number>>;
  /** Deletes the souls of a deleted book that nothing binds; answers how many went. */
  deleteOrphanBookSouls?: (projectPath: string, title: string) => Promise<number>;
}

export const bookAnalysisSeams: BookAnalysisSeams = {};
