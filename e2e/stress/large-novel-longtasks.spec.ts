// The page never freezes on a novel of web-novel length: 2,000 chapters of 2,500 characters, one of
// 300,000, and 10,000 linked knowledge pages, through kavi-serve. Each of the writer's actions is
// fenced by performance marks, and every main-thread task over 50 ms (PerformanceObserver
// "longtask") is printed with the action it fell in; the actions listed in HELD may hold none over
// 100 ms. LONGTASK_PROFILE=<folder> writes a Chromium CPU profile of each action there, and
// LONGTASK_TRACE=<folder> a timeline trace. It times the page's own main thread, so it runs with the
// stress walks, one spec at a time: beside three other walks sharing the cores, the page's start-up
// task alone (80-90 ms, when the page's code was evaluated in one task) crossed 100 ms.
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { CDPSession, Page } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from '../fakes/fake-provider';
import { expect, startServe, test as base, type Served } from '../serve';
import { dataWithModel, openChat, openCreationTool } from '../writer';
import { watchedNovel, type LongTask } from '../long-tasks';

const CHAPTERS = 2000;
const PAGES = 10_000;
const CHAPTER_CHARS = 2500;
const LONG_CHAPTER = 300_000;
const LIMIT_MS = 100;
const PROFILE_DIR = process.env.LONGTASK_PROFILE;
const TRACE_DIR = process.env.LONGTASK_TRACE;

const PARA = '雪落在长夜城的屋檐上，林渊推开门，看见了那盏灯。风从北边吹来，带着旧日的消息。';

function body(chars: number, mark: string): string {
  const lines = [`\u3000\u3000${mark}`];
  for (let n = mark.length; n < chars; n += PARA.length) lines.push(`\u3000\u3000${PARA}`);
  return lines.join('\n');
}

function writeNovel(project: string): void {
  const kz = join(project, 'KZ');
  mkdirSync(join(kz, 'chapters'), { recursive: true });
  const chapter = (n: number, chars: number) =>
    `---\ntype: chapter\ntitle: "第${n}章"\nchapter_number: ${n}\nchapter_status: draft\n---\n\n# 第${n}章\n\n${body(chars, `标记${n}号。`)}\n`;
  for (let n = 1; n <= CHAPTERS; n++) writeFileSync(join(kz, 'chapters', `第${n}章.md`), chapter(n, CHAPTER_CHARS));
  writeFileSync(join(kz, 'chapters', `第${CHAPTERS + 1}章.md`), chapter(CHAPTERS + 1, LONG_CHAPTER));
  const folders = ['entities', 'concepts', 'synthesis', 'sources'];
  for (const f of folders) mkdirSync(join(kz, f), { recursive: true });
  for (let i = 1; i <= PAGES; i++) {
    const a = ((i * 7) % PAGES) + 1;
    const b = ((i * 13) % PAGES) + 1;
    const text = `---\ntype: entity\ntitle: 人物${i}\ntags: [人物]\naliases: [别名${i}]\n---\n\n# 人物${i}\n\n人物${i}与[[人物${a}]]相识，曾在北门见过[[人物${b}|旧友]]。\n\n## 关系\n- [[人物${a}]] — 盟友\n- [[人物${b}]] — 敌对\n`;
    writeFileSync(join(kz, folders[i % folders.length], `人物${i}.md`), text);
  }
}

interface Step {
  name: string;
  tasks: LongTask[];
  /** The stretch of the page's clock the action had, and which page's clock (its time origin). */
  from: number;
  to: number;
  origin: number;
}

/**
 * Runs one action between two marks and waits `settle` ms after it for the work it set going
 * (a render after the data came, a deferred build), which counts as the action's too.
 */
