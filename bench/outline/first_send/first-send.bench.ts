// The outline assistant's "你好" on a novel of web-novel length against a small novel, in the same
// run, through kavi-serve and Debian's Chromium: 2,000 chapters, 10,000 linked knowledge pages and
// 281 outline files of about 20 KB each (5.5 MiB), against 20 chapters, 100 pages and 3 outline
// files. Each round opens the novel from the shelf, opens 大纲 and leaves the view a few seconds, as a
// writer reads the view before typing; then the first send of a new conversation and two later
// ones are timed from the press on 发送消息 (the pointer event's own time in the page, both clocks on
// the epoch) to the fake model receiving the request, so Playwright's checks before its click are
// no part of it. The aim is each ≤ 100 ms; the figure is the large novel's first send against the
// small novel's.
//
//   node bench/suite.mjs --only outline/first_send build/release
//   (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/outline/first_send/playwright.config.ts)
//
// OUTLINE_FIRST_SEND_PROFILE=<folder> writes a Chromium CPU profile of each first send there (its
// time is then no figure: the profiler slows the page); OUTLINE_FIRST_SEND_CALLS=1 prints the back-end
// calls each send made between the press and the model's request, twice: when the page asked for each
// and when each left the browser, in milliseconds after the press; and the size of the request.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type Page, type Request } from '@playwright/test';
import { startServe } from '../../../e2e/serve';
import { startFakeProvider } from '../../../e2e/fakes/fake-provider';
import { dataWithModel } from '../../../e2e/writer';
import { createNovel } from '../../../e2e/shelf';
import { figure, sized } from '../../figure.mjs';

interface Shape {
  name: string;
  chapters: number;
  pages: number;
  outlines: number;
}

const LARGE: Shape = { name: '长河', chapters: sized(2000, 100), pages: sized(10_000, 300), outlines: sized(281, 20) };
const SMALL: Shape = { name: '短歌', chapters: 20, pages: 100, outlines: 3 };
const ROUNDS = sized(3, 1);
const SETTLE_MS = sized(5000, 300);
// The sends after the first, each timed on its own (one in a smoke run, which only shows the run goes through).
const LATER_SENDS = sized(['继续说', '再讲一点'], ['继续说']);
const PROFILE_DIR = process.env.OUTLINE_FIRST_SEND_PROFILE;
const CALLS = !!process.env.OUTLINE_FIRST_SEND_CALLS;
const PARA = '雪落在长夜城的屋檐上，林渊推开门，看见了那盏灯。风从北边吹来，带着旧日的消息。';

function writeNovel(project: string, shape: Shape): void {
  const kz = join(project, 'KZ');
  mkdirSync(join(kz, 'chapters'), { recursive: true });
  const text = (chars: number) => `\u3000\u3000${PARA}\n`.repeat(Math.ceil(chars / PARA.length));
  for (let n = 1; n <= shape.chapters; n++) writeFileSync(join(kz, 'chapters', `第${n}章.md`), `---\ntype: chapter\ntitle: "第${n}章"\nchapter_number: ${n}\n---\n\n# 第${n}章\n\n${text(2500)}`);
  const folders = ['entities', 'concepts', 'synthesis', 'sources'];
  for (const f of folders) mkdirSync(join(kz, f), { recursive: true });
  for (let i = 1; i <= shape.pages; i++) {
    const a = ((i * 7) % shape.pages) + 1;
    writeFileSync(join(kz, folders[i % folders.length], `人物${i}.md`), `---\ntype: entity\ntitle: 人物${i}\n---\n\n# 人物${i}\n\n人物${i}与[[人物${a}]]相识。\n`);
  }
  // One master outline, volume outlines, and chapter outlines of twenty chapters each.
  for (const d of ['大纲', '卷纲', '章纲']) mkdirSync(join(kz, 'outlines', d), { recursive: true });
  writeFileSync(join(kz, 'outlines', '大纲', '总纲.md'), `# 总纲\n\n${text(6000)}`);
  const volumes = Math.max(1, Math.round(shape.outlines / 14));
  for (let v = 1; v <= volumes; v++) writeFileSync(join(kz, 'outlines', '卷纲', `第${v}卷.md`), `## 第${v}卷\n\n${text(6000)}`);
  for (let k = 1; k <= shape.outlines - volumes - 1; k++) {
    const rows = Array.from({ length: 20 }, (_, i) => `## 第${(k - 1) * 20 + i + 1}章\n- 本章目标：${PARA}\n- 出场角色：林渊、苏晴\n${text(250)}`);
    writeFileSync(join(kz, 'outlines', '章纲', `第${k}批章纲.md`), `# 第${k}批章纲\n\n${rows.join('\n')}`);
  }
}

