// Bundles the outline report benchmark for Node and runs it.
import { runBundled } from './runner.mjs';

await runBundled('bench/outline_documents.ts');
