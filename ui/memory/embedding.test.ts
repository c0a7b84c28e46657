import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetHttpFetch } from '../llm/test-support/http-fetch';
import {
  aggregateHits,
  embedAllPages,
  embedPage,
  fetchEmbedding,
  fetchEmbeddings,
  geminiUrl,
  getLastEmbeddingError,
  protocolOf,
  vectorWriteQueue,
  type EmbeddingConfig,
} from './embedding';
import { pageScope } from '../lib/scope';
import { deleteFile } from '../project/fs';
import { configHash, pageHash, pageTitle } from './embedding-index';

interface Seen {
  url: string;
  headers: Record<string, string>;
  body: any;
}

type Reply = { status: number; body: unknown } | Error;

let seen: Seen[] = [];
let reply: (req: Seen) => Reply | Promise<Reply>;
let inFlight = 0;
let maxInFlight = 0;

function vec(n: number): number[] {
  return [n + 0.5, 1, 2];
}

function openAiAnswer(req: Seen): Reply {
  const input = req.body.input;
  const texts = Array.isArray(input) ? input : [input];
  return { status: 200, body: { data: texts.map((_: string, i: number) => ({ index: i, embedding: vec(i) })) } };
}

beforeEach(() => {
  seen = [];
  inFlight = 0;
  maxInFlight = 0;
  reply = openAiAnswer;
  pageScope.renew();
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const req: Seen = { url: String(url), headers: init.headers as Record<string, string>, body: JSON.parse(String(init.body)) };
    seen.push(req);
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    try {
      const r = await reply(req);
      if (r instanceof Error) throw r;
      return new Response(typeof r.body === 'string' ? r.body : JSON.stringify(r.body), { status: r.status, statusText: r.status === 200 ? 'OK' : 'Err' });
    } finally {
      inFlight--;
    }
  });
  resetHttpFetch();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  resetHttpFetch();
});

const openai: EmbeddingConfig = { enabled: true, endpoint: 'https://emb.example/v1/embeddings', apiKey: 'sk-test-key', model: 'bge-m3' };

