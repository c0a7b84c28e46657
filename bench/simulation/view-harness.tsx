// Page side of the simulation view benchmark: the live timeline, the clue relations in the worker
// and the clue board, each measured against its peer in the same page.
import { createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { flushSync } from 'react-dom';
import { GroupedTimeline } from '../../ui/simulation/LiveScreen';
import { ClueBoard } from '../../ui/simulation/ObservationPanels';
import { ClueMap, seedCards } from '../../ui/simulation/ClueMap';
import { buildClues } from '../../ui/simulation/clues';
import { initialSimulationData, useSimulationStore } from '../../ui/simulation/simulation-store';
import { createSimulationWorkerClient } from '../../ui/simulation/simulation-worker';
import { calcBoardLayout, calcClueRelations } from '../../ui/simulation/worker-calc';
import type { SimulationWorkerClient } from '../../ui/simulation/simulation-worker';
import type { Rumor, SimulationAgent, TimelineEvent } from '../../ui/simulation/records';

const NAMES = ['林砚', '阿九', '沈舟', '白鹭', '陆离', '青禾'];
const WORDS = ['城门', '夜袭', '密信', '火光', '粮仓', '更鼓', '城楼', '旧案', '刀锋', '雨声', '灯火', '誓言'];

function event(i: number): TimelineEvent {
  const actor = NAMES[i % NAMES.length];
  const target = NAMES[(i + 1) % NAMES.length];
  return {
    id: `e${i}`,
    round: Math.floor(i / 12) % 8,
    nodeIndex: Math.floor(i / 96),
    actorId: actor,
    actorName: actor,
    actionType: ['speak', 'react', 'observe', 'pushPlot'][i % 4],
    content: `${WORDS[i % WORDS.length]}，${WORDS[(i * 7) % WORDS.length]}，${actor}对${target}说起第${i}件事`,
    targetId: target,
    targetName: target,
    observableBy: NAMES.slice(0, 2 + (i % 4)),
    impacts: [],
    timestamp: new Date(Date.UTC(2030, 0, 1) + i * 1000).toISOString(),
  };
}

const agents = () => new Map(NAMES.map((n) => [n, { name: n, characterId: n } as unknown as SimulationAgent]));
const nextFrame = () => new Promise<number>((r) => requestAnimationFrame(() => r(performance.now())));
const p95 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const quartiles = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return [s[Math.floor((s.length - 1) / 4)], s[Math.ceil(((s.length - 1) * 3) / 4)]];
};

let root: Root | null = null;
function mount(node: ReturnType<typeof createElement>): HTMLElement {
  root?.unmount();
  document.body.innerHTML = '<div id="bench" style="height:800px;width:1000px;display:flex;flex-direction:column"></div>';
  const host = document.getElementById('bench')!;
  root = createRoot(host);
  flushSync(() => root!.render(node));
  return host;
}

/** Frame time p95 of appending one event at a time to a timeline already holding `base` events. */
async function appendFrames(base: number, appends: number): Promise<number> {
  useSimulationStore.setState({ ...initialSimulationData(), timelineEvents: Array.from({ length: base }, (_, i) => event(i)) });
  mount(createElement(GroupedTimeline, { nodes: [] }));
  for (let i = 0; i < 5; i++) await nextFrame();
  const times: number[] = [];
  for (let k = 0; k < appends; k++) {
    const t0 = performance.now();
    useSimulationStore.getState().addTimelineEvent(event(base + k));
    times.push((await nextFrame()) - t0);
  }
  return p95(times);
}

// The repetitions of each measurement; the driver gives fewer in a smoke run (the page has no
// `process` to ask).
interface Reps {
  rounds?: number;
}

async function timelineBench(large = 3000, appends = 60, { rounds: n = 3 }: Reps = {}) {
  const rounds = [];
  for (let r = 0; r < n; r++) rounds.push({ small: await appendFrames(30, appends), large: await appendFrames(large, appends) });
  return { small: median(rounds.map((x) => x.small)), large: median(rounds.map((x) => x.large)) };
}

/**
 * Clue relations of `n` clues in the worker against the same work in place; the longest task
 * meanwhile. Each side is first run five times at full size unmeasured (the worker's copy of the code
 * starts as cold as the page's did), then the two take turns going first; the median of each. The
 * page's thread and the worker's run on different virtual processors whose speed here changes by
 * half for stretches of a few hundred milliseconds, each on its own: 41 rounds (near a second) let
 * both sides meet the same spread of slow and fast stretches, where 21 often caught one side in a
 * slow one throughout.
 */