/** What a back-end call was about, shortly: the last two parts of its path, or how many paths it named. */
function callDetail(body: string | null): string {
  let args: { path?: unknown; paths?: unknown; projectPath?: unknown } = {};
  try {
    args = JSON.parse(body ?? '{}') ?? {};
  } catch {
    return '';
  }
  const tail = (p: string) => p.split('/').slice(-2).join('/');
  if (Array.isArray(args.paths)) return `(${args.paths.length} 个)`;
  if (typeof args.path === 'string') return `(${tail(args.path)})`;
  return '';
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

const nav = (page: Page, name: string) => page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name });

async function toShelf(page: Page): Promise<void> {
  await page.getByRole('button', { name: '返回书架' }).click();
  await page.getByRole('button', { name: /^打开小说：/ }).first().waitFor();
}

async function profiled<T>(page: Page, name: string, run: () => Promise<T>): Promise<T> {
  if (!PROFILE_DIR) return run();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  try {
    return await run();
  } finally {
    const { profile } = await cdp.send('Profiler.stop');
    mkdirSync(PROFILE_DIR, { recursive: true });
    writeFileSync(join(PROFILE_DIR, `${name}.cpuprofile`), JSON.stringify(profile));
    await cdp.detach();
  }
}

interface Sends {
  first: number;
  later: number;
}

async function measure(page: Page, shape: Shape, arrivals: number[], round: number): Promise<Sends> {
  await page.getByRole('button', { name: `打开小说：${shape.name}` }).click();
  await nav(page, '大纲').click();
  const panel = page.getByTestId('outline-chat-panel');
  await panel.waitFor();
  await page.waitForTimeout(SETTLE_MS);
  const newChat = panel.getByRole('button', { name: /^新建大纲对话/ });
  if (await newChat.isEnabled()) await newChat.click();
  const input = panel.getByLabel('引用输入框');
  const send = async (text: string): Promise<number> => {
    await input.fill(text);
    arrivals.length = 0;
    // Each call with when the browser sent it (on the epoch), printed against the press once the
    // press is known: Playwright's checks before its click, and the event's own way from the browser
    // to this process, take milliseconds that are no part of the send.
    const calls: { at: number; what: string }[] = [];
    const onRequest = (req: Request) => {
      const m = /\/ipc\/([^/?]+)/.exec(req.url());
      const sent = req.timing().startTime;
      if (m && !arrivals.length) calls.push({ at: sent > 0 ? sent : performance.timeOrigin + performance.now(), what: `${decodeURIComponent(m[1])}${callDetail(req.postData())}` });
    };
    if (CALLS) page.on('request', onRequest);
    await page.evaluate(() => {
      const w = window as unknown as { __presses: number[]; __clicks: number[]; __asks: unknown[] };
      w.__presses = [];
      w.__clicks = [];
      w.__asks = [];
    });
    await panel.getByRole('button', { name: '发送消息' }).click();
    const deadline = Date.now() + 60_000;
    while (arrivals.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 2));
    if (!arrivals.length) throw new Error(`${shape.name}：发送后一分钟内模型没有收到请求`);
    const [pressed, clicked, asks] = await page.evaluate(() => {
      const w = window as unknown as { __presses: number[]; __clicks: number[]; __asks: Array<[number, string]> };
      const at = (t: number) => performance.timeOrigin + t;
      return [at(w.__presses[0]), at(w.__clicks[0] ?? w.__presses[0]), w.__asks.map(([t, what]) => [at(t), what] as [number, string])] as const;
    });
    const took = performance.timeOrigin + arrivals[0] - pressed;
    if (CALLS) {
      page.off('request', onRequest);
      const listed = calls.filter((c) => c.at >= pressed - 1).map((c) => `${(c.at - pressed).toFixed(0)} ${c.what}`);
      const asked = asks.filter(([t]) => t >= pressed && t <= pressed + took).map(([t, what]) => `${(t - pressed).toFixed(0)} ${what}`);
      console.log(`${shape.name}「${text}」${took.toFixed(0)} ms（按下后 ${(clicked - pressed).toFixed(0)} ms 页面处理点击）`);
      console.log(`  页面发起调用（距按下毫秒）：${asked.join('，')}`);
      console.log(`  调用离开浏览器（距按下毫秒）：${listed.join('，')}`);
    }
    await expect(panel.locator('.kv-chat-msg-assistant').last()).toContainText('我在', { timeout: 60_000 });
    await panel.getByRole('button', { name: '发送消息' }).waitFor({ timeout: 60_000 });
    return took;
  };
  const first = await profiled(page, `first-send-${shape.chapters}-${round}`, () => send('你好'));
  const later: number[] = [];
  for (const text of LATER_SENDS) later.push(await send(text));
  return { first, later: median(later) };
}

