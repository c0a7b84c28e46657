// The knowledge graph model of the open novel, from the catalogue's facts: the pages are handed
// to the graph worker once, then only the pages a catalogue change touched, and the model is kept
// between opens of the graph view. Only the open novel's model is kept (one at a time); leaving
// the novel lets it go. No page text is read to build it.
import { normalizeComparablePath } from '../lib/path-utils';
import { sliceBudget } from '../lib/yield-to-browser';
import { catalogueOf, knowledgeEntries, useCatalogueStore, type CatalogueData, type CatalogueEntry } from '../project/catalogue';
import { useWikiStore } from '../project/wiki-store';
import { afterOpening } from '../project/opening';
import { createGraphBuilder, modelAssembler, type GraphModel, type GraphWorkerAnswer, type GraphWorkerRequest } from './graph-builder';
import type { GraphFacts, WikiGraph } from './graph-model';

export type { GraphModel } from './graph-builder';

/** Pages per message to the worker: each message is copied in one task of the page's main thread. */
const PAGES_PER_MESSAGE = 1500;
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
/** A slice of the pass over the catalogue's entries that finds what the worker has not been handed. */
const UPDATE_SLICE_MS = 10;

interface Port {
  post(req: GraphWorkerRequest): void;
  close(): void;
  /** Whether the builds run on the page's own main thread (no worker could start). */
  inPage: boolean;
}

function inPagePort(answer: (a: GraphWorkerAnswer) => void): Port {
  const handle = createGraphBuilder();
  return {
    post: (req) => {
      // Answered on later tasks, a message each, as the worker would.
      for (const a of handle(req)) setTimeout(() => answer(a), 0);
    },
    close: () => undefined,
    inPage: true,
  };
}

