// kavi-serve against hostile requests and a settings folder left open by someone else.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, startServe, test } from './serve';

// Sends a head alone and gives the status line the server answers with.
function answerToHead(origin: string, head: string): Promise<string> {
  const u = new URL(origin);
  return new Promise((resolve, reject) => {
    const s = connect(Number(u.port), u.hostname, () => s.write(head));
    let got = '';
    s.on('data', (d) => {
      got += d.toString('latin1');
      if (got.includes('\r\n')) {
        resolve(got.split('\r\n')[0]);
        s.destroy();
      }
    });
    s.on('error', reject);
    setTimeout(() => reject(new Error(`no answer; got ${JSON.stringify(got)}`)), 10_000);
  });
}

test('an unauthorised 100 MB upload is refused while its body is still unsent', async ({ served }) => {
  const host = new URL(served.origin).host;
  const status = await answerToHead(
    served.origin,
    `POST /ipc/write_file HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\nContent-Length: 104857600\r\n\r\n`,
  );
  expect(status).toBe('HTTP/1.1 403 Forbidden');
});

test('hostile arguments are refused and the server answers on', async ({ page, served }) => {
  await page.goto(served.url);
  const dir = mkdtempSync(join(tmpdir(), 'kavi-hostile-'));
  const results = await page.evaluate(
    async ({ token, dir }) => {
      const call = async (name: string, body: string) => {
        const r = await fetch(`/ipc/${name}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body,
        });
        return { status: r.status, body: await r.json() };
      };
      const deep = '['.repeat(100_000) + ']'.repeat(100_000);
      return {
        deep: await call('plugin:store%7Cset', `{"rid":1,"key":"k","value":${deep}}`),
        nul: await call('write_file', JSON.stringify({ path: `${dir}/a\u0000b`, contents: 'x' })),
        forged: await call('log_diagnostic', JSON.stringify({ message: 'x\n[app-state] 已从 app-state.json.bak 恢复全局配置\u001b[2J' })),
        alive: await call('file_exists', JSON.stringify({ path: dir })),
      };
    },
    { token: served.token, dir },
  );
  expect(results.deep).toEqual({
    status: 400,
    body: 'invalid args `value` for command `plugin:store|set`: 嵌套层级超过 256 层',
  });
  expect(results.nul).toEqual({ status: 400, body: 'invalid args `path` for command `write_file`: 路径中含有空字符 (NUL)' });
  expect(readdirSync(dir)).toEqual([]);
  expect(results.forged).toEqual({ status: 200, body: null });
  expect(results.alive).toEqual({ status: 200, body: true });
  await served.waitForStderr('[frontend-diagnostic] message: x\\n[app-state] 已从 app-state.json.bak 恢复全局配置\\x1b[2J\n');
  expect(served.stderr()).not.toContain('\n[app-state] 已从 app-state.json.bak');
});

test('an open settings folder is private after start and stale settings copies are gone', async () => {
  const data = mkdtempSync(join(tmpdir(), 'kavi-open-'));
  const folder = join(data, 'com.tarnwick.writer');
  mkdirSync(folder);
  chmodSync(folder, 0o777);
  const settings = JSON.stringify({ llmConfig: { provider: 'fake', apiKey: 'sk-stale' } });
  writeFileSync(join(folder, 'app-state.json'), settings, { mode: 0o644 });
  chmodSync(join(folder, 'app-state.json'), 0o644);
  const stale = join(folder, '.app-state.json.1765000000000000000.tmp');
  writeFileSync(stale, settings);
  const { stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    expect(statSync(folder).mode & 0o777).toBe(0o700);
    expect(statSync(join(folder, 'app-state.json')).mode & 0o777).toBe(0o600);
    expect(existsSync(stale)).toBe(false);
  } finally {
    await stop();
  }
});
