import { expect, test } from './serve';

test('the page reaches the back end and its log line lands on standard error', async ({ page, served }) => {
  await page.goto(served.url);
  // The shelf shows once the settings document and the default folder were read through the bridge.
  await expect(page.getByRole('status')).toHaveText('0 部小说');
  await page.evaluate(async (token) => {
    await fetch('/ipc/log_diagnostic', {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ message: '[shell] bridge check' }),
    });
  }, served.token);
  await served.waitForStderr('[frontend-diagnostic] message: [shell] bridge check\n');
  // The secret leaves the address bar once the page has it.
  expect(page.url()).not.toContain('token=');
});

test('commands answer values and refusals to the page', async ({ page, served }) => {
  await page.goto(served.url);
  const results = await page.evaluate(async (token) => {
    const call = async (name: string, args: unknown) => {
      const r = await fetch(`/ipc/${name}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      return { status: r.status, body: await r.json() };
    };
    return {
      diag: await call('log_diagnostic', { message: 'from the page\nsecond line' }),
      nope: await call('nope_nope', {}),
    };
  }, served.token);
  expect(results.diag).toEqual({ status: 200, body: null });
  expect(results.nope).toEqual({ status: 400, body: 'Command nope_nope not found' });
  // The line feed stays inside the one logged line.
  await served.waitForStderr('[frontend-diagnostic] message: from the page\\nsecond line\n');
});

test('requests without the secret or from a foreign origin run nothing', async ({ request, served }) => {
  const marker = `marker-${Date.now()}`;
  const noSecret = await request.post(`${served.origin}/ipc/log_diagnostic`, { data: { message: marker } });
  expect(noSecret.status()).toBe(403);
  const foreign = await request.post(`${served.origin}/ipc/log_diagnostic`, {
    data: { message: marker },
    headers: { Authorization: `Bearer ${served.token}`, Origin: 'http://evil.example' },
  });
  expect(foreign.status()).toBe(403);
  const events = await request.get(`${served.origin}/events`);
  expect(events.status()).toBe(403);
  // A command that slipped through would have logged by now.
  const ok = await request.post(`${served.origin}/ipc/log_diagnostic`, {
    data: { message: 'after' },
    headers: { Authorization: `Bearer ${served.token}` },
  });
  expect(ok.status()).toBe(200);
  await served.waitForStderr('[frontend-diagnostic] message: after\n');
  expect(served.stderr()).not.toContain(marker);
});
