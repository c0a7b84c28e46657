// A novel of web-novel length against a small one in the same run, in Debian's Chromium through
// kavi-serve: 2,000 chapters of 2,500 characters, one chapter of 300,000 characters and 10,000
// linked knowledge pages, against 20 chapters and 100 pages. The two novels are measured in turn,
// round after round (LARGE_NOVEL_ROUNDS, 3 unless set), every action once a round on each, so a
// change of the machine's load falls on both rather than on one novel's half of the run. Each
// action prints the median of its rounds on either novel, the ratio of those medians and the range
// of the rounds' own ratios, with the absolute times; under each, the same action's time as the
// page lived it, from the pointer press to the frame that shows the result (the request's arrival
// for a chat send), which is the figure held against 100 ms (`inPage` says why):
//   open to a usable chapter tree (warm catalogue; the cold first open is printed too) ≤ 1.5×;
//   open and switch chapter ≤ 1.3×; keystroke to paint p95 ≤ 1.3× (and ≤ 1.5× a bare text area);
//   the shelf's counts, the review center, the memory center and the search view ≤ 1.5×;
//   chat send to the model's request ≤ 1.3× (the first message of a new conversation, in each
//   round's new opening of the novel; two later ones are printed too).
// The cold first open is each novel's first open, in the first round only.
// Before the rounds, each view's first open of the session (review, memory center, search, story
// simulation, book library) is timed in the small novel just created, each against 300 ms.
// The cold scan against reading the same files with cat is bench/catalogue_scan.cpp's figure.
// Everything it writes goes with the run.
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/large_novel/playwright.config.ts)
//
// LARGE_NOVEL_ONLY=chat times the chat sends alone (each novel opened and left to settle first, in
// every round; a smoke run's settle is short);
// LARGE_NOVEL_ONLY=switch times the opens, the chapter switches, the keystrokes and the shelf alone;
// LARGE_NOVEL_ONLY=views times the review center, the memory center and the search view alone, each
// round's open of the novel followed by its first chapter's, with no first opens of the views;
// LARGE_NOVEL_ONLY=first times the views' first opens of the session alone, with the session's long
// tasks. A smoke run takes switch, views, chat and first as four entries side by side (its switch
// leaves the first opens out).
// LARGE_NOVEL_PROFILE=<folder> writes a Chromium CPU profile of each novel's sends, chapter switches
// and way back to the shelf there, with the bridge calls each of those made (their times as the page
// saw them); LARGE_NOVEL_STEP_TRACE=<folder> writes a Chromium timeline trace of each instead. Their
// times are not figures: the profiler slows the page. These three, and LARGE_NOVEL_TRACE, record the
// first round only, or the round LARGE_NOVEL_RECORD_ROUND names (all: every round, each file named
// with its round).
// LARGE_NOVEL_TRACE=<folder> records a Chromium trace of each novel's typing there (main-thread
// tasks and CPU samples, typing-<chapters>.json, with each key's time and latency in
// keys-<chapters>.json) and prints, for each key slower than 16 ms, the main-thread tasks over 2 ms
// that ran between its keydown and its paint.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type Browser, type Page } from '@playwright/test';
import { startServe } from '../../e2e/serve';
import { figure, sized, SMOKE } from '../figure.mjs';
import { createNovelDirect } from '../create-novel';
import { startFakeProvider } from '../../e2e/fakes/fake-provider';
import { dataWithModel, openChat, openCreationTool } from '../../e2e/writer';
import { createNovel } from '../../e2e/shelf';
import { CHAPTER_CHARS, body, writeNovel, type Shape } from './novel';


const LARGE: Shape = { name: '长河', chapters: sized(2000, 100), pages: sized(10_000, 300), longChapter: sized(300_000, 30_000) };
const SMALL: Shape = { name: '短歌', chapters: 20, pages: 100, longChapter: 0 };
const KEYS = sized(40, 8);
// A smoke run keeps every step and figure with fewer repetitions and shorter settles: it shows the
// benchmark still runs end to end, not what its figures are.
const RUNS = sized(5, 1);
// The chapters each round switches to in turn, ending on the first again (which a later round's
// open already shows).
const SWITCHES = sized([1, 2, 3, 4, 5, 6, 1], [1, 2, 1]);
// The sends after a conversation's first, each timed on its own.
const LATER_SENDS = sized(['继续说', '再讲一点'], ['继续说']);
// The page's background work after the last round (indexes built and written) before the session's
// long tasks are read.
const FINAL_SETTLE_MS = sized(5_000, 200);
/** A count of one to nine as the printed lines write it. */
const cnCount = (n: number) => '零一两三四五六七八九'[n] ?? String(n);
const ROUNDS = Math.max(1, Number.parseInt(process.env.LARGE_NOVEL_ROUNDS ?? '', 10) || sized(3, 1));
const CHAT_ONLY = process.env.LARGE_NOVEL_ONLY === 'chat';
const SWITCH_ONLY = process.env.LARGE_NOVEL_ONLY === 'switch';
const VIEWS_ONLY = process.env.LARGE_NOVEL_ONLY === 'views';
const FIRST_ONLY = process.env.LARGE_NOVEL_ONLY === 'first';
const PROFILE_DIR = process.env.LARGE_NOVEL_PROFILE;
const TRACE_DIR = process.env.LARGE_NOVEL_TRACE;
const STEP_TRACE_DIR = process.env.LARGE_NOVEL_STEP_TRACE;