async function step(page: Page, steps: Step[], name: string, action: () => Promise<void>, settle = 1500): Promise<void> {
  let cdp: CDPSession | undefined;
  if (PROFILE_DIR) {
    cdp = await page.context().newCDPSession(page);
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  // A timeline trace names what a task spent its time on when it ran no script (style, layout,
  // paint, a collection), which a CPU profile shows only as idle.
  const tracing = TRACE_DIR ? page.context().browser() : null;
  if (tracing) {
    mkdirSync(TRACE_DIR!, { recursive: true });
    await tracing.startTracing(page, { path: join(TRACE_DIR!, `${name}-${steps.length}.json`), categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink'] });
  }
  const [mark, origin] = await page.evaluate((n) => [performance.mark(`kv-step-${n}`).startTime, performance.timeOrigin], name);
  await action();
  await page.waitForTimeout(settle);
  if (tracing) await tracing.stopTracing();
  // A reload starts the page's clock again: all of the new page's tasks are the action's.
  const newOrigin = await page.evaluate(() => performance.timeOrigin);
  const from = newOrigin === origin ? mark : 0;
  const tasks = await page.evaluate(
    (t) => (window as unknown as { kvLong: LongTask[] }).kvLong.filter((x) => x.start >= t),
    from,
  );
  // A task that began before the mark and ran into the action is the action's business too.
  const spill = await page.evaluate(
    (t) => (window as unknown as { kvLong: LongTask[] }).kvLong.filter((x) => x.start < t && x.start + x.duration > t),
    from,
  );
  const to = await page.evaluate(() => performance.now());
  steps.push({ name, tasks: [...spill, ...tasks], from, to, origin: newOrigin });
  const list = [...spill, ...tasks].map((t) => `${t.duration.toFixed(0)} ms at ${t.start.toFixed(0)}`).join(', ');
  console.log(`long tasks, ${name} (from ${from.toFixed(0)}): ${list || 'none'}`);
  if (cdp) {
    const { profile } = await cdp.send('Profiler.stop');
    mkdirSync(PROFILE_DIR!, { recursive: true });
    const file = `${name}-${steps.length}`;
    writeFileSync(join(PROFILE_DIR!, `${file}.cpuprofile`), JSON.stringify(profile));
    // Where the profile starts on the page's clock (that of the page after a reload), so the
    // samples of each long task can be picked out of it.
    writeFileSync(join(PROFILE_DIR!, `${file}.tasks.json`), JSON.stringify({ profiledFrom: mark - (newOrigin - origin), tasks: [...spill, ...tasks] }));
    await cdp.detach();
  }
}

const nav = (page: Page, name: string) => page.getByRole('navigation', { name: '主模块' }).getByRole('button', { name });
const treeRow = (page: Page, n: number) => page.getByTestId('knowledge-tree-chapter').locator(`[data-row-path$="/第${n}章.md"]`);
// The chapter body's text: a text area's value, or the lines the long chapter's editor shows (the
// marks stand on a chapter's first line, which it shows when it opens).
const editorHolds = (page: Page, mark: string) =>
  page.waitForFunction((m) => {
    const el = document.querySelector('[aria-label="章节正文"]');
    return (el instanceof HTMLTextAreaElement ? el.value : el?.textContent ?? '').includes(m);
  }, mark);

// The actions held to the limit: every one of them. The 300,000-character chapter opens in the
// editor that lays out only the lines in view; as a text area it took one task of 150–235 ms,
// nearly all Chromium's style and layout of its whole text.
const HELD = ['first-open', 'reload', 'open', 'open-chapter', 'switch-chapter', 'long-chapter', 'switch-back', 'review', 'memory-center', 'search-view', 'search-query', 'chat-send'];

// The chat's model answers at once on loopback: a send's tasks are the page's own.
const test = base.extend<{ provider: FakeProvider; served: Served }>({
  provider: async ({}, use) => {
    const provider = await startFakeProvider();
    provider.respond = () => ({ kind: 'stream', tokens: ['好的，', '我记下了。'], delayMs: 5 });
    await use(provider);
    await provider.close();
  },
  served: async ({ provider }, use) => {
    const data = dataWithModel('large-novel-longtasks', provider, { configId: 'longtasks', apiKey: 'sk-longtasks', chat: true });
    const { served, stop } = await startServe({ XDG_DATA_HOME: data });
    await use(served);
    await stop();
  },
});

// The one retry the other end-to-end specs have: the stress walks' kill rounds have none.
test.describe.configure({ retries: 1 });

test('no task of the main thread holds the page over 100 ms while a novel of 2,000 chapters and 10,000 pages is opened, read, reviewed, searched and talked about', async ({ page, served }) => {
  test.setTimeout(600_000);
  const project = await watchedNovel(page, served);
  // Chromium compiles the page's scripts on their first load and writes their code cache on the
  // second (a task of 50-70 ms for the page's largest chunk, longer on a busy machine); the page is
  // loaded that second time here, before the novel has pages, so the first open measures the novel.
  await page.reload();
  await nav(page, '章节').click();
  await page.waitForTimeout(1500);
  writeNovel(project);

  const steps: Step[] = [];
  // The novel's first open after its pages were written: the catalogue scans it and the keyword
  // index is built in the background and written. The actions below are the writer's next session.
  await step(page, steps, 'first-open', async () => {
    await page.reload();
    await nav(page, '章节').click();
    await expect(treeRow(page, 1)).toBeVisible({ timeout: 120_000 });
    const shards = join(project, '.kavi', 'keyword-index');
    await expect.poll(() => (existsSync(shards) ? readdirSync(shards).filter((n) => n.endsWith('.json')).length : 0), { timeout: 300_000 }).toBe(64);
  }, 3000);

  // The page starting over: its scripts load and the last novel opens by itself.
  await step(page, steps, 'reload', async () => {
    await page.reload();
    await nav(page, '章节').click();
    await expect(treeRow(page, 1)).toBeVisible();
  }, 3000);
  await page.getByRole('button', { name: '返回书架' }).click();
  await expect(page.getByRole('button', { name: '打开小说：长河' })).toBeVisible();
  await page.waitForTimeout(1500);
  await step(page, steps, 'open', async () => {
    await page.getByRole('button', { name: '打开小说：长河' }).click();
    await nav(page, '章节').click();
    await expect(treeRow(page, 1)).toBeVisible();
  }, 3000);
  await step(page, steps, 'open-chapter', async () => {
    await treeRow(page, 1).locator('.kv-tree-open').click();
    await editorHolds(page, '标记1号。');
  });
  for (const n of [2, 3, 1]) {
    await step(page, steps, 'switch-chapter', async () => {
      await treeRow(page, n).locator('.kv-tree-open').click();
      await editorHolds(page, `标记${n}号。`);
    });
  }
  // The 300,000-character chapter.
  await step(page, steps, 'long-chapter', async () => {
    const tree = page.getByTestId('knowledge-tree-chapter');
    await tree.getByRole('treeitem').first().locator('.kv-tree-open').focus();
    await page.keyboard.press('End');
    await treeRow(page, CHAPTERS + 1).locator('.kv-tree-open').click();
    await editorHolds(page, `标记${CHAPTERS + 1}号。`);
  });
  await step(page, steps, 'switch-back', async () => {
    await treeRow(page, CHAPTERS).locator('.kv-tree-open').click();
    await editorHolds(page, `标记${CHAPTERS}号。`);
  });

  await step(page, steps, 'review', async () => {
    await openCreationTool(page, '审查中心');
    await page.waitForFunction((n) => ((document.querySelector('select[aria-label="审查章节"]') as HTMLSelectElement | null)?.options.length ?? 0) > n, CHAPTERS);
  });
  await nav(page, '章节').click();
  await page.waitForTimeout(500);

  await step(page, steps, 'memory-center', async () => {
    await openCreationTool(page, '记忆中心');
    await page.getByRole('main').getByText('记忆中心').first().waitFor();
    await expect(page.getByText('正在加载记忆中心...')).toHaveCount(0);
  });
  await nav(page, '章节').click();
  await page.waitForTimeout(500);

  await step(page, steps, 'search-view', async () => {
    await openCreationTool(page, '剧情搜索');
    await page.getByLabel('搜索书内内容').waitFor();
  });
  // A word of every chapter, then one of every knowledge page.
  for (const word of ['林渊', '北门']) {
    await step(page, steps, 'search-query', async () => {
      const field = page.getByLabel('搜索书内内容');
      await field.fill(word);
      await field.press('Enter');
      await expect(page.locator('.kv-search-row').first()).toContainText(word);
      console.log(`search ${word}: ${await page.locator('.kv-search-count').textContent()}`);
    });
  }

  // The writing chat: the session's first message, then one whose chapter the turn must find.
  await nav(page, '章节').click();
  await openChat(page);
  // The reply is awaited inside the page: an expectation's retries would take an accessibility
  // snapshot of the page each time, long tasks of the test's own.
  const replies = () => page.evaluate(() => (document.querySelector('.kv-chat-panel')?.textContent ?? '').split('我记下了。').length - 1);
  for (const message of ['你好', `写第${CHAPTERS + 2}章`]) {
    const before = await replies();
    await step(page, steps, 'chat-send', async () => {
      const chat = page.locator('.kv-chat-panel');
      await chat.getByLabel('引用输入框').fill(message);
      await chat.getByRole('button', { name: '发送消息' }).click();
      await page.waitForFunction((n) => (document.querySelector('.kv-chat-panel')?.textContent ?? '').split('我记下了。').length - 1 > n, before, { timeout: 60_000 });
      await chat.getByRole('button', { name: '发送消息' }).waitFor({ timeout: 60_000 });
    });
  }

  // The steps between the actions (going back to the chapters, the waits) are printed too.
  const origin = await page.evaluate(() => performance.timeOrigin);
  const windows = steps.filter((s) => s.origin === origin);
  const between = await page.evaluate(
    (w) => (window as unknown as { kvLong: LongTask[] }).kvLong.filter((x) => x.start >= w[0].from && !w.some((s) => x.start + x.duration > s.from && x.start < s.to)),
    windows,
  );
  console.log(`long tasks, between the actions: ${between.map((t) => `${t.duration.toFixed(0)} ms at ${t.start.toFixed(0)}`).join(', ') || 'none'}`);
  const over = steps.filter((s) => HELD.includes(s.name)).flatMap((s) => s.tasks.filter((t) => t.duration > LIMIT_MS).map((t) => `${s.name}: ${t.duration.toFixed(0)} ms`));
  expect(over).toEqual([]);
});
