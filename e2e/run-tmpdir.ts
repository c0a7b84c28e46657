// The whole Playwright run gets one temporary folder of its own: TMPDIR is set before the workers
// start, so the specs' project folders (os.tmpdir()), the kavi-serve they start and Chromium's
// profiles all land in it, and it is removed when the run ends, whatever a spec left behind.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export default function runTmpdir(): () => void {
  const dir = mkdtempSync(join(tmpdir(), 'kavi-e2e-run-'));
  process.env.TMPDIR = dir;
  return () => rmSync(dir, { recursive: true, force: true });
}