function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}
const p95 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];

async function timed(f: () => Promise<unknown>): Promise<number> {
  const t = performance.now();
  await f();
  return performance.now() - t;
}

// Time from each keydown to the frame after it was painted, measured in the page. Installed once
// per page (both novels are typed in the same one), emptied for each typing.
const INSTALL_PROBE = () => {
  const w = window as unknown as { __lat: number[]; __probe?: true };
  w.__lat = [];
  if (w.__probe) return;
  w.__probe = true;
  document.addEventListener(
    'keydown',
    (e) => {
      const t0 = e.timeStamp;
      requestAnimationFrame(() => setTimeout(() => w.__lat.push(performance.now() - t0), 0));
    },
    true,
  );
};

async function typeKeys(page: Page): Promise<number[]> {
  await page.evaluate(INSTALL_PROBE);
  for (let i = 0; i < KEYS; i += 1) {
    await page.keyboard.press('KeyA');
    await page.waitForFunction((n) => (window as unknown as { __lat: number[] }).__lat.length >= n, i + 1);
  }
  return page.evaluate(() => (window as unknown as { __lat: number[] }).__lat.slice(5));
}

interface TraceEvent {
  name: string;
  ph: string;
  ts: number;
  dur?: number;
  pid: number;
  tid: number;
  args?: { name?: string; data?: Record<string, unknown> };
}

/** What a main-thread task ran, from the trace events inside it: its script's entry, else its longest kind of work. */
function taskLabel(inside: TraceEvent[]): string {
  const call = inside.find((e) => e.name === 'FunctionCall' && e.args?.data);
  if (call) {
    const d = call.args!.data as { functionName?: string; url?: string; lineNumber?: number; columnNumber?: number };
    return `${d.functionName || '(anonymous)'} ${(d.url ?? '').replace(/^.*\//, '')}:${d.lineNumber ?? 0}:${d.columnNumber ?? 0}`;
  }
  const kinds = new Map<string, number>();
  for (const e of inside) if (e.dur) kinds.set(e.name, (kinds.get(e.name) ?? 0) + e.dur);
  return [...kinds].sort((a, b) => b[1] - a[1])[0]?.[0] ?? '(no detail)';
}

/** Types the keys as typeKeys does, in a Chromium trace, and prints what ran on the main thread while each slow key waited. */
async function typeKeysTraced(page: Page, chapters: number): Promise<number[]> {
  const browser = page.context().browser()!;
  mkdirSync(TRACE_DIR!, { recursive: true });
  const tracePath = join(TRACE_DIR!, `typing-${chapters}.json`);
  await browser.startTracing(page, { path: tracePath, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'disabled-by-default-v8.gc', 'disabled-by-default-v8.cpu_profiler', 'blink.user_timing', 'toplevel'] });
  // Each keydown's time on the page's clock, and a mark that ties that clock to the trace's.
  const sync = await page.evaluate(() => {
    const w = window as unknown as { __keyAt: number[]; __keyProbe?: true };
    w.__keyAt = [];
    if (!w.__keyProbe) document.addEventListener('keydown', (e) => w.__keyAt.push(e.timeStamp), true);
    w.__keyProbe = true;
    return performance.mark('kavi-trace-sync').startTime;
  });
  const latencies = await typeKeys(page);
  const keyAt = (await page.evaluate(() => (window as unknown as { __keyAt: number[] }).__keyAt)).slice(5);
  await browser.stopTracing();
  writeFileSync(join(TRACE_DIR!, `keys-${chapters}.json`), JSON.stringify({ sync, keyAt, latencies }));
  const raw = JSON.parse(readFileSync(tracePath, 'utf8')) as { traceEvents: TraceEvent[] } | TraceEvent[];
  const events = Array.isArray(raw) ? raw : raw.traceEvents;
  const mark = events.find((e) => e.name === 'kavi-trace-sync');
  if (!mark) return latencies;
  const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain' && e.pid === mark.pid);
  const onMain = events.filter((e) => e.pid === mark.pid && (!main || e.tid === main.tid) && e.ph === 'X').sort((a, b) => a.ts - b.ts);
  // A task's outermost event (the scheduler's, nested in it, is missing for some tasks).
  const tasks = onMain.filter((e) => e.name === 'RunTask' && (e.dur ?? 0) >= 2000);
  // Trace time (µs) of a page time (ms).
  const toTrace = (ms: number) => mark.ts + (ms - sync) * 1000;
  console.log(`按键追踪（${chapters} 章）：${tracePath}`);
  latencies.forEach((lat, i) => {
    if (lat <= 16) return;
    const from = toTrace(keyAt[i]);
    const to = from + lat * 1000;
    const waited = tasks.filter((t) => t.ts < to && t.ts + t.dur! > from);
    const lines = waited.map((t) => {
      const inside = onMain.filter((e) => e !== t && e.ts >= t.ts && e.ts < t.ts + t.dur!);
      return `    ${((t.ts - from) / 1000).toFixed(1)} ms 起 ${(t.dur! / 1000).toFixed(1)} ms ${taskLabel(inside)}`;
    });
    console.log(`  第 ${i + 1} 键 ${lat.toFixed(1)} ms\n${lines.join('\n') || '    （无 2 ms 以上的任务）'}`);
  });
  return latencies;
}

