// The embedding and rerank services of retrieval: their checks before saving, their model lists and
// their live tests. Nothing here saves anything; the vector and rerank calls come from the services
// table so the settings never reach into the memory area.
import type { LlmConfig } from '../llm/types';
import { workspaceServices, type EmbeddingSettings } from '../project/workspace-services';
import type { RerankConfig } from '../project/workspace-settings';
import { validateEndpointUrl } from './error-text';
import { deriveModelsUrl, fetchModelList, listProviderModels, type ModelList } from './model-list';
import { MODEL_TEST_TIMEOUT_MS, runModelProbe } from './model-tests';

const GEMINI_HOST = 'generativelanguage.googleapis.com';
const trimmed = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

export const RERANK_PROVIDER_OPTIONS: ReadonlyArray<{ value: string; label: string }> = [
  { value: 'custom', label: '自定义兼容接口' },
  { value: 'openai', label: 'OpenAI' },
  { value: 'anthropic', label: 'Anthropic' },
  { value: 'google', label: 'Google' },
  { value: 'ollama', label: 'Ollama（本地）' },
  { value: 'minimax', label: 'MiniMax' },
  { value: 'claude-code', label: 'Claude Code CLI' },
  { value: 'codex-cli', label: 'Codex CLI' },
  { value: 'cursor-cli', label: 'Cursor CLI' },
];

export const LOCAL_CLI_RERANK = new Set(['claude-code', 'codex-cli', 'cursor-cli']);

const isWhole = (v: unknown) => typeof v === 'number' && Number.isInteger(v);

export function validateEmbeddingConfig(config: EmbeddingSettings): string | null {
  if (!config.enabled) return null;
  const endpoint = validateEndpointUrl(config.endpoint);
  if (endpoint) return endpoint;
  if (!trimmed(config.model)) return '请填写向量模型 ID。';
  const chunk = config.maxChunkChars ?? 1000;
  if (!isWhole(chunk) || chunk < 200) return '每块字符数必须是至少 200 的整数。';
  const overlap = config.overlapChunkChars ?? 200;
  if (!isWhole(overlap) || overlap < 0 || overlap >= chunk) return '重叠字符数必须是非负整数，且小于每块字符数。';
  const dims = config.outputDimensionality;
  if (dims !== undefined && (!isWhole(dims) || dims < 1)) return '输出维度必须为正整数，留空则使用模型默认维度。';
  return null;
}

export function validateRerankConfig(config: RerankConfig, mainModel: string): string | null {
  if (!config.enabled) return null;
  const n = config.maxCandidates;
  if (!isWhole(n) || n < 3 || n > 30) return '候选 TOPN 必须是 3–30 的整数，不是最终返回数量 TOPK。';
  if (config.useMainLlm) return trimmed(mainModel) ? null : '当前主模型未配置，请先保存大语言模型，或选择独立重排模型。';
  if (config.provider === 'custom' || config.provider === 'ollama' || config.provider === 'azure') {
    const message = validateEndpointUrl(config.provider === 'ollama' ? config.ollamaUrl : (config.customEndpoint as string | undefined));
    if (message) return message;
  }
  if (!LOCAL_CLI_RERANK.has(config.provider) && !trimmed(config.model)) return '请填写重排模型 ID。';
  return null;
}

/** The options of the model-id picker: the typed value first, marked when the fetched list lacks it. */
export function modelIdPickerOptions(value: string, fetched: readonly string[]): Array<{ value: string; label: string }> {
  const v = value.trim();
  const ids: string[] = [];
  for (const raw of fetched) {
    const id = raw.trim();
    if (id && !ids.includes(id)) ids.push(id);
  }
  const plain = (id: string) => ({ value: id, label: id });
  if (!v) return ids.map(plain);
  if (ids.length === 0) return [plain(v)];
  if (!ids.includes(v)) return [{ value: v, label: `当前填写：${v}（不在已拉取模型中）` }, ...ids.map(plain)];
  return [plain(v), ...ids.filter((id) => id !== v).map(plain)];
}

// --- model lists ------------------------------------------------------------------------------

