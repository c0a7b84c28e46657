// A loopback server that streams Server-Sent Events under the test's control, and a loopback
// HTTP forward proxy that records what passes through it.
import { createServer, request as httpRequest, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface StreamServer {
  url: (path: string) => string;
  /** Ends the held stream of /sse. */
  finish: () => void;
  /** Resolves once a /sse client has gone before the stream ended. */
  clientGone: Promise<void>;
  /** Events written so far on /sse and /endless. */
  written: () => number;
  close: () => Promise<void>;
}

async function listen(server: Server): Promise<number> {
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return (server.address() as AddressInfo).port;
}

export async function startStreamServer(): Promise<StreamServer> {
  let finish: () => void = () => undefined;
  const finished = new Promise<void>((r) => (finish = r));
  let gone: () => void = () => undefined;
  const clientGone = new Promise<void>((r) => (gone = r));
  let written = 0;

  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    if (path === '/sse') {
      // Three events, each flushed at once, then the stream stays open until finish().
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      let ended = false;
      res.on('close', () => {
        if (!ended) gone();
      });
      let i = 0;
      const tick = setInterval(() => {
        res.write(`data: {"n":${i}}\n\n`);
        written++;
        if (++i === 3) clearInterval(tick);
      }, 100);
      void finished.then(() => {
        clearInterval(tick);
        res.write('data: [DONE]\n\n');
        ended = true;
        res.end();
      });
      return;
    }
    if (path === '/endless') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const tick = setInterval(() => {
        res.write(`data: ${written++}\n\n`);
      }, 30);
      res.on('close', () => {
        clearInterval(tick);
        gone();
      });
      return;
    }
    if (path === '/hello') {
      res.writeHead(200, { 'Content-Type': 'text/plain', 'X-Route': 'direct' });
      res.end('direct answer');
      return;
    }
    res.writeHead(404).end();
  });
  const port = await listen(server);
  return {
    url: (p) => `http://127.0.0.1:${port}${p}`,
    finish: () => finish(),
    clientGone,
    written: () => written,
    close: () =>
      new Promise<void>((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}

export interface ProxyServer {
  url: string;
  seen: string[];
  close: () => Promise<void>;
}

/** Forwards absolute-form requests and marks the answers it forwarded. */
export async function startProxy(): Promise<ProxyServer> {
  const seen: string[] = [];
  const server = createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    const target = new URL(req.url ?? '');
    const up = httpRequest(
      { host: target.hostname, port: target.port, path: target.pathname + target.search, method: req.method, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, { ...answer.headers, 'x-route': 'proxy' });
        answer.pipe(res);
      },
    );
    up.on('error', () => res.writeHead(502).end());
    req.pipe(up);
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}`,
    seen,
    close: () =>
      new Promise<void>((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}
