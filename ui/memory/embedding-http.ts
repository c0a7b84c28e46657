// Talks to the configured embedding service: picks the protocol from the endpoint (Gemini,
// DashScope, else OpenAI-compatible), holds every request behind one 32-wide gate, repeats 429 and
// 503 answers, halves batches and texts the service finds too large, and records why a text got no
// vector. Addresses in messages and logs never carry a query string or user info, and keys travel
// only in headers.
import { runWithConcurrency } from '../lib/async-pool';
import { pageState } from '../lib/scope';
import { getHttpFetch, isFetchNetworkError, redactUrl } from '../llm';
import { embeddingRun } from './embedding-log';

export interface EmbeddingConfig {
  enabled?: boolean;
  endpoint?: string;
  apiKey?: string;
  model?: string;
  outputDimensionality?: number;
  maxChunkChars?: number;
  overlapChunkChars?: number;
}

export type Vector = number[];

export function isEmbeddingOn(config: EmbeddingConfig | null | undefined): config is EmbeddingConfig {
  return !!config && config.enabled === true && typeof config.model === 'string' && config.model.length > 0;
}

// --- last error -------------------------------------------------------------------------------

/** The page's embedding client: its last error and the requests in flight through the gate. */
const client = pageState('embedding client', () => ({ lastError: null as string | null, inFlight: 0, waiting: [] as Array<() => void>, started: new Map<number, number>() }));

export function getLastEmbeddingError(): string | null {
  return client().lastError;
}

function record(message: string): void {
  client().lastError = message;
  console.warn(`[Embedding] ${message}`);
}

/** A failed index run leaves its reason where the settings view asks for it. */
export function recordEmbeddingError(message: string): void {
  record(message);
}

// --- protocols --------------------------------------------------------------------------------

type Protocol = 'gemini' | 'dashscope' | 'openai';

const GEMINI_HOST = 'generativelanguage.googleapis.com';
const DASHSCOPE_HOSTS = new Set(['dashscope.aliyuncs.com', 'dashscope-intl.aliyuncs.com']);

function parseUrl(text: string): URL | null {
  try {
    return new URL(text.trim());
  } catch {
    return null;
  }
}

export function protocolOf(endpoint: string): Protocol {
  const lower = endpoint.trim().toLowerCase();
  const url = parseUrl(lower);
  if ((url && url.hostname === GEMINI_HOST) || /:embedcontent(\?.*)?$/.test(lower)) return 'gemini';
  if (url && DASHSCOPE_HOSTS.has(url.hostname) && url.pathname.includes('/embeddings/')) return 'dashscope';
  return 'openai';
}

/** The single-text Gemini address for an endpoint and model, without its `key` parameter. */
export function geminiUrl(endpoint: string, model: string): string {
  const url = parseUrl(endpoint);
  if (!url) return endpoint.trim();
  url.searchParams.delete('key');
  let path = url.pathname.replace(/\/+$/, '');
  if (/:batchembedcontents$/i.test(path)) path = path.replace(/:batchembedcontents$/i, ':embedContent');
  else if (/:embedcontent$/i.test(path)) {
    // already the single-text address
  } else if (/\/models\/[^/]+$/i.test(path)) path += ':embedContent';
  else path += `/models/${encodeURIComponent(model.replace(/^models\//, ''))}:embedContent`;
  url.pathname = path;
  return url.toString();
}

function geminiKey(config: EmbeddingConfig): string {
  const own = (config.apiKey ?? '').trim();
  if (own) return own;
  // A key typed into the address is moved into the header: it must not stay in a URL we log.
  return parseUrl(config.endpoint ?? '')?.searchParams.get('key') ?? '';
}

interface Request {
  url: string;
  body: unknown;
  headers: Record<string, string>;
  read: (json: unknown, count: number) => Array<Vector | null> | null;
  missing: string;
}

function asVector(value: unknown): Vector | null {
  if (!Array.isArray(value) || value.length === 0) return null;
  for (const n of value) if (typeof n !== 'number' || !Number.isFinite(n)) return null;
  return (value as number[]).map((n) => Math.fround(n));
}

function placeAll(items: unknown, count: number, vectorOf: (item: Record<string, unknown>) => unknown, indexOf: (item: Record<string, unknown>) => unknown): Array<Vector | null> | null {
  if (!Array.isArray(items)) return null;
  const out: Array<Vector | null> = new Array(count).fill(null);
  items.forEach((item, position) => {
    if (!item || typeof item !== 'object') return;
    const rec = item as Record<string, unknown>;
    const i = indexOf(rec);
    const at = typeof i === 'number' && Number.isInteger(i) ? i : position;
    if (at < 0 || at >= count) return;
    out[at] = asVector(vectorOf(rec));
  });
  return out;
}