/** Where each action began on the page's clock, so a long task of the session can be named by the
 * action it fell in; noted before the action's timing starts. */
const actionStarts: Array<{ name: string; at: number }> = [];
async function noteAction(page: Page, name: string): Promise<void> {
  actionStarts.push({ name, at: await page.evaluate(() => performance.now()) });
}
/** The action a task at page time `at` fell in (the last one begun before it), or the page's start-up. */
function actionAt(at: number): string {
  let found = '页面启动';
  for (const a of actionStarts) if (a.at <= at) found = a.name;
  return found;
}

/** The round in the recorded files' names when every round is recorded. */
let roundTag = '';

/** Runs `f` under Chromium's CPU profiler when LARGE_NOVEL_PROFILE is set, writing the profile and
 * the bridge calls made meanwhile (command, start and duration in ms, the head of its arguments). */
async function profiled<T>(page: Page, name: string, f: () => Promise<T>, record: boolean): Promise<T> {
  await noteAction(page, name);
  if (!record) return f();
  name += roundTag;
  if (STEP_TRACE_DIR) {
    mkdirSync(STEP_TRACE_DIR, { recursive: true });
    const browser = page.context().browser()!;
    await browser.startTracing(page, { path: join(STEP_TRACE_DIR, `${name}.trace.json`), categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink.user_timing', 'v8.execute'] });
    try {
      return await f();
    } finally {
      await browser.stopTracing();
    }
  }
  if (!PROFILE_DIR) return f();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  const calls: { command: string; start: number; ms: number; body: string }[] = [];
  const t0 = Date.now();
  const seen = (request: import('@playwright/test').Request) => {
    const m = /\/ipc\/([^?]+)/.exec(request.url());
    if (!m) return;
    const t = request.timing();
    calls.push({ command: decodeURIComponent(m[1]), start: Math.round(t.startTime - t0), ms: Math.round(t.responseEnd), body: (request.postData() ?? '').slice(0, 300) });
  };
  page.on('requestfinished', seen);
  await cdp.send('Profiler.start');
  const began = Date.now() - t0;
  const result = await f();
  calls.push({ command: '(step)', start: began, ms: Date.now() - t0 - began, body: '' });
  const { profile } = await cdp.send('Profiler.stop');
  page.off('requestfinished', seen);
  mkdirSync(PROFILE_DIR, { recursive: true });
  writeFileSync(join(PROFILE_DIR, `${name}.cpuprofile`), JSON.stringify(profile));
  writeFileSync(join(PROFILE_DIR, `${name}.calls.json`), JSON.stringify(calls, null, 1));
  await cdp.detach();
  return result;
}

// Whether the chapter editor holds chapter n, by the mark its body begins with; an autosave of an
// earlier round's typing has spaced it as 标记 1 号。, which is how a later round finds it.
const HOLDS_CHAPTER = (n: number) => new RegExp(`标记\\s*${n}\\s*号。`).test((document.querySelector('textarea[aria-label="章节正文"]') as HTMLTextAreaElement | null)?.value ?? '');

/** The actions' times as the page lived them, in ms (`inPage`), beside the times taken in Node. */
const pageTimes: Record<string, number[]> = {};
function notePageTime(key: string, ms: number): void {
  (pageTimes[key] ??= []).push(ms);
}

/**
 * An action's time as the page lived it: from the pointer press that began it (the event's own
 * time, so a wait for a busy main thread counts) to the first animation frame in which `ready`
 * holds, the frame that shows the result. `from` is the action's first press (opening a novel, two
 * clicks) or its last (a view's menu item, after the menu it is chosen from). The times taken in
 * Node around the same actions also hold Playwright's own checks and round trips before and after
 * each click (70-90 ms for a menu and its item on this machine), which are no part of the program's
 * answer; those stay the large/small ratios' figures, these are the figures against 100 ms.
 * `ready` is sent to the page whole, so it names nothing outside itself, and answers the page's
 * clock when it holds.
 */
async function inPage<A>(
  page: Page,
  key: string,
  from: 'first' | 'last',
  ready: (arg: A) => number | false,
  arg: A,
  act: () => Promise<unknown>,
): Promise<void> {
  // A result already showing (the chapter the novel reopened at, clicked again) has no time of
  // its own to take in the page; the Node time still counts it.
  if (await page.evaluate(ready as (a: unknown) => number | false, arg as unknown)) {
    await act();
    return;
  }
  await page.evaluate(() => {
    (window as unknown as { __presses: number[] }).__presses = [];
  });
  const seen = page.waitForFunction(ready as (a: unknown) => number | false, arg as unknown, { polling: 'raf', timeout: 60_000 });
  await act();
  const readyAt = (await (await seen).jsonValue()) as number;
  const presses = await page.evaluate(() => (window as unknown as { __presses: number[] }).__presses);
  const pressedAt = from === 'first' ? presses[0] : presses[presses.length - 1];
  if (pressedAt === undefined || readyAt < pressedAt) throw new Error(`${key}: the page showed the result before the press that asks for it`);
  notePageTime(key, readyAt - pressedAt);
}

// The conditions each action waits for, as the page checks them once a frame.
const TREE_SHOWS = (n: number) => !!document.querySelector(`[data-testid="knowledge-tree-chapter"] [data-row-path$="/第${n}章.md"]`) && performance.now();
const EDITOR_HOLDS = (n: number) =>
  new RegExp(`标记\\s*${n}\\s*号。`).test((document.querySelector('textarea[aria-label="章节正文"]') as HTMLTextAreaElement | null)?.value ?? '') && performance.now();
const SHELF_COUNTS = (name: string) => /\d/.test(document.querySelector(`[aria-label="打开小说：${name}"]`)?.closest('.kv-shelf-book')?.querySelector('.kv-shelf-count')?.textContent ?? '') && performance.now();
const REVIEW_READY = () => ((document.querySelector('select[aria-label="审查章节"]') as HTMLSelectElement | null)?.options.length ?? 0) > 0 && performance.now();
const REVIEW_SHOWN = () => [...document.querySelectorAll('h1, h2, h3')].some((h) => h.textContent?.includes('六维审查')) && performance.now();
const MEMORY_READY = () =>
  (document.querySelector('main')?.textContent ?? '').includes('记忆中心') &&
  !document.evaluate("//*[text()[contains(., '正在加载记忆中心...')]]", document, null, XPathResult.BOOLEAN_TYPE).booleanValue &&
  performance.now();
const SEARCH_READY = () => !!document.querySelector('[aria-label="搜索书内内容"]') && performance.now();
const SIMULATION_READY = () =>
  [...(document.querySelector('[data-testid="story-simulation"]')?.querySelectorAll('button') ?? [])].some((b) => b.textContent?.trim() === '快速（2轮）') && performance.now();
const LIBRARY_READY = () => [...document.querySelectorAll('button')].some((b) => b.textContent?.trim() === '导入作品') && performance.now();

const nav = (page: Page, name: string) => page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name });
const treeRow = (page: Page, n: number) => page.getByTestId('knowledge-tree-chapter').locator(`[data-row-path$="/第${n}章.md"]`);

