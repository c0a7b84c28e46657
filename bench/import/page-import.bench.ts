// A 5,000,000-character, 2,000-chapter novel imported into 拆书库 through the page, against writing
// the same chapter files through the file commands alone from the same page, as many at a time as
// the import's batched write fills side by side (eight), each as durable, in the same run:
//   the import ≤ 2× the bare writes; its last 100 chapters ≤ 2× its first 100; the page's heap
//   grows by ≤ 200 MB over the import (after a collection on both sides).
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/import/playwright.config.ts)
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { startServe } from '../../e2e/serve';
import { createNovel } from '../../e2e/shelf';
import { openCreationTool } from '../../e2e/writer';
import { figure, sized } from '../figure.mjs';
import { makeNovel } from './make-novel.mjs';

const CHAPTERS = sized(2000, 200);
const CHARS = sized(5_000_000, 500_000);
// The import's batched write fills eight files side by side on the back end (write_files_atomic).
const IN_FLIGHT = 8;

test('the page imports a web-novel-length text at the pace of its file writes', async ({ page }) => {
  const { served, stop } = await startServe();
  try {
    page.setDefaultTimeout(60_000);
    await page.goto(served.url);
    const project = await createNovel(page, '长夜', join(served.home, '写作'));
    const novel = makeNovel({ chapters: CHAPTERS, chars: CHARS, perVolume: 100, crlf: true });
    const folder = join(served.home, '下载');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, '长河.txt'), novel.text);

    // The peer: as many chapter files written through the atomic file command, eight in flight.
    mkdirSync(join(project, 'bare'), { recursive: true });
    const files = novel.titles.map((title, i) => ({ path: `${project}/bare/ch-${String(i + 1).padStart(4, '0')}.md`, text: `---\nid: ch\ntitle: ${title}\n---\n\n${'正文'.repeat(1250)}\n` }));
    const bare = await page.evaluate(
      async ({ token, files, inFlight }) => {
        const call = (name: string, args: unknown) =>
          fetch(`/ipc/${name}`, { method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
        const t = performance.now();
        let next = 0;
        const writer = async () => {
          while (next < files.length) {
            const f = files[next++];
            const r = await call('write_file_atomic', { path: f.path, contents: f.text });
            if (r.status !== 200) throw new Error(`write_file_atomic: ${await r.text()}`);
          }
        };
        await Promise.all(Array.from({ length: inFlight }, writer));
        return performance.now() - t;
      },
      { token: served.token, files, inFlight: IN_FLIGHT },
    );

    await openCreationTool(page, '拆书库');
    const cdp = await page.context().newCDPSession(page);
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      return (await cdp.send('Runtime.getHeapUsage')).usedSize;
    };
    const before = await heap();
    await page.getByRole('button', { name: '导入作品' }).click();
    const dialog = page.getByRole('dialog', { name: /导入小说/ });
    await dialog.getByRole('button', { name: '选择文件' }).click();
    const chooser = page.getByTestId('kavi-dialog');
    await chooser.getByTestId('kavi-dialog-path').fill(join(folder, '长河.txt'));
    await chooser.getByTestId('kavi-dialog-ok').click();
    await expect(dialog.getByText('长河.txt', { exact: true })).toBeVisible();

    // The chapters land in the task's folder one by one; their count is read every 20 ms.
    const tasks = join(project, 'book-analysis', 'import-tasks');
    const marks: Record<number, number> = {};
    let polling = true;
    const poll = (async () => {
      while (polling) {
        const dirs = existsSync(tasks) ? readdirSync(tasks).filter((n) => n.startsWith('task-')) : [];
        const chapters = dirs.length && existsSync(join(tasks, dirs[0], 'chapters')) ? readdirSync(join(tasks, dirs[0], 'chapters')).length : 0;
        for (const at of [1, 100, CHAPTERS - 100, CHAPTERS]) if (chapters >= at && marks[at] === undefined) marks[at] = performance.now();
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    const t = performance.now();
    await dialog.getByRole('button', { name: '开始导入' }).click();
    await expect(page.getByRole('complementary', { name: '作品库' }).getByText(`${CHAPTERS} 章 · 0 角色 · 0 Skills`)).toBeVisible({ timeout: 15 * 60_000 });
    const total = performance.now() - t;
    polling = false;
    await poll;
    const after = await heap();
    const first = marks[100] - marks[1];
    const last = marks[CHAPTERS] - marks[CHAPTERS - 100];
    console.log(`页面导入：${total.toFixed(0)} ms（${novel.text.length} 字，${CHAPTERS} 章）；对照（同一页面写入 ${CHAPTERS} 个章节文件，同时 ${IN_FLIGHT} 个）：${bare.toFixed(0)} ms；比值 ${(total / bare).toFixed(2)}（目标 ≤ 2.00）`);
    console.log(`最后 100 章：${last.toFixed(0)} ms；最先 100 章：${first.toFixed(0)} ms；比值 ${(last / first).toFixed(2)}（目标 ≤ 2.00）`);
    figure('page import', total / bare, `the same chapter files through write_file_atomic, ${IN_FLIGHT} in flight`, '<= 2');
    figure('page import, last 100 chapters', last / first, 'its first 100 chapters', '<= 2');
    console.log(`页面堆增长：${((after - before) / 1048576).toFixed(1)} MB（目标 ≤ 200 MB）`);
  } finally {
    await stop();
  }
});