async function clueBench(n: number, workerUrl: string, { rounds = 41 }: Reps = {}) {
  const clues = Array.from({ length: n }, (_, i) => ({ id: `c${i}`, content: event(i).content }));
  const inPlace: number[] = [];
  const inWorker: number[] = [];
  const client = createSimulationWorkerClient(() => new Worker(workerUrl, { type: 'module' }) as never);
  for (let w = 0; w < 5; w++) {
    calcClueRelations(clues);
    await client.calcClueRelations(clues);
  }
  // Only the tasks that begin during a worker turn count: the in-place turns are the peer's own.
  const tasks: Array<{ start: number; duration: number }> = [];
  const workerTurns: Array<[number, number]> = [];
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) tasks.push({ start: e.startTime, duration: e.duration });
  });
  observer.observe({ type: 'longtask' });
  for (let r = 0; r < rounds; r++) {
    for (const side of r % 2 === 0 ? ['place', 'worker'] : ['worker', 'place']) {
      const t0 = performance.now();
      if (side === 'place') calcClueRelations(clues);
      else await client.calcClueRelations(clues);
      const t1 = performance.now();
      (side === 'place' ? inPlace : inWorker).push(t1 - t0);
      if (side === 'worker') workerTurns.push([t0, t1]);
    }
  }
  await nextFrame();
  observer.disconnect();
  const during = tasks.filter((t) => workerTurns.some(([a, b]) => t.start + t.duration > a && t.start < b)).map((t) => t.duration);
  const usedWorker = client.usesWorker();
  client.terminate();
  const [placeQ1, placeQ3] = quartiles(inPlace);
  const [workerQ1, workerQ3] = quartiles(inWorker);
  return { inPlace: median(inPlace), inWorker: median(inWorker), placeQ1, placeQ3, workerQ1, workerQ3, longestTask: Math.max(0, ...during), usedWorker };
}

/** The clue board of `n` cards against `n` plain cards of the same text: render to the next frame. */
async function boardBench(n: number, { rounds = 5 }: Reps = {}) {
  const events = Array.from({ length: n }, (_, i) => event(i));
  const all = agents();
  const clues = buildClues(events, [] as Rumor[], all);
  const board: number[] = [];
  const plain: number[] = [];
  for (let r = 0; r < rounds; r++) {
    useSimulationStore.setState({ ...initialSimulationData(), timelineEvents: [], currentAgents: all, currentRumors: [] });
    mount(createElement('div'));
    await nextFrame();
    let t0 = performance.now();
    flushSync(() => {
      useSimulationStore.setState({ timelineEvents: events });
      root!.render(createElement(ClueBoard));
    });
    board.push((await nextFrame()) - t0);
    mount(createElement('div'));
    await nextFrame();
    t0 = performance.now();
    flushSync(() =>
      root!.render(
        createElement(
          'div',
          null,
          clues.map((c) => createElement('div', { key: c.id, className: 'card' }, createElement('strong', null, c.actorName), createElement('p', null, c.content), createElement('small', null, c.knowAgents.join('、')))),
        ),
      ),
    );
    plain.push((await nextFrame()) - t0);
  }
  return { board: median(board), plain: median(plain) };
}

/** Frames until the page holds `count` elements matching `selector`, then one more. */
async function drawn(selector: string, count: number): Promise<number> {
  for (let i = 0; i < 600; i++) {
    const t = await nextFrame();
    if (document.querySelectorAll(selector).length >= count) return t;
  }
  throw new Error(`${selector}: never reached ${count}`);
}

/**
 * The clue map of `n` cards, its relations and layout already computed, against `n` plain cards of
 * the same text: render to the frame that shows them. Then the layout itself in the worker, and the
 * longest main-thread task meanwhile.
 */
async function mapBench(n: number, workerUrl: string, { rounds = 5 }: Reps = {}) {
  const events = Array.from({ length: n }, (_, i) => event(i));
  const clues = buildClues(events, [] as Rumor[], agents());
  const relations = calcClueRelations(clues.map((c) => ({ id: c.id, content: c.content })));
  const connections = relations.pairs.map(([a, b]) => ({ fromCardId: a, toCardId: b }));
  const layout = calcBoardLayout(seedCards(clues), connections);
  const ready: SimulationWorkerClient = {
    calcClueRelations: async () => relations,
    calcBoardLayout: async () => layout,
    calcBranchDiff: async () => {
      throw new Error('not used');
    },
    terminate: () => {},
    usesWorker: () => false,
  };
  const map: number[] = [];
  const plain: number[] = [];
  for (let r = 0; r < rounds; r++) {
    mount(createElement('div'));
    await nextFrame();
    let t0 = performance.now();
    flushSync(() => root!.render(createElement('div', { className: 'kv-sim-view' }, createElement(ClueMap, { clues, worker: ready }))));
    map.push((await drawn('.kv-sim-map-card', n)) - t0);
    mount(createElement('div'));
    await nextFrame();
    t0 = performance.now();
    flushSync(() =>
      root!.render(
        createElement(
          'div',
          { className: 'kv-sim-view' },
          clues.map((c) => createElement('div', { key: c.id, className: 'kv-sim-clue plain-card' }, createElement('small', null, `节点 ${c.nodeIndex + 1}`), createElement('strong', null, c.actorName), createElement('span', null, c.content))),
        ),
      ),
    );
    plain.push((await drawn('.plain-card', n)) - t0);
  }
  const tasks: number[] = [];
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) tasks.push(e.duration);
  });
  observer.observe({ type: 'longtask' });
  const client = createSimulationWorkerClient(() => new Worker(workerUrl, { type: 'module' }) as never);
  await client.calcClueRelations(clues.slice(0, 5).map((c) => ({ id: c.id, content: c.content })));
  const inWorker: number[] = [];
  for (let r = 0; r < Math.min(rounds, 3); r++) {
    const t0 = performance.now();
    await client.calcBoardLayout(seedCards(clues), connections);
    inWorker.push(performance.now() - t0);
  }
  await nextFrame();
  observer.disconnect();
  const usedWorker = client.usesWorker();
  client.terminate();
  return { map: median(map), plain: median(plain), layoutInWorker: median(inWorker), longestTask: Math.max(0, ...tasks), usedWorker };
}

(window as unknown as Record<string, unknown>).simBench = { timelineBench, clueBench, boardBench, mapBench };
