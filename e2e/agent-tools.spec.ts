// The agent end to end: the page runs the real executor and tools over kavi-serve's bridge against
// a project folder on disk; the loopback fake provider plays the model (answering by what each
// request holds), serves SearXNG-style search, and the fake Codex program calls a dynamic tool.
import { mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { Page } from '@playwright/test';
import { requestTexts, startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { openWithHarness } from './fakes/page-harness';
import { expect, startServe, test } from './serve';

const HARNESS = '/__e2e/agent.js';

interface Outcome {
  record: { toolCalls: Array<{ name: string; status: string; result: string; params: Record<string, unknown> }>; finalText: string; roundsUsed: number };
  events: string[];
  error: string | null;
  done: boolean;
}

function open(page: Page, url: string): Promise<void> {
  return openWithHarness(page, url, 'e2e/fakes/agent-harness.ts', HARNESS);
}

function runAgent(page: Page, config: Record<string, unknown>, project: string, request: string, search?: Record<string, unknown>): Promise<Outcome> {
  return page.evaluate(
    async ([src, c, p, r, s]) => {
      const mod = await import(src as string);
      return mod.runAgent(c, p, r, s);
    },
    [HARNESS, config, project, request, search ?? null] as const,
  );
}

/** A project folder whose knowledge lives where the back end keeps it. */
function makeProject(): string {
  const project = mkdtempSync(join(tmpdir(), 'kavi-e2e-agent-'));
  mkdirSync(join(project, '.kavi'));
  mkdirSync(join(project, 'KZ', 'chapters'), { recursive: true });
  writeFileSync(join(project, 'KZ', 'chapters', '第3章-夜雨.md'), '# 第3章 夜雨\n\n林舟在灯塔下等到天明。');
  writeFileSync(join(project, 'KZ', 'chapters', '第13章.md'), '# 第13章\n\n归港。');
  return project;
}

let fake: FakeProvider;
test.beforeEach(async () => {
  fake = await startFakeProvider();
});
test.afterEach(async () => {
  await fake.close();
});

const custom = (apiMode = 'chat_completions') => ({ provider: 'custom', apiMode, apiKey: 'sk-e2e-agent-0001', model: 'fake-model', customEndpoint: fake.url('/v1') });

// The same run in each wire format the writer may choose for a custom endpoint: the fake answers
// with tool calls in that format's own events and reads the results back from its own shape.
const WIRE_FORMATS = [
  { apiMode: 'chat_completions', path: '/chat/completions' },
  { apiMode: 'responses', path: '/responses' },
  { apiMode: 'anthropic_messages', path: '/messages' },
];

for (const wire of WIRE_FORMATS) test(`the model lists the chapters, reads one and answers from what the tools gave it (${wire.apiMode})`, async ({ page, served }) => {
  const project = makeProject();
  fake.when(
    { toolResults: '林舟在灯塔下', answer: { kind: 'stream', tokens: ['第3章写的是', '林舟等到天明。'], delayMs: 10 } },
    { toolResults: '可用章节列表', answer: { kind: 'toolCalls', calls: [{ name: 'read_chapter', args: { name: '第3章' } }], delayMs: 10 } },
    { tools: 'list_chapters', answer: { kind: 'toolCalls', text: '我先看目录。', calls: [{ name: 'list_chapters', args: {} }], delayMs: 10 } },
  );
  await open(page, served.url);
  const out = await runAgent(page, custom(wire.apiMode), project, '第3章讲了什么？');
  expect(out.error).toBeNull();
  expect(out.done).toBe(true);
  expect(out.record.finalText).toBe('第3章写的是林舟等到天明。');
  await expect(page.locator('#agent-output')).toHaveText('第3章写的是林舟等到天明。');
  expect(out.record.toolCalls.map((c) => [c.name, c.status])).toEqual([
    ['list_chapters', 'done'],
    ['read_chapter', 'done'],
  ]);
  expect(out.record.toolCalls[1].params.path).toBe(`${project}/wiki/chapters/第3章-夜雨.md`);
  expect(out.events).toEqual(['call_started:list_chapters', 'result:list_chapters', 'call_started:read_chapter', 'result:read_chapter']);

  // What the model was fed is the run's own record, each under its evidence id.
  const requests = fake.received.filter((r) => r.url.endsWith(wire.path));
  expect(requests).toHaveLength(3);
  const fed = requestTexts(requests[2].body).toolResults;
  expect(fed).toEqual([`工具证据 ID：evidence-001\n${out.record.toolCalls[0].result}`, `工具证据 ID：evidence-002\n${out.record.toolCalls[1].result}`]);
  expect(out.record.toolCalls[0].result).toBe('可用章节列表:\n1. 第3章-夜雨\n2. 第13章\n\n最新已写章节：第 13 章。若任务是续写下一章，可推断目标为第 14 章。\n找大纲时以「本次要写的目标章号」为准，不要用最新已写章号直接当卷纲匹配锚点。');
  expect(out.record.toolCalls[1].result).toContain('林舟在灯塔下等到天明。');
  const offered = requestTexts(requests[0].body).tools;
  expect(offered).toContain('web_search');
  expect(offered).not.toContain('write_chapter');
  await page.screenshot({ path: test.info().outputPath(`agent-run-${wire.apiMode}.png`) });
});

test('web_search reads the SearXNG instance the writer set', async ({ page, served }) => {
  const project = makeProject();
  fake.pages.push({ title: '灯塔的历史', path: '/pages/lighthouse', content: '灯塔最早用火光引航。' }, { title: '港口', path: '/pages/port', content: '渔港。' });
  fake.when(
    { toolResults: '"status":"ok"', answer: { kind: 'stream', tokens: ['查到了。'], delayMs: 10 } },
    { tools: 'web_search', answer: { kind: 'toolCalls', calls: [{ name: 'web_search', args: { query: '灯塔', maxResults: 99 } }], delayMs: 10 } },
  );
  await open(page, served.url);
  const out = await runAgent(page, custom(), project, '查一下灯塔的历史', { provider: 'searxng', searXngUrl: `${fake.base}/`, searXngCategories: [] });
  expect(out.error).toBeNull();
  const result = JSON.parse(out.record.toolCalls[0].result);
  expect(result).toMatchObject({ status: 'ok', query: '灯塔', provider: 'searxng', resultCount: 1 });
  expect(result.results[0]).toEqual({ title: '灯塔的历史', url: `${fake.base}/pages/lighthouse`, snippet: '灯塔最早用火光引航。', source: '127.0.0.1' });
  const search = fake.received.find((r) => r.url.startsWith('/search'))!;
  expect(new URL(search.url, fake.base).searchParams.get('categories')).toBe('general');
  expect(out.record.finalText).toBe('查到了。');
});

test('the Codex main agent runs a dynamic tool through the app-server', async ({ page }) => {
  const project = makeProject();
  const bin = join(mkdtempSync(join(tmpdir(), 'kavi-e2e-agent-codex-')), 'bin');
  mkdirSync(bin);
  symlinkSync(resolve('e2e/fakes/fake-codex.cjs'), join(bin, 'codex'));
  const { served, stop } = await startServe({ PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`, FAKE_CODEX: 'chat-tools' });
  try {
    await open(page, served.url);
    const out = await runAgent(page, { provider: 'codex-cli', apiKey: '', model: 'gpt-5.6-terra' }, project, '有哪些章节？');
    expect(out.error).toBeNull();
    expect(out.record.toolCalls.map((c) => [c.name, c.status])).toEqual([['list_chapters', 'done']]);
    expect(out.record.finalText.startsWith('工具成功：工具证据 ID：evidence-001\n可用章节列表:\n1. 第3章-夜雨')).toBe(true);
    expect(out.record.finalText).not.toContain('先看看章节目录');
  } finally {
    await stop();
  }
});
