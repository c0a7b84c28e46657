// The page side of the window's bridge, against a stand-in for the bridge script: it answers
// "kavi:probe" and "kavi:invoke" on the document the way the window does.
import { afterEach, describe, expect, it } from 'vitest';
import { setTransport, transportKind } from '.';
import { createWebkitTransport, hasWebkitBridge, webkitTransportFactory } from './webkit';

type Answer = (req: { id: number; cmd: string; args: unknown }) => { ok: boolean; value: unknown } | null;

function fakeBridge(answer: Answer) {
  const calls: Array<{ id: number; cmd: string; args: unknown }> = [];
  const onProbe = (e: Event) => e.preventDefault();
  const onInvoke = (e: Event) => {
    const req = JSON.parse((e as CustomEvent<string>).detail);
    calls.push(req);
    const a = answer(req);
    if (!a) return;
    queueMicrotask(() =>
      document.dispatchEvent(new CustomEvent('kavi:reply', { detail: JSON.stringify({ id: req.id, ...a }) })),
    );
  };
  document.addEventListener('kavi:probe', onProbe);
  document.addEventListener('kavi:invoke', onInvoke);
  return {
    calls,
    remove() {
      document.removeEventListener('kavi:probe', onProbe);
      document.removeEventListener('kavi:invoke', onInvoke);
    },
  };
}

function sendEvent(event: string, payload: unknown): boolean {
  return !document.dispatchEvent(
    new CustomEvent('kavi:event', { detail: JSON.stringify({ event, payload }), cancelable: true }),
  );
}

let cleanup: Array<() => void> = [];
afterEach(() => {
  cleanup.forEach((f) => f());
  cleanup = [];
});

