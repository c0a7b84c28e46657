// The writing chat under load, in Chromium against kavi-serve, each figure against a peer in the
// same page and run:
// - a 20,000-character reply streamed at 200 tokens a second into a conversation of 100 long
//   messages: the 95th percentile of frame times, against the same messages and tokens at the same
//   rate in plain elements (target ≤ 1.2×);
// - opening a novel whose working folder holds 200 conversations of 20 messages, from the open
//   to the active conversation painted in the panel, against opening it, reading the list and the
//   newest conversation and putting its messages in plain elements (target ≤ 2×).
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/chat/playwright.config.ts)
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { extname, join } from 'node:path';
import { test, type Page } from '@playwright/test';
import { startServe, type Served } from '../../e2e/serve';
import { figure, sized } from '../figure.mjs';
import { buildChatBenchPage } from './build';

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
// Frames follow the display's 60 Hz: an interval is one refresh (16.7 ms) unless a frame was
// missed, so "16 ms" is met when the 95th percentile is a single refresh.
const FRAME_BUDGET_MS = 1000 / 60;
const REPLY = sized(20_000, 300);
const SEEDED = sized(100, 10);
const CONVERSATIONS = sized(200, 10);
// The opens timed on each side, alternating.
const OPENS = sized(5, 2);

let pageDir = '';
test.beforeAll(async () => {
  pageDir = await buildChatBenchPage();
});

async function openBenchPage(page: Page, served: Served) {
  await page.route(`${served.origin}/__chat-bench/**`, async (route) => {
    const rel = new URL(route.request().url()).pathname.replace('/__chat-bench/', '');
    const file = join(pageDir, rel || 'chat-bench.html');
    await route.fulfill({ body: readFileSync(file), contentType: TYPES[extname(file)] ?? 'application/octet-stream' });
  });
  await page.goto(`${served.origin}/__chat-bench/chat-bench.html#token=${served.token}`);
  await page.waitForFunction(() => '__chat' in window);
  // With a route installed every request of the page passes through Playwright, which slows the
  // bridge's calls as the shipped page (served by kavi-serve itself) never is.
  await page.unrouteAll({ behavior: 'wait' });
}

const p95 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];

test('streaming a long reply into a long conversation', async ({ page }) => {
  const { served, stop } = await startServe();
  try {
    await openBenchPage(page, served);
    const shown = await page.evaluate((n) => (window as any).__chat.seedConversation(n, 1_500), SEEDED);
    const frames: number[] = await page.evaluate((total) => (window as any).__chat.streamReply(total, 2, 200), REPLY);
    const bare: number[] = await page.evaluate(([n, total]) => (window as any).__chat.bareStream(n, 1_500, total, 2, 200), [SEEDED, REPLY]);
    const p = p95(frames);
    // Timer jitter puts a frame a few tenths of a millisecond off the refresh: each interval counts
    // as the number of refreshes it spans.
    const refreshes = frames.map((f) => Math.max(1, Math.round(f / FRAME_BUDGET_MS)));
    const missed = refreshes.filter((r) => r > 1).length;
    const p95Frame = p95(refreshes) * FRAME_BUDGET_MS;
    const bareFrame = p95(bare.map((f) => Math.max(1, Math.round(f / FRAME_BUDGET_MS)))) * FRAME_BUDGET_MS;
    console.log(
      `流式回复（${REPLY} 字，每秒 200 个词元，会话已有 ${shown} 条长消息）：${frames.length} 帧，帧时 p95 ${p.toFixed(1)} ms，` +
        `${missed} 帧超过一次刷新；按刷新计 p95 ${p95Frame.toFixed(1)} ms；对照（同样的消息与词元写入普通元素）按刷新计 p95 ${bareFrame.toFixed(1)} ms：比值 ${(p95Frame / bareFrame).toFixed(2)}×`,
    );
    figure('chat streaming frame p95', p95Frame / bareFrame, 'the same messages and tokens at the same rate in plain elements', '<= 1.2');
  } finally {
    await stop();
  }
});

test('opening a novel with 200 conversations to a painted panel', async ({ page }) => {
  const { served, stop } = await startServe();
  try {
    const project = join(served.home, '写作', '长夜');
    mkdirSync(join(project, 'KZ', 'chapters'), { recursive: true });
    writeFileSync(join(project, 'schema.md'), '# 长夜\n');
    const chats = join(project, '.kavi', 'chats');
    mkdirSync(chats, { recursive: true });
    const now = Date.now();
    const para = '雪落在长夜城的屋檐上，林渊推开门，看见那盏灯。风从北边吹来，带着旧日的消息。\n\n'.repeat(12);
    const conversations = Array.from({ length: CONVERSATIONS }, (_, i) => {
      const id = `conv_${now - i * 60_000}_${i.toString(36).padStart(6, '0')}`;
      const messages = Array.from({ length: 20 }, (_, j) => ({
        // Numbered as the page numbers its messages, the newest highest.
        id: String((CONVERSATIONS - i) * 20 + j),
        role: j % 2 === 0 ? 'user' : 'assistant',
        content: j % 2 === 0 ? `第${j}问：下一章怎么写？` : para,
        timestamp: now - i * 60_000 - (20 - j) * 1000,
        conversationId: id,
      }));
      writeFileSync(join(chats, `${id}.json`), JSON.stringify(messages));
      return { id, title: `会话 ${i + 1}`, createdAt: now - i * 60_000 - 30_000, updatedAt: now - i * 60_000, deAiMode: false, inputDraft: '' };
    });
    // As the page saves the list: with the highest message number, so a new message never takes one in use.
    writeFileSync(join(project, '.kavi', 'conversations.json'), JSON.stringify({ conversations, runStates: {}, lastMessageId: CONVERSATIONS * 20 + 19 }));
    await openBenchPage(page, served);
    const runs: number[] = [];
    const bareRuns: number[] = [];
    for (let i = 0; i < OPENS; i++) {
      await openBenchPage(page, served);
      runs.push(await page.evaluate((p) => (window as any).__chat.openToPaintedPanel(p), project));
      await openBenchPage(page, served);
      bareRuns.push(await page.evaluate((p) => (window as any).__chat.bareOpen(p), project));
    }
    const median = [...runs].sort((a, b) => a - b)[Math.floor(OPENS / 2)];
    const bareMedian = [...bareRuns].sort((a, b) => a - b)[Math.floor(OPENS / 2)];
    console.log(
      `打开含 ${CONVERSATIONS} 个会话（每个 20 条消息）的小说到对话面板绘出：${OPENS === 5 ? '五次' : `${OPENS} 次`}中位数 ${median.toFixed(0)} ms（${runs.map((r) => r.toFixed(0)).join('、')}）；` +
        `对照（打开小说、读取会话列表与最新会话并写入普通元素）${bareMedian.toFixed(0)} ms：比值 ${(median / bareMedian).toFixed(2)}×`,
    );
    figure('chat open to painted panel', median / bareMedian, 'opening, reading the list and the newest conversation, plain elements', '<= 2');
  } finally {
    await stop();
  }
});
