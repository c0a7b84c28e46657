// kavi-writer's memory with a novel of web-novel length open against a small one: the window
// (WebKitGTK under its own virtual X server) reopens the last novel at start; the resident memory
// of the program and its web processes is read 20 s after the window's title shows the novel's
// word count (the catalogue has answered), and its peak over those 20 s is printed too. The two
// novels (2,000 chapters and 10,000 linked story pages; 20 chapters and 100 pages) are made
// through kavi-serve in the same home (from Node, as its new-novel dialog does, in a smoke run).
// Target: large ≤ 1.3× small, absolute figures beside it.
// The peer of the window is the same page in Debian's Chromium: kavi-serve started over the same
// home reopens the same large novel, the page waits for the same title, and after the same settle
// time the browser's process tree and kavi-serve are summed the same way (the window holds its back
// end in its own process, so the peer's back end counts too; both parts are printed). Target:
// window ≤ 1.2× Chromium.
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/large_novel/playwright.config.ts writer-memory)
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { chromium, test } from '@playwright/test';
import { startServe } from '../../e2e/serve';
import { figure, sized, SMOKE } from '../figure.mjs';
import { createNovel } from '../../e2e/shelf';
import { createNovelDirect } from '../create-novel';
import { writeStoryNovel } from './story-novel';

const NOVELS = [
  { name: '短歌', chapters: 20, pages: 100 },
  { name: '长河', chapters: sized(2000, 100), pages: sized(10_000, 300) },
];
const RUNS = sized(3, 1);
const SETTLE_MS = sized(20_000, 500);
// Each novel is opened once before the runs, so that its catalogue cache and search index exist; a
// smoke run, which only shows the benchmark still runs, times the first opens instead.
const WARM_UPS = sized(NOVELS, []);

/** The memory of some processes and all their descendants, in MiB, and the same by program name. */
type Memory = { rss: number; pss: number; byName: Record<string, { rss: number; pss: number; anon: number; file: number; n: number }> };

/**
 * Resident memory (VmRSS) counts a shared page once in every process that maps it, so a program
 * split into more processes (Chromium's browser, zygotes, GPU, network, storage and renderer against
 * WebKit's UI, web and network processes) looks bigger by its shared libraries alone; the
 * proportional figure (Pss of smaps_rollup) shares each such page out among its processes, so the
 * sums of two programs compare. Both are read.
 */
function treeMemory(roots: number[]): Memory {
  const children = new Map<number, number[]>();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      children.set(ppid, [...(children.get(ppid) ?? []), Number(name)]);
    } catch {
      // A process that ended meanwhile.
    }
  }
  const out: Memory = { rss: 0, pss: 0, byName: {} };
  const todo = [...roots];
  while (todo.length) {
    const pid = todo.pop()!;
    todo.push(...(children.get(pid) ?? []));
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      const rss = Number(/VmRSS:\s+(\d+) kB/.exec(status)?.[1] ?? 0) / 1024;
      if (!rss) continue;
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const kib = (field: string) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0) / 1024;
      const pss = kib('Pss');
      let name = /Name:\s+(.*)/.exec(status)?.[1] ?? '?';
      // Chromium's processes share one name; their kind is a switch.
      const kind = /--type=([a-z-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8'))?.[1];
      if (kind) name += `:${kind}`;
      out.rss += rss;
      out.pss += pss;
      const p = (out.byName[name] ??= { rss: 0, pss: 0, anon: 0, file: 0, n: 0 });
      p.rss += rss;
      p.pss += pss;
      // Where a program's share lies: its own heaps (anonymous) or mapped files (libraries, fonts).
      p.anon += kib('Pss_Anon');
      p.file += kib('Pss_File');
      p.n += 1;
    } catch {
      // Ended meanwhile.
    }
  }
  return out;
}

/** One line of where the memory is, biggest first. */
const breakdown = (m: Memory) =>
  Object.entries(m.byName)
    .sort((x, y) => y[1].pss - x[1].pss)
    .map(([name, p]) => `${name}${p.n > 1 ? `×${p.n}` : ''} ${p.pss.toFixed(0)}/${p.rss.toFixed(0)}（匿名 ${p.anon.toFixed(0)}，文件 ${p.file.toFixed(0)}）`)
    .join('，');

async function startXvfb(): Promise<{ display: string; stop: () => void }> {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise<string>((done, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error('Xvfb did not start')), 10_000);
    (x.stdio[3] as NodeJS.ReadableStream).on('data', (d: Buffer) => {
      out += d.toString();
      if (out.includes('\n')) {
        clearTimeout(timer);
        done(out.trim());
      }
    });
  });
  return { display: `:${display}`, stop: () => x.kill() };
}

