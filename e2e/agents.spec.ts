import { mkdirSync, mkdtempSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { expect, startServe, test as base } from './serve';

// kavi-serve with the fake Claude agent first on its PATH.
const test = base.extend<{ agentServed: Awaited<ReturnType<typeof startServe>>['served'] }>({
  agentServed: async ({}, use) => {
    const bin = join(mkdtempSync(join(tmpdir(), 'kavi-e2e-agents-')), 'bin');
    mkdirSync(bin);
    symlinkSync(resolve('e2e/fakes/fake-claude.cjs'), join(bin, 'claude'));
    const { served, stop } = await startServe({ PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}` });
    await use(served);
    await stop();
  },
});

test('the page streams a Claude agent turn: lines in order, then done', async ({ page, agentServed }) => {
  await page.goto(agentServed.url);
  const got = await page.evaluate(async (token) => {
    const id = crypto.randomUUID();
    const events: Array<{ name: string; data: unknown }> = [];
    const source = new EventSource(`/events?token=${encodeURIComponent(token)}`);
    // Subscribe first, as the transport does, and start only once the stream is live.
    await new Promise<void>((r) => source.addEventListener('open', () => r(), { once: true }));
    const done = new Promise<void>((r) => {
      source.addEventListener(`claude-cli:${id}`, (m) => events.push({ name: 'line', data: JSON.parse((m as MessageEvent).data) }));
      source.addEventListener(`claude-cli:${id}:done`, (m) => {
        events.push({ name: 'done', data: JSON.parse((m as MessageEvent).data) });
        r();
      });
    });
    const res = await fetch('/ipc/claude_cli_spawn', {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({
        streamId: id,
        model: '',
        isolateLocalConfig: true,
        messages: [
          { role: 'system', content: '你是写作助手' },
          { role: 'user', content: '写一句开头' },
        ],
      }),
    });
    const answer = { status: res.status, body: await res.json() };
    await done;
    source.close();
    return { answer, events };
  }, agentServed.token);

  expect(got.answer).toEqual({ status: 200, body: null });
  const lines = got.events.filter((e) => e.name === 'line').map((e) => JSON.parse(e.data as string));
  expect(lines.map((l) => l.type)).toEqual(['args', 'echo', 'result']);
  expect(lines[0].args).toContain('--strict-mcp-config');
  expect(JSON.parse(lines[1].line)).toEqual({
    message: {
      content: [
        { text: '你是写作助手\n\n', type: 'text' },
        { text: '写一句开头', type: 'text' },
      ],
      role: 'user',
    },
    type: 'user',
  });
  expect(got.events.at(-1)).toEqual({ name: 'done', data: { code: 0, stderr: '' } });
});

test('detection reports a missing agent instead of failing', async ({ page }) => {
  const empty = mkdtempSync(join(tmpdir(), 'kavi-e2e-nopath-'));
  const { served, stop } = await startServe({ PATH: empty });
  await page.goto(served.url);
  const r = await page.evaluate(async (token) => {
    const res = await fetch('/ipc/claude_cli_detect', {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: '{}',
    });
    return res.json();
  }, served.token);
  await stop();
  expect(r).toEqual({ installed: false, version: null, path: null, model: null, error: '`claude` not found on PATH' });
});
