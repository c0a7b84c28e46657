// Bundles the memory-center benchmark for Node and runs it.
import { runBundled } from './runner.mjs';

await runBundled('bench/memory_center.ts');
