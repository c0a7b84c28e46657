// Bundles the knowledge-check benchmark for Node (nothing of it reaches the product), runs it and
// removes the bundle when the process ends.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { rolldown } from 'rolldown';

const bundle = await rolldown({ input: 'bench/knowledge_lint.ts', platform: 'node', logLevel: 'silent' });
const { output } = await bundle.generate({ format: 'esm', codeSplitting: false });
const dir = mkdtempSync(join(tmpdir(), 'kavi-bench-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
const file = join(dir, 'knowledge_lint.mjs');
writeFileSync(file, output[0].code);
await import(pathToFileURL(file).href);
