// The model-call layer end to end: the page runs streamChat over the real bridge, kavi-serve's HTTP
// client carries the request to a loopback fake provider, and the answer streams back.
import type { Page } from '@playwright/test';
import { startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { openWithHarness } from './fakes/page-harness';
import { startSessionBus } from './fakes/session_bus';
import { expect, startServe, test, type Served } from './serve';

const HARNESS = '/__e2e/llm.js';

interface Run {
  id: number;
  tokens: Array<{ text: string; at: number }>;
  done: boolean;
  error: string | null;
  traces: string[];
}

async function openPage(page: Page, served: Served): Promise<void> {
  await openWithHarness(page, served.url, 'e2e/fakes/llm-harness.ts', HARNESS);
  await page.evaluate(async (src) => {
    (window as unknown as { llm: unknown }).llm = await import(src);
  }, HARNESS);
}

function start(page: Page, config: Record<string, unknown>, text = '写一句开场白'): Promise<number> {
  return page.evaluate(
    ([c, t]) => (window as unknown as { llm: { startChat: (c: unknown, m: unknown) => number } }).llm.startChat(c, [{ role: 'user', content: t }]),
    [config, text] as const,
  );
}

function run(page: Page, id: number): Promise<Run> {
  return page.evaluate((i) => (window as unknown as { llm: { chatRun: (i: number) => Run } }).llm.chatRun(i), id);
}

async function finished(page: Page, id: number): Promise<Run> {
  await expect.poll(async () => {
    const r = await run(page, id);
    return r.done || r.error !== null;
  }, { timeout: 20_000 }).toBe(true);
  return run(page, id);
}

let fake: FakeProvider;
test.beforeEach(async () => {
  fake = await startFakeProvider();
});
test.afterEach(async () => {
  await fake.close();
});

const custom = (extra: Record<string, unknown> = {}) => ({
  provider: 'custom',
  apiKey: 'sk-e2e-secret-0001',
  model: 'fake-model',
  customEndpoint: fake.url('/v1'),
  ...extra,
});

const formats: Array<[string, () => Record<string, unknown>, string]> = [
  ['OpenAI chat completions', () => custom(), '/v1/chat/completions'],
  ['OpenAI responses', () => custom({ apiMode: 'responses' }), '/v1/responses'],
  ['Anthropic messages', () => custom({ apiMode: 'anthropic_messages' }), '/v1/messages'],
  ['Ollama', () => ({ provider: 'ollama', apiKey: '', model: 'qwen3:8b', ollamaUrl: fake.base }), '/v1/chat/completions'],
];

for (const [name, config, path] of formats) {
  test(`a streamed chat arrives token by token in the page (${name})`, async ({ page, served }) => {
    await openPage(page, served);
    const tokens = ['夜色', '像一封', '没写完的', '信。'];
    fake.script({ kind: 'stream', tokens, delayMs: 250 });
    const id = await start(page, config());

    // The first piece shows while the rest is still on its way.
    await expect.poll(async () => (await run(page, id)).tokens.length, { timeout: 10_000 }).toBeGreaterThan(0);
    const early = await run(page, id);
    expect(early.done).toBe(false);
    await expect(page.locator('#llm-output')).toHaveText(/^夜色/);

    const r = await finished(page, id);
    expect(r.error).toBeNull();
    expect(r.tokens.map((t) => t.text)).toEqual(tokens);
    expect(r.tokens[3].at - r.tokens[0].at).toBeGreaterThan(400);
    expect(r.traces).toEqual(['success']);
    await expect(page.locator('#llm-output')).toHaveText(tokens.join(''));

    // The request left from the native side: the page's own fetch would carry the page's origin.
    expect(fake.received).toHaveLength(1);
    const got = fake.received[0];
    expect(new URL(got.url, fake.base).pathname).toBe(path);
    expect(got.headers.origin).toBe('http://localhost');
    expect(got.body).toMatchObject({ stream: true });
  });
}

test('an Anthropic-format conversation with a tool call and its result is accepted', async ({ page, served }) => {
  await openPage(page, served);
  const messages = [
    { role: 'system', content: '你是写作助手。' },
    { role: 'user', content: '第三章里林舟几岁？' },
    { role: 'assistant', content: '', tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'read_chapter', arguments: '{"chapter":3}' } }] },
    { role: 'tool', tool_call_id: 'call_1', content: '林舟今年十七岁。' },
  ];
  const tools = [{ type: 'function', function: { name: 'read_chapter', description: '读取章节', parameters: { type: 'object', properties: { chapter: { type: 'number' } } } } }];
  fake.script({ kind: 'stream', tokens: ['十七岁。'], delayMs: 20 });
  const id = await page.evaluate(
    ([c, m, t]) => (window as unknown as { llm: { startChat: (c: unknown, m: unknown, o: unknown) => number } }).llm.startChat(c, m, { tools: t }),
    [custom({ apiMode: 'anthropic_messages' }), messages, tools] as const,
  );
  const r = await finished(page, id);
  expect(r.error).toBeNull();
  expect(r.tokens.map((x) => x.text).join('')).toBe('十七岁。');
  expect(fake.received[0].body).toMatchObject({
    messages: [
      { role: 'user', content: '第三章里林舟几岁？' },
      { role: 'assistant', content: [{ type: 'tool_use', id: 'call_1', name: 'read_chapter', input: { chapter: 3 } }] },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'call_1', content: '林舟今年十七岁。' }] },
    ],
    tools: [{ name: 'read_chapter', input_schema: { type: 'object' } }],
  });
});

