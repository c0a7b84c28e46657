// Bundles the outline benchmarks for Node and runs them.
import { runBundled } from '../runner.mjs';

await runBundled('bench/outline/outline.ts');