test("the outline assistant's first send on a long novel against a small one", async ({ page }) => {
  const provider = await startFakeProvider();
  const arrivals: number[] = [];
  provider.respond = (body) => {
    arrivals.push(performance.now());
    if (CALLS) console.log(`请求正文 ${(JSON.stringify(body).length / 1024).toFixed(0)} KiB`);
    return { kind: 'stream', tokens: ['你好，', '我在。'], delayMs: 5 };
  };
  const data = dataWithModel('outline-first-send', provider, { configId: 'bench-outline', apiKey: 'sk-bench-outline', chat: true });
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  const folder = join(served.home, '写作');
  try {
    page.setDefaultTimeout(60_000);
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.addInitScript((listCalls: boolean) => {
      const w = window as unknown as { __presses: number[]; __clicks: number[]; __asks: Array<[number, string]> };
      w.__presses = [];
      w.__clicks = [];
      w.__asks = [];
      document.addEventListener('pointerdown', (e) => w.__presses.push(e.timeStamp), true);
      document.addEventListener('click', () => w.__clicks.push(performance.now()), true);
      if (!listCalls) return;
      // When the page asked for each back-end call: a call leaves the browser later than that while
      // the page is busy, so the two listings side by side show where the page held the send up.
      const own = window.fetch.bind(window);
      window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
        const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
        const m = /\/ipc\/([^/?]+)/.exec(url);
        if (m && w.__asks.length < 10_000) w.__asks.push([performance.now(), decodeURIComponent(m[1])]);
        return own(input, init);
      };
    }, CALLS);
    await page.goto(served.url);
    for (const shape of [SMALL, LARGE]) {
      writeNovel(await createNovel(page, shape.name, folder), shape);
      await toShelf(page);
    }
    const smalls: Sends[] = [];
    const larges: Sends[] = [];
    for (let round = 1; round <= ROUNDS; round++) {
      smalls.push(await measure(page, SMALL, arrivals, round));
      await toShelf(page);
      larges.push(await measure(page, LARGE, arrivals, round));
      await toShelf(page);
    }
    const ms = (x: number) => `${x.toFixed(0)} ms`;
    for (const key of ['first', 'later'] as const) {
      const l = larges.map((s) => s[key]);
      const s = smalls.map((x) => x[key]);
      const label = key === 'first' ? '大纲助手新对话第一条「你好」到模型收到请求' : `之后的大纲发送到模型收到请求（每轮${LATER_SENDS.length > 1 ? '两次中位数' : '一次'}）`;
      console.log(`${label}：大 ${ms(median(l))}（各轮 ${l.map(ms).join('、')}），小 ${ms(median(s))}（各轮 ${s.map(ms).join('、')}），比值 ${(median(l) / median(s)).toFixed(2)}×（目标 ≤ 1.3×；每次目标 ≤ 100 ms）`);
      figure(`outline ${key} send, large/small`, median(l) / median(s), `the same send on a novel of ${SMALL.chapters} chapters`, '<= 1.3');
      figure(`outline ${key} send on the large novel`, median(l) / 100, '100 ms', '<= 1');
    }
  } finally {
    await stop();
    await provider.close();
    rmSync(folder, { recursive: true, force: true });
    rmSync(data, { recursive: true, force: true });
  }
});