test('the fake Anthropic route refuses a "tool" turn as the real API does', async () => {
  const answer = await fetch(fake.url('/v1/messages'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'm', max_tokens: 16, messages: [{ role: 'user', content: '你好' }, { role: 'tool', content: 'x' }] }),
  });
  expect(answer.status).toBe(400);
  expect(((await answer.json()) as { error: { type: string } }).error.type).toBe('invalid_request_error');
});

test('a stream split inside a multi-byte character yields the same text', async ({ page, served }) => {
  await openPage(page, served);
  fake.script({ kind: 'stream', tokens: ['澜', '笺写作'], splitInsideCharacter: true, delayMs: 300 });
  const r = await finished(page, await start(page, custom()));
  expect(r.error).toBeNull();
  expect(r.tokens.map((t) => t.text).join('')).toBe('澜笺写作');
});

test('an abort stops the transfer and ends the chat without an error', async ({ page, served }) => {
  await openPage(page, served);
  fake.script({ kind: 'stream', tokens: [], endless: true, delayMs: 100 });
  const id = await start(page, custom());
  await expect.poll(async () => (await run(page, id)).tokens.length, { timeout: 10_000 }).toBeGreaterThan(1);
  await page.evaluate((i) => (window as unknown as { llm: { abortChat: (i: number) => void } }).llm.abortChat(i), id);
  await fake.clientGone();
  const r = await finished(page, id);
  expect(r.done).toBe(true);
  expect(r.error).toBeNull();
  expect(r.traces).toEqual(['cancelled']);
  const after = fake.written();
  await page.waitForTimeout(500);
  expect(fake.written()).toBe(after);
});

test('a provider error shows the humanised Chinese message, without the key', async ({ page, served }) => {
  await openPage(page, served);
  // The Azure resource's host name reaches the fake through the program's proxy setting.
  await page.evaluate(
    (proxy) => (window as unknown as { llm: { setProxy: (u: string) => Promise<void> } }).llm.setProxy(proxy),
    fake.base,
  );
  fake.script({ kind: 'error', status: 404, format: 'azure' });
  const azure = { provider: 'azure', apiKey: 'sk-e2e-secret-0001', model: 'wrong-deployment', customEndpoint: 'http://myres.openai.azure.com' };
  const r = await finished(page, await start(page, azure));
  expect(r.error).toContain('HTTP 404');
  expect(r.error).toContain('DeploymentNotFound');
  expect(r.error).toContain('Azure OpenAI 返回 404 通常表示部署名称不正确。请确认模型栏填写的是 Azure deployment name，而不是模型 SKU；接口地址填写 https://myres.openai.azure.com 或包含 /openai/deployments/<deployment-name> 的地址。');
  expect(fake.received[0].url).toBe('http://myres.openai.azure.com/openai/deployments/wrong-deployment/chat/completions?api-version=2024-10-21');
  expect(fake.received[0].headers['api-key']).toBe('sk-e2e-secret-0001');

  fake.script({ kind: 'error', status: 401, format: 'openai', message: 'Incorrect API key provided: sk-e2e-secret-0001.' });
  const wrongKey = await finished(page, await start(page, custom()));
  expect(wrongKey.error).toContain('HTTP 401');
  expect(wrongKey.error).toContain('Incorrect API key provided');
  expect(wrongKey.error).not.toContain('sk-e2e-secret-0001');
});

test('the wake lock is acquired once and released once for two overlapping generations', async ({ page }) => {
  const bus = await startSessionBus();
  const { served, stop } = await startServe({ DBUS_SESSION_BUS_ADDRESS: bus.address });
  try {
    const seen: string[] = [];
    page.on('request', (req) => {
      const m = /\/ipc\/((?:acquire|release)_writing_wake_lock)$/.exec(new URL(req.url()).pathname);
      if (m) seen.push(m[1]);
    });
    await openPage(page, served);
    fake.script({ kind: 'stream', tokens: ['一', '二', '三', '四', '五'], delayMs: 250 }, { kind: 'stream', tokens: ['短'], delayMs: 50 });
    const first = await start(page, custom());
    await expect.poll(async () => (await run(page, first)).tokens.length, { timeout: 10_000 }).toBeGreaterThan(0);
    const second = await start(page, custom());
    const r2 = await finished(page, second);
    expect(r2.error).toBeNull();
    expect((await run(page, first)).done).toBe(false);
    const r1 = await finished(page, first);
    expect(r1.error).toBeNull();
    await expect.poll(() => seen.length).toBe(2);
    expect(seen).toEqual(['acquire_writing_wake_lock', 'release_writing_wake_lock']);
    await expect.poll(() => bus.calls()).toEqual(['Inhibit 1', 'UnInhibit 1']);
  } finally {
    stop();
    bus.stop();
  }
});