const windowTitles = (env: NodeJS.ProcessEnv) => spawnSync('xdotool', ['search', '--name', '澜笺AI写作', 'getwindowname', '%@'], { env, encoding: 'utf8' }).stdout ?? '';

/** Starts the window, waits for the novel's title, then samples memory for SETTLE_MS. */
async function measure(writer: string, env: NodeJS.ProcessEnv, name: string): Promise<Sample> {
  const child: ChildProcess = spawn(writer, [], { env, stdio: 'ignore', detached: true });
  try {
    const t0 = Date.now();
    // The title carries the word count once the catalogue has answered.
    while (!windowTitles(env).includes(`｜${name}｜总字数`)) {
      if (child.exitCode !== null) throw new Error(`kavi-writer ended (${child.exitCode}) before ${name} opened`);
      if (Date.now() - t0 > 180_000) throw new Error(`${name} did not open within 180 s`);
      await new Promise((r) => setTimeout(r, 250));
    }
    return await settle([child.pid!], Date.now() - t0);
  } finally {
    try {
      process.kill(-child.pid!, 'SIGTERM');
    } catch {
      // Already gone.
    }
    await new Promise<void>((done) => (child.exitCode !== null ? done() : child.once('exit', () => done())));
  }
}

type Sample = { settled: number; peak: number; opened: number; pss: number; peakPss: number; last: Memory };

/** Samples the memory of `roots` for SETTLE_MS; `opened` is the time to the novel's title. */
async function settle(roots: number[], opened: number): Promise<Sample> {
  let peak = 0;
  let peakPss = 0;
  const until = Date.now() + SETTLE_MS;
  while (Date.now() < until) {
    const m = treeMemory(roots);
    peak = Math.max(peak, m.rss);
    peakPss = Math.max(peakPss, m.pss);
    await new Promise((r) => setTimeout(r, 500));
  }
  const last = treeMemory(roots);
  return { settled: last.rss, peak: Math.max(peak, last.rss), pss: last.pss, peakPss: Math.max(peakPss, last.pss), opened, last };
}

/**
 * The same novel in Chromium: a fresh kavi-serve over the same home reopens it, a fresh browser
 * loads the page and waits for the title with the word count, then both are sampled as the window is.
 */
