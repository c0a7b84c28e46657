// The queue of source documents waiting to be written into the knowledge base. When the writer
// leaves the project its running work is stopped, the item in progress goes back to waiting, and
// what is unfinished is kept in ".kavi/ingest-queue.json" for the next time.
import { normalizePath } from '../lib/path-utils';
import { createDirectory, writeFileAtomic } from '../project/fs';

export type SourceIngestStatus = 'pending' | 'processing' | 'done' | 'failed';

export interface SourceIngestItem {
  id: string;
  sourcePath: string;
  status: SourceIngestStatus;
  [key: string]: unknown;
}

interface LoadedQueue {
  projectId: string;
  projectPath: string;
  items: SourceIngestItem[];
  controllers: AbortController[];
}

let active: LoadedQueue | null = null;

export function loadSourceIngestQueue(projectId: string, projectPath: string, items: SourceIngestItem[]): { controller: AbortController } {
  const controller = new AbortController();
  active = { projectId, projectPath: normalizePath(projectPath).replace(/\/+$/, ''), items: items.map((i) => ({ ...i })), controllers: [controller] };
  return { controller };
}

export function sourceIngestQueueLoaded(): boolean {
  return active !== null;
}

export async function pauseSourceIngestQueue(): Promise<void> {
  const queue = active;
  if (!queue) return;
  active = null;
  for (const c of queue.controllers) c.abort();
  const unfinished = queue.items.filter((i) => i.status !== 'done').map((i) => (i.status === 'processing' ? { ...i, status: 'pending' as const } : i));
  try {
    await createDirectory(`${queue.projectPath}/.kavi`);
    await writeFileAtomic(`${queue.projectPath}/.kavi/ingest-queue.json`, JSON.stringify(unfinished, null, 2));
  } catch (err) {
    // The queue is left either way; the items are only lost if the folder cannot be written at all.
    console.warn('[ingest-queue] 保存队列失败：', err);
  }
}