async function toShelf(page: Page): Promise<void> {
  await page.getByRole('button', { name: '返回书架' }).click();
  await page.getByRole('button', { name: /^打开小说：/ }).first().waitFor();
}

/** From the shelf to the chapter tree showing its first chapter. */
async function openToTree(page: Page, shape: Shape, key?: string): Promise<number> {
  await noteAction(page, `open-${shape.chapters}`);
  const act = async () => {
    await page.getByRole('button', { name: `打开小说：${shape.name}` }).click();
    await nav(page, '章节').click();
    await treeRow(page, 1).waitFor();
  };
  return timed(() => (key ? inPage(page, key, 'first', TREE_SHOWS, 1, act) : act()));
}

interface Figures {
  coldOpen: number;
  open: number;
  switchChapter: number;
  keystroke: number;
  shelf: number;
  review: number;
  memory: number;
  search: number;
  chat: number;
  laterChat: number;
}

/** One round's figures of a novel, from the shelf; the round named for it (the first unless told) records the traces and profiles asked for. */
async function measure(page: Page, shape: Shape, arrivals: number[], round: number): Promise<Figures> {
  const recordRound = process.env.LARGE_NOVEL_RECORD_ROUND ?? '1';
  const record = recordRound === 'all' || round === Number(recordRound);
  roundTag = recordRound === 'all' ? `-r${round}` : '';
  // Each round opens the novel anew first; only the first round's open is the cold scan.
  const coldOpen = await openToTree(page, shape);
  if (CHAT_ONLY) {
    // What the whole run does before its sends: a chapter open, and the background index brought up to date.
    await treeRow(page, 1).locator('.kv-tree-open').click();
    await page.waitForFunction(HOLDS_CHAPTER, 1);
    await page.waitForTimeout(sized(15_000, 200));
    const { chat, laterChat } = await chatSends(page, shape, arrivals, record);
    return { coldOpen, open: NaN, switchChapter: NaN, keystroke: NaN, shelf: NaN, review: NaN, memory: NaN, search: NaN, chat, laterChat };
  }
  const editing = VIEWS_ONLY ? await firstChapter(page) : await editingActions(page, shape, record);
  if (SWITCH_ONLY) return { coldOpen, ...editing, review: NaN, memory: NaN, search: NaN, chat: NaN, laterChat: NaN };
  const { review, memory, search } = await viewOpens(page, shape, record);
  if (VIEWS_ONLY) return { coldOpen, ...editing, review, memory, search, chat: NaN, laterChat: NaN };
  const { chat, laterChat } = await chatSends(page, shape, arrivals, record);
  return { coldOpen, ...editing, review, memory, search, chat, laterChat };
}

