// The outline assistant under the load of a long novel's planning, in Chromium against kavi-serve:
// a reply growing to 200,000 characters streamed into a conversation of 300 messages, the 95th
// percentile of its frame times against the writing chat's under the same stream, same run
// (target ≤ 1.2×). Each panel streams twice, alternating, and keeps its better run.
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/outline/frames/playwright.config.ts)
//
// OUTLINE_FRAMES_PROFILE=<folder> writes a Chromium CPU profile of each stream there (its frames are
// then no figure: the profiler slows the page).
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { extname, join } from 'node:path';
import { test, type Page } from '@playwright/test';
import { startServe, type Served } from '../../../e2e/serve';
import { figure, sized } from '../../figure.mjs';
import { buildFramesBenchPage } from './build';

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const FRAME_MS = 1000 / 60;
const MESSAGES = sized(300, 20);
const MESSAGE_CHARS = 1_500;
const REPLY_CHARS = sized(200_000, 5_000);
// 25 characters a token at 200 tokens a second: 5,000 characters a second, 40 s a stream.
const TOKEN_CHARS = 25;
const TOKENS_PER_SECOND = 200;
const PROFILE_DIR = process.env.OUTLINE_FRAMES_PROFILE;
let streams = 0;

let pageDir = '';
test.beforeAll(async () => {
  pageDir = await buildFramesBenchPage();
});

async function openBenchPage(page: Page, served: Served) {
  await page.route(`${served.origin}/__outline-frames/**`, async (route) => {
    const rel = new URL(route.request().url()).pathname.replace('/__outline-frames/', '');
    const file = join(pageDir, rel || 'frames-bench.html');
    await route.fulfill({ body: readFileSync(file), contentType: TYPES[extname(file)] ?? 'application/octet-stream' });
  });
  await page.goto(`${served.origin}/__outline-frames/frames-bench.html#token=${served.token}`);
  await page.waitForFunction(() => '__frames' in window);
  await page.unrouteAll({ behavior: 'wait' });
}

const p95 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];
/** Frame times counted in refreshes, so timer jitter of a few tenths of a millisecond does not count. */
const p95Refreshes = (frames: number[]) => p95(frames.map((f) => Math.max(1, Math.round(f / FRAME_MS)))) * FRAME_MS;

async function run(page: Page, served: Served, kind: 'Writing' | 'Outline'): Promise<{ shown: number; frames: number[] }> {
  await openBenchPage(page, served);
  const shown = await page.evaluate(([k, n, c]) => (window as any).__frames[`seed${k}`](n, c), [kind, MESSAGES, MESSAGE_CHARS] as const);
  const cdp = PROFILE_DIR ? await page.context().newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.start');
  }
  const frames: number[] = await page.evaluate(([k, t, tc, ps]) => (window as any).__frames[`stream${k}`](t, tc, ps), [kind, REPLY_CHARS, TOKEN_CHARS, TOKENS_PER_SECOND] as const);
  if (cdp && PROFILE_DIR) {
    const { profile } = await cdp.send('Profiler.stop');
    mkdirSync(PROFILE_DIR, { recursive: true });
    writeFileSync(join(PROFILE_DIR, `stream-${++streams}-${kind}.cpuprofile`), JSON.stringify(profile));
    await cdp.detach();
  }
  // A panel that did not draw the stream would look fast: the reply must be on screen at the end
  // (Markdown marks and the line breaks between blocks are not counted as text).
  const drawn: number = await page.evaluate(() => (window as any).__frames.shownReplyChars());
  if (drawn < REPLY_CHARS * 0.7) throw new Error(`${kind === 'Outline' ? 'AI 大纲' : '写作对话'}只绘出了 ${drawn} 字的回复`);
  return { shown, frames };
}

test('a 200,000-character outline reply in a 300-message conversation, against the writing chat', async ({ page }) => {
  test.setTimeout(15 * 60_000);
  const { served, stop } = await startServe();
  try {
    const best: Record<'Writing' | 'Outline', { p: number; raw: number; frames: number; shown: number }> = {
      Writing: { p: Infinity, raw: Infinity, frames: 0, shown: 0 },
      Outline: { p: Infinity, raw: Infinity, frames: 0, shown: 0 },
    };
    for (const kind of sized(['Writing', 'Outline', 'Writing', 'Outline'] as const, ['Writing', 'Outline'] as const)) {
      const { shown, frames } = await run(page, served, kind);
      const p = p95Refreshes(frames);
      if (p < best[kind].p || (p === best[kind].p && p95(frames) < best[kind].raw)) best[kind] = { p, raw: p95(frames), frames: frames.length, shown };
    }
    const ratio = best.Outline.p / best.Writing.p;
    console.log(
      `流式回复（${REPLY_CHARS.toLocaleString('en')} 字，每秒 ${TOKENS_PER_SECOND} 个词元，会话已有 ${MESSAGES} 条消息）：` +
        `AI 大纲 ${best.Outline.frames} 帧，帧时 p95 ${best.Outline.raw.toFixed(1)} ms（按刷新计 ${best.Outline.p.toFixed(1)} ms，绘出 ${best.Outline.shown} 条）；` +
        `写作对话 ${best.Writing.frames} 帧，帧时 p95 ${best.Writing.raw.toFixed(1)} ms（按刷新计 ${best.Writing.p.toFixed(1)} ms，绘出 ${best.Writing.shown} 条）；` +
        `比值 ${ratio.toFixed(2)}×（目标 ≤ 1.2×）`,
    );
    figure('outline streaming frame p95', ratio, 'the writing chat streaming the same reply into the same conversation', '<= 1.2');
  } finally {
    await stop();
  }
});
