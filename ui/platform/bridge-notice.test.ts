import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_LOST_TEXT, BRIDGE_PROBE_MS, BRIDGE_STALE_TEXT } from './bridge-notice';
import { createLoopbackTransport } from './loopback';

const notice = () => document.querySelectorAll('[data-testid="bridge-notice"]');

function reply(status: number, body: unknown = null): Response {
  return new Response(JSON.stringify(body), { status });
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  document.body.replaceChildren();
});

describe('a lost back end', () => {
  it('shows one lasting notice while commands get no answer, and removes it when a check is answered', async () => {
    let up = false;
    const fetchMock = vi.fn(async () => {
      if (!up) throw new TypeError('Failed to fetch');
      return reply(200, '/home/u');
    });
    vi.stubGlobal('fetch', fetchMock);
    const t = createLoopbackTransport('abc');
    await expect(t.invoke('create_directory', { path: '/p' })).rejects.toMatch(/无法连接/);
    await expect(t.invoke('create_directory', { path: '/p' })).rejects.toMatch(/无法连接/);
    expect(notice()).toHaveLength(1);
    expect(notice()[0].textContent).toBe(BRIDGE_LOST_TEXT);
    expect(notice()[0].getAttribute('role')).toBe('alert');

    // Still silent at the next check: the notice stays.
    await vi.advanceTimersByTimeAsync(BRIDGE_PROBE_MS * 3);
    expect(notice()).toHaveLength(1);

    up = true;
    await vi.advanceTimersByTimeAsync(BRIDGE_PROBE_MS);
    expect(notice()).toHaveLength(0);
    const probes = fetchMock.mock.calls.map((c) => (c as unknown as [string])[0]).filter((u) => u.endsWith('resolve_directory'));
    expect(probes.length).toBeGreaterThanOrEqual(4);
    // Answered again: no more checks.
    const before = fetchMock.mock.calls.length;
    await vi.advanceTimersByTimeAsync(BRIDGE_PROBE_MS * 3);
    expect(fetchMock.mock.calls.length).toBe(before);
  });

  it.each([
    ['a command answered with its own failure', 400, 0],
    ['a command answered with a value', 200, 0],
    ['a back end that refuses the secret of this page', 403, 1],
  ])('%s', async (_n, status, shown) => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    const t = createLoopbackTransport('abc');
    await expect(t.invoke('read_file', { path: '/p' })).rejects.toBeTruthy();
    vi.stubGlobal('fetch', vi.fn(async () => reply(status, status === 400 ? '文件不存在' : 'x')));
    await t.invoke('read_file', { path: '/p' }).catch(() => undefined);
    expect(notice()).toHaveLength(shown);
    if (shown) expect(notice()[0].textContent).toBe(BRIDGE_STALE_TEXT);
  });
});
