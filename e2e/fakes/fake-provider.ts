// A loopback stand-in for model providers. It answers the request paths of every wire format the
// model-call layer speaks (OpenAI chat completions and responses, Anthropic messages, Gemini,
// Azure deployments, Ollama) with recorded event streams, or with the providers' own error bodies,
// and records every request it receives. It also serves as an HTTP forward proxy, so a request for a
// provider's own host name (an Azure resource, say) can be routed here through the program's proxy.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export type WireFormat = 'chat' | 'responses' | 'anthropic' | 'gemini';

export interface Received {
  method: string;
  /** Path and query as requested (absolute-form requests through the proxy keep their host). */
  url: string;
  host: string;
  headers: Record<string, string | string[] | undefined>;
  body: unknown;
}

export type Scenario =
  | {
      kind: 'stream';
      tokens: string[];
      /** Milliseconds between events (default 120). */
      delayMs?: number;
      /** Send the whole stream in two writes split inside a multi-byte character. */
      splitInsideCharacter?: boolean;
      /** Keep writing tokens until the client goes away. */
      endless?: boolean;
      finishReason?: string;
      /** Reasoning pieces sent before the text as `reasoning_content` (chat completions only). */
      reasoning?: string[];
      /** The server dies after the text: no end marker, the connection just drops (chat completions only). */
      cutOff?: boolean;
    }
  | { kind: 'stall' }
  | { kind: 'error'; status: number; format: 'openai' | 'anthropic' | 'gemini' | 'azure'; message?: string }
  | { kind: 'raw'; status: number; body: string; contentType?: string }
  /** A models list reply: `{ data: entries }`. */
  | { kind: 'models'; entries: unknown[] }
  /** An error whose body repeats the value of one request header, as careless relays do. */
  | { kind: 'echoHeader'; status: number; header: string }
  /** Tool calls in the request's wire format, after an optional text, their arguments split across events. */
  | { kind: 'toolCalls'; calls: Array<{ name: string; args: Record<string, unknown> }>; text?: string; delayMs?: number };

/**
 * An answer chosen by what a request holds rather than by its place in a queue: every given text
 * must occur in the request's messages, the names of the tools it offers, or the tool results it
 * carries (`without`: must not occur among the tool results). The first matching rule answers.
 */
export interface AnswerRule {
  messages?: string;
  tools?: string;
  toolResults?: string;
  without?: string;
  answer: Scenario;
}

/** The texts a request carries, per wire format: messages, offered tool names and tool results. */
export function requestTexts(body: unknown): { messages: string; tools: string[]; toolResults: string[] } {
  const b = (body && typeof body === 'object' ? body : {}) as Record<string, unknown>;
  const text = (v: unknown): string => (typeof v === 'string' ? v : JSON.stringify(v ?? ''));
  const list = (v: unknown) => (Array.isArray(v) ? (v as Array<Record<string, unknown>>) : []);
  const toolResults: string[] = [];
  const parts: string[] = [text(b.system ?? '')];
  for (const m of [...list(b.messages), ...list(b.input)]) {
    if (m.role === 'tool') toolResults.push(text(m.content));
    else if (m.type === 'function_call_output') toolResults.push(text(m.output));
    else if (Array.isArray(m.content)) {
      for (const block of list(m.content)) {
        if (block.type === 'tool_result') toolResults.push(text(block.content));
        else parts.push(text(block.text ?? ''));
      }
    } else parts.push(text(m.content ?? ''));
  }
  const tools = list(b.tools).map((t) => String((t.function as { name?: string } | undefined)?.name ?? t.name ?? ''));
  return { messages: parts.join('\n'), tools, toolResults };
}

function ruleMatches(rule: AnswerRule, body: unknown): boolean {
  const t = requestTexts(body);
  if (rule.messages !== undefined && !t.messages.includes(rule.messages)) return false;
  if (rule.tools !== undefined && !t.tools.includes(rule.tools)) return false;
  if (rule.toolResults !== undefined && !t.toolResults.some((r) => r.includes(rule.toolResults!))) return false;
  if (rule.without !== undefined && t.toolResults.some((r) => r.includes(rule.without!))) return false;
  return true;
}

