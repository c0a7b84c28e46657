// A 5,000,000-character, 2,000-chapter novel imported into 拆书库 through the page, against a peer in
// the same page and run that reads the same file through the file command and writes the same
// chapter files with write_files_atomic in the same batches as the import (by count and by text,
// two batches in flight), each as durable:
//   the import ≤ 1.5× the peer, no main-thread task over 100 ms during it (PerformanceObserver
//   "longtask"); its last 100 chapters ≤ 2× its first 100; the page's heap grows by ≤ 200 MB over
//   the import (after a collection on both sides).
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/import/playwright.config.ts)
// IMPORT_PROFILE=<folder> keeps a CPU profile of the page's main thread over the import there
// (import.cpuprofile), for DevTools, and the bridge calls it made (calls.txt: start after the click,
// duration and command, in ms); the profiler slows the page, so such a run's figures are not the
// benchmark's.
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { startServe } from '../../e2e/serve';
import { WATCH_LONG_TASKS, longTasksSince } from '../../e2e/long-tasks';
import { createNovel } from '../../e2e/shelf';
import { openCreationTool } from '../../e2e/writer';
import { bookChapterFileText, chapterIdOf } from '../../ui/project/book-analysis/library';
import { CHAPTERS_PER_WRITE, CHARS_PER_WRITE, WRITES_IN_FLIGHT } from '../../ui/book-analysis/run-import';
import { splitNovelIntoChapters } from '../../ui/book-analysis/split-chapters';
import { figure, sized } from '../figure.mjs';
import { makeNovel } from './make-novel.mjs';

const CHAPTERS = sized(2000, 200);
const CHARS = sized(5_000_000, 500_000);
const PROFILE_DIR = process.env.IMPORT_PROFILE;

/** The chapter files the import writes, cut into its batches: at most so many files or characters a call. */
function peerBatches(project: string, text: string): Array<Array<{ path: string; contents: string }>> {
  const chapters = splitNovelIntoChapters(text);
  const batches: Array<Array<{ path: string; contents: string }>> = [];
  for (let start = 0; start < chapters.length; ) {
    let end = start;
    let chars = 0;
    while (end < chapters.length && end - start < CHAPTERS_PER_WRITE && (end === start || chars + chapters[end].content.length <= CHARS_PER_WRITE)) chars += chapters[end++].content.length;
    batches.push(chapters.slice(start, end).map((c, k) => ({ path: `${project}/bare/${chapterIdOf(start + k + 1)}.md`, contents: bookChapterFileText(c) })));
    start = end;
  }
  return batches;
}

