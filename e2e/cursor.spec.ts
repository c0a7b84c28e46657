import { mkdirSync, mkdtempSync, readFileSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { expect, startServe, test } from './serve';

// kavi-serve with the fake Cursor agent first on its PATH; the fake writes the id of each process
// it leaves running for a while to `pids`.
async function serveWithAgent(env: Record<string, string>) {
  const dir = mkdtempSync(join(tmpdir(), 'kavi-e2e-cursor-'));
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  symlinkSync(resolve('e2e/fakes/fake-cursor-agent.cjs'), join(bin, 'agent'));
  const pidfile = join(dir, 'pids');
  const started = await startServe({ PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`, FAKE_PIDFILE: pidfile, ...env });
  const pids = () => {
    try {
      return readFileSync(pidfile, 'utf8').split('\n').filter(Boolean).map(Number);
    } catch {
      return [];
    }
  };
  return { ...started, bin, pids };
}

const running = (pid: number) => {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  // A zombie waiting for its reaper has ended too.
  try {
    return !/\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

test('the page detects the Cursor agent, reads its about record and updates it once at a time', async ({ page }) => {
  const { served, stop, bin, pids } = await serveWithAgent({ FAKE_CURSOR_UPDATE: 'slow', FAKE_CURSOR_UPDATE_MS: '1500' });
  await page.goto(served.url);
  const got = await page.evaluate(async (token) => {
    const invoke = async (name: string) => {
      const res = await fetch(`/ipc/${name}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: '{}',
      });
      return { status: res.status, text: await res.text() };
    };
    const detect = await invoke('cursor_cli_detect');
    const about = await invoke('cursor_cli_about');
    const first = invoke('cursor_cli_update');
    await new Promise((r) => setTimeout(r, 400));
    const second = await invoke('cursor_cli_update');
    return { detect, about, first: await first, second };
  }, served.token);

  const path = join(bin, 'agent');
  expect(got.detect).toEqual({
    status: 200,
    text: JSON.stringify({ installed: true, version: '2026.01.15-a1b2', path, model: null, error: null }),
  });
  expect(got.about).toEqual({
    status: 200,
    text: JSON.stringify({
      installed: true,
      version: '2026.01.15',
      latest_status: 'update_available',
      latest_version: '2026.02.01',
      path,
      error: null,
    }),
  });
  expect(got.second).toEqual({
    status: 200,
    text: JSON.stringify({ ok: false, version: null, output: '', error: 'cursor-agent update is already running' }),
  });
  expect(got.first).toEqual({
    status: 200,
    text: JSON.stringify({ ok: true, version: '2026.01.15-a1b2', output: 'Updated to 2026.03.01', error: null }),
  });
  await stop();
  expect(pids().length).toBeGreaterThan(0);
  expect(pids().filter(running)).toEqual([]);
});

test('an about run that never ends is answered at its limit and leaves nothing running', async ({ page }) => {
  test.setTimeout(60_000);
  const { served, stop, pids } = await serveWithAgent({ FAKE_CURSOR_ABOUT: 'hang' });
  await page.goto(served.url);
  const answer = await page.evaluate(async (token) => {
    const res = await fetch('/ipc/cursor_cli_about', {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: '{}',
    });
    return res.json();
  }, served.token);
  expect(answer).toEqual({
    installed: false,
    version: null,
    latest_status: null,
    latest_version: null,
    path: null,
    error: '`agent about --format json` timed out',
  });
  expect(pids().length).toBe(1);
  expect(pids().filter(running)).toEqual([]);
  await stop();
});

test('detection reports a missing Cursor agent instead of failing', async ({ page }) => {
  const empty = mkdtempSync(join(tmpdir(), 'kavi-e2e-nopath-'));
  const { served, stop } = await startServe({ PATH: empty });
  await page.goto(served.url);
  const r = await page.evaluate(async (token) => {
    const res = await fetch('/ipc/cursor_cli_detect', {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: '{}',
    });
    return res.json();
  }, served.token);
  await stop();
  expect(r).toEqual({ installed: false, version: null, path: null, model: null, error: '`agent` not found on PATH' });
});
