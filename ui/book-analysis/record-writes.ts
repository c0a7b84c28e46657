// The analysis records of a book go to disk in batched writes: a run served from the cache saves
// a chunk's result and record, its task and its neighbours' records many times a second, and one
// bridge round trip and one folder sync per file would cost more than the analysis itself. The
// writes asked for in one stretch of work leave together; while a few calls are out, later ones
// gather for the next, and a file already on its way waits for that call, so the writes of one
// file land in the order they were asked for. Each file is still replaced atomically on its own,
// and a write's promise settles only once its file is durably in place or has failed.
import { writeFileAtomic, writeFilesAtomic, type FileCopy, type FileWriteResult } from '../project/fs';
import { projectOfBook } from './book-paths';

type Send = (projectPath: string, files: Array<{ path: string; contents: string; copy?: FileCopy }>) => Promise<FileWriteResult[]>;

// A call's body is bounded by the bridge (16 MiB for most commands, more for a single file's
// write): a batch stays well inside it, counting each text unit as the three bytes it may take
// in UTF-8, and a file too large for any batch goes alone through the single-file write.
const BATCH_TEXT_BYTES = 8 * 1024 * 1024;
const sendAlone: Send = async (_projectPath, [file]) => {
  try {
    await writeFileAtomic(file.path, file.contents);
    return [{ path: file.path }];
  } catch (err) {
    return [{ path: file.path, error: err instanceof Error ? err.message : String(err) }];
  }
};

interface Waiting {
  contents: string;
  /** Made in the back end from another file instead of `contents`. */
  copy?: FileCopy;
  settle: Array<{ resolve: () => void; reject: (err: unknown) => void }>;
}

interface Lane {
  queue: Map<string, Waiting>;
  /** Paths in a call that has not answered yet. */
  out: Set<string>;
  calls: number;
  scheduled: boolean;
}

export interface RecordWriter {
  /** Settles when `path` holds `contents` (or a later write's, asked for before this one went out);
   * with `copy`, the back end makes those contents from another file of the project. */
  write(projectPath: string, path: string, contents: string, copy?: FileCopy): Promise<void>;
  /** Sends what waits for the project now, instead of when the page next waits: for writes that
   * should be on their way while the page goes on with other work. */
  flush(projectPath: string): void;
}

export interface RecordWriterOptions {
  send?: Send;
  /** How a file too large for a batch is written. */
  sendOne?: Send;
  /** Files in one call. */
  maxFiles?: number;
  /** Bytes of text one call may carry (three per text unit). */
  maxBytes?: number;
  /** Calls of one project out at once: their syncs overlap in the back end. */
  maxCalls?: number;
}

export function createRecordWriter({ send = writeFilesAtomic, sendOne = sendAlone, maxFiles = 256, maxBytes = BATCH_TEXT_BYTES, maxCalls = 4 }: RecordWriterOptions = {}): RecordWriter {
  const lanes = new Map<string, Lane>();

  function pump(projectPath: string, lane: Lane): void {
    while (lane.calls < maxCalls) {
      const batch: Array<[string, Waiting]> = [];
      let bytes = 0;
      for (const entry of lane.queue) {
        if (lane.out.has(entry[0])) continue;
        // A copy carries its description, not its text.
        const size = entry[1].copy ? JSON.stringify(entry[1].copy).length * 3 : entry[1].contents.length * 3;
        if (batch.length >= maxFiles || (batch.length && bytes + size > maxBytes)) break;
        batch.push(entry);
        bytes += size;
      }
      if (!batch.length) break;
      for (const [path] of batch) {
        lane.queue.delete(path);
        lane.out.add(path);
      }
      lane.calls++;
      const write = bytes > maxBytes ? sendOne : send;
      void write(projectPath, batch.map(([path, w]) => (w.copy ? { path, contents: w.contents, copy: w.copy } : { path, contents: w.contents }))).then(
        (answer) => finish(projectPath, lane, batch, answer, null),
        (err: unknown) => finish(projectPath, lane, batch, null, err ?? new Error('写入失败')),
      );
    }
    // A lane whose timer is still to fire stays: that timer pumps this very lane.
    if (!lane.calls && !lane.queue.size && !lane.scheduled && lanes.get(projectPath) === lane) lanes.delete(projectPath);
  }

  function finish(projectPath: string, lane: Lane, batch: Array<[string, Waiting]>, answer: FileWriteResult[] | null, failure: unknown): void {
    lane.calls--;
    batch.forEach(([path, w], i) => {
      lane.out.delete(path);
      const r = answer?.[i];
      const error = failure ?? (!r || r.path !== path ? new Error(`写入失败：${path}`) : 'error' in r ? new Error(r.error) : null);
      for (const s of w.settle) {
        if (error) s.reject(error);
        else s.resolve();
      }
    });
    pump(projectPath, lane);
  }

  return {
    flush(projectPath) {
      const lane = lanes.get(projectPath);
      if (lane) pump(projectPath, lane);
    },
    write(projectPath, path, contents, copy) {
      return new Promise<void>((resolve, reject) => {
        let lane = lanes.get(projectPath);
        if (!lane) lanes.set(projectPath, (lane = { queue: new Map(), out: new Set(), calls: 0, scheduled: false }));
        // A file asked for twice before its call leaves is written once, with the newer text:
        // the same end as two writes one after the other.
        const waiting = lane.queue.get(path);
        if (waiting) {
          waiting.contents = contents;
          waiting.copy = copy;
          waiting.settle.push({ resolve, reject });
        } else lane.queue.set(path, { contents, copy, settle: [{ resolve, reject }] });
        if (!lane.scheduled) {
          lane.scheduled = true;
          const l = lane;
          // The writes asked for until the page next waits join before the call leaves: a run
          // served from the cache finishes a whole module's chunks in one such stretch.
          setTimeout(() => {
            l.scheduled = false;
            pump(projectPath, l);
          }, 0);
        }
      });
    },
  };
}

const shared = createRecordWriter();

/** Sends the book records of the project that wait, now. */
export function flushBookRecords(bookPath: string): void {
  shared.flush(projectOfBook(bookPath));
}

/** A file of the project (outside any book folder), written in the batches of its analysis records. */
export function writeProjectRecord(projectPath: string, path: string, contents: string): Promise<void> {
  return shared.write(projectPath, path, contents);
}

/** A file of a book folder, written in the batches of every analysis record of its project. */
export function writeBookRecord(bookPath: string, path: string, contents: string, copy?: FileCopy): Promise<void> {
  return shared.write(projectOfBook(bookPath), path, contents, copy);
}