function buildRequest(texts: string[], config: EmbeddingConfig): Request {
  const endpoint = config.endpoint ?? '';
  const key = (config.apiKey ?? '').trim();
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const protocol = protocolOf(endpoint);
  if (protocol === 'gemini') {
    const gKey = geminiKey(config);
    if (gKey) headers['x-goog-api-key'] = gKey;
    const rawModel = (config.model ?? '').trim();
    const model = rawModel.startsWith('models/') ? rawModel : `models/${rawModel}`;
    const dims = config.outputDimensionality;
    const one = (text: string) => ({
      model,
      content: { parts: [{ text }] },
      ...(typeof dims === 'number' && dims > 0 ? { output_dimensionality: Math.trunc(dims) } : {}),
    });
    const single = geminiUrl(endpoint, rawModel);
    if (texts.length === 1) {
      return {
        url: single,
        body: one(texts[0]),
        headers,
        missing: 'embeddings[].values',
        read: (json) => {
          const emb = (json as { embedding?: { values?: unknown } } | null)?.embedding;
          return emb && typeof emb === 'object' && Array.isArray(emb.values) ? [asVector(emb.values)] : null;
        },
      };
    }
    return {
      url: single.replace(/:embedContent(?=$|\?)/, ':batchEmbedContents'),
      body: { requests: texts.map(one) },
      headers,
      missing: 'embeddings[].values',
      read: (json, count) => placeAll((json as { embeddings?: unknown } | null)?.embeddings, count, (r) => r.values, (r) => r.index),
    };
  }
  if (key) headers.Authorization = `Bearer ${key}`;
  if (protocol === 'dashscope') {
    return {
      url: endpoint,
      body: { model: (config.model ?? '').trim(), input: { texts } },
      headers,
      missing: 'output.embeddings[].embedding',
      read: (json, count) =>
        placeAll((json as { output?: { embeddings?: unknown } } | null)?.output?.embeddings, count, (r) => r.embedding, (r) => (typeof r.text_index === 'number' ? r.text_index : r.index)),
    };
  }
  return {
    url: endpoint,
    body: { model: config.model ?? '', input: texts.length === 1 ? texts[0] : texts },
    headers,
    missing: 'data[].embedding',
    read: (json, count) => placeAll((json as { data?: unknown } | null)?.data, count, (r) => r.embedding, (r) => r.index),
  };
}

// --- the gate ---------------------------------------------------------------------------------

export const GATE_WIDTH = 32;
let requestNo = 0;

export function requestsInFlight(): { count: number; oldestMs: number } {
  const { inFlight, started } = client();
  let oldest = Infinity;
  for (const t of started.values()) oldest = Math.min(oldest, t);
  return { count: inFlight, oldestMs: started.size ? Date.now() - oldest : 0 };
}

async function throughGate<T>(job: () => Promise<T>): Promise<T> {
  const gate = client();
  if (gate.inFlight >= GATE_WIDTH) await new Promise<void>((r) => gate.waiting.push(r));
  else gate.inFlight++;
  const id = ++requestNo;
  gate.started.set(id, Date.now());
  try {
    return await job();
  } finally {
    gate.started.delete(id);
    const next = gate.waiting.shift();
    if (next) next();
    else gate.inFlight--;
  }
}

// --- one request ------------------------------------------------------------------------------

type Outcome = { ok: true; json: unknown } | { ok: false; status: number; statusText: string; body: string };

export const RETRY_WAITS_MS = [500, 1000, 2000];
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

async function sendOnce(req: Request, endpoint: string): Promise<Outcome> {
  try {
    const fetchFn = await getHttpFetch();
    const res = await fetchFn(req.url, { method: 'POST', headers: req.headers, body: JSON.stringify(req.body) });
    if (!res.ok) {
      let body = '';
      try {
        body = await res.text();
      } catch {
        // The status alone still says what went wrong.
      }
      return { ok: false, status: res.status, statusText: res.statusText ?? '', body };
    }
    return { ok: true, json: JSON.parse(await res.text()) };
  } catch (err) {
    const message = isFetchNetworkError(err)
      ? `Network error reaching ${redactUrl(endpoint.trim())}. Check endpoint URL, API key, and connectivity.`
      : err instanceof Error
        ? err.message
        : String(err);
    record(message);
    embeddingRun.setLastError(message);
    embeddingRun.log('http-fail', { status: 0, texts: textCount(req), body: '' });
    return { ok: false, status: 0, statusText: '', body: '' };
  }
}

function textCount(req: Request): number {
  const b = req.body as { input?: unknown; requests?: unknown[] } | null;
  if (b && Array.isArray(b.requests)) return b.requests.length;
  if (b && Array.isArray((b.input as { texts?: unknown[] } | undefined)?.texts)) return (b.input as { texts: unknown[] }).texts.length;
  return Array.isArray(b?.input) ? b!.input.length : 1;
}

