// The outline agent's foundations end to end: the page runs the outline store, the web research and
// the Markdown repair over kavi-serve's bridge against a project folder on disk, with the loopback
// fake provider as model, search service and web pages.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { requestTexts, startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { openWithHarness } from './fakes/page-harness';
import { expect, test } from './serve';

const HARNESS = '/__e2e/outline.js';

function open(page: Page, url: string): Promise<void> {
  return openWithHarness(page, url, 'e2e/fakes/outline-harness.ts', HARNESS);
}

function call<T>(page: Page, fn: string, ...args: unknown[]): Promise<T> {
  return page.evaluate(
    async ([src, name, a]) => {
      const mod = await import(src as string);
      return mod[name as string](...(a as unknown[]));
    },
    [HARNESS, fn, args] as const,
  ) as Promise<T>;
}

function makeProject(): string {
  const project = mkdtempSync(join(tmpdir(), 'kavi-e2e-outline-'));
  mkdirSync(join(project, '.kavi'));
  return project;
}

let fake: FakeProvider;
test.beforeEach(async () => {
  fake = await startFakeProvider();
});
test.afterEach(async () => {
  await fake.close();
});

interface StoreView {
  loaded: boolean;
  conversations: Array<{ id: string; title: string; messages: number }>;
  runStates: Record<string, { status: string; error?: string }>;
}

test('a conversation saved while running opens interrupted', async ({ page, served }) => {
  const project = makeProject();
  const file = join(project, '.kavi', 'outline-chats.json');
  writeFileSync(
    file,
    JSON.stringify({
      activeConversationId: 'c1',
      conversations: [{ id: 'c1', title: '卷纲讨论', createdAt: 1, updatedAt: 2, messages: [{ id: 'm1', role: 'user', content: '生成第一卷卷纲' }] }],
      runStates: { c1: { status: 'running', runId: 'r1', updatedAt: 2 } },
    }),
  );
  await open(page, served.url);
  const loaded = await call<StoreView>(page, 'openOutlineProject', project);
  expect(loaded.loaded).toBe(true);
  expect(loaded.conversations).toEqual([{ id: 'c1', title: '卷纲讨论', messages: 1 }]);
  expect(loaded.runStates).toEqual({ c1: { status: 'interrupted', error: '任务在软件关闭前未完成。' } });
  await expect(page.locator('#outline-store')).toContainText('任务在软件关闭前未完成。');
  // Loading alone writes nothing back.
  expect(JSON.parse(readFileSync(file, 'utf8')).runStates.c1.status).toBe('running');
});

test('a damaged conversations file survives as its copy, and the next save is whole', async ({ page, served }) => {
  const project = makeProject();
  const file = join(project, '.kavi', 'outline-chats.json');
  const damaged = '{"conversations": [{"id": "c1", "title": "写到一半';
  writeFileSync(file, damaged);
  await open(page, served.url);
  const loaded = await call<StoreView>(page, 'openOutlineProject', project);
  expect(loaded).toMatchObject({ loaded: true, conversations: [] });
  const copies = readdirSync(join(project, '.kavi')).filter((n) => /^outline-chats\.json\.corrupt-\d+$/.test(n));
  expect(copies).toHaveLength(1);
  expect(readFileSync(join(project, '.kavi', copies[0]), 'utf8')).toBe(damaged);

  const saved = await call<StoreView>(page, 'addConversationAndSave', '帮我设计主角');
  const onDisk = JSON.parse(readFileSync(file, 'utf8'));
  expect(onDisk.conversations.map((c: { id: string }) => c.id)).toEqual(saved.conversations.map((c) => c.id));
  expect(onDisk.conversations[0].messages[0].content).toBe('帮我设计主角');
  expect(readFileSync(join(project, '.kavi', copies[0]), 'utf8')).toBe(damaged);
});

test('research reads a typed loopback page but not a loopback search result', async ({ page, served }) => {
  fake.pages.push({ title: '灯塔资料', path: '/pages/lighthouse', content: '灯塔资料：最早的灯塔用火光引航。' });
  await open(page, served.url);
  const typed = `${fake.base}/pages/lighthouse`;
  const out = await call<{ markdown: string; failed: string[]; documents: string[] }>(page, 'research', `搜索 灯塔资料 ${typed}，`, { provider: 'searxng', searXngUrl: `${fake.base}/`, searXngCategories: [] });
  expect(out.documents).toEqual([typed]);
  expect(out.failed).toEqual([]);
  expect(out.markdown).toContain('### 网页正文摘录');
  expect(out.markdown).toContain('最早的灯塔用火光引航');
  // The search service answered with its own loopback page: neither listed nor fetched.
  expect(fake.received.some((r) => r.url.startsWith('/search'))).toBe(true);
  expect(out.markdown).not.toContain('### 搜索结果');
  expect(fake.received.filter((r) => r.url.startsWith('/pages/lighthouse'))).toHaveLength(1);
  await expect(page.locator('#outline-research')).toContainText('联网研究资料');
});

test('a repair that needs the model makes exactly one call', async ({ page, served }) => {
  const fixed = '# 林风：守灯人\n- 苏晚：医生\n| 名 | 值 |\n| --- | --- |\n| 甲 | 一 |';
  fake.when({ messages: '只修复下列正文的 Markdown 格式', answer: { kind: 'stream', tokens: [fixed.slice(0, 10), fixed.slice(10)], delayMs: 5 } });
  await open(page, served.url);
  const config = { provider: 'custom', apiMode: 'chat_completions', apiKey: 'sk-e2e-outline-0001', model: 'fake-model', customEndpoint: fake.url('/v1') };
  const out = await call<{ text: string; failed: boolean }>(page, 'repair', '- 林风：守灯人\n- 苏晚：医生\n| 名 | 值 |\n| 甲 | 一 |', config);
  expect(out).toEqual({ text: fixed, failed: false });
  const calls = fake.received.filter((r) => r.url.endsWith('/chat/completions'));
  expect(calls).toHaveLength(1);
  const body = calls[0].body as { temperature?: number; max_tokens?: number };
  expect(body.temperature).toBe(0);
  // The model layer may raise a small output budget to its own floor; it stays bounded.
  expect(body.max_tokens).toBeGreaterThanOrEqual(256);
  expect(body.max_tokens).toBeLessThanOrEqual(4096);
  expect(requestTexts(calls[0].body).messages).toContain('- 林风：守灯人');
  expect(existsSync(served.home)).toBe(true);
});
