// Loads the chat-turn benchmark through Vite's module loader (the page's skill documents are
// imported as raw text, which only Vite resolves) and runs it against the given kavi-serve.
import { resolve } from 'node:path';
import { createServer } from 'vite';

if (process.argv[2]) process.env.KAVI_SERVE = process.argv[2];
const server = await createServer({ server: { middlewareMode: true, hmr: false }, appType: 'custom', logLevel: 'error', optimizeDeps: { noDiscovery: true } });
try {
  const bench = await server.ssrLoadModule(resolve('bench/chat_turn.ts'));
  await bench.run();
} finally {
  await server.close();
}
