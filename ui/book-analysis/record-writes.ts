// The analysis records of a book go to disk through one batched write per turn: a run saves a
// chunk's result and record, its task and its neighbours' records many times a second, and one
// bridge round trip and one sync wait per file would cost more than the analysis served from the
// cache. While a batch is out, the writes asked for gather for the next one (a group commit), so
// a quiet moment still writes at once. Each file is still replaced atomically on its own, and a
// write's promise settles only once its file is durably in place or has failed.
import { writeFilesAtomic, type FileWriteResult } from '../project/fs';

type Send = (projectPath: string, files: Array<{ path: string; contents: string }>) => Promise<FileWriteResult[]>;

interface Waiting {
  contents: string;
  settle: Array<{ resolve: () => void; reject: (err: unknown) => void }>;
}

interface Lane {
  queue: Map<string, Waiting>;
  busy: boolean;
}

export interface RecordWriter {
  /** Settles when `path` holds `contents` (or a later write's, asked for before this one went out). */
  write(projectPath: string, path: string, contents: string): Promise<void>;
}

export function createRecordWriter(send: Send = writeFilesAtomic, maxFiles = 256): RecordWriter {
  const lanes = new Map<string, Lane>();

  async function drain(projectPath: string, lane: Lane): Promise<void> {
    // The writes of this turn are asked for before the batch leaves.
    await Promise.resolve();
    while (lane.queue.size) {
      const batch = [...lane.queue].slice(0, maxFiles);
      for (const [path] of batch) lane.queue.delete(path);
      let answer: FileWriteResult[] | null = null;
      let failure: unknown = null;
      try {
        answer = await send(
          projectPath,
          batch.map(([path, w]) => ({ path, contents: w.contents })),
        );
      } catch (err) {
        failure = err;
      }
      batch.forEach(([path, w], i) => {
        const r = answer?.[i];
        const error = failure ?? (!r ? new Error(`写入失败：${path}`) : 'error' in r ? new Error(r.error) : null);
        for (const s of w.settle) {
          if (error) s.reject(error);
          else s.resolve();
        }
      });
    }
    lane.busy = false;
    lanes.delete(projectPath);
  }

  return {
    write(projectPath, path, contents) {
      return new Promise<void>((resolve, reject) => {
        let lane = lanes.get(projectPath);
        if (!lane) lanes.set(projectPath, (lane = { queue: new Map(), busy: false }));
        // A file asked for twice before its batch leaves is written once, with the newer text:
        // the same end as two writes one after the other.
        const waiting = lane.queue.get(path);
        if (waiting) {
          waiting.contents = contents;
          waiting.settle.push({ resolve, reject });
        } else lane.queue.set(path, { contents, settle: [{ resolve, reject }] });
        if (!lane.busy) {
          lane.busy = true;
          void drain(projectPath, lane);
        }
      });
    },
  };
}
