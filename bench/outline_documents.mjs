// Runs the outline report benchmark through Vite's module runner: the built-in report pages are
// the skills' template files, which only Vite's raw imports load.
import { viteImport } from './runner.mjs';

await viteImport('bench/outline_documents.ts');
