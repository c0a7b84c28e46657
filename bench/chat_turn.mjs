// Loads the chat-turn benchmark through Vite's module loader (the page's skill documents are
// imported as raw text, which only Vite resolves) and runs it against the given kavi-serve.
// The page's transport takes the back end's events over EventSource, which Node 20 has behind a
// switch: without it the process starts itself again with it.
import { spawnSync } from 'node:child_process';
import { resolve } from 'node:path';
import { createServer } from 'vite';

if (typeof EventSource === 'undefined') {
  const again = spawnSync(process.execPath, ['--experimental-eventsource', '--disable-warning=ExperimentalWarning', ...process.argv.slice(1)], { stdio: 'inherit' });
  process.exit(again.status ?? 1);
}
if (process.argv[2]) process.env.KAVI_SERVE = process.argv[2];
const server = await createServer({ server: { middlewareMode: true, hmr: false }, appType: 'custom', logLevel: 'error', optimizeDeps: { noDiscovery: true } });
try {
  const bench = await server.ssrLoadModule(resolve('bench/chat_turn.ts'));
  await bench.run();
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  await server.close();
}
// The page's event stream would keep reconnecting to the stopped back end, and the process with it.
process.exit();