test('the page imports a web-novel-length text at the pace of its file writes', async ({ page }) => {
  const { served, stop } = await startServe();
  try {
    page.setDefaultTimeout(60_000);
    await page.addInitScript(WATCH_LONG_TASKS);
    await page.goto(served.url);
    const project = await createNovel(page, '长夜', join(served.home, '写作'));
    const novel = makeNovel({ chapters: CHAPTERS, chars: CHARS, perVolume: 100, crlf: true });
    const folder = join(served.home, '下载');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, '长河.txt'), novel.text);

    // The peer: the file read through the file command, the same chapter files written through
    // the batched atomic write in the import's batches, as many in flight.
    mkdirSync(join(project, 'bare'), { recursive: true });
    const batches = peerBatches(project, novel.text);
    const bare = await page.evaluate(
      async ({ token, source, projectPath, batches, inFlight }) => {
        const call = async (name: string, args: unknown) => {
          const r = await fetch(`/ipc/${name}`, { method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
          if (r.status !== 200) throw new Error(`${name}: ${await r.text()}`);
          return r.json();
        };
        const t = performance.now();
        await call('read_file', { path: source });
        for (let b = 0; b < batches.length; b += inFlight) {
          await Promise.all(batches.slice(b, b + inFlight).map((files) => call('write_files_atomic', { projectPath, paths: files.map((f) => f.path), contents: files.map((f) => f.contents) })));
        }
        return performance.now() - t;
      },
      { token: served.token, source: join(folder, '长河.txt'), projectPath: project, batches, inFlight: WRITES_IN_FLIGHT },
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

    // The chapters land in the book's folder one by one; their count is read every 20 ms.
    const tasks = join(project, 'book-analysis', 'import-tasks');
    const marks: Record<number, number> = {};
    let polling = true;
    const poll = (async () => {
      while (polling) {
        const dirs = existsSync(tasks) ? readdirSync(tasks).filter((n) => n.startsWith('task-')) : [];
        const folder = dirs.length ? join(project, 'book-analysis', `book-${dirs[0]}`, 'chapters') : '';
        const chapters = folder && existsSync(folder) ? readdirSync(folder).length : 0;
        for (const at of [1, 100, CHAPTERS - 100, CHAPTERS]) if (chapters >= at && marks[at] === undefined) marks[at] = performance.now();
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    const calls: Array<{ name: string; start: number; end: number }> = [];
    if (PROFILE_DIR) {
      page.on('requestfinished', (r) => {
        const name = /\/ipc\/([^?]+)/.exec(r.url())?.[1];
        const at = r.timing();
        if (name) calls.push({ name, start: at.startTime, end: at.startTime + at.responseEnd });
      });
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    // The same moments on the page's clock, as the peer is timed: the press on the button, and the
    // first change of the page after which the library lists the book. Playwright's check of the
    // sidebar above comes a poll later (every half second once a wait is long).
    await page.evaluate((listed) => {
      const w = window as unknown as { kvImportPressed?: number; kvImportListed?: number };
      document.addEventListener('pointerdown', () => (w.kvImportPressed ??= performance.now()), { capture: true, once: true });
      const seen = new MutationObserver(() => {
        if (!document.querySelector('aside[aria-label="作品库"]')?.textContent?.includes(listed)) return;
        w.kvImportListed = performance.now();
        seen.disconnect();
      });
      seen.observe(document.body, { subtree: true, childList: true, characterData: true });
    }, `${CHAPTERS} 章 · 0 角色 · 0 Skills`);
    const t = performance.now();
    const since = await page.evaluate(() => performance.now());
    const clicked = Date.now();
    await dialog.getByRole('button', { name: '开始导入' }).click();
    await expect(page.getByRole('complementary', { name: '作品库' }).getByText(`${CHAPTERS} 章 · 0 角色 · 0 Skills`)).toBeVisible({ timeout: 15 * 60_000 });
    const total = performance.now() - t;
    if (PROFILE_DIR) {
      const { profile } = await cdp.send('Profiler.stop');
      mkdirSync(PROFILE_DIR, { recursive: true });
      writeFileSync(join(PROFILE_DIR, 'import.cpuprofile'), JSON.stringify(profile));
      writeFileSync(join(PROFILE_DIR, 'calls.txt'), calls.map((c) => `${(c.start - clicked).toFixed(0).padStart(6)} ${(c.end - c.start).toFixed(0).padStart(5)} ${c.name}`).join('\n') + '\n');
    }
    polling = false;
    await poll;
    const inPage = await page.evaluate(() => {
      const w = window as unknown as { kvImportPressed?: number; kvImportListed?: number };
      return w.kvImportPressed !== undefined && w.kvImportListed !== undefined ? w.kvImportListed - w.kvImportPressed : NaN;
    });
    const long = await longTasksSince(page, since);
    const longest = Math.max(0, ...long.map((x) => x.duration));
    const after = await heap();
    const first = marks[100] - marks[1];
    const last = marks[CHAPTERS] - marks[CHAPTERS - 100];
    console.log(`页面导入：${total.toFixed(0)} ms（${novel.text.length} 字，${CHAPTERS} 章）；对照（同一页面读取同一文件，以导入的批次经 write_files_atomic 写入同样的 ${batches.flat().length} 个章节文件，同时 ${WRITES_IN_FLIGHT} 批）：${bare.toFixed(0)} ms；比值 ${(total / bare).toFixed(2)}（含 Playwright 的轮询）`);
    console.log(`导入期间主线程长任务 ${long.length} 个，最长 ${longest.toFixed(0)} ms（目标 ≤ 100 ms，${longest <= 100 ? '达标' : '未达标'}）：${long.map((x) => `${(x.start - since).toFixed(0)}+${x.duration.toFixed(0)}`).join(' ')}`);
    console.log(`页面时钟上自按下「开始导入」到作品库列出此书：${inPage.toFixed(0)} ms；与对照之比 ${(inPage / bare).toFixed(2)}（目标 ≤ 1.50）`);
    console.log(`点击后第一章落盘 ${(marks[1] - t).toFixed(0)} ms，最后一章落盘 ${(marks[CHAPTERS] - t).toFixed(0)} ms，书目出现 ${total.toFixed(0)} ms`);
    // Both sides on the page's clock: the peer is timed inside the page, and Playwright's check of
    // the listing comes up to half a second after the page shows it, which only our side paid.
    if (!Number.isFinite(inPage)) throw new Error('the page did not see the press on 开始导入 or the book listed');
    figure('page import', inPage / bare, `reading the file and writing the same chapter files with write_files_atomic in the import's batches, ${WRITES_IN_FLIGHT} in flight`, '<= 1.5');
    console.log(`最后 100 章：${last.toFixed(0)} ms；最先 100 章：${first.toFixed(0)} ms；比值 ${(last / first).toFixed(2)}（目标 ≤ 2.00）`);
    figure('page import, last 100 chapters', last / first, 'its first 100 chapters', '<= 2');
    console.log(`页面堆增长：${((after - before) / 1048576).toFixed(1)} MB（目标 ≤ 200 MB）`);
  } finally {
    await stop();
  }
});
