import { mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, startServe, test } from './serve';

const APP = 'com.tarnwick.writer';

async function post(page: import('@playwright/test').Page, token: string, name: string, args: unknown) {
  return page.evaluate(
    async ({ token, name, args }) => {
      const r = await fetch(`/ipc/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      return { status: r.status, body: await r.json() };
    },
    { token, name, args },
  );
}

test('first start reports an empty settings folder, then saves from the page go through the guard', async ({ page, served }) => {
  const folder = join(served.home, 'data', APP);
  const doc = join(folder, 'app-state.json');
  await served.waitForStderr('[proxy] disabled\n');
  expect(served.stderr()).toContain(
    `[app-state] app-state.json 不存在或尚无实质配置\n[proxy] reading from ${doc}\n[proxy] disabled\n`,
  );

  await page.goto(served.url);
  const saved = await post(page, served.token, 'write_app_state_atomic', {
    entries: { theme: '墨', lastProject: { path: '/书/长夜', name: '长夜' } },
  });
  expect(saved).toEqual({ status: 200, body: null });
  const text = readFileSync(doc, 'utf8');
  expect(text).toBe('{\n  "lastProject": {\n    "name": "长夜",\n    "path": "/书/长夜"\n  },\n  "theme": "墨"\n}');
  expect(readFileSync(`${doc}.bak`, 'utf8')).toBe(text);
  expect(statSync(doc).mode & 0o777).toBe(0o600);
  expect(statSync(folder).mode & 0o777).toBe(0o700);

  const refused = await post(page, served.token, 'write_app_state_atomic', { entries: { theme: '墨' } });
  expect(refused).toEqual({ status: 400, body: '拒绝用空配置覆盖现有应用配置' });
  expect(readFileSync(doc, 'utf8')).toBe(text);
});

test('a damaged document is set aside at start and the copy restored, its proxy applied with the password masked', async () => {
  const data = mkdtempSync(join(tmpdir(), 'kavi-e2e-data-'));
  const folder = join(data, APP);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'app-state.json'), '{"lastProject": {"path": "/新"}} 多余的字');
  writeFileSync(
    join(folder, 'app-state.json.bak'),
    JSON.stringify({ recentProjects: ['/旧'], proxyConfig: { enabled: true, url: 'http://me:p@ss@127.0.0.1:9' } }),
  );
  const { served, stop } = await startServe({ XDG_DATA_HOME: data });
  try {
    await served.waitForStderr('[proxy] enabled');
    expect(served.stderr()).toContain(
      '[app-state] 已从 app-state.json.bak 恢复全局配置\n' +
        `[proxy] reading from ${join(folder, 'app-state.json')}\n` +
        '[proxy] enabled (http://***@127.0.0.1:9, bypass_local=true)\n',
    );
    expect(served.stderr()).not.toContain('p@ss');
    // The settings pair and the set-aside copy; kavi-serve's remembered port lives beside them.
    const names = readdirSync(folder)
      .filter((n) => n.startsWith('app-state.json'))
      .sort();
    expect(names).toHaveLength(3);
    expect(names[2]).toMatch(/^app-state\.json\.corrupt-\d{13}$/);
    expect(readFileSync(join(folder, names[2]), 'utf8')).toBe('{"lastProject": {"path": "/新"}} 多余的字');
    expect(JSON.parse(readFileSync(join(folder, 'app-state.json'), 'utf8')).recentProjects).toEqual(['/旧']);
  } finally {
    stop();
  }
});

test('the settings view applies a proxy live and gets its status back', async ({ page, served }) => {
  await page.goto(served.url);
  const on = await post(page, served.token, 'set_proxy_env', {
    config: { enabled: true, url: '  https://user:pw@proxy.example:443 ', bypassLocal: false },
  });
  expect(on).toEqual({ status: 200, body: 'enabled (https://***@proxy.example:443, bypass_local=false)' });
  await served.waitForStderr('[proxy] live update: enabled (https://***@proxy.example:443, bypass_local=false)\n');
  const bad = await post(page, served.token, 'set_proxy_env', { config: 'http://x' });
  expect(bad.status).toBe(400);
  expect(bad.body).toContain('expected struct ProxyConfig');
  const off = await post(page, served.token, 'set_proxy_env', { config: {} });
  expect(off).toEqual({ status: 200, body: 'disabled' });
});

test('store values set from the page stay off disk until save; the exit flush writes the rest', async ({ page }) => {
  const { served, stop } = await startServe();
  const doc = join(served.home, 'data', APP, 'app-state.json');
  const exists = () => {
    try {
      statSync(doc);
      return true;
    } catch {
      return false;
    }
  };
  try {
    // A page of the same origin that does not start the program: the program's own start-up
    // writes its skin into the same store and would race the steps below.
    await page.goto(`${served.origin}/__store-test__`);
    const rid = (await post(page, served.token, 'plugin:store|load', { path: 'app-state.json', options: { autoSave: false } })).body;
    expect(typeof rid).toBe('number');
    expect((await post(page, served.token, 'plugin:store|set', { rid, key: 'theme', value: '墨' })).status).toBe(200);
    expect((await post(page, served.token, 'plugin:store|get', { rid, key: 'theme' })).body).toEqual(['墨', true]);
    expect(exists()).toBe(false);

    // Only a theme: no substance, but nothing with substance is on disk yet, so it is written.
    expect(await post(page, served.token, 'plugin:store|save', { rid })).toEqual({ status: 200, body: null });
    expect(readFileSync(doc, 'utf8')).toBe('{\n  "theme": "墨"\n}');

    await post(page, served.token, 'plugin:store|set', { rid, key: 'lastProject', value: { path: '/书/长夜' } });
    await post(page, served.token, 'plugin:store|save', { rid });
    await post(page, served.token, 'plugin:store|delete', { rid, key: 'lastProject' });
    const refused = await post(page, served.token, 'plugin:store|save', { rid });
    expect(refused).toEqual({ status: 400, body: '拒绝用空配置覆盖现有应用配置' });
    expect(JSON.parse(readFileSync(doc, 'utf8')).lastProject).toEqual({ path: '/书/长夜' });

    await post(page, served.token, 'plugin:store|set', { rid, key: 'lastProject', value: { path: '/书/新作' } });
    expect(JSON.parse(readFileSync(doc, 'utf8')).lastProject).toEqual({ path: '/书/长夜' });
  } finally {
    stop();
  }
  // kavi-serve flushes the store as it stops.
  await expect.poll(() => JSON.parse(readFileSync(doc, 'utf8')).lastProject, { timeout: 5_000 }).toEqual({ path: '/书/新作' });
});