/** Where the writer is before the views when the editing actions are not timed: the first chapter open. */
async function firstChapter(page: Page): Promise<Pick<Figures, 'open' | 'switchChapter' | 'keystroke' | 'shelf'>> {
  await treeRow(page, 1).locator('.kv-tree-open').click();
  await page.waitForFunction(HOLDS_CHAPTER, 1);
  return { open: NaN, switchChapter: NaN, keystroke: NaN, shelf: NaN };
}

/** The opens, the chapter switches, the keystrokes and the shelf's counts of one round, ending in the novel reopened. */
async function editingActions(page: Page, shape: Shape, record: boolean): Promise<Pick<Figures, 'open' | 'switchChapter' | 'keystroke' | 'shelf'>> {
  const opens: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    await toShelf(page);
    opens.push(await openToTree(page, shape, `open-${shape.name}`));
  }

  // Open and switch chapter: from the click on a row to the editor holding that chapter.
  const editor = page.getByLabel('章节正文');
  const switches: number[] = [];
  for (const [i, n] of SWITCHES.entries()) {
    switches.push(
      await profiled(page, `switch-${i + 1}-${shape.chapters}`, () =>
        timed(() =>
          inPage(page, `switchChapter-${shape.name}`, 'first', EDITOR_HOLDS, n, async () => {
            await treeRow(page, n).locator('.kv-tree-open').click();
            await page.waitForFunction(HOLDS_CHAPTER, n);
          }),
        ),
        record,
      ),
    );
  }

  await editor.focus();
  await editor.evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(400, 400));
  await noteAction(page, `keys-${shape.chapters}`);
  const keystroke = p95(TRACE_DIR && record ? await typeKeysTraced(page, shape.chapters) : await typeKeys(page));
  // Let the typed characters save before the shelf is asked for its counts.
  await page.getByText('等待自动保存…').waitFor({ state: 'detached', timeout: 15_000 }).catch(() => undefined);

  // The shelf's count of this novel, from the click on 书架 to the number shown.
  const shelf = await profiled(page, `shelf-${shape.chapters}`, () =>
    timed(() =>
      inPage(page, `shelf-${shape.name}`, 'first', SHELF_COUNTS, shape.name, async () => {
        await page.getByRole('button', { name: '返回书架' }).click();
        await page
          .locator('.kv-shelf-book', { has: page.getByRole('button', { name: `打开小说：${shape.name}` }) })
          .locator('.kv-shelf-count')
          .filter({ hasText: /\d/ })
          .waitFor();
      }),
    ),
    record,
  );
  await openToTree(page, shape);
  return { open: median(opens), switchChapter: median(switches), keystroke, shelf };
}

/** The review center, the memory center and the search view, each opened from the chapters. */
async function viewOpens(page: Page, shape: Shape, record: boolean): Promise<Pick<Figures, 'review' | 'memory' | 'search'>> {
  const review = await profiled(page, `review-${shape.chapters}`, () =>
    timed(() =>
      inPage(page, `review-${shape.name}`, 'last', REVIEW_READY, undefined, async () => {
        await openCreationTool(page, '审查中心');
        await page.waitForFunction(() => ((document.querySelector('select[aria-label="审查章节"]') as HTMLSelectElement | null)?.options.length ?? 0) > 0);
      }),
    ),
    record,
  );
  await nav(page, '章节').click();

  await noteAction(page, `memory-${shape.chapters}`);
  const memory = await timed(() =>
    inPage(page, `memory-${shape.name}`, 'last', MEMORY_READY, undefined, async () => {
      await openCreationTool(page, '记忆中心');
      await page.getByRole('main').getByText('记忆中心').first().waitFor();
      // The aside's section list and the main view each show their loading line, at times both at
      // once: the center is open once neither does.
      await page.waitForFunction(() => !document.evaluate("//*[text()[contains(., '正在加载记忆中心...')]]", document, null, XPathResult.BOOLEAN_TYPE).booleanValue);
    }),
  );
  await nav(page, '章节').click();

  const search = await profiled(page, `search-${shape.chapters}`, () =>
    timed(() =>
      inPage(page, `search-${shape.name}`, 'last', SEARCH_READY, undefined, async () => {
        await openCreationTool(page, '剧情搜索');
        await page.getByLabel('搜索书内内容').waitFor();
      }),
    ),
    record,
  );
  await nav(page, '章节').click();
  return { review, memory, search };
}

