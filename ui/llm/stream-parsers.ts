// What each line of a provider's event stream carries: answer text, usage, the finish reason,
// reasoning text or an error. No parser throws; a line that carries nothing answers null.
import { looksLikeReasoningText } from './reasoning-text';
import type { LlmUsage } from './types';

export interface LineParsers {
  parseStream: (line: string) => string | null;
  parseUsage: (line: string) => LlmUsage | null;
  parseFinishReason: (line: string) => string | null;
}

type Json = Record<string, unknown>;

function isObject(v: unknown): v is Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The JSON payload of an event line; null for other lines, "[DONE]" and broken JSON. */
export function eventPayload(line: string): Json | null {
  if (!line.startsWith('data: ')) return null;
  const payload = line.slice(6).trim();
  if (payload === '' || payload === '[DONE]') return null;
  try {
    const v: unknown = JSON.parse(payload);
    return isObject(v) ? v : null;
  } catch {
    return null;
  }
}

function count(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : undefined;
}

function at(o: unknown, ...path: Array<string | number>): unknown {
  let v: unknown = o;
  for (const k of path) {
    if (typeof k === 'number') {
      if (!Array.isArray(v)) return undefined;
      v = v[k];
    } else {
      if (!isObject(v)) return undefined;
      v = v[k];
    }
  }
  return v;
}

function usageOrNull(u: LlmUsage): LlmUsage | null {
  const out: LlmUsage = {};
  for (const [k, v] of Object.entries(u)) if (v !== undefined) (out as Record<string, number>)[k] = v;
  return Object.keys(out).length === 0 ? null : out;
}

function firstCount(...vals: unknown[]): number | undefined {
  for (const v of vals) {
    const c = count(v);
    if (c !== undefined) return c;
  }
  return undefined;
}

export const chatCompletionsParsers: LineParsers = {
  parseStream(line) {
    const c = at(eventPayload(line), 'choices', 0, 'delta', 'content');
    return typeof c === 'string' ? c : null;
  },
  parseUsage(line) {
    const u = at(eventPayload(line), 'usage');
    if (!isObject(u)) return null;
    return usageOrNull({
      inputTokens: count(u.prompt_tokens),
      outputTokens: count(u.completion_tokens),
      totalTokens: count(u.total_tokens),
      cachedInputTokens: firstCount(
        at(u, 'prompt_tokens_details', 'cached_tokens'),
        at(u, 'input_tokens_details', 'cached_tokens'),
        u.cached_tokens,
        u.prompt_cache_hit_tokens,
        u.cache_read_input_tokens,
      ),
      cacheWriteInputTokens: count(u.cache_creation_input_tokens),
    });
  },
  parseFinishReason(line) {
    const r = at(eventPayload(line), 'choices', 0, 'finish_reason');
    return typeof r === 'string' ? r : null;
  },
};

export const responsesParsers: LineParsers = {
  parseStream(line) {
    const p = eventPayload(line);
    if (!p || p.type !== 'response.output_text.delta') return null;
    return typeof p.delta === 'string' ? p.delta : null;
  },
  parseUsage(line) {
    const u = at(eventPayload(line), 'response', 'usage');
    if (!isObject(u)) return null;
    return usageOrNull({
      inputTokens: count(u.input_tokens),
      outputTokens: count(u.output_tokens),
      totalTokens: count(u.total_tokens),
      cachedInputTokens: count(at(u, 'input_tokens_details', 'cached_tokens')),
    });
  },
  parseFinishReason(line) {
    const r = at(eventPayload(line), 'response', 'incomplete_details', 'reason');
    return typeof r === 'string' ? r : null;
  },
};

export const anthropicParsers: LineParsers = {
  parseStream(line) {
    const p = eventPayload(line);
    if (!p || p.type !== 'content_block_delta') return null;
    const d = p.delta;
    if (!isObject(d) || d.type !== 'text_delta') return null;
    return typeof d.text === 'string' ? d.text : null;
  },
  parseUsage(line) {
    const p = eventPayload(line);
    const u = isObject(at(p, 'message', 'usage')) ? at(p, 'message', 'usage') : at(p, 'usage');
    if (!isObject(u)) return null;
    const input = count(u.input_tokens);
    const read = count(u.cache_read_input_tokens);
    const write = count(u.cache_creation_input_tokens);
    const anyInput = input !== undefined || read !== undefined || write !== undefined;
    return usageOrNull({
      inputTokens: anyInput ? (input ?? 0) + (read ?? 0) + (write ?? 0) : undefined,
      outputTokens: count(u.output_tokens),
      cachedInputTokens: read,
      cacheWriteInputTokens: write,
    });
  },
  parseFinishReason(line) {
    const p = eventPayload(line);
    const r = at(p, 'delta', 'stop_reason');
    if (typeof r === 'string') return r;
    const m = at(p, 'message', 'stop_reason');
    return typeof m === 'string' ? m : null;
  },
};

