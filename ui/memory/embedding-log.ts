// The progress of a full-index run and its JSON-lines log ".kavi/embedding-index.log": every event
// carries the run's phase, counts, requests in flight and buffer, the file keeps its last 2000
// lines, and each rewrite waits for the one before. Outside a run nothing is written.
import { createDirectory, writeFileAtomic } from '../project/fs';

export type Phase = 'idle' | 'listing' | 'rebuild' | 'incremental';

export interface RunProgress {
  phase: Phase;
  done: number;
  total: number;
  bufferRows: number;
  bufferBytes: number;
  lastError: string | null;
}

const MAX_LINES = 2000;
const BEAT_MS = 5000;

function freshProgress(): RunProgress {
  return { phase: 'idle', done: 0, total: 0, bufferRows: 0, bufferBytes: 0, lastError: null };
}

/** The embedding client's requests under way, and how long the oldest has waited. */
export type InFlight = () => { count: number; oldestMs: number };

const NONE_IN_FLIGHT: InFlight = () => ({ count: 0, oldestMs: 0 });

class EmbeddingRun {
  progress: RunProgress = freshProgress();
  private path: string | null = null;
  private lines: string[] = [];
  private chain: Promise<void> = Promise.resolve();
  private beat: ReturnType<typeof setInterval> | null = null;
  private inFlight: InFlight = NONE_IN_FLIGHT;

  setLastError(message: string): void {
    this.progress.lastError = message.slice(0, 200);
  }

  /** Starts the log afresh for a run of the project, each line counting the requests `inFlight`
   * reports; a heartbeat left by an earlier run stops. */
  start(projectPath: string, inFlight: InFlight): void {
    this.stopBeat();
    this.inFlight = inFlight;
    this.progress = freshProgress();
    this.path = `${projectPath}/.kavi/embedding-index.log`;
    this.lines = [];
    const folder = `${projectPath}/.kavi`;
    this.chain = this.chain.then(() => createDirectory(folder).catch(() => undefined));
    this.beat = setInterval(() => this.log('beat', { lastError: this.progress.lastError }), BEAT_MS);
  }

  log(event: string, fields: Record<string, unknown> = {}): void {
    const path = this.path;
    if (!path) return;
    const flight = this.inFlight();
    const { phase, done, total, bufferRows, bufferBytes } = this.progress;
    const line = JSON.stringify({ at: new Date().toISOString(), event, phase, done, total, inFlight: flight.count, oldestMs: flight.oldestMs, bufferRows, bufferBytes, ...fields });
    this.lines.push(line);
    if (this.lines.length > MAX_LINES) this.lines.splice(0, this.lines.length - MAX_LINES);
    const text = this.lines.join('\n') + '\n';
    this.chain = this.chain.then(() =>
      writeFileAtomic(path, text).catch((err) => {
        console.warn('[Embedding] failed to write index log', err);
      }),
    );
  }

  /** Stops the heartbeat and the log; resolves when the last line is on disk. */
  async close(): Promise<void> {
    this.stopBeat();
    this.path = null;
    this.inFlight = NONE_IN_FLIGHT;
    await this.chain;
  }

  private stopBeat(): void {
    if (this.beat) clearInterval(this.beat);
    this.beat = null;
  }
}

export const embeddingRun = new EmbeddingRun();
