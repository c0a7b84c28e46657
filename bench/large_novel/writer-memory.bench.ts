// kavi-writer's memory with a novel of web-novel length open against a small one: the window
// (WebKitGTK under its own virtual X server) reopens the last novel at start; the resident memory
// of the program and its web processes is read 20 s after the window's title shows the novel's
// word count (the catalogue has answered), and its peak over those 20 s is printed too. The two
// novels (2,000 chapters and 10,000 linked story pages; 20 chapters and 100 pages) are made
// through kavi-serve in the same home. Target: large ≤ 1.3× small, absolute figures beside it.
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/large_novel/playwright.config.ts writer-memory)
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { test } from '@playwright/test';
import { startServe } from '../../e2e/serve';
import { figure, sized } from '../figure.mjs';
import { createNovel } from '../../e2e/shelf';
import { writeStoryNovel } from './story-novel';

const NOVELS = [
  { name: '短歌', chapters: 20, pages: 100 },
  { name: '长河', chapters: sized(2000, 100), pages: sized(10_000, 300) },
];
const RUNS = sized(3, 1);
const SETTLE_MS = sized(20_000, 2_000);

/** Resident memory of a process and all its descendants, in MiB. */
function treeRssMiB(root: number): number {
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
  let kib = 0;
  const todo = [root];
  while (todo.length) {
    const pid = todo.pop()!;
    todo.push(...(children.get(pid) ?? []));
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) kib += Number(m[1]);
    } catch {
      // Ended meanwhile.
    }
  }
  return kib / 1024;
}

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
async function measure(writer: string, env: NodeJS.ProcessEnv, name: string): Promise<{ settled: number; peak: number; opened: number }> {
  const child: ChildProcess = spawn(writer, [], { env, stdio: 'ignore', detached: true });
  try {
    const t0 = Date.now();
    // The title carries the word count once the catalogue has answered.
    while (!windowTitles(env).includes(`｜${name}｜总字数`)) {
      if (child.exitCode !== null) throw new Error(`kavi-writer ended (${child.exitCode}) before ${name} opened`);
      if (Date.now() - t0 > 180_000) throw new Error(`${name} did not open within 180 s`);
      await new Promise((r) => setTimeout(r, 250));
    }
    const opened = Date.now() - t0;
    let peak = 0;
    const until = Date.now() + SETTLE_MS;
    while (Date.now() < until) {
      peak = Math.max(peak, treeRssMiB(child.pid!));
      await new Promise((r) => setTimeout(r, 500));
    }
    const settled = treeRssMiB(child.pid!);
    return { settled, peak: Math.max(peak, settled), opened };
  } finally {
    try {
      process.kill(-child.pid!, 'SIGTERM');
    } catch {
      // Already gone.
    }
    await new Promise<void>((done) => (child.exitCode !== null ? done() : child.once('exit', () => done())));
  }
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('kavi-writer with a novel of 2,000 chapters and 10,000 pages open against a small one', async ({ browser }) => {
  test.setTimeout(30 * 60_000);
  const writer = resolve(process.env.KAVI_WRITER ?? join(dirname(process.env.KAVI_SERVE ?? 'build/release/kavi-serve'), 'kavi-writer'));
  test.skip(!existsSync(writer), `${writer} was not built (GTK or WebKitGTK missing)`);
  const { served, stop } = await startServe();
  const context = await browser.newContext({ bypassCSP: true });
  const page = await context.newPage();
  await page.goto(served.url);
  const records: Record<string, unknown> = {};
  for (const n of NOVELS) {
    if (n !== NOVELS[0]) await page.getByRole('button', { name: '书架' }).click();
    const project = await createNovel(page, n.name, join(served.home, '写作'));
    writeStoryNovel(project, n.chapters, n.pages);
  }
  // The app state is saved a moment after each change.
  await page.waitForTimeout(1000);
  await context.close();
  await stop();
  const dataDir = join(served.home, 'data');
  const appDir = readdirSync(dataDir).map((d) => join(dataDir, d)).find((d) => existsSync(join(d, 'app-state.json')));
  if (!appDir) throw new Error('no app-state.json was written');
  const statePath = join(appDir, 'app-state.json');
  const state = JSON.parse(readFileSync(statePath, 'utf8')) as { recentProjects?: Array<{ name: string }> } & Record<string, unknown>;
  for (const n of NOVELS) {
    const r = state.recentProjects?.find((p) => p.name === n.name);
    if (!r) throw new Error(`${n.name} is not among the recent novels`);
    records[n.name] = r;
  }

  const x = await startXvfb();
  try {
    const env: NodeJS.ProcessEnv = { ...process.env, DISPLAY: x.display, NO_AT_BRIDGE: '1', HOME: served.home, XDG_DATA_HOME: dataDir, XDG_CONFIG_HOME: join(served.home, 'config') };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    const open = (name: string) => {
      const now = JSON.parse(readFileSync(statePath, 'utf8')) as Record<string, unknown>;
      writeFileSync(statePath, JSON.stringify({ ...now, lastProject: records[name] }));
      return measure(writer, env, name);
    };
    // Each novel once first (its catalogue cache and search index are made), then alternately.
    for (const n of NOVELS) await open(n.name);
    const runs: Record<string, Array<{ settled: number; peak: number; opened: number }>> = { [NOVELS[0].name]: [], [NOVELS[1].name]: [] };
    for (let i = 0; i < RUNS; i++) for (const n of NOVELS) runs[n.name].push(await open(n.name));
    const fig = (name: string) => ({ settled: median(runs[name].map((r) => r.settled)), peak: median(runs[name].map((r) => r.peak)), opened: median(runs[name].map((r) => r.opened)) });
    const small = fig(NOVELS[0].name);
    const large = fig(NOVELS[1].name);
    const ratio = large.settled / small.settled;
    console.log(`kavi-writer（Xvfb）打开小说 ${SETTLE_MS / 1000} s 后的常驻内存（程序及其网页进程，${RUNS} 次中位数）`);
    console.log(`  ${NOVELS[1].name}（${NOVELS[1].chapters} 章、${NOVELS[1].pages} 页）${large.settled.toFixed(0)} MiB（期间峰值 ${large.peak.toFixed(0)} MiB，启动到打开 ${large.opened} ms）`);
    console.log(`  ${NOVELS[0].name}（${NOVELS[0].chapters} 章、${NOVELS[0].pages} 页）${small.settled.toFixed(0)} MiB（期间峰值 ${small.peak.toFixed(0)} MiB，启动到打开 ${small.opened} ms）`);
    console.log(`  比值 ${ratio.toFixed(2)}（目标 ≤ 1.3，${ratio <= 1.3 ? '达标' : '未达标'}）`);
    figure('kavi-writer memory, large/small novel', ratio, 'the same window on a novel of 20 chapters', '<= 1.3');
  } finally {
    x.stop();
  }
});
