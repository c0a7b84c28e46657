// kavi-serve for the benchmarks written as plain Node scripts, read the way e2e/serve.ts reads it:
// the first line of standard output is "kavi-serve: <address>", the address carrying the token and,
// since the file route, "&files=…". A server that prints nothing usable within the time limit, or
// ends before it does, fails the benchmark with its standard error in the message.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const ADDRESS = /^kavi-serve: (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+(?:&files=[0-9a-f]+)?)$/;

/** The address in kavi-serve's first output line, or null when the line is not one. */
export function serveAddress(line) {
  return ADDRESS.exec(line.replace(/\r$/, ''))?.[1] ?? null;
}

/** Settles with `promise`, or fails with `what` once `ms` have passed. */
export function within(ms, what, promise) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

/**
 * Starts kavi-serve over `home` (a new temporary one when not given, removed once the server has
 * stopped). Answers { url, origin, token, home, stderr, stop }; `stop` waits for the exit, since
 * kavi-serve saves its settings on the way out, into a folder the caller may then remove.
 */
export async function startServe(bin = 'build/release/kavi-serve', { home, env = {}, timeoutMs = 15_000 } = {}) {
  const ownHome = !home;
  const dir = home ?? mkdtempSync(join(tmpdir(), 'kavi-bench-serve-'));
  const child = spawn(bin, [], {
    env: { ...process.env, HOME: dir, XDG_DATA_HOME: join(dir, 'data'), XDG_CONFIG_HOME: join(dir, 'config'), ...env },
  });
  let err = '';
  child.stderr.on('data', (d) => {
    // A long run's log is kept to its tail: what a failure message shows.
    err += d.toString('utf8');
    if (err.length > 1 << 20) err = err.slice(-(1 << 19));
  });
  const exited = new Promise((done) => child.once('exit', done));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await within(10_000, 'kavi-serve stopping', exited).catch(() => {
      child.kill('SIGKILL');
      return exited;
    });
    if (ownHome) rmSync(dir, { recursive: true, force: true });
  };
  try {
    const url = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error(`kavi-serve printed no address within ${timeoutMs / 1000} s; stdout: ${out.slice(0, 300)}; stderr: ${err.slice(-2000)}`)), timeoutMs);
      child.stdout.on('data', (d) => {
        if (out.includes('\n')) return;
        out += d.toString('utf8');
        const end = out.indexOf('\n');
        if (end < 0) return;
        clearTimeout(timer);
        const url = serveAddress(out.slice(0, end));
        if (url) resolve(url);
        else reject(new Error(`kavi-serve's first line is not its address: ${JSON.stringify(out.slice(0, end))}`));
      });
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`kavi-serve ended (${signal ?? `status ${code}`}) before printing its address: ${err.slice(-2000)}`));
      });
      child.once('error', (e) => {
        clearTimeout(timer);
        reject(e);
      });
    });
    const u = new URL(url);
    return { url, origin: u.origin, token: /token=([0-9a-f]+)/.exec(u.hash)[1], home: dir, child, stderr: () => err, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