describe('protocols', () => {
  it.each([
    ['https://generativelanguage.googleapis.com/v1beta', 'text-embedding-004', 'https://generativelanguage.googleapis.com/v1beta/models/text-embedding-004:embedContent'],
    ['https://generativelanguage.googleapis.com/v1beta/models/embedding-001/?key=SECRET', 'x', 'https://generativelanguage.googleapis.com/v1beta/models/embedding-001:embedContent'],
    ['https://generativelanguage.googleapis.com/v1beta/models/e:batchEmbedContents', 'x', 'https://generativelanguage.googleapis.com/v1beta/models/e:embedContent'],
    ['http://127.0.0.1:9/v1/models/m:embedContent', 'x', 'http://127.0.0.1:9/v1/models/m:embedContent'],
    ['https://generativelanguage.googleapis.com/v1beta', 'models/a b', 'https://generativelanguage.googleapis.com/v1beta/models/a%20b:embedContent'],
  ])('normalises the Gemini address %s', (endpoint, model, want) => {
    expect(protocolOf(endpoint)).toBe('gemini');
    expect(geminiUrl(endpoint, model)).toBe(want);
  });

  it.each([
    ['https://dashscope.aliyuncs.com/api/v1/services/embeddings/text-embedding/text-embedding', 'dashscope'],
    ['https://dashscope.aliyuncs.com/compatible-mode/v1/embeddings', 'openai'],
    ['http://127.0.0.1:8080/v1/embeddings', 'openai'],
  ])('picks the protocol of %s', (endpoint, want) => {
    expect(protocolOf(endpoint)).toBe(want);
  });

  it('sends one OpenAI text as a string and a batch as an array, with the key as a bearer token', async () => {
    expect(await fetchEmbedding('雪', openai)).toEqual(vec(0));
    expect(await fetchEmbeddings(['a', 'b'], openai)).toEqual([vec(0), vec(1)]);
    expect(seen[0].body).toEqual({ model: 'bge-m3', input: '雪' });
    expect(seen[1].body).toEqual({ model: 'bge-m3', input: ['a', 'b'] });
    expect(seen[1].headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer sk-test-key' });
  });

  it('places Gemini batch answers by index and keeps a key from the address only in the header', async () => {
    reply = () => ({ status: 200, body: { embeddings: [{ index: 1, values: [9] }, { index: 0, values: [8] }, { index: 5, values: [7] }] } });
    const config: EmbeddingConfig = { enabled: true, endpoint: 'http://127.0.0.1:9/v1beta/models/m:embedContent?key=AIzaSECRET', model: 'm', outputDimensionality: 3.7 };
    expect(await fetchEmbeddings(['a', 'b', 'c'], config)).toEqual([[8], [9], null]);
    expect(seen[0].url).toBe('http://127.0.0.1:9/v1beta/models/m:batchEmbedContents');
    expect(seen[0].headers['x-goog-api-key']).toBe('AIzaSECRET');
    expect(seen[0].headers.Authorization).toBeUndefined();
    expect(seen[0].body.requests[0]).toEqual({ model: 'models/m', content: { parts: [{ text: 'a' }] }, output_dimensionality: 3 });
  });

  it('places DashScope answers by text_index', async () => {
    reply = () => ({ status: 200, body: { output: { embeddings: [{ text_index: 1, embedding: [2] }, { text_index: 0, embedding: [1] }] } } });
    const config: EmbeddingConfig = { enabled: true, endpoint: 'https://dashscope.aliyuncs.com/api/v1/services/embeddings/text-embedding/text-embedding', apiKey: 'k', model: ' text-embedding-v3 ' };
    expect(await fetchEmbeddings(['a', 'b'], config)).toEqual([[1], [2]]);
    expect(seen[0].body).toEqual({ model: 'text-embedding-v3', input: { texts: ['a', 'b'] } });
    expect(seen[0].headers.Authorization).toBe('Bearer k');
  });

  it('records a missing data array and answers null for every text', async () => {
    reply = () => ({ status: 200, body: { object: 'list' } });
    expect(await fetchEmbeddings(['a', 'b'], openai)).toEqual([null, null]);
    expect(getLastEmbeddingError()).toBe('Embedding response missing data[].embedding (got {"object":"list"})');
  });

  it('keeps query strings and user info out of messages', async () => {
    reply = () => new TypeError('Failed to fetch');
    await fetchEmbedding('a', { ...openai, endpoint: 'https://user:pw@emb.example/v1/embeddings?token=abc' });
    expect(getLastEmbeddingError()).toBe('Network error reaching https://emb.example/v1/embeddings. Check endpoint URL, API key, and connectivity.');
    reply = () => ({ status: 401, body: 'bad key' });
    await fetchEmbedding('a', { ...openai, endpoint: 'https://emb.example/v1/embeddings?token=abc' });
    expect(getLastEmbeddingError()).toBe('API 401 Err — bad key at https://emb.example/v1/embeddings');
  });
});

describe('failures with timers', () => {
  it('halves a batch rejected as too large down to single texts', async () => {
    reply = (req) => (Array.isArray(req.body.input) ? { status: 413, body: 'payload too large' } : openAiAnswer(req));
    const out = await fetchEmbeddings(['a', 'b', 'c'], openai);
    expect(out).toEqual([vec(0), vec(0), vec(0)]);
    expect(seen.map((s) => s.body.input)).toEqual([['a', 'b', 'c'], ['a', 'b'], 'a', 'b', 'c']);
  });

  it('halves one text 1000 → 500 → 250 → 125 and then gives up with the exact message', async () => {
    reply = () => ({ status: 400, body: 'This model maximum context length is 64 tokens' });
    expect(await fetchEmbedding('字'.repeat(1000), openai)).toBeNull();
    expect(seen.map((s) => s.body.input.length)).toEqual([1000, 500, 250, 125]);
    expect(getLastEmbeddingError()).toBe(
      'Endpoint rejected input even at 125 chars — server context smaller than expected. Lower Settings → Embedding → Max Chunk Chars (This model maximum context length is 64 tokens).',
    );
  });

  it('repeats 429 and 503 after 500, 1000 and 2000 ms', async () => {
    vi.useFakeTimers();
    const answers: Reply[] = [{ status: 429, body: '' }, { status: 503, body: '' }, { status: 429, body: '' }];
    reply = (req) => answers.shift() ?? openAiAnswer(req);
    const done = fetchEmbedding('a', openai);
    const at: number[] = [];
    const start = Date.now();
    for (const wait of [500, 1000, 2000]) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      const before = seen.length;
      await vi.advanceTimersByTimeAsync(1);
      expect(seen.length).toBe(before + 1);
      at.push(Date.now() - start);
    }
    expect(await done).toEqual(vec(0));
    expect(at).toEqual([500, 1500, 3500]);
  });

  it('never has more than 32 requests in flight', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    reply = async (req) => {
      await gate;
      return openAiAnswer(req);
    };
    const texts = Array.from({ length: 40 * 64 }, (_, i) => `t${i}`);
    const all = fetchEmbeddings(texts, openai);
    await new Promise((r) => setTimeout(r, 20));
    expect(seen.length).toBe(32);
    release();
    const out = await all;
    expect(out.every((v) => v !== null)).toBe(true);
    expect(seen.length).toBe(40);
    expect(maxInFlight).toBe(32);
  });
});

