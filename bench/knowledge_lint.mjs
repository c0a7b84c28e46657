// Bundles the knowledge-check benchmark for Node (nothing of it reaches the product) and runs it.
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { rolldown } from 'rolldown';

const bundle = await rolldown({ input: 'bench/knowledge_lint.ts', platform: 'node', logLevel: 'silent' });
const { output } = await bundle.generate({ format: 'esm', codeSplitting: false });
const file = join(mkdtempSync(join(tmpdir(), 'kavi-bench-')), 'knowledge_lint.mjs');
writeFileSync(file, output[0].code);
await import(pathToFileURL(file).href);
