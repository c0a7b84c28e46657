// Reorders search candidates with the configured rerank model: a direct rerank service, or a chat
// model asked for a JSON order. Never fails its caller: any trouble keeps the given order.
import { resolveDefaultModel, streamChat, type LlmConfig } from '../llm';
import { normalizeRerankConfig } from '../project/project-store';
import { useWikiStore } from '../project/wiki-store';
import { callRerankEndpoint, isDirectRerankEndpoint } from './rerank-api';

export interface RerankCandidate {
  id: string;
  title: string;
  snippet: string;
  source?: string;
  path?: string;
}

export interface RerankOptions {
  topK?: number;
  purpose?: string;
}

export const RERANK_LIMIT_MS = 45_000;

type Resolved = { kind: 'direct'; config: ReturnType<typeof normalizeRerankConfig> } | { kind: 'model'; config: LlmConfig } | null;

function resolveRerankModel(): Resolved {
  const state = useWikiStore.getState();
  const record = normalizeRerankConfig(state.rerankConfig as Record<string, unknown>);
  if (!record.enabled) return null;
  const main = resolveDefaultModel(state.llmConfig as unknown as LlmConfig);
  if (record.useMainLlm) return { kind: 'model', config: { ...main, reasoning: { mode: 'off' } } as LlmConfig };
  if (!String(record.model ?? '').trim()) return null;
  if (isDirectRerankEndpoint(record)) return { kind: 'direct', config: record };
  const mainSize = Number((main as { maxContextSize?: number }).maxContextSize) || 65536;
  return {
    kind: 'model',
    config: {
      provider: record.provider,
      apiKey: record.apiKey,
      model: record.model,
      ollamaUrl: record.ollamaUrl,
      customEndpoint: record.customEndpoint,
      ...(record.provider === 'custom' ? { apiMode: record.apiMode } : {}),
      maxContextSize: Math.min(mainSize, 65536),
      reasoning: { mode: 'off' },
    } as LlmConfig,
  };
}

/** The window reordered by the given ids (unknown and repeated ones skipped), then the rest. */
function reorder<T>(items: T[], window: number, picks: number[], topK: number): T[] {
  const seen = new Set<number>();
  const head: T[] = [];
  for (const i of picks) {
    if (!Number.isInteger(i) || i < 0 || i >= window || seen.has(i)) continue;
    seen.add(i);
    head.push(items[i]);
  }
  for (let i = 0; i < window; i++) if (!seen.has(i)) head.push(items[i]);
  return [...head, ...items.slice(window)].slice(0, topK);
}

export function rerankPrompt(query: string, window: RerankCandidate[], purpose?: string): string {
  const rows = window.map((c, i) => ({ id: c.id, rank: i + 1, title: c.title, source: c.source ?? '', path: c.path ?? '', snippet: String(c.snippet ?? '').slice(0, 500) }));
  return [
    '你是一个检索结果重排助手。',
    '你的任务是根据查询意图，把候选结果按最相关到最不相关重新排序。',
    '不要生成新条目，不要修改 id，不要解释过程。',
    '优先考虑：与查询目标的直接相关性、对当前任务的可执行价值、事实约束和记忆一致性。',
    purpose ? `当前用途：${purpose}` : '',
    `查询：${query}`,
    '候选结果 JSON：',
    JSON.stringify(rows, null, 2),
    '只返回 JSON，对象格式必须是：',
    '{"order":[{"id":"候选id","score":0.0}]}',
  ]
    .filter((l) => l.length > 0)
    .join('\n');
}

export function parseRerankOrder(answer: string): string[] {
  const fence = /```(?:json)?\s*\n?([\s\S]*?)```/i.exec(answer);
  const text = fence ? fence[1] : answer;
  const start = text.indexOf('{');
  const end = text.lastIndexOf('}');
  if (start < 0 || end < start) throw new Error('Rerank response did not contain JSON');
  const parsed = JSON.parse(text.slice(start, end + 1)) as { order?: unknown };
  const order = Array.isArray(parsed?.order) ? parsed.order : [];
  return order.map((o) => (o && typeof o === 'object' ? String((o as { id?: unknown }).id ?? '') : '')).filter((id) => id.length > 0);
}

function withLimit(): { signal: AbortSignal; done: () => void } {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), RERANK_LIMIT_MS);
  return { signal: controller.signal, done: () => clearTimeout(timer) };
}

async function askModel(config: LlmConfig, prompt: string): Promise<string> {
  const limit = withLimit();
  let text = '';
  let failure: Error | null = null;
  try {
    await streamChat(
      config,
      [{ role: 'user', content: prompt }],
      {
        onToken: (t) => (text += t),
        onDone: () => undefined,
        onError: (e) => (failure = e),
      },
      limit.signal,
      { temperature: 0, max_tokens: 1200, reasoning: { mode: 'off' } },
    );
  } finally {
    limit.done();
  }
  if (failure) throw failure;
  if (limit.signal.aborted) throw new Error(`rerank timed out after ${RERANK_LIMIT_MS}ms`);
  return text;
}

export async function rerankCandidates<T extends RerankCandidate>(query: string, candidates: T[], options: RerankOptions = {}): Promise<T[]> {
  const topK = options.topK ?? candidates.length;
  if (candidates.length <= 1) return candidates.slice(0, topK);
  let resolved: Resolved;
  try {
    resolved = resolveRerankModel();
  } catch (err) {
    console.warn('[rerank] falling back to original order:', err);
    return candidates.slice(0, topK);
  }
  if (!resolved) return candidates.slice(0, topK);
  const record = normalizeRerankConfig(useWikiStore.getState().rerankConfig as Record<string, unknown>);
  const m = Math.min(candidates.length, Math.max(topK, record.maxCandidates));
  const window = candidates.slice(0, m);

  if (resolved.kind === 'direct') {
    const limit = withLimit();
    try {
      const documents = window.map((c) => [c.title, c.snippet, c.source, c.path].filter((s) => typeof s === 'string' && s.length > 0).join('\n'));
      const answer = await Promise.race([
        callRerankEndpoint(resolved.config, query, documents, limit.signal),
        new Promise<never>((_, reject) => limit.signal.addEventListener('abort', () => reject(new Error(`rerank timed out after ${RERANK_LIMIT_MS}ms`)))),
      ]);
      return reorder(candidates, m, answer.map((a) => a.index), topK);
    } catch (err) {
      console.warn('[rerank] direct rerank endpoint failed, using original order:', err);
      return candidates.slice(0, topK);
    } finally {
      limit.done();
    }
  }

  let answer: string;
  try {
    answer = await askModel(resolved.config, rerankPrompt(query, window, options.purpose));
  } catch (err) {
    console.warn('[rerank] falling back to original order:', err);
    return candidates.slice(0, topK);
  }
  let ids: string[];
  try {
    ids = parseRerankOrder(answer);
  } catch (err) {
    console.warn('[rerank] could not parse response, using original order:', err);
    return candidates.slice(0, topK);
  }
  const position = new Map(window.map((c, i) => [c.id, i] as const));
  return reorder(
    candidates,
    m,
    ids.map((id) => position.get(id) ?? -1),
    topK,
  );
}