describe('the write queue', () => {
  it('keeps order across a failed write and hands the failure only to its caller', async () => {
    const order: string[] = [];
    const slow = (name: string, ms: number, fail = false) => () =>
      new Promise<string>((res, rej) =>
        setTimeout(() => {
          order.push(name);
          fail ? rej(new Error(name)) : res(name);
        }, ms),
      );
    const a = vectorWriteQueue(slow('a', 30));
    const b = vectorWriteQueue(slow('b', 1, true));
    const c = vectorWriteQueue(slow('c', 1));
    await expect(a).resolves.toBe('a');
    await expect(b).rejects.toThrow('b');
    await expect(c).resolves.toBe('c');
    expect(order).toEqual(['a', 'b', 'c']);
  });
});

describe('page search aggregation', () => {
  it('adds the other chunks up to the room below 1 and keeps first appearance on ties', () => {
    const hit = (page_id: string, score: number) => ({ page_id, chunk_text: page_id + score, heading_path: '', score });
    const pages = aggregateHits([hit('b', 0.5), hit('a', 0.9), hit('a', 0.5), hit('a', 0.4), hit('c', 0.5)], 10);
    expect(pages.map((p) => [p.id, Number(p.score.toFixed(6))])).toEqual([
      ['a', 1],
      ['b', 0.5],
      ['c', 0.5],
    ]);
    expect(pages[0].matchedChunks.map((c) => c.score)).toEqual([0.9, 0.5, 0.4]);
  });
});

// --- index runs on the fake back end ---------------------------------------------------------

let bridge: FakeBridge;
const P = '/books/长夜';
const writes: string[] = [];

function page(id: string, body = `正文${id}`) {
  bridge.put(`${P}/wiki/entities/${id}.md`, `---\ntitle: "${id}"\n---\n${body}`);
}

function setupBridge() {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(`${P}/wiki/entities`);
  writes.length = 0;
  let rows = 0;
  let active = 0;
  const write = (name: string, effect: (a: Record<string, unknown>) => void) => async (a: Record<string, unknown>) => {
    active++;
    if (active > 1) throw new Error('writes overlapped');
    writes.push(name);
    await new Promise((r) => setTimeout(r, 1));
    active--;
    effect(a);
    return null;
  };
  bridge.on('vector_upsert_chunks', write('upsert', (a) => (rows += (a.chunks as unknown[]).length)));
  bridge.on('vector_delete_page', write('delete', () => undefined));
  bridge.on('vector_rebuild_begin', write('begin', () => undefined));
  bridge.on('vector_rebuild_append', write('append', (a) => (rows += (a.chunks as unknown[]).length)));
  bridge.on('vector_rebuild_commit', write('commit', () => undefined));
  bridge.on('vector_rebuild_abort', write('abort', () => undefined));
  bridge.on('vector_count_chunks', () => rows);
}

function manifest() {
  return JSON.parse(bridge.text(`${P}/.kavi/embedding-index.json`) ?? 'null');
}