/** Recorded stream lines of a tool-calling answer in each wire format. */
export function recordedToolCalls(format: WireFormat, calls: Array<{ name: string; args: Record<string, unknown> }>, text = ''): string[] {
  const halves = (args: Record<string, unknown>) => {
    const json = JSON.stringify(args);
    const cut = Math.floor(json.length / 2);
    return [json.slice(0, cut), json.slice(cut)];
  };
  switch (format) {
    case 'chat':
    case 'gemini':
      return [
        ...(text ? [data({ id: 'chatcmpl-t', choices: [{ index: 0, delta: { role: 'assistant', content: text } }] })] : []),
        ...calls.flatMap((c, index) => {
          const [a, b] = halves(c.args);
          return [
            data({ id: 'chatcmpl-t', choices: [{ index: 0, delta: { tool_calls: [{ index, id: `call_${index}_${c.name}`, type: 'function', function: { name: c.name, arguments: '' } }] } }] }),
            data({ id: 'chatcmpl-t', choices: [{ index: 0, delta: { tool_calls: [{ index, function: { arguments: a } }] } }] }),
            data({ id: 'chatcmpl-t', choices: [{ index: 0, delta: { tool_calls: [{ index, function: { arguments: b } }] } }] }),
          ];
        }),
        data({ id: 'chatcmpl-t', choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] }),
        data({ id: 'chatcmpl-t', choices: [], usage: { prompt_tokens: 20, completion_tokens: 5, total_tokens: 25 } }),
        'data: [DONE]\n\n',
      ];
    case 'responses':
      return [
        `event: response.created\n${data({ type: 'response.created', response: { id: 'resp_t' } })}`,
        ...(text ? [`event: response.output_text.delta\n${data({ type: 'response.output_text.delta', delta: text })}`] : []),
        ...calls.flatMap((c, i) => {
          const [a, b] = halves(c.args);
          const item = { type: 'function_call', id: `fc_${i}`, call_id: `call_${i}_${c.name}`, name: c.name, arguments: '' };
          return [
            `event: response.output_item.added\n${data({ type: 'response.output_item.added', output_index: i, item })}`,
            `event: response.function_call_arguments.delta\n${data({ type: 'response.function_call_arguments.delta', item_id: item.id, output_index: i, delta: a })}`,
            `event: response.function_call_arguments.delta\n${data({ type: 'response.function_call_arguments.delta', item_id: item.id, output_index: i, delta: b })}`,
            `event: response.output_item.done\n${data({ type: 'response.output_item.done', output_index: i, item: { ...item, arguments: a + b, status: 'completed' } })}`,
          ];
        }),
        `event: response.completed\n${data({ type: 'response.completed', response: { usage: { input_tokens: 20, output_tokens: 5, total_tokens: 25 } } })}`,
      ];
    case 'anthropic': {
      const offset = text ? 1 : 0;
      return [
        `event: message_start\n${data({ type: 'message_start', message: { usage: { input_tokens: 20 } } })}`,
        ...(text
          ? [
              `event: content_block_start\n${data({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } })}`,
              `event: content_block_delta\n${data({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } })}`,
              `event: content_block_stop\n${data({ type: 'content_block_stop', index: 0 })}`,
            ]
          : []),
        ...calls.flatMap((c, i) => {
          const [a, b] = halves(c.args);
          const index = i + offset;
          return [
            `event: content_block_start\n${data({ type: 'content_block_start', index, content_block: { type: 'tool_use', id: `toolu_${i}_${c.name}`, name: c.name, input: {} } })}`,
            `event: content_block_delta\n${data({ type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: a } })}`,
            `event: content_block_delta\n${data({ type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: b } })}`,
            `event: content_block_stop\n${data({ type: 'content_block_stop', index })}`,
          ];
        }),
        `event: message_delta\n${data({ type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 5 } })}`,
        `event: message_stop\n${data({ type: 'message_stop' })}`,
      ];
    }
  }
}

/** A SearXNG-style JSON search answer: one result per page, each under the provider's own address. */
export interface SearchPage {
  title: string;
  path: string;
  content: string;
}

