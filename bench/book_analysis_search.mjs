// Bundles the reference-book search benchmark for Node and runs it.
import { runBundled } from './runner.mjs';

await runBundled('bench/book_analysis_search.ts');
