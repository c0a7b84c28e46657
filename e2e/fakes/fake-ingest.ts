// A loopback stand-in for the crash-reporting service: it takes the envelopes the page's reporting
// client posts and keeps their items, so a test can look for the feedback a writer sent.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface IngestItem {
  type: string;
  payload: Record<string, unknown>;
}

export interface FakeIngest {
  /** The reporting address to start the program with. */
  dsn: string;
  items: IngestItem[];
  close: () => Promise<void>;
}

/** The items of one envelope: a header line, then pairs of item header and payload lines. */
export function parseEnvelope(text: string): IngestItem[] {
  const lines = text.split('\n').filter((l) => l.trim() !== '');
  const out: IngestItem[] = [];
  for (let i = 1; i + 1 < lines.length; i += 2) {
    try {
      const head = JSON.parse(lines[i]) as { type?: string };
      out.push({ type: String(head.type ?? ''), payload: JSON.parse(lines[i + 1]) as Record<string, unknown> });
    } catch {
      // An attachment or a line this fake does not read.
    }
  }
  return out;
}

export async function startFakeIngest(): Promise<FakeIngest> {
  const items: IngestItem[] = [];
  const server: Server = createServer((req, res) => {
    const headers = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*', 'Access-Control-Allow-Methods': 'POST, OPTIONS' };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, headers).end();
      return;
    }
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      if (req.method === 'POST' && /^\/api\/\d+\/envelope\//.test(req.url ?? '')) items.push(...parseEnvelope(Buffer.concat(chunks).toString('utf8')));
      res.writeHead(200, { ...headers, 'Content-Type': 'application/json' }).end('{}');
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    dsn: `http://e2epublickey@127.0.0.1:${port}/1`,
    items,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