/** How the fake's embedding and rerank paths misbehave; each field is consumed or read per request. */
export interface EmbeddingScript {
  /** Inputs longer than this many characters are refused: 413, or 400 "maximum context" when `tooLargeAsText`. */
  tooLargeAbove?: number;
  tooLargeAsText?: boolean;
  /** Statuses answered to the next embedding requests, one each (429 and 503 runs). */
  failRuns?: number[];
  /** Answer the next OpenAI request without its `data` array. */
  missingData?: boolean;
  /** Vector size of the answers (default FAKE_EMBEDDING_DIMS). */
  dims?: number;
}

export const FAKE_EMBEDDING_DIMS = 64;

/**
 * A deterministic embedding: character bigrams hashed into a fixed number of buckets and
 * normalised, so texts that share wording are neighbours.
 */
export function fakeEmbedding(text: string, dims = FAKE_EMBEDDING_DIMS): number[] {
  const v = new Array(dims).fill(0);
  const chars = Array.from(text.toLowerCase().replace(/\s+/g, ' '));
  const grams = chars.length < 2 ? chars : chars.slice(1).map((c, i) => chars[i] + c);
  for (const g of grams) {
    let h = 2166136261;
    for (let i = 0; i < g.length; i++) h = Math.imul(h ^ g.charCodeAt(i), 16777619);
    v[(h >>> 0) % dims] += 1;
  }
  const norm = Math.sqrt(v.reduce((s, x) => s + x * x, 0)) || 1;
  return v.map((x) => x / norm);
}

function similarity(a: string, b: string): number {
  const x = fakeEmbedding(a);
  const y = fakeEmbedding(b);
  return x.reduce((s, v, i) => s + v * y[i], 0);
}

export interface FakeProvider {
  base: string;
  /** Misbehaviour of the embedding paths; empty by default. */
  embedding: EmbeddingScript;
  url: (path: string) => string;
  received: Received[];
  /** Queues the answers of the next requests, in order; without one a short stream is sent, or for a
   * GET of a models address the list in `models`. */
  script: (...next: Scenario[]) => void;
  /** The entries of a models reply when none is scripted. */
  models: unknown[];
  /** Picks the answer of a request from its body when nothing is scripted (undefined: the default). */
  respond: ((body: unknown) => Scenario | undefined) | undefined;
  /** Adds answer rules, tried before the queue. */
  when: (...rules: AnswerRule[]) => void;
  /** Pages served under `/pages/...` and listed by `GET /search?format=json` when their text holds the query. */
  pages: SearchPage[];
  /** Resolves when a client disconnects before its stream ended. */
  clientGone: () => Promise<void>;
  /** Events written to clients so far. */
  written: () => number;
  close: () => Promise<void>;
}

const enc = new TextEncoder();
const data = (o: unknown) => `data: ${JSON.stringify(o)}\n\n`;

