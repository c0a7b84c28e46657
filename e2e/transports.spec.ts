// Model calls through the local agents, end to end: the page's transports over kavi-serve's
// bridges, with the fake Claude and Codex programs first on its PATH.
import { mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { Page } from '@playwright/test';
import { rolldown } from 'rolldown';
import { expect, startServe, test } from './serve';

const MODULE_URL = '/__e2e/transports.js';
let bundle: Promise<string> | null = null;

/** The transports and what they import, as one module, built once per worker; never shipped. */
function transportsBundle(): Promise<string> {
  bundle ??= (async () => {
    // The entry lives outside the source tree, so nothing of it reaches the product's build.
    const entry = join(mkdtempSync(join(tmpdir(), 'kavi-e2e-bundle-')), 'entry.ts');
    writeFileSync(
      entry,
      [
        `export { streamClaudeCodeCli } from ${JSON.stringify(resolve('ui/llm/transports/claude-code.ts'))};`,
        `export { streamCodexCli } from ${JSON.stringify(resolve('ui/llm/transports/codex-cli.ts'))};`,
        // streamChat as the features call it, through the model-call layer's own page driver.
        `export { startChat, chatRun } from ${JSON.stringify(resolve('e2e/fakes/llm-harness.ts'))};`,
      ].join('\n'),
    );
    const built = await rolldown({
      input: entry,
      platform: 'browser',
      logLevel: 'silent',
      transform: { define: { 'process.env.NODE_ENV': '"production"' } },
    });
    // One module: the lazily loaded parts (the agent transports themselves) are inlined.
    const { output } = await built.generate({ format: 'esm', codeSplitting: false });
    return output[0].code;
  })();
  return bundle;
}

/** kavi-serve with both fake agents on PATH and the given behaviour; the page opened on it. */
async function openWithAgents(page: Page, env: Record<string, string>) {
  const bin = join(mkdtempSync(join(tmpdir(), 'kavi-e2e-transports-')), 'bin');
  mkdirSync(bin);
  symlinkSync(resolve('e2e/fakes/fake-claude.cjs'), join(bin, 'claude'));
  symlinkSync(resolve('e2e/fakes/fake-codex.cjs'), join(bin, 'codex'));
  const { served, stop } = await startServe({ PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`, ...env });
  const code = await transportsBundle();
  await page.route(`**${MODULE_URL}`, (route) => route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: code }));
  await page.goto(served.url);
  return { served, stop };
}

interface ChatLog {
  tokens: string[];
  reasoning: string[];
  usage: unknown[];
  done: number;
  errors: string[];
  /** What the answer box showed each time a piece arrived. */
  shown: string[];
  text: string;
}

/** Runs one call from the page, writing the answer into the page as it streams. */
function chatInPage(page: Page, provider: 'claude-code' | 'codex-cli', config: Record<string, unknown>): Promise<ChatLog> {
  return page.evaluate(
    async ({ url, provider, config }) => {
      const mod = await import(url);
      const run = provider === 'claude-code' ? mod.streamClaudeCodeCli : mod.streamCodexCli;
      const box = document.createElement('div');
      box.id = 'answer';
      document.body.append(box);
      const log = { tokens: [] as string[], reasoning: [] as string[], usage: [] as unknown[], done: 0, errors: [] as string[], shown: [] as string[], text: '' };
      await run(
        config,
        [
          { role: 'system', content: '你是写作助手' },
          { role: 'user', content: '写一句开头' },
        ],
        {
          onToken: (t: string) => {
            log.tokens.push(t);
            box.textContent += t;
            log.shown.push(box.textContent ?? '');
          },
          onReasoningToken: (t: string) => log.reasoning.push(t),
          onUsage: (u: unknown) => log.usage.push(u),
          onDone: () => (log.done += 1),
          onError: (e: Error) => log.errors.push(e.message),
        },
      );
      log.text = box.textContent ?? '';
      return log;
    },
    { url: MODULE_URL, provider, config },
  );
}

test('a chat through the Claude Code agent streams into the page and finishes', async ({ page }) => {
  const { stop } = await openWithAgents(page, { FAKE_CLAUDE: 'chat' });
  const log = await chatInPage(page, 'claude-code', { model: '', localCliIsolation: true });
  stop();
  expect(log).toMatchObject({ tokens: ['收到', '：', '写一句开头'], done: 1, errors: [] });
  expect(log.shown).toEqual(['收到', '收到：', '收到：写一句开头']);
  await expect(page.locator('#answer')).toHaveText('收到：写一句开头');
});

test('a Claude Code agent that is not logged in gives the login message', async ({ page }) => {
  const { stop } = await openWithAgents(page, { FAKE_CLAUDE: 'fail' });
  const log = await chatInPage(page, 'claude-code', { model: '' });
  stop();
  expect(log.done).toBe(0);
  expect(log.errors).toHaveLength(1);
  expect(log.errors[0]).toMatch(/^Claude Code CLI is not authenticated\. Please open a terminal and run `claude`/);
  expect(log.errors[0]).toContain('— stderr —\nPlease run /login first');
});

test('a chat through the Codex app-server streams into the page and finishes, without the commentary', async ({ page }) => {
  const { stop } = await openWithAgents(page, { FAKE_CODEX: 'chat' });
  const log = await chatInPage(page, 'codex-cli', { model: 'gpt-5.6-terra', codexCliTimeoutMinutes: 5 });
  // A second call reuses the running app-server.
  const again = await chatInPage(page, 'codex-cli', { model: 'gpt-5.6-terra' });
  stop();
  expect(log).toMatchObject({
    tokens: ['收到', '：', '写一句开头'],
    reasoning: ['构思'],
    usage: [{ inputTokens: 12, outputTokens: 5, totalTokens: 17, cachedInputTokens: 0, cacheWriteInputTokens: 0 }],
    done: 1,
    errors: [],
  });
  expect(log.shown).toEqual(['收到', '收到：', '收到：写一句开头']);
  expect(again).toMatchObject({ tokens: ['收到', '：', '写一句开头'], done: 1, errors: [] });
});

test('a Codex approval request is refused, and the call fails with the refusal', async ({ page }) => {
  const wire = join(mkdtempSync(join(tmpdir(), 'kavi-e2e-codex-log-')), 'wire.log');
  const { stop } = await openWithAgents(page, { FAKE_CODEX: 'chat-approval', FAKE_LOG: wire });
  const log = await chatInPage(page, 'codex-cli', { model: 'gpt-5.6-terra' });
  expect(log).toMatchObject({ tokens: ['收到'], done: 0, errors: ['KAVI 禁止 Codex 原生能力：item/commandExecution/requestApproval'] });
  // What the page wrote back: the refusal of request 900 and an interrupt of the running turn.
  await expect
    .poll(() => {
      const lines = readFileSync(wire, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      return {
        refusal: lines.find((m) => m.id === 900),
        interrupt: lines.find((m) => m.method === 'turn/interrupt')?.params,
      };
    })
    .toEqual({
      refusal: { jsonrpc: '2.0', id: 900, error: { code: -32601, message: 'KAVI 禁止 Codex 原生能力：item/commandExecution/requestApproval' } },
      interrupt: { threadId: 'thread-2', turnId: 'turn-of-thread-2' },
    });
  stop();
});

interface HarnessRun {
  tokens: Array<{ text: string }>;
  done: boolean;
  error: string | null;
  traces: string[];
}

/** One streamChat call from the page, as a feature makes it, until it has ended. */
async function streamChatInPage(page: Page, config: Record<string, unknown>): Promise<HarnessRun> {
  const id = await page.evaluate(
    async ({ url, config }) => {
      const mod = await import(url);
      (window as unknown as { harness: unknown }).harness = mod;
      return mod.startChat({ apiKey: '', ...config }, [{ role: 'user', content: '写一句开头' }]) as number;
    },
    { url: MODULE_URL, config },
  );
  const read = () =>
    page.evaluate((i) => (window as unknown as { harness: { chatRun: (i: number) => HarnessRun } }).harness.chatRun(i), id);
  await expect.poll(async () => {
    const r = await read();
    return r.done || r.error !== null;
  }, { timeout: 20_000 }).toBe(true);
  return read();
}

for (const [provider, env] of [
  ['claude-code', { FAKE_CLAUDE: 'chat' }],
  ['codex-cli', { FAKE_CODEX: 'chat' }],
] as const) {
  test(`streamChat with the "${provider}" provider streams the answer into the page`, async ({ page }) => {
    const { stop } = await openWithAgents(page, env);
    const run = await streamChatInPage(page, { provider, model: provider === 'codex-cli' ? 'gpt-5.6-terra' : '' });
    stop();
    expect(run).toMatchObject({ done: true, error: null, traces: ['success'] });
    expect(run.tokens.map((t) => t.text)).toEqual(['收到', '：', '写一句开头']);
    await expect(page.locator('#llm-output')).toHaveText('收到：写一句开头');
  });
}