async function measureChromium(
  home: string,
  launch: Parameters<typeof chromium.launchServer>[0],
  name: string,
): Promise<Sample> {
  const { served, stop } = await startServe({}, home);
  const server = await chromium.launchServer({ ...launch, headless: true });
  try {
    const browserPid = server.process().pid!;
    const browser = await chromium.connect(server.wsEndpoint());
    const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
    const t0 = Date.now();
    await page.goto(served.url);
    await page.waitForFunction((n) => document.title.includes(`｜${n}｜总字数`), name, { timeout: 180_000, polling: 250 });
    const s = await settle([browserPid, served.pid], Date.now() - t0);
    await browser.close();
    return s;
  } finally {
    await server.close();
    await stop();
  }
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('kavi-writer with a novel of 2,000 chapters and 10,000 pages open against a small one', async ({ browser, launchOptions }) => {
  test.setTimeout(30 * 60_000);
  const writer = resolve(process.env.KAVI_WRITER ?? join(dirname(process.env.KAVI_SERVE ?? 'build/release/kavi-serve'), 'kavi-writer'));
  test.skip(!existsSync(writer), `${writer} was not built (GTK or WebKitGTK missing)`);
  const { served, stop } = await startServe();
  const records: Record<string, unknown> = {};
  // A smoke run makes the novels from Node as the shelf's dialog does (the window measures what
  // they hold, not how they were made); a measuring run makes them through the shelf's page.
  const context = SMOKE ? null : await browser.newContext({ bypassCSP: true });
  const page = await context?.newPage();
  await page?.goto(served.url);
  for (const n of NOVELS) {
    if (n !== NOVELS[0]) await page?.getByRole('button', { name: '书架' }).click();
    const project = page ? await createNovel(page, n.name, join(served.home, '写作')) : (await createNovelDirect(served, n.name, join(served.home, '写作'), { opened: true })).path;
    writeStoryNovel(project, n.chapters, n.pages);
  }
  // The app state is saved a moment after each change: once both novels are among its recent ones.
  await page?.waitForTimeout(1000);
  const dataDir = join(served.home, 'data');
  type State = { recentProjects?: Array<{ name: string }> } & Record<string, unknown>;
  const saved = (): { statePath: string; state: State } | null => {
    const appDir = (existsSync(dataDir) ? readdirSync(dataDir) : []).map((d) => join(dataDir, d)).find((d) => existsSync(join(d, 'app-state.json')));
    if (!appDir) return null;
    const statePath = join(appDir, 'app-state.json');
    try {
      const state = JSON.parse(readFileSync(statePath, 'utf8')) as State;
      return NOVELS.every((n) => state.recentProjects?.some((p) => p.name === n.name)) ? { statePath, state } : null;
    } catch {
      // Not readable as a whole at this moment: read again.
      return null;
    }
  };
  for (const until = Date.now() + 10_000; !saved() && Date.now() < until; ) await new Promise((r) => setTimeout(r, 100));
  await context?.close();
  await stop();
  const found = saved();
  if (!found) throw new Error('no app-state.json listing both novels was written');
  const { statePath, state } = found;
  for (const n of NOVELS) {
    const r = state.recentProjects?.find((p) => p.name === n.name);
    if (!r) throw new Error(`${n.name} is not among the recent novels`);
    records[n.name] = r;
  }

  const x = await startXvfb();
  try {
    const env: NodeJS.ProcessEnv = { ...process.env, DISPLAY: x.display, NO_AT_BRIDGE: '1', HOME: served.home, XDG_DATA_HOME: dataDir, XDG_CONFIG_HOME: join(served.home, 'config') };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    const choose = (name: string) => {
      const now = JSON.parse(readFileSync(statePath, 'utf8')) as Record<string, unknown>;
      writeFileSync(statePath, JSON.stringify({ ...now, lastProject: records[name] }));
    };
    const open = (name: string) => {
      choose(name);
      return measure(writer, env, name);
    };
    const large = NOVELS[1].name;
    // Each novel once first (its catalogue cache and search index are made), then alternately,
    // the Chromium peer on the large novel beside each run of the window.
    for (const n of WARM_UPS) await open(n.name);
    const runs: Record<string, Sample[]> = { [NOVELS[0].name]: [], [large]: [] };
    const peer: Sample[] = [];
    for (let i = 0; i < RUNS; i++) {
      for (const n of NOVELS) runs[n.name].push(await open(n.name));
      choose(large);
      peer.push(await measureChromium(served.home, launchOptions, large));
    }
    // The run of the median proportional figure stands for the breakdown.
    const fig = (xs: Sample[]) => ({
      settled: median(xs.map((r) => r.settled)),
      peak: median(xs.map((r) => r.peak)),
      pss: median(xs.map((r) => r.pss)),
      peakPss: median(xs.map((r) => r.peakPss)),
      opened: median(xs.map((r) => r.opened)),
      last: [...xs].sort((p, q) => p.pss - q.pss)[Math.floor(xs.length / 2)].last,
    });
    const small = fig(runs[NOVELS[0].name]);
    const big = fig(runs[large]);
    const web = fig(peer);
    const ratio = big.settled / small.settled;
    const vsChromium = big.pss / web.pss;
    const line = (label: string, f: ReturnType<typeof fig>, to: string) =>
      `  ${label} ${f.settled.toFixed(0)} MiB，按比例分摊 ${f.pss.toFixed(0)} MiB（期间峰值 ${f.peak.toFixed(0)} / ${f.peakPss.toFixed(0)} MiB，${to} ${f.opened} ms）\n    各程序（分摊/常驻 MiB）：${breakdown(f.last)}`;
    console.log(`打开小说 ${SETTLE_MS / 1000} s 后的常驻内存（程序及其子进程之和，${RUNS} 次中位数）`);
    console.log(line(`kavi-writer（Xvfb）${large}（${NOVELS[1].chapters} 章、${NOVELS[1].pages} 页）`, big, '启动到打开'));
    console.log(line(`kavi-writer（Xvfb）${NOVELS[0].name}（${NOVELS[0].chapters} 章、${NOVELS[0].pages} 页）`, small, '启动到打开'));
    console.log(line(`Chromium（无界面）与 kavi-serve，${large}`, web, '载入到打开'));
    console.log(`  大 / 小 ${ratio.toFixed(2)}（常驻，目标 ≤ 1.3，${ratio <= 1.3 ? '达标' : '未达标'}）`);
    console.log(`  窗口 / Chromium ${vsChromium.toFixed(2)}（按比例分摊 ${big.pss.toFixed(0)} 对 ${web.pss.toFixed(0)} MiB，目标 ≤ 1.2，${vsChromium <= 1.2 ? '达标' : '未达标'}；常驻之和 ${big.settled.toFixed(0)} 对 ${web.settled.toFixed(0)} MiB，${(big.settled / web.settled).toFixed(2)}）`);
    figure('kavi-writer memory, large/small novel', ratio, 'the same window on a novel of 20 chapters', '<= 1.3');
    figure('kavi-writer memory, window/Chromium', vsChromium, `the same novel in headless Chromium with kavi-serve, proportional set size (${web.pss.toFixed(0)} MiB; window ${big.pss.toFixed(0)} MiB)`, '<= 1.2');
  } finally {
    x.stop();
  }
});
