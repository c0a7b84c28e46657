// Bundles the agent-tool benchmark for Node (nothing of it reaches the product) and runs it.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { rolldown } from 'rolldown';

const bundle = await rolldown({ input: 'bench/agent_tools.ts', platform: 'node', logLevel: 'silent' });
const { output } = await bundle.generate({ format: 'esm', codeSplitting: false });
const dir = mkdtempSync(join(tmpdir(), 'kavi-bench-'));
const file = join(dir, 'agent_tools.mjs');
writeFileSync(file, output[0].code);
try {
  await import(pathToFileURL(file).href);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