function workerPort(answer: (a: GraphWorkerAnswer) => void, failed: (message: string) => void): Port | null {
  if (typeof Worker === 'undefined') return null;
  let worker: Worker;
  try {
    worker = new Worker(new URL('./graph-model.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
  worker.onmessage = (ev: MessageEvent<GraphWorkerAnswer>) => answer(ev.data);
  worker.onerror = (ev) => failed(ev.message || 'graph worker failed');
  return { post: (req) => worker.postMessage(req), close: () => worker.terminate(), inPage: false };
}

interface Source {
  projectPath: string;
  port: Port;
  /** The entry of each page as last handed to the worker, by path. */
  sent: Map<string, CatalogueEntry>;
  /** The catalogue state `sent` was last brought up to (the pass over its entries is not made again for it). */
  sentFrom: CatalogueData | null;
  /** The catalogue state the model below was built from. */
  builtFrom: CatalogueData | null;
  model: Promise<GraphModel> | null;
  /** Updates run one after another: a change's pages reach the worker before the next build. */
  queue: Promise<unknown>;
  waiting: Map<number, { resolve: (m: GraphModel) => void; reject: (e: Error) => void; assemble: ReturnType<typeof modelAssembler> }>;
  /** What views derived from the model (one value per name), let go with it. */
  derived: Map<string, { deps: readonly unknown[]; value: unknown }>;
  /** Whether the worker was asked to build ahead of the view's first open (see prepareGraphModel). */
  prepared: boolean;
}

let source: Source | null = null;
let nextId = 1;
let useWorker = true;
/** The novel whose first ready catalogue was handed to the worker to build ahead (see prepareGraphModel). */
let preparing: string | null = null;

/** How many pages the last update handed over and removed; a profile (and the tests) read it. */
export const lastGraphUpdate = { upserts: 0, removed: 0, builds: 0 };

const factsOf = (e: CatalogueEntry): GraphFacts => ({
  title: e.title,
  type: e.type,
  tags: e.tags,
  aliases: e.aliases,
  sources: e.sources,
  links: e.links,
  relations: e.relations,
  related: e.related,
  outlineType: e.outlineType,
  snapshot: e.snapshot,
  historical: e.historical,
  chapterNumber: e.chapterNumber,
});

function openSource(projectPath: string): Source {
  const s: Source = { projectPath, port: null as unknown as Port, sent: new Map(), sentFrom: null, builtFrom: null, model: null, queue: Promise.resolve(), waiting: new Map(), derived: new Map(), prepared: false };
  const answer = (a: GraphWorkerAnswer) => {
    const w = s.waiting.get(a.id);
    if (!w) return;
    if (a.type === 'error') {
      s.waiting.delete(a.id);
      w.reject(new Error(a.message));
      return;
    }
    const model = w.assemble(a);
    if (!model) return;
    s.waiting.delete(a.id);
    w.resolve(model);
  };
  const failed = (message: string) => {
    // A worker that cannot run (no module workers in this page): the page builds the model itself,
    // starting again from every page.
    console.warn('[graph] 图谱线程不可用，改在页面内构建：', message);
    useWorker = false;
    s.port.close();
    s.port = inPagePort(answer);
    s.sent.clear();
    s.sentFrom = null;
    s.builtFrom = null;
    s.model = null;
    for (const w of s.waiting.values()) w.reject(new Error('图谱构建中断，请重试。'));
    s.waiting.clear();
  };
  s.port = (useWorker && workerPort(answer, failed)) || inPagePort(answer);
  return s;
}

const dropListeners = new Set<() => void>();

/** Called when the open novel's model is let go (what the graph view keeps beside it goes too). */
export function onGraphModelDropped(listener: () => void): () => void {
  dropListeners.add(listener);
  return () => dropListeners.delete(listener);
}

export function dropGraphModel(): void {
  const s = source;
  source = null;
  if (!s) return;
  for (const l of dropListeners) l();
  s.port.close();
  for (const w of s.waiting.values()) w.reject(new Error('图谱已关闭。'));
  s.waiting.clear();
}

// Leaving the novel (or opening another) lets its model go.
useCatalogueStore.subscribe((state) => {
  if (source && state.projectPath !== source.projectPath) dropGraphModel();
  if (state.projectPath !== preparing) preparing = null;
});

/**
 * Hands the worker the pages of `data` it does not have as they stand; answers whether any were
 * handed over or removed.
 */
async function sendPages(s: Source, data: CatalogueData): Promise<boolean> {
  // A task of its own, and slices of UPDATE_SLICE_MS: the first request comes from the click that
  // opens the view, whose task also renders it, and going over 12,000 entries there held that
  // click's task 30 ms longer.
  await nextTask();
  const closed = () => source !== s;
  if (closed()) throw new Error('图谱已关闭。');
  // The state handed over last (the one prepared ahead, typically): the worker has its pages.
  if (s.sentFrom === data) return false;
  s.sentFrom = null;
  const budget = sliceBudget(UPDATE_SLICE_MS, { pause: nextTask });
  const upserts: Array<[string, GraphFacts]> = [];
  const seen = new Set<string>();
  let k = 0;
  for (const e of knowledgeEntries(data)) {
    if ((++k & 63) === 0 && budget.due()) {
      await budget.next();
      if (closed()) throw new Error('图谱已关闭。');
    }
    if (e.unreadable || !e.rel.endsWith('.md')) continue;
    seen.add(e.path);
    // A change answer replaces only the entries it names, so an unchanged page keeps its entry;
    // a page whose text changed but not what the graph reads of it (a chapter's autosave) is not
    // handed over again either.
    const before = s.sent.get(e.path);
    if (before === e) continue;
    s.sent.set(e.path, e);
    const facts = factsOf(e);
    if (before && JSON.stringify(factsOf(before)) === JSON.stringify(facts)) continue;
    upserts.push([e.path, facts]);
  }
  const removed: string[] = [];
  for (const path of s.sent.keys()) if (!seen.has(path)) removed.push(path);
  for (const path of removed) s.sent.delete(path);
  s.sentFrom = data;
  if (!upserts.length && !removed.length) return false;
  Object.assign(lastGraphUpdate, { upserts: upserts.length, removed: removed.length });
  for (let i = 0; i < upserts.length || (i === 0 && removed.length); i += PAGES_PER_MESSAGE) {
    if (i > 0) await nextTask();
    if (closed()) throw new Error('图谱已关闭。');
    s.port.post({ type: 'pages', upserts: upserts.slice(i, i + PAGES_PER_MESSAGE), removed: i === 0 ? removed : [] });
  }
  return true;
}

async function update(s: Source, data: CatalogueData, dataVersion: number, previous: Promise<GraphModel> | null): Promise<GraphModel> {
  const changed = await sendPages(s, data);
  // Nothing the graph reads changed: the model built before stands for this state too.
  if (previous && !changed) return previous;
  if (!changed) Object.assign(lastGraphUpdate, { upserts: 0, removed: 0 });
  lastGraphUpdate.builds++;
  performance.mark('kv-graph-model-start');
  const id = nextId++;
  const model = await new Promise<GraphModel>((resolve, reject) => {
    s.waiting.set(id, { resolve, reject, assemble: modelAssembler() });
    s.port.post({ type: 'build', id, dataVersion });
  });
  performance.mark('kv-graph-model-end');
  return model;
}

/** The model of one state of the open novel's catalogue; the same state answers the kept model. */
export function graphModelFor(data: CatalogueData, dataVersion = 0): Promise<GraphModel> {
  if (!source || source.projectPath !== data.projectPath) {
    dropGraphModel();
    source = openSource(data.projectPath);
  }
  const s = source;
  if (s.builtFrom === data && s.model) return s.model;
  const previous = s.model;
  const run = s.queue.then(() => update(s, data, dataVersion, previous));
  s.queue = run.catch(() => undefined);
  s.builtFrom = data;
  s.model = run;
  run.catch(() => {
    // A failed build is not kept: the next request builds again, from every page.
    if (s.model === run) {
      s.model = null;
      s.builtFrom = null;
      s.sent.clear();
      s.sentFrom = null;
    }
  });
  return run;
}

/**
 * Hands the worker the pages of this state of the open novel's catalogue and has it build their
 * model, kept in the worker: the view's first open then only fetches it. Nothing comes back to
 * the page until a view asks (graphModelFor); a page changed meanwhile is handed over then, and
 * the model built again.
 */
export function prepareGraphModel(data: CatalogueData, dataVersion = 0): Promise<void> {
  if (!source || source.projectPath !== data.projectPath) {
    dropGraphModel();
    source = openSource(data.projectPath);
  }
  const s = source;
  s.prepared = true;
  const run = s.queue.then(async () => {
    if (s.model) return;
    await sendPages(s, data);
    if (source === s && !s.model) s.port.post({ type: 'prepare', dataVersion });
  });
  s.queue = run.catch(() => undefined);
  return run.catch(() => undefined);
}

type IdleRequest = (callback: () => void, options?: { timeout: number }) => number;

/** The open novel's first ready catalogue, asked for when the page is next idle. */
function prepareWhenIdle(projectPath: string): void {
  const go = () => {
    const state = useCatalogueStore.getState();
    if (state.projectPath !== projectPath || state.status !== 'ready' || !state.data || state.data.projectPath !== projectPath) return;
    if (source?.projectPath === projectPath && (source.prepared || source.model)) return;
    void prepareGraphModel(state.data, useWikiStore.getState().dataVersion);
  };
  const idle = (globalThis as { requestIdleCallback?: IdleRequest }).requestIdleCallback;
  // Not in the idle turns between the open's own round trips: a kept catalogue is ready as the
  // open begins, and the pages' hand-over then held each next step of the open by its slice.
  void afterOpening().then(() => {
    if (typeof idle === 'function') idle.call(globalThis, go, { timeout: PREPARE_WAIT_MS });
    else setTimeout(go, PREPARE_WAIT_MS);
  });
}

/** The longest the worker's first build waits for an idle turn of the page after the novel opens. */
const PREPARE_WAIT_MS = 2000;

// The open novel's model is built in the worker as soon as its catalogue is ready and the page is
// idle, once per novel opened: on a novel of 10,000 pages the build takes a second, which the
// first open of the graph view waited for. Only where a worker runs it: the page never builds it
// for a view not asked for.
useCatalogueStore.subscribe((state) => {
  if (state.status !== 'ready' || !state.projectPath || !state.data || state.data.projectPath !== state.projectPath) return;
  if (preparing === state.projectPath) return;
  if (!useWorker || typeof Worker === 'undefined') return;
  preparing = state.projectPath;
  prepareWhenIdle(state.projectPath);
});

/**
 * A value derived from the open novel's model (the canvas's drawing data), kept while `deps` stay
 * the same objects: opening the view again on the same graph and settings costs nothing. One
 * value per name; it goes when the novel's model goes.
 */
export function keptWithModel<T>(name: string, deps: readonly unknown[], make: () => T): T {
  const slot = source?.derived.get(name);
  if (slot && slot.deps.length === deps.length && slot.deps.every((d, i) => d === deps[i])) return slot.value as T;
  const value = make();
  source?.derived.set(name, { deps, value });
  return value;
}

/** The value kept under `name` for these `deps` (see keptWithModel), if any. */
export function keptDerived<T>(name: string, deps: readonly unknown[]): T | undefined {
  const slot = source?.derived.get(name);
  return slot && slot.deps.length === deps.length && slot.deps.every((d, i) => d === deps[i]) ? (slot.value as T) : undefined;
}

/** Keeps a value worked out apart (over several tasks) as keptWithModel would have. */
export function keepDerived(name: string, deps: readonly unknown[], value: unknown): void {
  source?.derived.set(name, { deps, value });
}

/** The model kept for a novel, if any, without building one. */
export function keptGraphModel(projectPath: string): Promise<GraphModel> | null {
  return source && source.projectPath === normalizeComparablePath(projectPath) ? source.model : null;
}

/** The knowledge graph of a novel from its catalogue; never throws (an empty graph on failure). */
export async function buildWikiGraph(projectPath: string): Promise<WikiGraph> {
  try {
    const data = await catalogueOf(projectPath);
    const open = useCatalogueStore.getState().projectPath === data.projectPath;
    if (open) return (await graphModelFor(data)).graph;
    // Another novel than the open one: built once in the page, nothing kept.
    const handle = createGraphBuilder();
    const entries = knowledgeEntries(data).filter((e) => !e.unreadable && e.rel.endsWith('.md'));
    handle({ type: 'pages', upserts: entries.map((e) => [e.path, factsOf(e)]), removed: [] });
    const assemble = modelAssembler();
    for (const a of handle({ type: 'build', id: 0, dataVersion: 0 })) {
      if (a.type === 'error') break;
      const model = assemble(a);
      if (model) return model.graph;
    }
    return { nodes: [], edges: [], communities: [] };
  } catch {
    return { nodes: [], edges: [], communities: [] };
  }
}