export async function listEmbeddingModels(config: EmbeddingSettings): Promise<ModelList> {
  const url = deriveModelsUrl(config.endpoint ?? '');
  const key = trimmed(config.apiKey);
  const gemini = url.toLowerCase().includes(GEMINI_HOST);
  const headers: Record<string, string> = {};
  if (key) headers[gemini ? 'x-goog-api-key' : 'Authorization'] = gemini ? key : `Bearer ${key}`;
  const list = await fetchModelList(url, headers);
  return gemini ? { models: list.models.map((m) => m.replace(/^models\//, '')) } : list;
}

export function isDirectRerank(config: { provider?: string; customEndpoint?: unknown }): boolean {
  const check = workspaceServices().isDirectRerankEndpoint;
  const endpoint = typeof config.customEndpoint === 'string' ? config.customEndpoint : '';
  if (check) return check({ provider: config.provider, customEndpoint: endpoint });
  return config.provider === 'custom' && /\/rerank\/?$/.test(endpoint.trim());
}

/** The chat configuration a dedicated rerank model is called through. */
export function rerankModelConfig(main: LlmConfig, rerank: RerankConfig): LlmConfig {
  const config: LlmConfig = {
    provider: rerank.provider,
    apiKey: trimmed(rerank.apiKey) ? String(rerank.apiKey) : '',
    model: String(rerank.model ?? ''),
    ollamaUrl: rerank.ollamaUrl,
    customEndpoint: String(rerank.customEndpoint ?? ''),
    maxContextSize: Math.min(main.maxContextSize ?? 65536, 65536),
    reasoning: { mode: 'off' },
  };
  if (rerank.provider === 'custom') config.apiMode = rerank.apiMode;
  return config;
}

export async function listRerankModels(main: LlmConfig, rerank: RerankConfig): Promise<ModelList> {
  if (rerank.useMainLlm) return listProviderModels(main);
  if (isDirectRerank(rerank)) {
    const key = trimmed(rerank.apiKey);
    return fetchModelList(deriveModelsUrl(String(rerank.customEndpoint ?? '')), key ? { Authorization: `Bearer ${key}` } : {});
  }
  return listProviderModels(rerankModelConfig(main, rerank));
}

// --- live tests -------------------------------------------------------------------------------

const EMBEDDING_TEST_TEXT = '这是一段用于测试嵌入模型可用性的短文本。';

export async function testEmbeddingModel(config: EmbeddingSettings): Promise<{ model: string; dimensions: number }> {
  const model = trimmed(config.model);
  if (!model) throw new Error('请先填写嵌入模型名称后再测试。');
  if (!trimmed(config.endpoint)) throw new Error('请先填写嵌入接口地址后再测试。');
  const embed = workspaceServices().fetchEmbedding;
  if (!embed) throw new Error('向量服务尚未就绪，请稍后再试。');
  const vector = await embed(EMBEDDING_TEST_TEXT, { ...config, enabled: true }, 1);
  if (!vector || vector.length === 0) throw new Error('嵌入模型没有返回有效向量，请检查接口、密钥和模型名称。');
  return { model, dimensions: vector.length };
}

const RERANK_QUERY = '主角寻找关键线索';

/** The JSON object inside a reply: in its first fenced block when there is one, else in the whole text. */
export function extractJsonObjectText(reply: string): string {
  const fenced = /```(?:json)?\s*([\s\S]*?)```/i.exec(reply);
  const source = fenced ? fenced[1] : reply;
  const start = source.indexOf('{');
  const end = source.lastIndexOf('}');
  if (start < 0 || end <= start) throw new Error('模型返回了内容，但不是可用的 JSON 结果。');
  return source.slice(start, end + 1);
}

export function resolveRerankTestConfig(main: LlmConfig, rerank: RerankConfig): LlmConfig {
  if (rerank.useMainLlm) {
    if (!trimmed(main.model)) throw new Error('请先配置主模型后再测试重排模型。');
    return { ...main, reasoning: { mode: 'off' } };
  }
  const model = trimmed(rerank.model);
  if (!model) throw new Error('请先填写重排模型名称后再测试。');
  if (/embedding/i.test(model)) throw new Error('当前填写的更像是嵌入模型。重排模型需要可生成 JSON 的聊天模型，不能使用嵌入模型。');
  return rerankModelConfig(main, rerank);
}

export async function testRerankModel(main: LlmConfig, rerank: RerankConfig): Promise<{ model: string; content: string; usedMainLlm: boolean }> {
  const config = resolveRerankTestConfig(main, rerank);
  const usedMainLlm = rerank.useMainLlm === true;
  if (!usedMainLlm && isDirectRerank(rerank)) {
    const call = workspaceServices().callRerankEndpoint;
    if (!call) throw new Error('重排服务尚未就绪，请稍后再试。');
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), MODEL_TEST_TIMEOUT_MS);
    let results: Array<{ index: number; relevanceScore: number }>;
    try {
      results = await call(
        { provider: rerank.provider, customEndpoint: String(rerank.customEndpoint ?? ''), model: config.model, apiKey: config.apiKey },
        RERANK_QUERY,
        ['主角在旧仓库翻到了旧地图，并确认线索来源。', '配角讨论午饭吃什么，与寻找线索无关。'],
        controller.signal,
      );
    } finally {
      clearTimeout(timer);
    }
    if (!Array.isArray(results) || results.length === 0 || typeof results[0]?.index !== 'number') throw new Error('重排模型已返回内容，但结果格式不正确。');
    return { model: config.model, content: JSON.stringify(results), usedMainLlm };
  }
  const candidates = [
    { id: 'a', title: '主角在旧仓库找到线索', snippet: '主角在旧仓库翻到了旧地图，并确认线索来源。' },
    { id: 'b', title: '配角午饭安排', snippet: '配角讨论午饭吃什么，与查找线索无关。' },
  ];
  const prompt = [
    '你正在执行重排模型测试。',
    '请根据查询将候选结果按相关性排序，只返回 JSON。',
    '返回格式必须是：{"order":[{"id":"a","score":1},{"id":"b","score":0.5}]}',
    `查询：${RERANK_QUERY}`,
    '候选：',
    JSON.stringify(candidates, null, 2),
  ].join('\n');
  const probe = await runModelProbe(config, prompt);
  let parsed: unknown;
  try {
    parsed = JSON.parse(extractJsonObjectText(probe.content));
  } catch (err) {
    if (err instanceof Error && err.message.startsWith('模型返回了内容')) throw err;
    throw new Error('模型返回了内容，但不是可用的 JSON 结果。');
  }
  const order = (parsed as { order?: unknown })?.order;
  if (!Array.isArray(order) || order.length === 0 || (order[0] as { id?: unknown })?.id === undefined) throw new Error('重排模型返回了内容，但结果格式不正确。');
  return { model: probe.model, content: probe.content, usedMainLlm };
}