function logEvents(): string[] {
  return (bridge.text(`${P}/.kavi/embedding-index.log`) ?? '').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l).event);
}

describe('full-index runs', () => {
  beforeEach(setupBridge);

  it.each([
    [64, 'incremental'],
    [65, 'rebuild'],
  ])('%i changed pages give a %s run', async (changed, mode) => {
    for (let i = 0; i < 70; i++) page(`p${i}`);
    expect(await embedAllPages(P, openai)).toBe(70);
    expect(writes[0]).toBe('begin');
    for (let i = 0; i < changed; i++) page(`p${i}`, '改过的正文');
    writes.length = 0;
    await embedAllPages(P, openai);
    expect(writes.includes('begin')).toBe(mode === 'rebuild');
    expect(writes.filter((w) => w === 'upsert').length).toBe(mode === 'rebuild' ? 0 : changed);
    expect(Object.keys(manifest().pages)).toHaveLength(70);
  });

  it('does not rebuild after a change of endpoint or key only, but does after a change of model', async () => {
    page('林风');
    await embedAllPages(P, openai);
    writes.length = 0;
    await embedAllPages(P, { ...openai, endpoint: 'https://other.example/v1/embeddings', apiKey: 'sk-other' });
    expect(writes).toEqual([]);
    expect(manifest().configHash).toBe(configHash(openai));
    await embedAllPages(P, { ...openai, model: 'bge-large' });
    expect(writes).toEqual(['begin', 'append', 'commit']);
    expect(configHash({ model: 'm' })).not.toBe(configHash({ model: 'm', maxChunkChars: 1000 }));
  });

  it('aborts on a failed flush and keeps the manifest', async () => {
    page('a');
    await embedAllPages(P, openai);
    const before = bridge.text(`${P}/.kavi/embedding-index.json`);
    bridge.on('vector_rebuild_append', () => {
      throw 'Add error: disk full';
    });
    writes.length = 0;
    await expect(embedAllPages(P, { ...openai, model: 'other' })).rejects.toBe('Add error: disk full');
    expect(bridge.text(`${P}/.kavi/embedding-index.json`)).toBe(before);
    expect(bridge.commands('vector_rebuild_abort')).toHaveLength(1);
    expect(bridge.commands('vector_rebuild_commit')).toHaveLength(1); // the first run's only
    expect(logEvents()).toEqual(expect.arrayContaining(['flush-fail', 'rebuild-abort', 'abort']));
    expect(getLastEmbeddingError()).toBe('Add error: disk full');
  });

  it('rebuilds when the manifest lists pages but the index is empty', async () => {
    page('a');
    bridge.put(`${P}/.kavi/embedding-index.json`, JSON.stringify({ configHash: configHash(openai), pages: { a: pageHash('a', bridge.text(`${P}/wiki/entities/a.md`)!) } }));
    await embedAllPages(P, openai);
    expect(writes).toEqual(['begin', 'append', 'commit']);
  });

  it('skips page ids the index refuses and pages whose name another page already holds', async () => {
    page('林风');
    bridge.mkdirs(`${P}/wiki/zz`);
    bridge.put(`${P}/wiki/zz/林风.md`, '另一个林风');
    page("it's");
    page('长'.repeat(90));
    expect(await embedAllPages(P, openai)).toBe(4);
    const appended = bridge.commands('vector_rebuild_append').flatMap((c) => (c.args.chunks as Array<{ page_id: string }>).map((r) => r.page_id));
    expect([...new Set(appended)]).toEqual(['林风']);
    expect(appended.every((id) => id === '林风')).toBe(true);
    expect(Object.keys(manifest().pages)).toEqual(['林风']);
    const fails = (bridge.text(`${P}/.kavi/embedding-index.log`) ?? '').split('\n').filter((l) => l.includes('"page-fail"'));
    expect(fails).toHaveLength(3);
    // the second run does not re-embed the kept page
    writes.length = 0;
    await embedAllPages(P, openai);
    expect(writes).toEqual([]);
  });

  it('reads the pages in one batched call; an unreadable page leaves its id to the next page of that name', async () => {
    page('林风', '读不到的正文');
    bridge.put(`${P}/wiki/zz/林风.md`, '第二个林风');
    page('苏晴');
    bridge.failWhen('read_file', (a) => (a.path === `${P}/wiki/entities/林风.md` ? 'Failed to read file: locked' : null));
    expect(await embedAllPages(P, openai)).toBe(3);
    expect(bridge.commands('read_files')).toHaveLength(1);
    expect(bridge.commands('read_file').filter((c) => String(c.args.path).includes('/wiki/'))).toEqual([]);
    const appended = bridge.commands('vector_rebuild_append').flatMap((c) => (c.args.chunks as Array<{ page_id: string; chunk_text: string }>).map((r) => `${r.page_id}:${r.chunk_text}`));
    expect(appended.sort()).toEqual(['林风:第二个林风', '苏晴:正文苏晴']);
    expect(logEvents()).toContain('page-read-fail');
  });

  it('an incremental run keeps the vectors of a page it cannot read and leaves it out of the manifest', async () => {
    page('林风');
    page('苏晴');
    await embedAllPages(P, openai);
    page('苏晴', '改过的正文');
    bridge.failWhen('read_file', (a) => (a.path === `${P}/wiki/entities/林风.md` ? 'Failed to read file: locked' : null));
    writes.length = 0;
    await embedAllPages(P, openai);
    expect(bridge.commands('vector_delete_page')).toEqual([]);
    expect(writes).toEqual(['upsert']);
    expect(Object.keys(manifest().pages)).toEqual(['苏晴']);
    expect(logEvents()).toContain('page-read-fail');
    // readable again, it is embedded anew; a page gone from the folder is removed
    bridge.clearFailures();
    await deleteFile(`${P}/wiki/entities/苏晴.md`);
    writes.length = 0;
    await embedAllPages(P, openai);
    expect(bridge.commands('vector_delete_page').map((c) => c.args.pageId)).toEqual(['苏晴']);
    expect(Object.keys(manifest().pages)).toEqual(['林风']);
  });

  it('lets a second call join the running one', async () => {
    page('a');
    const first = embedAllPages(P, openai);
    const second = embedAllPages(P, openai);
    expect(second).toBe(first);
    await first;
    expect(bridge.commands('vector_rebuild_begin')).toHaveLength(1);
  });

  it('deletes the chunks of a page emptied to its front matter', async () => {
    expect(await embedPage(P, 'a', 'a', '---\ntitle: a\n---\n', openai)).toBe(true);
    expect(bridge.commands('vector_delete_page').map((c) => c.args)).toEqual([{ projectPath: P, pageId: 'a' }]);
    expect(seen).toHaveLength(0);
  });

  it('keeps the address query out of the run log', async () => {
    reply = () => ({ status: 500, body: 'boom' });
    page('a');
    await embedAllPages(P, { ...openai, endpoint: 'https://emb.example/v1/embeddings?key=SECRET' });
    expect(bridge.text(`${P}/.kavi/embedding-index.log`)).not.toContain('SECRET');
    expect(logEvents()).toEqual(expect.arrayContaining(['start', 'plan', 'http-fail', 'page-incomplete', 'commit', 'done']));
  });

  it('counts in each line of the run log the requests under way, and none once the run has ended', async () => {
    // A request that fails on its way is logged while it still holds its place in the gate.
    reply = () => new Error('connection reset');
    page('a');
    page('b');
    await embedAllPages(P, openai);
    const lines = (bridge.text(`${P}/.kavi/embedding-index.log`) ?? '').trim().split('\n').map((l) => JSON.parse(l));
    const failed = lines.filter((l) => l.event === 'http-fail');
    expect(failed.length).toBeGreaterThan(0);
    for (const l of failed) {
      expect(l.inFlight).toBeGreaterThanOrEqual(1);
      expect(l.oldestMs).toBeGreaterThanOrEqual(0);
    }
    expect(lines.find((l) => l.event === 'done')).toMatchObject({ inFlight: 0, oldestMs: 0 });
  });

  it('reads the title from the front matter', () => {
    expect(pageTitle('---\ntype: x\ntitle: " 林风 "\n---\n', 'id')).toBe('林风');
    expect(pageTitle('# 标题', 'id')).toBe('id');
  });
});