async function send(req: Request, endpoint: string): Promise<Outcome> {
  for (let attempt = 0; ; attempt++) {
    const outcome = await throughGate(() => sendOnce(req, endpoint));
    if (outcome.ok || (outcome.status !== 429 && outcome.status !== 503) || attempt >= RETRY_WAITS_MS.length) return outcome;
    const waitMs = RETRY_WAITS_MS[attempt];
    embeddingRun.setLastError(`HTTP ${outcome.status}`);
    embeddingRun.log('retry', { status: outcome.status, waitMs, texts: textCount(req) });
    await sleep(waitMs);
  }
}

const TOO_LARGE = ['too long', 'maximum context', 'max_tokens', 'max tokens', 'context length', 'token limit', 'exceeds', 'input length', 'batch size', 'max batch'];

export function isTooLarge(status: number, body: string): boolean {
  if (status === 413) return true;
  const lower = body.toLowerCase();
  return TOO_LARGE.some((p) => lower.includes(p));
}

function failureText(o: Extract<Outcome, { ok: false }>, url: string): string {
  const body = o.body.slice(0, 200);
  return `API ${o.status} ${o.statusText}${body ? ` — ${body}` : ''} at ${redactUrl(url)}`;
}

function readVectors(req: Request, json: unknown, count: number): Array<Vector | null> {
  const vectors = req.read(json, count);
  if (!vectors) {
    let shown = '';
    try {
      shown = JSON.stringify(json).slice(0, 200);
    } catch {
      shown = String(json).slice(0, 200);
    }
    record(`Embedding response missing ${req.missing} (got ${shown})`);
    return new Array(count).fill(null);
  }
  if (vectors.some((v) => v !== null)) client().lastError = null;
  return vectors;
}

function httpFail(o: Extract<Outcome, { ok: false }>, req: Request): void {
  const message = failureText(o, req.url);
  record(message);
  embeddingRun.setLastError(message);
  embeddingRun.log('http-fail', { status: o.status, texts: textCount(req), body: o.body.slice(0, 200) });
}

// --- public calls -----------------------------------------------------------------------------

export async function fetchEmbedding(text: string, config: EmbeddingConfig, maxRetries = 3): Promise<Vector | null> {
  if (!isEmbeddingOn(config) || !(config.endpoint ?? '').trim()) return null;
  let current = text;
  for (let attempt = 1; attempt <= maxRetries + 1; attempt++) {
    const req = buildRequest([current], config);
    const o = await send(req, config.endpoint!);
    if (o.ok) return readVectors(req, o.json, 1)[0];
    if (o.status === 0) return null;
    if (isTooLarge(o.status, o.body)) {
      embeddingRun.log('oversize', { status: o.status, texts: 1, chars: current.length, body: o.body.slice(0, 160) });
      if (current.length > 64 && attempt <= maxRetries) {
        const next = Math.floor(current.length / 2);
        console.warn(`[Embedding] auto-halving after HTTP ${o.status} at ${current.length} chars → retrying at ${next} chars (attempt ${attempt + 1}/${maxRetries + 1})`);
        current = current.slice(0, next);
        continue;
      }
      const message = `Endpoint rejected input even at ${current.length} chars — server context smaller than expected. Lower Settings → Embedding → Max Chunk Chars (${o.body.slice(0, 160)}).`;
      record(message);
      embeddingRun.setLastError(message);
      return null;
    }
    httpFail(o, req);
    return null;
  }
  return null;
}

async function embedBatch(texts: string[], config: EmbeddingConfig): Promise<Array<Vector | null>> {
  if (texts.length === 1) return [await fetchEmbedding(texts[0], config)];
  const req = buildRequest(texts, config);
  const o = await send(req, config.endpoint!);
  if (o.ok) return readVectors(req, o.json, texts.length);
  if (o.status !== 0 && isTooLarge(o.status, o.body)) {
    embeddingRun.log('oversize', { status: o.status, texts: texts.length, body: o.body.slice(0, 160) });
    const half = Math.ceil(texts.length / 2);
    const first = await embedBatch(texts.slice(0, half), config);
    const second = await embedBatch(texts.slice(half), config);
    return [...first, ...second];
  }
  if (o.status !== 0) httpFail(o, req);
  return new Array(texts.length).fill(null);
}

export const BATCH_SIZE = 64;

export async function fetchEmbeddings(texts: string[], config: EmbeddingConfig): Promise<Array<Vector | null>> {
  if (!isEmbeddingOn(config) || !(config.endpoint ?? '').trim()) return texts.map(() => null);
  const batches: string[][] = [];
  for (let i = 0; i < texts.length; i += BATCH_SIZE) batches.push(texts.slice(i, i + BATCH_SIZE));
  const results = await runWithConcurrency(batches, 32, (b) => embedBatch(b, config));
  return results.flat();
}