async function chatSends(page: Page, shape: Shape, arrivals: number[], record: boolean): Promise<{ chat: number; laterChat: number }> {
  // Chat send to the model's request: the first request the fake model receives after the click.
  // The first message of the session is the figure; two more show a turn whose context is cached.
  // Opening a novel brings back its latest conversation, which holds the earlier rounds' messages:
  // a new one is started, as the writer's 新建写作对话 does, and only an empty one is sent to.
  await openChat(page);
  // An earlier round's later sends end in a failure notice (the model's short answer is no chapter
  // plan), which stays until closed and covers the chat's header.
  const closeNotice = page.getByRole('button', { name: '关闭提示' });
  while ((await closeNotice.count()) > 0) await closeNotice.first().click();
  const newChat = page.locator('.kv-chat-panel').getByRole('button', { name: /^新建(写作)?对话/ });
  if (await newChat.isEnabled()) await newChat.click();
  await expect(newChat, '对话应是一个没有消息的新对话').toBeDisabled();
  const input = page.locator('.kv-chat-panel').getByLabel('引用输入框');
  const send = async (text: string, key: string): Promise<number> => {
    await input.fill(text);
    await page.evaluate(() => {
      (window as unknown as { __presses: number[] }).__presses = [];
    });
    arrivals.length = 0;
    const t0 = performance.now();
    await page.locator('.kv-chat-panel').getByRole('button', { name: '发送消息' }).click();
    const deadline = Date.now() + 60_000;
    while (arrivals.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 2));
    const took = arrivals.length ? arrivals[0] - t0 : NaN;
    // In the page: from the send button's press to the request reaching the model, both on the
    // wall clock (the page's and Node's time origins are each the epoch's).
    const pressed = await page.evaluate(() => performance.timeOrigin + (window as unknown as { __presses: number[] }).__presses[0]);
    if (arrivals.length) notePageTime(key, performance.timeOrigin + arrivals[0] - pressed);
    await page.locator('.kv-chat-panel').getByRole('button', { name: '发送消息' }).waitFor({ timeout: 60_000 });
    return took;
  };
  const sendProfiled = (text: string, name: string, key: string) => profiled(page, `${name}-${shape.chapters}`, () => send(text, `${key}-${shape.name}`), record);
  const chat = await sendProfiled('你好', 'first-send', 'chat');
  const later: number[] = [];
  for (const [i, text] of LATER_SENDS.entries()) later.push(await sendProfiled(text, i === 0 ? 'second-send' : 'third-send', 'laterChat'));
  const laterChat = median(later);
  return { chat, laterChat };
}

/** Each view's first open of the session, from the click to the view usable. */
interface FirstOpen {
  view: string;
  ms: number;
  /** The same open as the page lived it, from the menu item's press to the frame showing the view. */
  page: number;
}

// What a writer waits for after creating a novel before opening another view: the page loads the
// views' code in its idle turns once the novel's first view has painted.
const SETTLE_BEFORE_FIRST_OPENS_MS = sized(3000, 200);

/**
 * Opens each view once, in the novel just created (still empty), timed from the click to the view
 * usable: the first open of the session, whose code should already be loaded, so that it costs its
 * own rendering only (the aim is ≤ 300 ms each). It also leaves every view's code loaded before the
 * first round: the novel measured first would otherwise pay for it alone. The outline is where a
 * new novel opens, so its first open is the creation itself and is not timed here.
 */
async function firstOpens(page: Page): Promise<FirstOpen[]> {
  await page.waitForTimeout(SETTLE_BEFORE_FIRST_OPENS_MS);
  const opens: FirstOpen[] = [];
  const time = async (view: string, open: () => Promise<unknown>, ready: () => Promise<unknown>, shown: () => number | false) => {
    await noteAction(page, `first-open-${view}`);
    const ms = await timed(() =>
      inPage(page, `first-${view}`, 'last', shown, undefined, async () => {
        await open();
        await ready();
      }),
    );
    opens.push({ view, ms, page: pageTimes[`first-${view}`].at(-1)! });
    await nav(page, '章节').click();
    await expect(nav(page, '章节')).toHaveAttribute('aria-current', 'page');
  };
  await nav(page, '章节').click();
  await time('review', () => openCreationTool(page, '审查中心'), () => page.getByRole('heading', { name: '六维审查' }).waitFor(), REVIEW_SHOWN);
  await time(
    'memory',
    () => openCreationTool(page, '记忆中心'),
    async () => {
      await page.getByRole('main').getByText('记忆中心').first().waitFor();
      await page.waitForFunction(() => !document.evaluate("//*[text()[contains(., '正在加载记忆中心...')]]", document, null, XPathResult.BOOLEAN_TYPE).booleanValue);
    },
    MEMORY_READY,
  );
  await time('search', () => openCreationTool(page, '剧情搜索'), () => page.getByLabel('搜索书内内容').waitFor(), SEARCH_READY);
  await time('storySimulation', () => openCreationTool(page, '剧情推演室 · 测试版'), () => page.getByTestId('story-simulation').getByRole('button', { name: '快速（2轮）' }).waitFor(), SIMULATION_READY);
  await time('bookAnalysis', () => openCreationTool(page, '拆书库'), () => page.getByRole('button', { name: '导入作品' }).waitFor(), LIBRARY_READY);
  await openChat(page);
  await page.getByRole('button', { name: 'AI 对话' }).click();
  await expect(page.locator('.kv-chat-panel')).toBeHidden();
  return opens;
}

