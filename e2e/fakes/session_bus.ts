// A private D-Bus session bus with a stand-in screen saver on it, so the writing wake lock can be
// taken and given back without a desktop session.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface SessionBus {
  address: string;
  /** Lines the screen saver printed: "Inhibit N", "UnInhibit N". */
  calls: () => string[];
  stop: () => void;
}

function firstLine(child: ChildProcess, what: string, test: (line: string) => boolean): Promise<string> {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${out}`)), 10_000);
    child.stdout!.on('data', (d: Buffer) => {
      out += d.toString('utf8');
      const line = out.split('\n').find(test);
      if (line !== undefined) {
        clearTimeout(timer);
        resolve(line.trim());
      }
    });
    child.on('exit', (code) => reject(new Error(`${what} exited with ${code}: ${out}`)));
  });
}

export async function startSessionBus(): Promise<SessionBus> {
  const dir = mkdtempSync(join(tmpdir(), 'kavi-bus-'));
  const daemon = spawn('dbus-daemon', ['--config-file=/usr/share/dbus-1/session.conf', `--address=unix:path=${join(dir, 'bus')}`, '--nofork', '--nopidfile', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await firstLine(daemon, 'dbus-daemon', (l) => l.startsWith('unix:'));
  const saver = spawn('/usr/bin/python3', ['e2e/fakes/fake_screensaver.py'], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines: string[] = [];
  saver.stdout!.on('data', (d: Buffer) => lines.push(...d.toString('utf8').split('\n').filter((l) => l.trim() !== '')));
  await firstLine(saver, 'the screen saver stand-in', (l) => l.trim() === 'ready');
  return {
    address,
    calls: () => lines.filter((l) => l !== 'ready'),
    stop: () => {
      saver.kill('SIGTERM');
      daemon.kill('SIGTERM');
    },
  };
}
