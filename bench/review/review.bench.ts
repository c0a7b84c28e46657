// The review center on a generated 1,000-chapter novel through kavi-serve: the fact check over
// 1,000 chapter snapshots (target ≤ 200 ms), loading the dashboard's extras (≤ 2 s) and labelling
// the sidebar's chapter selector from the novel's catalogue (≤ 1 s). Each is printed against a named peer measured in the same
// run on the same files: parsing the snapshots' JSON, reading the snapshot files, and listing and
// reading the chapter files through the file wrapper alone.
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/review/playwright.config.ts)
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from '@playwright/test';
import { setTransport } from '../../ui/platform';
import { createLoopbackTransport } from '../../ui/platform/loopback';
import { listDirectory, readFile } from '../../ui/project/fs';
import { normalizeSnapshot, type ChapterSnapshot } from '../../ui/memory/snapshot';
import { runFactCheck } from '../../ui/review/fact-check';
import { loadDashboardExtras } from '../../ui/review/dashboard-extras';
import { chapterOptionsFrom } from '../../ui/review/chapter-options';
import { fetchCatalogue } from '../../ui/project/catalogue';
import { startServe } from '../../e2e/serve';
import { figure, sized } from '../figure.mjs';

const CHAPTERS = sized(1000, 50);
const NAMES = ['林风', '苏晴', '老周', '阿九', '白衣', '岳山', '柳青', '韩冬'];
const STATES = ['健康', '轻伤', '受伤', '重伤', '中毒', '疲惫'];

function snapshotOf(n: number): ChapterSnapshot {
  const a = NAMES[n % NAMES.length];
  const b = NAMES[(n * 3 + 1) % NAMES.length];
  return normalizeSnapshot(
    {
      chapterNumber: n,
      summary: `第${n}章`,
      characterStateChanges: NAMES.map((name, i) => `${name}：${STATES[(n + i * 2) % STATES.length]}`),
      itemDetails: { 青锋剑: { holder: n % 4 === 0 ? a : b }, 玉佩: { holder: b } },
      organizationDetails: { 天剑门: { leader: n % 7 === 0 ? a : '岳山' } },
      events: [`${a}夜探北境`, n % 5 === 0 ? `${b}把玉佩交给${a}` : `${a}拾取残卷`],
      timelineEvents: [`第${(n % 9) + 1}天${a}${n % 2 ? '出发' : '到达'}`],
      newCanonFacts: [`玄铁${n % 3}：${n % 2 ? '不是凡物' : '是凡间矿石'}`],
      relationshipChanges: [`${a}->${b}：${n % 2 ? '信任' : '怀疑'}`],
      eventDetails: { [`${a}夜探北境`]: { cause: `参考第${n - 1}章：旧约` } },
    },
    `chapter-${n}`,
    n,
  )!;
}

const time = async (f: () => unknown) => {
  const t = performance.now();
  await f();
  return performance.now() - t;
};
async function best(f: () => unknown, runs = 3): Promise<number> {
  let least = Infinity;
  for (let i = 0; i < runs; i++) least = Math.min(least, await time(f));
  return least;
}

test('review center on a 1,000-chapter novel', async () => {
  const { served, stop } = await startServe();
  setTransport(createLoopbackTransport(served.token, served.origin));
  const root = mkdtempSync(join(tmpdir(), 'kavi-bench-review-'));
  try {
    const project = join(root, '长夜');
    mkdirSync(join(project, 'KZ', 'chapters'), { recursive: true });
    mkdirSync(join(project, '.novel', 'snapshots'), { recursive: true });
    const snapshots = Array.from({ length: CHAPTERS }, (_, i) => snapshotOf(i + 1));
    for (const s of snapshots) {
      const n = s.chapterNumber;
      writeFileSync(join(project, '.novel', 'snapshots', `${String(n).padStart(3, '0')}.snapshot.json`), JSON.stringify(s));
      writeFileSync(join(project, 'KZ', 'chapters', `第${n}章.md`), `---\ntype: chapter\ntitle: "第${n}章 风起${n}"\nchapter_number: ${n}\n---\n\n# 第${n}章\n\n${'\u3000\u3000夜色沉沉。\n'.repeat(200)}`);
    }

    const texts = snapshots.map((s) => JSON.stringify(s));
    const check = await best(() => runFactCheck(snapshots));
    const parse = await best(() => texts.map((t) => JSON.parse(t)));
    console.log(`事实检查：${check.toFixed(1)} ms（${CHAPTERS} 个快照，${runFactCheck(snapshots).results.length} 条结果）；对照（解析同样快照的 JSON）：${parse.toFixed(1)} ms；比值 ${(check / parse).toFixed(2)}`);
    figure('review fact check', check / parse, 'parsing the same snapshots from JSON', '<= 6');

    const extras = await best(() => loadDashboardExtras(project));
    const files = Array.from({ length: CHAPTERS }, (_, i) => join(project, '.novel', 'snapshots', `${String(i + 1).padStart(3, '0')}.snapshot.json`));
    const bare = await best(async () => {
      await listDirectory(join(project, '.novel', 'snapshots'), { includeHidden: true, maxDepth: 1 });
      await Promise.all(files.map((f) => readFile(f)));
    });
    console.log(`仪表盘补充数据（经 kavi-serve）：${extras.toFixed(0)} ms；对照（同一目录列表与 ${CHAPTERS} 个快照文件的读取）：${bare.toFixed(0)} ms；比值 ${(extras / bare).toFixed(2)}`);
    figure('review dashboard extras', extras / bare, 'the same listing and snapshot reads through the wrapper', '<= 1.5');

    const chapters = join(project, 'wiki', 'chapters');
    const selector = await best(async () => {
      chapterOptionsFrom(await fetchCatalogue(project, 'wiki/chapters'));
    });
    const plain = await best(async () => {
      const tree = await listDirectory(chapters, { maxDepth: 4 });
      await Promise.all(tree.map((e) => readFile(e.path)));
    });
    console.log(`侧栏章节选择器（${CHAPTERS} 章，带标题）：${selector.toFixed(0)} ms；对照（列出并读取同样的章节文件）：${plain.toFixed(0)} ms；比值 ${(selector / plain).toFixed(2)}`);
    figure('review chapter selector', selector / plain, 'listing and reading the same chapter files', '<= 1.5');
  } finally {
    rmSync(root, { recursive: true, force: true });
    await stop();
  }
});
