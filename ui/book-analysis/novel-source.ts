// A chosen novel's text is read once per import: the caching step reads the chosen file, works out
// its facts in workers (digests, fingerprint, chapters) and keeps text and facts here for the run
// that publishes it, which takes them when the cached copy still has the digest of that text (the
// back end's `file_digests`, the text itself staying there). A run after a restart, or one whose
// copy no longer matches, reads the copy as before.
import { pageState } from '../lib/scope';
import { NovelTextRefused } from './novel-text';
import { answerNovelSource, NOVEL_SOURCE_PARTS, type NovelSourceAnswer, type NovelSourceFacts, type NovelSourcePart } from './novel-source-work';

export type { NovelSourceFacts } from './novel-source-work';

// At most so many characters of prepared texts (a chapter list holds about as many again) wait for
// their runs; a batch of many novels keeps its latest ones, the earlier ones are read again.
export const PREPARED_SOURCE_CHARS = 16_000_000;

interface Prepared {
  text: string;
  facts: NovelSourceFacts;
}

const prepared = new Map<string, Prepared>();

/** Keeps `text` and its facts for the run of the task whose cached copy is `cachedPath`. */
export function keepPreparedSource(cachedPath: string, text: string, facts: NovelSourceFacts): void {
  prepared.delete(cachedPath);
  if (text.length > PREPARED_SOURCE_CHARS) return;
  prepared.set(cachedPath, { text, facts });
  let total = 0;
  for (const p of prepared.values()) total += p.text.length;
  for (const [key, p] of prepared) {
    if (total <= PREPARED_SOURCE_CHARS) break;
    prepared.delete(key);
    total -= p.text.length;
  }
}

/** The kept text of `cachedPath`, handed out once. */
export function takePreparedSource(cachedPath: string): Prepared | null {
  const p = prepared.get(cachedPath) ?? null;
  prepared.delete(cachedPath);
  return p;
}

export function forgetPreparedSources(): void {
  prepared.clear();
}

// --- the workers -----------------------------------------------------------------------------

type WorkerAnswer = NovelSourceAnswer & { id: number };

const newSourceWorker = () => new Worker(new URL('./novel-source.worker.ts', import.meta.url), { type: 'module' });

/** The workers, one a part, made on first use and kept for the page; `make` is how a worker
 * is made (a test puts its own fakes there in a fresh page scope). */
export const novelSourceWorkers = pageState(
  'novel source workers',
  () => ({
    make: (): Worker | null => (typeof Worker === 'undefined' ? null : newSourceWorker()),
    workers: { cut: null, digest: null, fingerprint: null } as Record<NovelSourcePart, Worker | null>,
    broken: false,
    nextId: 1,
    waiting: new Map<number, (answer: NovelSourceAnswer | null) => void>(),
  }),
  (state) => {
    for (const part of NOVEL_SOURCE_PARTS) state.workers[part]?.terminate();
  },
);

function giveUpWorkers(why: unknown): void {
  console.warn('批量导入：无法在后台线程处理小说文本，改在页面内处理', why);
  const { workers, waiting } = novelSourceWorkers();
  novelSourceWorkers().broken = true;
  for (const part of NOVEL_SOURCE_PARTS) {
    workers[part]?.terminate();
    workers[part] = null;
  }
  const left = [...waiting.values()];
  waiting.clear();
  for (const done of left) done(null);
}

function sourceWorker(part: NovelSourcePart): Worker | null {
  const state = novelSourceWorkers();
  const { workers, waiting } = state;
  if (workers[part] || state.broken) return workers[part];
  try {
    const w = state.make();
    if (!w) return null;
    w.onmessage = (ev: MessageEvent<WorkerAnswer>) => {
      const done = waiting.get(ev.data.id);
      waiting.delete(ev.data.id);
      done?.(ev.data);
    };
    w.onerror = (ev) => giveUpWorkers(ev.message);
    workers[part] = w;
    return w;
  } catch (err) {
    giveUpWorkers(err);
    return null;
  }
}

/** Starts the workers, so their scripts are loaded while the chosen file is still being read. */
export function warmNovelSourceWorkers(): void {
  for (const part of NOVEL_SOURCE_PARTS) sourceWorker(part);
}

function ask(part: NovelSourcePart, text: string, fileSize: number | null): Promise<NovelSourceAnswer> {
  const w = sourceWorker(part);
  if (!w) return answerNovelSource(part, text, fileSize);
  const state = novelSourceWorkers();
  const id = state.nextId++;
  return new Promise<NovelSourceAnswer | null>((resolve) => {
    state.waiting.set(id, resolve);
    w.postMessage({ id, part, text, fileSize });
  }).then((answer) => answer ?? answerNovelSource(part, text, fileSize));
}

function unwrap<T>(answer: NovelSourceAnswer, pick: (a: NovelSourceAnswer) => T | undefined): T {
  const value = pick(answer);
  if (value !== undefined) return value;
  if ('refused' in answer) throw new NovelTextRefused(answer.refused);
  throw new Error(('error' in answer && answer.error) || '小说文本处理失败');
}

/** The facts of a novel's text (checked as a chosen file when its size is given), worked out in
 * the workers side by side; a refusal rejects with its reason for the writer. */
export async function examineNovel(text: string, fileSize: number | null): Promise<NovelSourceFacts> {
  const [cut, digests, fingerprint] = await Promise.all(NOVEL_SOURCE_PARTS.map((part) => ask(part, text, fileSize)));
  // A refusal of the text is what the writer hears, whatever became of its digests.
  const chapters = unwrap(cut, (a) => ('cut' in a ? a.cut : undefined));
  return { ...unwrap(digests, (a) => ('digests' in a ? a.digests : undefined)), fingerprint: unwrap(fingerprint, (a) => ('fingerprint' in a ? a.fingerprint : undefined)), ...chapters };
}
