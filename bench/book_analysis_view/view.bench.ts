// The book analysis view on a large reference book, in Chromium against kavi-serve, against the
// same view on a small book in the same run: first paint of the view (mount to the character list
// painted) and a tab switch on the settled view (characters to the evidence list painted), each as the median of five
// runs. Large: 2,000 chapters, 500 characters, 10,000 evidence snippets; small: 20, 5 and 100.
// Target: each ratio ≤ 1.5×.
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/book_analysis_view/playwright.config.ts)
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { extname, join } from 'node:path';
import { test, type Page } from '@playwright/test';
import { startServe, type Served } from '../../e2e/serve';
import { figure, sized } from '../figure.mjs';
import { buildViewBenchPage } from './build';

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const TARGET = 1.5;
const RUNS = sized(5, 1);
// The large book: chapters, characters and evidence passages.
const LARGE = sized([2000, 500, 10_000] as const, [200, 50, 1_000] as const);
// A settled view before the switch is timed (the skills and evidence read after the first paint).
const SETTLE_MS = sized(1500, 500);

let pageDir = '';
test.beforeAll(async () => {
  pageDir = await buildViewBenchPage();
});

async function openBenchPage(page: Page, served: Served) {
  await page.route(`${served.origin}/__book-view-bench/**`, async (route) => {
    const rel = new URL(route.request().url()).pathname.replace('/__book-view-bench/', '');
    const file = join(pageDir, rel || 'view-bench.html');
    await route.fulfill({ body: readFileSync(file), contentType: TYPES[extname(file)] ?? 'application/octet-stream' });
  });
  await page.goto(`${served.origin}/__book-view-bench/view-bench.html#token=${served.token}`);
  await page.waitForFunction(() => '__view' in window);
  await page.unrouteAll({ behavior: 'wait' });
}

function writeBook(project: string, id: string, chapters: number, characters: number, snippets: number) {
  const book = join(project, 'book-analysis', id);
  for (const sub of ['chapters', 'characters', 'skills', 'analysis']) mkdirSync(join(book, sub), { recursive: true });
  writeFileSync(join(book, 'metadata.json'), JSON.stringify({ title: id, totalChapters: chapters, totalWords: chapters * 3000, sourceType: 'file', createdAt: 1, updatedAt: 2 }));
  const body = '夜色压下来，灯火一盏接一盏地熄了。他没有回头，只把手按在刀柄上。\n\n'.repeat(90);
  for (let n = 1; n <= chapters; n++) {
    const cid = `ch-${String(n).padStart(4, '0')}`;
    writeFileSync(join(book, 'chapters', `${cid}.md`), `---\nid: ${cid}\ntitle: 第${n}章\norder: ${n}\nwordCount: ${body.length}\n---\n\n${body}\n`);
  }
  for (let i = 0; i < characters; i++) {
    const name = `人物${i}`;
    writeFileSync(
      join(book, 'characters', `c${i}.json`),
      JSON.stringify({ id: `c${i}`, name, aliases: [], importance: (i % 10) + 1, category: i % 7 ? 'supporting' : 'protagonist', firstAppearance: 1, lastAppearance: chapters, appearanceCount: 10, description: `${name}的简介`.repeat(10), personality: '克制', motivation: '守城', growthArc: '', behaviorPatterns: '先看后说', speechStyle: '短句', goals: [], fears: [], relationships: [], keyEvents: [], representativeQuotes: [], corpus: '' }),
    );
    if (i % 2 === 0) writeFileSync(join(book, 'skills', `${name}-skill.md`), `---\nname: ${name}\n---\n# ${name}\n\n${'守门人，说话短。'.repeat(40)}\n`);
  }
  const list = Array.from({ length: snippets }, (_, i) => ({ version: 1, id: `e${i}`, skill: ['characters', 'story', 'style'][i % 3], chapterId: `ch-${String((i % chapters) + 1).padStart(4, '0')}`, chapterOrder: (i % chapters) + 1, text: '城中的灯一夜全灭。林砚守在城门。'.repeat(4), tags: ['开场'], reason: '体现文风', purpose: '文风仿写参考', enabled: true, userPinned: false, createdAt: 1, updatedAt: 1 }));
  writeFileSync(join(book, 'analysis', 'evidence.json'), JSON.stringify({ version: 1, bookId: id, snippets: list, updatedAt: 1 }));
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('first paint and a tab switch of the view on a large book against a small one', async ({ page }) => {
  test.setTimeout(15 * 60_000);
  const { served, stop } = await startServe();
  try {
    const project = join(served.home, '写作', '长夜');
    mkdirSync(join(project, '.kavi'), { recursive: true });
    writeFileSync(join(project, 'schema.md'), '# 长夜\n');
    writeBook(project, 'book-small', 20, 5, 100);
    writeBook(project, 'book-large', ...LARGE);
    const figures: Record<string, { open: number[]; tab: number[] }> = { small: { open: [], tab: [] }, large: { open: [], tab: [] } };
    for (let r = 0; r < RUNS; r++) {
      for (const size of ['small', 'large'] as const) {
        await openBenchPage(page, served);
        figures[size].open.push(await page.evaluate(([p, b]) => (window as any).__view.openToPaintedView(p, b), [project, `book-${size}`] as const));
        // KAVI_BENCH_TRACE=1: the bridge calls of each open up to its paint (and those under way).
        if (process.env.KAVI_BENCH_TRACE) console.log(`${size}, open ${figures[size].open.at(-1)!.toFixed(1)} ms:\n${((await page.evaluate(() => (window as any).__view.lastCalls())) as string[]).join('\n')}`);
        // The switch is timed on a settled view: the book's skills and evidence, read after the
        // first paint, have arrived.
        await page.waitForTimeout(SETTLE_MS);
        figures[size].tab.push(await page.evaluate(() => (window as any).__view.switchTab('证据片段', '.kv-ba-snippets li')));
      }
    }
    const line = (what: string, key: 'open' | 'tab') => {
      const small = median(figures.small[key]);
      const large = median(figures.large[key]);
      console.log(`${what}：大书（${LARGE[0]} 章、${LARGE[1]} 角色、${LARGE[2]} 证据）中位数 ${large.toFixed(0)} ms，对照小书（20 章、5 角色、100 证据）${small.toFixed(0)} ms：比值 ${(large / small).toFixed(2)}×（目标 ≤ ${TARGET}×）`);
      return large / small;
    };
    figure('book analysis view first paint, large/small', line('拆书库视图首次绘出', 'open'), 'the same view on a book of 20 chapters', `<= ${TARGET}`);
    figure('book analysis view tab switch, large/small', line('切换到证据片段', 'tab'), 'the same switch on a book of 20 chapters', `<= ${TARGET}`);
  } finally {
    await stop();
  }
});