/** The peer of the keystroke: a bare text area holding the same chapter, in the same browser, typed as the editor is. */
async function bareKeystroke(browser: Browser): Promise<number> {
  const bare = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  try {
    await bare.setContent('<textarea id="t" style="width:46rem;height:800px;font:17px/1.95 serif;white-space:pre-wrap"></textarea>');
    await bare.evaluate((text) => {
      const t = document.getElementById('t') as HTMLTextAreaElement;
      t.value = text;
      t.focus();
      t.setSelectionRange(400, 400);
    }, body(CHAPTER_CHARS, '标记1号。'));
    return p95(await typeKeys(bare));
  } finally {
    await bare.close();
  }
}

test('a novel of web-novel length against a small one', async ({ page, browser }) => {
  const provider = await startFakeProvider();
  const arrivals: number[] = [];
  provider.respond = () => {
    arrivals.push(performance.now());
    return { kind: 'stream', tokens: ['你好，', '我在。'], delayMs: 5 };
  };
  const data = dataWithModel('large-novel', provider, { configId: 'bench-large', apiKey: 'sk-bench-large', chat: true });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  const folder = join(served.home, '写作');
  try {
    page.setDefaultTimeout(60_000);
    // Every main-thread task over 50 ms of the session, from the page's start (the browser reports
    // no shorter ones): the aim is none over 100 ms, background work included.
    await page.addInitScript(() => {
      const w = window as unknown as { __longTasks: Array<{ at: number; ms: number }> };
      w.__longTasks = [];
      // Every pointer press, by its event's time: where an action's in-page time starts.
      const p = window as unknown as { __presses: number[] };
      p.__presses = [];
      document.addEventListener('pointerdown', (e) => p.__presses.push(e.timeStamp), true);
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) w.__longTasks.push({ at: Math.round(e.startTime), ms: Math.round(e.duration) });
      }).observe({ type: 'longtask', buffered: true });
    });
    const projects: Record<string, string> = {};
    let viewFirstOpens: FirstOpen[] = [];
    const withFirstOpens = FIRST_ONLY || (!CHAT_ONLY && !VIEWS_ONLY && !(SMOKE && SWITCH_ONLY));
    if (SMOKE) {
      // A smoke run makes the novels from Node as the shelf's dialog makes them: the dialog's clicks
      // take seconds a novel on a loaded machine, and what is timed comes after. The small one, made
      // last and recorded as the last opened, is what the page reopens at its start, still empty,
      // for the views' first opens of the session.
      for (const shape of FIRST_ONLY ? [SMALL] : [LARGE, SMALL]) {
        const opened = shape === SMALL && withFirstOpens;
        projects[shape.name] = (await createNovelDirect(served, shape.name, folder, { opened })).path;
        if (!opened) writeNovel(projects[shape.name], shape);
      }
      await page.goto(served.url);
      if (withFirstOpens) {
        await expect(page.locator('.ui-test-project-name')).toHaveText(SMALL.name, { timeout: 30_000 });
        viewFirstOpens = await firstOpens(page);
        writeNovel(projects[SMALL.name], SMALL);
        await toShelf(page);
      }
    } else {
      await page.goto(served.url);
      for (const shape of [SMALL, LARGE]) {
        await noteAction(page, `create-${shape.chapters}`);
        projects[shape.name] = await createNovel(page, shape.name, folder);
        if (shape === SMALL && withFirstOpens) viewFirstOpens = await firstOpens(page);
        writeNovel(projects[shape.name], shape);
        await toShelf(page);
      }
    }
    const smalls: Figures[] = [];
    const larges: Figures[] = [];
    const bares: number[] = [];
    for (let round = 1; round <= (FIRST_ONLY ? 0 : ROUNDS); round++) {
      smalls.push(await measure(page, SMALL, arrivals, round));
      await toShelf(page);
      larges.push(await measure(page, LARGE, arrivals, round));
      if (!CHAT_ONLY && !VIEWS_ONLY) bares.push(await bareKeystroke(browser));
      if (round < ROUNDS) await toShelf(page);
    }

    const ms = (x: number, digits = 0) => `${x.toFixed(digits)} ms`;
    const times = (x: number) => `${x.toFixed(2)}×`;
    /** The medians of the rounds, their ratio, and the range of the rounds' own ratios. */
    const line = (l: number[], s: number[], digits: number, peer: string) => {
      const ratios = l.map((x, i) => x / s[i]);
      const range = ROUNDS > 1 ? `，各轮比值 ${times(Math.min(...ratios))}–${times(Math.max(...ratios))}` : '';
      return `大 ${ms(median(l), digits)}，${peer} ${ms(median(s), digits)}，中位数比值 ${times(median(l) / median(s))}${range}`;
    };
    // A figure not taken (the chat sends timed alone) prints no row.
    const row = (label: string, key: keyof Figures, target: string, digits = 0) => {
      const l = larges.map((f) => f[key]);
      if (!l.length || Number.isNaN(l[0])) return;
      const s = smalls.map((f) => f[key]);
      console.log(`${label}：${line(l, s, digits, '小')}（目标 ${target}；每个操作目标 ≤ 100 ms）`);
      figure(`large novel ${key}, large/small`, median(l) / median(s), `the same action on a novel of ${SMALL.chapters} chapters`, `<= ${target.replace(/[≤×\s]/g, '')}`);
      // The same action as the page lived it (press to the frame showing the result): the figure
      // held against 100 ms, both novels' medians over every time taken in the rounds.
      const pl = pageTimes[`${key}-${LARGE.name}`];
      const ps = pageTimes[`${key}-${SMALL.name}`];
      if (pl?.length && ps?.length) {
        const until = key === 'chat' || key === 'laterChat' ? '模型收到请求' : '显示结果的一帧';
        console.log(`  页面内（按下到${until}）：大 ${ms(median(pl))}（最长 ${ms(Math.max(...pl))}），小 ${ms(median(ps))}（目标 ≤ 100 ms）`);
        figure(`large novel ${key} in the page, press to ${key.endsWith('hat') ? 'request' : 'frame'}`, median(pl) / 100, '100 ms', '<= 1');
      }
    };
    if (larges.length) console.log(`大：${LARGE.chapters} 章 × ${CHAPTER_CHARS} 字 + 一章 ${LARGE.longChapter} 字 + ${LARGE.pages} 个互链知识页；小：${SMALL.chapters} 章 + ${SMALL.pages} 页；两部交替各测 ${ROUNDS} 轮，每项取各轮中位数`);
    if (larges.length) console.log(`首次打开（冷扫描，第一轮）到章节树可用：大 ${ms(larges[0].coldOpen)}，小 ${ms(smalls[0].coldOpen)}`);
    if (viewFirstOpens.length) {
      console.log(`各视图本会话第一次打开（新建的空小说中）：${viewFirstOpens.map((o) => `${o.view} ${ms(o.ms)}（页面内 ${ms(o.page)}）`).join('，')}（目标每个 ≤ 300 ms）`);
      for (const o of viewFirstOpens) figure(`view first open of the session, ${o.view}`, o.ms / 300, '300 ms', '<= 1');
      for (const o of viewFirstOpens) figure(`view first open of the session in the page, ${o.view}`, o.page / 300, '300 ms', '<= 1');
    }
    row(`打开小说到章节树可用（目录已缓存，每轮${cnCount(RUNS)}次${RUNS > 1 ? '中位数' : ''}）`, 'open', '≤ 1.5×');
    row(`打开并切换章节（每轮${cnCount(SWITCHES.length)}次中位数）`, 'switchChapter', '≤ 1.3×');
    row('按键到绘制 p95（每轮一段输入）', 'keystroke', '≤ 1.3×', 1);
    if (bares.length) {
      console.log(`按键到绘制 p95 对照纯文本框：${line(larges.map((f) => f.keystroke), bares, 1, '纯文本框')}（目标 ≤ 1.5×）`);
      figure('large novel keystroke vs bare textarea', median(larges.map((f) => f.keystroke)) / median(bares), 'a bare textarea holding the same chapter', '<= 1.5');
    }
    row('书架字数', 'shelf', '≤ 1.5×');
    row('打开审查中心到章节选择器可用', 'review', '≤ 1.5×');
    row('打开记忆中心', 'memory', '≤ 1.5×');
    row('打开剧情搜索', 'search', '≤ 1.5×');
    row('对话发送到模型收到请求（每轮重新打开小说、新建对话后的第一条）', 'chat', '≤ 1.3×');
    row(`之后的对话发送到模型收到请求（每轮${cnCount(LATER_SENDS.length)}次${LATER_SENDS.length > 1 ? '中位数' : ''}）`, 'laterChat', '≤ 1.3×');
    // The page stayed one session from its start: every long task of it, the background work after
    // each open (indexes built and written) included, as the last round's work settles.
    await noteAction(page, 'settle');
    await page.waitForTimeout(FINAL_SETTLE_MS);
    const long = await page.evaluate(() => (window as unknown as { __longTasks: Array<{ at: number; ms: number }> }).__longTasks);
    const longest = long.reduce((m, t) => Math.max(m, t.ms), 0);
    const over = long.filter((t) => t.ms > 100);
    console.log(`整个会话的主线程长任务（> 50 ms）：${long.length} 个，最长 ${ms(longest)}；超过 100 ms 的 ${over.length} 个${over.length ? `（${over.slice(0, 12).map((t) => `${t.at} ms 处 ${t.ms} ms`).join('、')}）` : ''}`);
    // Which they were: the longest few, each with the page's clock when it began and the action
    // begun last before it (a task before the first is the page's start-up).
    const longestFew = [...long].sort((a, b) => b.ms - a.ms).slice(0, 5);
    if (longestFew.length) console.log(`最长的长任务：${longestFew.map((t) => `${t.ms} ms（${t.at} ms 处，${actionAt(t.at)} 之中或之后）`).join('、')}`);
    figure('large novel longest main-thread task of the session', longest / 100, '100 ms', '<= 1');
  } finally {
    await stop();
    await provider.close();
    rmSync(folder, { recursive: true, force: true });
    rmSync(data, { recursive: true, force: true });
  }
});