/** Recorded stream lines of each wire format for a list of text pieces. */
export function recordedStream(format: WireFormat, tokens: string[], finishReason?: string, reasoning: string[] = []): string[] {
  switch (format) {
    case 'chat':
      return [
        ...reasoning.map((r) => data({ id: 'chatcmpl-1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { role: 'assistant', reasoning_content: r } }] })),
        ...tokens.map((t, i) => data({ id: 'chatcmpl-1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: i === 0 ? { role: 'assistant', content: t } : { content: t } }] })),
        data({ id: 'chatcmpl-1', choices: [{ index: 0, delta: {}, finish_reason: finishReason ?? 'stop' }] }),
        data({ id: 'chatcmpl-1', choices: [], usage: { prompt_tokens: 12, completion_tokens: tokens.length, total_tokens: 12 + tokens.length } }),
        'data: [DONE]\n\n',
      ];
    case 'responses':
      return [
        `event: response.created\n${data({ type: 'response.created', response: { id: 'resp_1' } })}`,
        ...tokens.map((t) => `event: response.output_text.delta\n${data({ type: 'response.output_text.delta', delta: t })}`),
        `event: response.completed\n${data({ type: 'response.completed', response: { usage: { input_tokens: 12, output_tokens: tokens.length, total_tokens: 12 + tokens.length } } })}`,
      ];
    case 'anthropic':
      return [
        `event: message_start\n${data({ type: 'message_start', message: { usage: { input_tokens: 10, cache_read_input_tokens: 2 } } })}`,
        `event: content_block_start\n${data({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } })}`,
        ...tokens.map((t) => `event: content_block_delta\n${data({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: t } })}`),
        `event: message_delta\n${data({ type: 'message_delta', delta: { stop_reason: finishReason ?? 'end_turn' }, usage: { output_tokens: tokens.length } })}`,
        `event: message_stop\n${data({ type: 'message_stop' })}`,
      ];
    case 'gemini':
      return tokens.map((t, i) =>
        data({
          candidates: [{ content: { role: 'model', parts: [{ text: t }] }, ...(i === tokens.length - 1 ? { finishReason: finishReason ?? 'STOP' } : {}) }],
          usageMetadata: { promptTokenCount: 12, candidatesTokenCount: i + 1, totalTokenCount: 13 + i },
        }),
      );
  }
}

/** The error bodies the providers send. */
export function providerErrorBody(format: 'openai' | 'anthropic' | 'gemini' | 'azure', message?: string): string {
  switch (format) {
    case 'openai':
      return JSON.stringify({ error: { message: message ?? 'Incorrect API key provided.', type: 'invalid_request_error', param: null, code: 'invalid_api_key' } });
    case 'anthropic':
      return JSON.stringify({ type: 'error', error: { type: 'authentication_error', message: message ?? 'invalid x-api-key' } });
    case 'gemini':
      return JSON.stringify({ error: { code: 400, message: message ?? 'API key not valid. Please pass a valid API key.', status: 'INVALID_ARGUMENT' } });
    case 'azure':
      return JSON.stringify({
        error: { code: 'DeploymentNotFound', message: message ?? 'The API deployment for this resource does not exist. If you created the deployment within the last 5 minutes, please wait a moment and try again.' },
      });
  }
}

type Block = { type?: unknown; id?: unknown; tool_use_id?: unknown };

/**
 * What the messages API refuses with 400 before answering: turns other than user and assistant,
 * empty turns, tool blocks in the wrong turn or without tools defined, and results that answer no
 * call of the turn before.
 */
export function anthropicRefusal(body: unknown): string | null {
  const b = body as { messages?: unknown; tools?: unknown } | null;
  if (!b || !Array.isArray(b.messages)) return 'messages: Field required';
  let toolBlocks = false;
  let calls = new Set<unknown>();
  for (const [i, m] of (b.messages as Array<{ role?: unknown; content?: unknown }>).entries()) {
    if (m.role !== 'user' && m.role !== 'assistant') return `messages.${i}.role: Input should be 'user' or 'assistant'`;
    const content = m.content;
    if (content === '' || (Array.isArray(content) && content.length === 0)) return `messages.${i}: all messages must have non-empty content`;
    const blocks: Block[] = Array.isArray(content) ? content : [];
    const asked = new Set<unknown>();
    for (const block of blocks) {
      if (block.type === 'tool_use') {
        if (m.role !== 'assistant') return `messages.${i}: tool_use blocks may only appear in assistant turns`;
        asked.add(block.id);
        toolBlocks = true;
      } else if (block.type === 'tool_result') {
        if (m.role !== 'user') return `messages.${i}: tool_result blocks may only appear in user turns`;
        if (!calls.has(block.tool_use_id)) return `messages.${i}: unexpected tool_use_id found in tool_result blocks: ${String(block.tool_use_id)}`;
        toolBlocks = true;
      }
    }
    calls = asked;
  }
  if (toolBlocks && !(Array.isArray(b.tools) && b.tools.length > 0)) return 'Requests which include `tool_use` or `tool_result` blocks must define tools.';
  return null;
}

function formatOf(path: string): WireFormat {
  if (path.endsWith('/responses')) return 'responses';
  if (path.endsWith('/messages')) return 'anthropic';
  if (path.includes(':streamGenerateContent')) return 'gemini';
  return 'chat';
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function readBody(req: IncomingMessage): Promise<unknown> {
  const parts: Buffer[] = [];
  for await (const c of req) parts.push(c as Buffer);
  const text = Buffer.concat(parts).toString('utf8');
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export async function startFakeProvider(): Promise<FakeProvider> {
  const received: Received[] = [];
  const queue: Scenario[] = [];
  const rules: AnswerRule[] = [];
  const pages: SearchPage[] = [];
  let written = 0;
  const goneWaiters: Array<() => void> = [];
  const listed = { models: [{ id: 'fake-writer' }, { id: 'fake-editor' }, { id: 'fake-summarizer' }] as unknown[] };
  let goneCount = 0;
  const hooks: { respond?: (body: unknown) => Scenario | undefined } = {};

  const embedding: EmbeddingScript = {};
  const json = (res: ServerResponse, status: number, value: unknown) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(typeof value === 'string' ? value : JSON.stringify(value));
  };
  /** The embedding and rerank paths; true when the request was one of them. */
  const answerRetrieval = (path: string, body: any, res: ServerResponse): boolean => {
    const gemini = /:(batchEmbedContents|embedContent)$/.test(path);
    if (!gemini && !path.endsWith('/embeddings') && !path.endsWith('/rerank')) return false;
    if (path.endsWith('/rerank')) {
      const docs: string[] = Array.isArray(body?.documents) ? body.documents : [];
      const results = docs.map((d, index) => ({ index, relevance_score: similarity(String(body.query ?? ''), d) })).sort((a, b) => b.relevance_score - a.relevance_score);
      json(res, 200, { results });
      return true;
    }
    const fail = embedding.failRuns?.shift();
    if (fail) {
      json(res, fail, { error: { message: fail === 429 ? 'Rate limit reached' : 'Service unavailable' } });
      return true;
    }
    const texts: string[] = gemini
      ? path.endsWith(':batchEmbedContents')
        ? (body?.requests ?? []).map((r: any) => r?.content?.parts?.[0]?.text ?? '')
        : [body?.content?.parts?.[0]?.text ?? '']
      : Array.isArray(body?.input)
        ? body.input
        : [String(body?.input ?? '')];
    const limit = embedding.tooLargeAbove;
    if (limit !== undefined && texts.some((t) => t.length > limit)) {
      if (embedding.tooLargeAsText) json(res, 400, { error: { message: `This model's maximum context length is ${limit} tokens` } });
      else json(res, 413, { error: { message: 'Payload Too Large' } });
      return true;
    }
    if (gemini) {
      if (path.endsWith(':embedContent')) json(res, 200, { embedding: { values: fakeEmbedding(texts[0], embedding.dims) } });
      // listed in reverse, each with its index, so a client that trusts the order misplaces them
      else json(res, 200, { embeddings: texts.map((t, index) => ({ index, values: fakeEmbedding(t, embedding.dims) })).reverse() });
      return true;
    }
    if (embedding.missingData) {
      embedding.missingData = false;
      json(res, 200, { object: 'list', model: body?.model });
      return true;
    }
    json(res, 200, { object: 'list', data: texts.map((t, index) => ({ object: 'embedding', index, embedding: fakeEmbedding(t, embedding.dims) })), model: body?.model });
    return true;
  };

  const answer = async (req: IncomingMessage, res: ServerResponse) => {
    const target = new URL(req.url ?? '/', `http://${req.headers.host ?? 'fake'}`);
    const body = await readBody(req);
    received.push({ method: req.method ?? '', url: req.url ?? '', host: target.host, headers: req.headers, body });
    if (req.method === 'GET' && target.pathname === '/search' && target.searchParams.get('format') === 'json') {
      const q = target.searchParams.get('q') ?? '';
      const results = pages
        .filter((p) => p.title.includes(q) || p.content.includes(q))
        .map((p) => ({ title: p.title, url: `http://${req.headers.host}${p.path}`, content: p.content.slice(0, 80), engine: 'fake', category: target.searchParams.get('categories') }));
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ query: q, results }));
      return;
    }
    const page = req.method === 'GET' ? pages.find((p) => p.path === target.pathname) : undefined;
    if (page) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<html><head><title>${page.title}</title></head><body><p>${page.content}</p></body></html>`);
      return;
    }
    if (req.method === 'POST' && answerRetrieval(target.pathname, body, res)) return;
    const listing = req.method === 'GET' && /\/models$/.test(target.pathname);
    const ruled = rules.find((r) => ruleMatches(r, body))?.answer;
    const scenario: Scenario =
      ruled ??
      queue.shift() ??
      (listing ? { kind: 'models', entries: listed.models } : (hooks.respond?.(body) ?? { kind: 'stream', tokens: ['你好', '，世界'] }));
    const format = formatOf(target.pathname);
    const refusal = format === 'anthropic' && req.method === 'POST' ? anthropicRefusal(body) : null;
    if (refusal !== null) {
      res.writeHead(400, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'invalid_request_error', message: refusal } }));
      return;
    }

    if (scenario.kind === 'models') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ object: 'list', data: scenario.entries }));
      return;
    }
    if (scenario.kind === 'echoHeader') {
      const value = req.headers[scenario.header.toLowerCase()];
      res.writeHead(scenario.status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `rejected credentials: ${String(value ?? '')}` } }));
      return;
    }
    if (scenario.kind === 'error') {
      res.writeHead(scenario.status, { 'Content-Type': 'application/json' });
      res.end(providerErrorBody(scenario.format, scenario.message));
      return;
    }
    if (scenario.kind === 'raw') {
      res.writeHead(scenario.status, { 'Content-Type': scenario.contentType ?? 'application/json' });
      res.end(scenario.body);
      return;
    }
    let ended = false;
    res.on('close', () => {
      if (ended) return;
      goneCount++;
      for (const w of goneWaiters.splice(0)) w();
    });
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.flushHeaders();
    if (scenario.kind === 'stall') return;
    const delay = scenario.delayMs ?? 120;
    if (scenario.kind === 'stream' && scenario.endless) {
      for (let i = 0; !res.destroyed && !res.writableEnded; i++) {
        res.write(recordedStream(format, [`片段${i}`])[0]);
        written++;
        await sleep(delay);
      }
      return;
    }
    const recorded = scenario.kind === 'toolCalls' ? recordedToolCalls(format, scenario.calls, scenario.text) : recordedStream(format, scenario.tokens, scenario.finishReason, scenario.reasoning);
    // A dying server sends its text and nothing after it: the finish, usage and [DONE] lines are gone.
    const cutOff = scenario.kind === 'stream' && scenario.cutOff === true;
    const lines = cutOff ? recorded.slice(0, scenario.tokens.length + (scenario.reasoning?.length ?? 0)) : recorded;
    if (scenario.kind === 'stream' && scenario.splitInsideCharacter) {
      const bytes = enc.encode(lines.join(''));
      // The cut lands after the first byte of the first multi-byte character.
      const cut = bytes.findIndex((b) => b >= 0xc0) + 1;
      res.write(Buffer.from(bytes.slice(0, cut)));
      await sleep(delay);
      res.write(Buffer.from(bytes.slice(cut)));
      written += lines.length;
    } else {
      for (const line of lines) {
        if (res.destroyed) return;
        res.write(line);
        written++;
        await sleep(delay);
      }
    }
    ended = true;
    if (cutOff) res.destroy();
    else res.end();
  };

  const server: Server = createServer((req, res) => {
    answer(req, res).catch(() => res.destroy());
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const port = (server.address() as AddressInfo).port;
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    embedding,
    get models() {
      return listed.models;
    },
    set models(entries: unknown[]) {
      listed.models = entries;
    },
    get respond() {
      return hooks.respond;
    },
    set respond(fn) {
      hooks.respond = fn;
    },
    url: (path) => `${base}${path}`,
    received,
    script: (...next) => queue.push(...next),
    when: (...next) => rules.push(...next),
    pages,
    clientGone: () => (goneCount > 0 ? Promise.resolve() : new Promise<void>((r) => goneWaiters.push(r))),
    written: () => written,
    close: () =>
      new Promise<void>((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}