export const geminiParsers: LineParsers = {
  parseStream(line) {
    const parts = at(eventPayload(line), 'candidates', 0, 'content', 'parts');
    if (!Array.isArray(parts)) return null;
    let text = '';
    for (const part of parts) {
      if (!isObject(part) || typeof part.text !== 'string') continue;
      if (part.thought === true || looksLikeReasoningText(part.text)) continue;
      text += part.text;
    }
    return text === '' ? null : text;
  },
  parseUsage(line) {
    const u = at(eventPayload(line), 'usageMetadata');
    if (!isObject(u)) return null;
    return usageOrNull({
      inputTokens: count(u.promptTokenCount),
      outputTokens: count(u.candidatesTokenCount),
      totalTokens: count(u.totalTokenCount),
      cachedInputTokens: count(u.cachedContentTokenCount),
    });
  },
  parseFinishReason(line) {
    const r = at(eventPayload(line), 'candidates', 0, 'finishReason');
    return typeof r === 'string' ? r : null;
  },
};

export function parseStreamError(line: string): string | null {
  const trimmed = line.trim();
  const payload = trimmed.startsWith('data: ') ? trimmed.slice(6).trim() : trimmed;
  if (payload === '' || payload === '[DONE]') return null;
  let v: unknown;
  try {
    v = JSON.parse(payload);
  } catch {
    return null;
  }
  if (!isObject(v)) return null;
  const e = v.error;
  if (typeof e === 'string' && e.trim() !== '') return e.trim();
  if (isObject(e) && typeof e.message === 'string' && e.message.trim() !== '') return e.message.trim();
  return null;
}

export function extractReasoningPieces(line: string): string[] {
  const p = eventPayload(line);
  if (!p) return [];
  const out: string[] = [];
  const push = (v: unknown) => {
    if (typeof v === 'string') out.push(v);
  };
  if (Array.isArray(p.choices)) {
    for (const c of p.choices) {
      push(at(c, 'delta', 'reasoning_content'));
      push(at(c, 'delta', 'reasoning'));
      push(at(c, 'message', 'reasoning_content'));
      push(at(c, 'message', 'reasoning'));
    }
  }
  if ((p.type === 'response.reasoning_summary_text.delta' || p.type === 'response.reasoning_text.delta') && typeof p.delta === 'string') {
    out.push(p.delta);
  }
  if (isObject(p.delta) && p.delta.type === 'thinking_delta') {
    push(p.delta.thinking);
    push(p.delta.text);
  }
  if (Array.isArray(p.candidates)) {
    for (const c of p.candidates) {
      const parts = at(c, 'content', 'parts');
      if (!Array.isArray(parts)) continue;
      for (const part of parts) {
        if (!isObject(part) || typeof part.text !== 'string' || part.text === '') continue;
        if (part.thought === true || looksLikeReasoningText(part.text)) out.push(part.text);
      }
    }
  }
  return out;
}

type ToolCallFragment = { index: number; id?: string; name?: string; arguments?: string };

function fragment(index: unknown, id: unknown, name: unknown, args: unknown): ToolCallFragment {
  const d: ToolCallFragment = { index: typeof index === 'number' ? index : 0 };
  if (typeof id === 'string') d.id = id;
  if (typeof name === 'string') d.name = name;
  if (typeof args === 'string') d.arguments = args;
  return d;
}

/**
 * Tool-call fragments of a stream line in any of the three wire formats, keyed by the position the
 * format gives the call: chat `tool_calls` deltas; a Responses `function_call` item (its `call_id`
 * is the id its result answers) and its argument deltas; an Anthropic `tool_use` block and its
 * `input_json_delta` pieces. The closing events that repeat the whole arguments are not read, so
 * the pieces add up to the arguments exactly once.
 */
export function parseToolCallDeltas(line: string): ToolCallFragment[] {
  const p = eventPayload(line);
  if (!p) return [];
  const calls = at(p, 'choices', 0, 'delta', 'tool_calls');
  if (Array.isArray(calls)) return calls.filter(isObject).map((c) => fragment(c.index, c.id, at(c, 'function', 'name'), at(c, 'function', 'arguments')));
  if (p.type === 'response.output_item.added' && isObject(p.item) && p.item.type === 'function_call') {
    const args = typeof p.item.arguments === 'string' && p.item.arguments !== '' ? p.item.arguments : undefined;
    return [fragment(p.output_index, p.item.call_id ?? p.item.id, p.item.name, args)];
  }
  if (p.type === 'response.function_call_arguments.delta') return [fragment(p.output_index, undefined, undefined, p.delta)];
  if (p.type === 'content_block_start' && isObject(p.content_block) && p.content_block.type === 'tool_use') {
    const input = p.content_block.input;
    // A block that arrives with its input whole has no deltas to follow.
    const args = isObject(input) && Object.keys(input).length > 0 ? JSON.stringify(input) : undefined;
    return [fragment(p.index, p.content_block.id, p.content_block.name, args)];
  }
  if (p.type === 'content_block_delta' && isObject(p.delta) && p.delta.type === 'input_json_delta') {
    return [fragment(p.index, undefined, undefined, p.delta.partial_json)];
  }
  return [];
}

/**
 * The summed raw (still escaped) length of every string value of a "reasoning" or
 * "reasoning_content" key in the line: counts reasoning a provider sent in a shape no extractor knows.
 */
export function rawReasoningLength(line: string): number {
  let n = 0;
  const re = /"(?:reasoning|reasoning_content)"\s*:\s*"((?:[^"\\]|\\.)*)"/g;
  for (let m = re.exec(line); m; m = re.exec(line)) n += m[1].length;
  return n;
}
