// Starts kavi-serve for one test and collects what it writes to standard error.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test as base } from '@playwright/test';

export interface Served {
  url: string;
  origin: string;
  token: string;
  stderr: () => string;
  waitForStderr: (text: string, ms?: number) => Promise<void>;
  home: string;
  /** The process, for the stress specs that kill it the way a crash would. */
  pid: number;
}

// Homes made here outlive restarts within a test, so they go when the worker process ends.
const madeHomes = new Set<string>();
process.once('exit', () => {
  for (const home of madeHomes) rmSync(home, { recursive: true, force: true });
});

/** Starts kavi-serve; with `reuseHome` it starts again over the home of an earlier run, as a
 * writer starting the program a second time would. `stop` resolves once the program has ended. */
export async function startServe(
  env: Record<string, string> = {},
  reuseHome?: string,
): Promise<{ served: Served; stop: () => Promise<void> }> {
  const bin = process.env.KAVI_SERVE ?? 'build/release/kavi-serve';
  let home = reuseHome;
  if (!home) {
    home = mkdtempSync(join(tmpdir(), 'kavi-e2e-'));
    madeHomes.add(home);
  }
  const child: ChildProcessWithoutNullStreams = spawn(bin, [], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), ...env },
  });
  let err = '';
  child.stderr.on('data', (d: Buffer) => (err += d.toString('utf8')));
  const url = await new Promise<string>((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`kavi-serve printed no address; stderr: ${err}`)), 15_000);
    child.stdout.on('data', (d: Buffer) => {
      out += d.toString('utf8');
      const line = out.split('\n')[0];
      const m = /^kavi-serve: (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+(?:&files=[0-9a-f]+)?)$/.exec(line);
      if (out.includes('\n') && m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`kavi-serve exited with ${code}: ${err}`)));
  });
  const u = new URL(url);
  const served: Served = {
    url,
    origin: u.origin,
    token: /token=([0-9a-f]+)/.exec(u.hash)?.[1] ?? '',
    stderr: () => err,
    home,
    pid: child.pid ?? 0,
    waitForStderr: async (text, ms = 5_000) => {
      const until = Date.now() + ms;
      while (!err.includes(text)) {
        if (Date.now() > until) throw new Error(`stderr never showed ${JSON.stringify(text)}; it holds: ${err}`);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
  };
  const ended = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  // kavi-serve answers SIGTERM by exiting with status 0; anything else (a crash on the way out,
  // a sanitizer's report) fails the test that stopped it.
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await ended;
    if (child.exitCode !== 0) {
      throw new Error(`kavi-serve ended with ${child.signalCode ?? `status ${child.exitCode}`}; stderr ends: ${err.slice(-2000)}`);
    }
  };
  return { served, stop };
}

export const test = base.extend<{ served: Served }>({
  served: async ({}, use) => {
    const { served, stop } = await startServe();
    await use(served);
    await stop();
  },
});

export { expect } from '@playwright/test';
