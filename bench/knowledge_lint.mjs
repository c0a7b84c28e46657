// Bundles the knowledge-check benchmark for Node and runs it.
import { runBundled } from './runner.mjs';

await runBundled('bench/knowledge_lint.ts');