describe('webkit transport', () => {
  it('is chosen only when the window bridge answers the probe', () => {
    expect(hasWebkitBridge()).toBe(false);
    expect(webkitTransportFactory()).toBeNull();
    const bridge = fakeBridge(() => null);
    cleanup.push(bridge.remove);
    expect(hasWebkitBridge()).toBe(true);
    expect(webkitTransportFactory()?.kind).toBe('desktop');
  });

  it('is the bridge the page picks when the window answers, ahead of the loopback', () => {
    const bridge = fakeBridge(() => null);
    cleanup.push(bridge.remove, () => setTransport(null));
    setTransport(null);
    expect(transportKind()).toBe('desktop');
    bridge.remove();
    // Picked once: the page keeps its bridge until another is installed.
    expect(transportKind()).toBe('desktop');
    setTransport(null);
    expect(transportKind()).toBe('loopback');
  });

  it('matches answers to their calls, resolving values and rejecting with the plain message', async () => {
    const bridge = fakeBridge((req) =>
      req.cmd === 'read_file' ? { ok: false, value: '文件不存在' } : { ok: true, value: { echo: req.args } },
    );
    cleanup.push(bridge.remove);
    const t = createWebkitTransport();
    const [a, b] = await Promise.allSettled([
      t.invoke('get_file_size', { path: '/a' }),
      t.invoke('read_file', { path: '/b' }),
    ]);
    expect(a).toEqual({ status: 'fulfilled', value: { echo: { path: '/a' } } });
    expect(b).toEqual({ status: 'rejected', reason: '文件不存在' });
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['get_file_size', 'read_file']);
    expect(new Set(bridge.calls.map((c) => c.id)).size).toBe(2);
  });

  it('gives structured rejections as text and ignores replies nobody waits for', async () => {
    const bridge = fakeBridge(() => ({ ok: false, value: { code: 1 } }));
    cleanup.push(bridge.remove);
    const t = createWebkitTransport();
    document.dispatchEvent(new CustomEvent('kavi:reply', { detail: JSON.stringify({ id: 999, ok: true, value: 1 }) }));
    document.dispatchEvent(new CustomEvent('kavi:reply', { detail: 'not json' }));
    await expect(t.invoke('log_error')).rejects.toBe('{"code":1}');
  });

  it('takes a plain text answer as it stands, matched to its call by the number before the line break', async () => {
    // The window answers a plain string as "~<id>\n" and the text; other answers stay JSON.
    const texts: Record<string, string> = {
      '/novel.txt': '第一章\n　　{"id":1}\u0000\r\n~2\nend',
      '/empty.txt': '',
    };
    const onInvoke = (e: Event) => {
      const req = JSON.parse((e as CustomEvent<string>).detail);
      const text = texts[req.args.path];
      const detail = text === undefined ? JSON.stringify({ id: req.id, ok: true, value: 7 }) : `~${req.id}\n${text}`;
      queueMicrotask(() => document.dispatchEvent(new CustomEvent('kavi:reply', { detail })));
    };
    document.addEventListener('kavi:invoke', onInvoke);
    cleanup.push(() => document.removeEventListener('kavi:invoke', onInvoke));
    const t = createWebkitTransport();
    await expect(
      Promise.all([t.invoke('read_file', { path: '/novel.txt' }), t.invoke('read_file', { path: '/empty.txt' }), t.invoke('get_file_size', { path: '/x' })]),
    ).resolves.toEqual([texts['/novel.txt'], '', 7]);
  });

  it('ignores a text answer without its call number or for a call nobody waits for', async () => {
    const t = createWebkitTransport();
    let id = 0;
    const onInvoke = (e: Event) => {
      id = JSON.parse((e as CustomEvent<string>).detail).id;
    };
    document.addEventListener('kavi:invoke', onInvoke);
    cleanup.push(() => document.removeEventListener('kavi:invoke', onInvoke));
    const answer = t.invoke('read_file', { path: '/a' });
    for (const detail of ['~', `~${id}`, '~\ntext', `~${id + 100}\nother`])
      document.dispatchEvent(new CustomEvent('kavi:reply', { detail }));
    document.dispatchEvent(new CustomEvent('kavi:reply', { detail: `~${id}\nthe text` }));
    await expect(answer).resolves.toBe('the text');
  });

  it('delivers events by name and tells the window whether anyone took them', async () => {
    const t = createWebkitTransport();
    const seen: unknown[] = [];
    expect(sendEvent('backup-progress', { stage: 'a' })).toBe(false);
    const stop = await t.listen<{ stage: string }>('backup-progress', (e) => seen.push(e.payload.stage));
    expect(sendEvent('backup-progress', { stage: 'b' })).toBe(true);
    expect(sendEvent('claude-cli:x', 'line')).toBe(false);
    stop();
    expect(sendEvent('backup-progress', { stage: 'c' })).toBe(false);
    expect(seen).toEqual(['b']);
  });

  it('hands a binary body to the bridge as exactly its bytes, and leaves it to the caller when no bridge claims it', async () => {
    const t = createWebkitTransport();
    const whole = Uint8Array.from([9, 0, 255, 1, 2, 9]);
    // Nobody claims the call: nothing is pending and the caller takes the text path.
    expect(t.invokeBinary!('write_export_file', { path: '/a' }, whole)).toBeNull();

    const got: Array<{ req: { id: number; cmd: string; args: unknown }; bytes: number[]; buffer: number }> = [];
    const onBinary = (e: Event) => {
      const d = (e as CustomEvent<{ text: string; bytes: Uint8Array }>).detail;
      const req = JSON.parse(d.text);
      got.push({ req, bytes: [...d.bytes], buffer: d.bytes.buffer.byteLength });
      e.preventDefault();
      queueMicrotask(() =>
        document.dispatchEvent(new CustomEvent('kavi:reply', { detail: JSON.stringify({ id: req.id, ok: req.args.path === '/a', value: req.args.path === '/a' ? null : '导出路径缺少父目录' }) })),
      );
    };
    document.addEventListener('kavi:invoke-binary', onBinary);
    cleanup.push(() => document.removeEventListener('kavi:invoke-binary', onBinary));
    await expect(t.invokeBinary!('write_export_file', { path: '/a' }, whole.subarray(1, 5))).resolves.toBeNull();
    await expect(t.invokeBinary!('write_export_file', { path: '' }, whole)).rejects.toBe('导出路径缺少父目录');
    expect(got.map((g) => [g.req.cmd, g.req.args, g.bytes, g.buffer])).toEqual([
      ['write_export_file', { path: '/a' }, [0, 255, 1, 2], 4],
      ['write_export_file', { path: '' }, [9, 0, 255, 1, 2, 9], 6],
    ]);
    expect(new Set(got.map((g) => g.req.id)).size).toBe(2);
  });

  it('keeps delivering when one handler throws', async () => {
    const t = createWebkitTransport();
    const seen: string[] = [];
    const quiet = console.error;
    console.error = () => {};
    cleanup.push(() => (console.error = quiet));
    await t.listen('e', () => {
      throw new Error('boom');
    });
    await t.listen<string>('e', (ev) => seen.push(ev.payload));
    sendEvent('e', 'x');
    expect(seen).toEqual(['x']);
  });
});
