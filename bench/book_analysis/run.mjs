// Loads the warm re-run benchmark of the reference-book analysis through Vite's module loader and
// runs it against the given kavi-serve.
//   make bench      (or: node bench/book_analysis/run.mjs build/release/kavi-serve)
import { resolve } from 'node:path';
import { createServer } from 'vite';

if (process.argv[2]) process.env.KAVI_SERVE = process.argv[2];
const server = await createServer({ server: { middlewareMode: true, hmr: false }, appType: 'custom', logLevel: 'error', optimizeDeps: { noDiscovery: true } });
try {
  const bench = await server.ssrLoadModule(resolve('bench/book_analysis/warm-rerun.ts'));
  await bench.run();
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  await server.close();
}
// Whatever the page's modules left listening (an event stream, a timer) does not hold the run.
process.exit();
