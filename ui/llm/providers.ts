// One streaming request per provider kind: the address, the headers and the JSON body, and the line
// parsers of that provider's event stream. Also the checks of the addresses users type.
import { maxContextSizeOf, maxOutputTokensOf } from './budget';
import {
  ANTHROPIC_API_BASE,
  ANTHROPIC_VERSION,
  AZURE_OPENAI_SUFFIX,
  BEARER_ANTHROPIC_BASES,
  CURSOR_PROXY_ADDRESS,
  DEFAULT_AZURE_API_VERSION,
  GEMINI_API_BASE,
  MINIMAX_GLOBAL_ANTHROPIC_BASE,
  MOONSHOT_HOSTS,
  OLLAMA_LOCAL_ADDRESS,
  OPENAI_API_BASE,
  OPENAI_API_HOST,
  XIAOMI_MIMO_HOST,
  XIAOMI_MIMO_TOKEN_PLAN_HOST,
  ZHIPU_OPEN_HOST,
} from './provider-hosts';
import { sha256Hex } from './sha256';
import {
  anthropicParsers,
  chatCompletionsParsers,
  geminiParsers,
  responsesParsers,
  type LineParsers,
} from './stream-parsers';
import type { ChatContentPart, ChatMessage, LlmConfig, LlmUsage, ReasoningConfig, StreamChatOptions } from './types';

export { DEFAULT_AZURE_API_VERSION } from './provider-hosts';
export { sha256Hex } from './sha256';

export const JSON_CONTENT_TYPE = 'application/json';

export type Body = Record<string, unknown>;

export interface ProviderRequest extends LineParsers {
  url: string;
  headers: Record<string, string>;
  buildBody: (messages: ChatMessage[], options: StreamChatOptions) => Body;
}

export interface EndpointCheck {
  normalized: string;
  changed: boolean;
  warning?: string;
}

export interface AzureEndpoint {
  resourceBase: string;
  deployment: string;
  apiVersion: string;
}

export type { LlmUsage };

// ---- reasoning ---------------------------------------------------------------------------

export function effectiveReasoning(config: LlmConfig, options?: StreamChatOptions): ReasoningConfig {
  return options?.reasoning ?? config.reasoning ?? { mode: 'auto' };
}

export function reasoningEffort(r: ReasoningConfig | undefined): string | undefined {
  switch (r?.mode) {
    case 'low':
    case 'medium':
    case 'high':
      return r.mode;
    case 'max':
    case 'custom':
      return 'high';
    default:
      return undefined;
  }
}

export function thinkingFloorTokens(r: ReasoningConfig | undefined | null): number {
  switch (r?.mode) {
    case 'low':
      return 4_096;
    case 'medium':
      return 8_192;
    case 'high':
    case 'max':
      return 16_384;
    case 'custom':
      return typeof r.budgetTokens === 'number' && Number.isFinite(r.budgetTokens) ? r.budgetTokens + 4_096 : 8_192;
    default:
      return 0;
  }
}

function hasRoomForThinking(r: ReasoningConfig, options: StreamChatOptions): boolean {
  const floor = thinkingFloorTokens(r);
  if (floor === 0) return true;
  const max = options.max_tokens;
  if (typeof max !== 'number' || !Number.isFinite(max)) return true;
  return max >= floor;
}

export function isTruncationFinishReason(reason: string | null | undefined): boolean {
  const r = (reason ?? '').toLowerCase();
  return r === 'length' || r === 'max_tokens' || r === 'max_output_tokens';
}

// ---- addresses ---------------------------------------------------------------------------

function stripTrailingSlashes(s: string): string {
  return s.replace(/\/+$/, '');
}

function tryUrl(address: string): URL | null {
  try {
    return new URL(address);
  } catch {
    return null;
  }
}

function hostOf(address: string): string | null {
  const trimmed = address.trim();
  if (trimmed === '') return null;
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(trimmed) ? trimmed : `https://${trimmed}`;
  const u = tryUrl(withScheme);
  return u ? u.hostname.toLowerCase() : null;
}

export function isLocalHost(host: string): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost' || h.endsWith('.localhost')) return true;
  if (h === '127.0.0.1' || h === '::1' || h === '[::1]') return true;
  if (h.startsWith('10.') || h.startsWith('192.168.')) return true;
  const m = /^172\.(\d+)\./.exec(h);
  return !!m && Number(m[1]) >= 16 && Number(m[1]) <= 31;
}

export function isLocalAddress(url: string): boolean {
  const u = tryUrl(url);
  if (u) return isLocalHost(u.hostname);
  return /^(?:https?:\/\/)?(?:localhost|127\.0\.0\.1)(?::|\/|$)/i.test(url.trim());
}

export function withOriginHeader(headers: Record<string, string>, url: string): Record<string, string> {
  return { ...headers, Origin: isLocalAddress(url) ? 'http://localhost' : '' };
}

export function messagesUrl(base: string): string {
  const b = stripTrailingSlashes(base.trim());
  if (/\/v\d+\/messages$/.test(b)) return b;
  if (/\/v\d+$/.test(b)) return `${b}/messages`;
  return `${b}/v1/messages`;
}

export function anthropicHeaders(key: string, url: string): Record<string, string> {
  const lower = stripTrailingSlashes(url.trim()).toLowerCase();
  if (BEARER_ANTHROPIC_BASES.some((b) => lower.startsWith(b.toLowerCase()))) {
    return { 'Content-Type': JSON_CONTENT_TYPE, Authorization: `Bearer ${key}` };
  }
  return {
    'Content-Type': JSON_CONTENT_TYPE,
    'x-api-key': key,
    'anthropic-version': ANTHROPIC_VERSION,
    'anthropic-dangerous-direct-browser-access': 'true',
  };
}

export function isAzureOpenAiEndpoint(address: string | null | undefined): boolean {
  const trimmed = (address ?? '').trim();
  if (trimmed === '') return false;
  const host = hostOf(trimmed);
  if (host !== null) return host.endsWith(AZURE_OPENAI_SUFFIX);
  const suffix = AZURE_OPENAI_SUFFIX.replace(/\./g, '\\.');
  return new RegExp(`^(?:[a-z]+://)?[^/?#]*${suffix}(?::\\d+)?(?:[/?#]|$)`, 'i').test(trimmed);
}

function decode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

export function parseAzureEndpoint(address: string, model: string, apiVersion?: string): AzureEndpoint | null {
  if (!isAzureOpenAiEndpoint(address)) return null;
  let version = (apiVersion ?? '').trim() || DEFAULT_AZURE_API_VERSION;
  const trimmed = address.trim();
  const q = trimmed.indexOf('?');
  if (q >= 0) {
    const query = trimmed.slice(q + 1).split('#')[0];
    for (const pair of query.split('&')) {
      const [k, v = ''] = pair.split('=');
      if (decode(k) === 'api-version' && v !== '') version = decode(v.replace(/\+/g, ' '));
    }
  }
  const bare = stripTrailingSlashes((q >= 0 ? trimmed.slice(0, q) : trimmed).split('#')[0]);
  const withDeployment = /^([a-z][a-z0-9+.-]*:\/\/[^/]+)\/openai\/deployments\/([^/]+)(?:\/chat\/completions)?$/i.exec(bare);
  if (withDeployment) return { resourceBase: withDeployment[1], deployment: decode(withDeployment[2]), apiVersion: version };
  const resource = /^([a-z][a-z0-9+.-]*:\/\/[^/]+)(?:\/openai)?$/i.exec(bare);
  if (resource) {
    const deployment = (model ?? '').trim();
    if (deployment === '') return null;
    return { resourceBase: resource[1], deployment, apiVersion: version };
  }
  return null;
}

export function azureChatUrl(address: string, model: string, apiVersion?: string): string {
  const parsed = parseAzureEndpoint(address, model, apiVersion);
  if (parsed) {
    return `${parsed.resourceBase}/openai/deployments/${encodeURIComponent(parsed.deployment)}/chat/completions?api-version=${encodeURIComponent(parsed.apiVersion)}`;
  }
  const version = (apiVersion ?? '').trim() || DEFAULT_AZURE_API_VERSION;
  return `${stripTrailingSlashes(address.trim())}/openai/deployments/${encodeURIComponent(model ?? '')}/chat/completions?api-version=${encodeURIComponent(version)}`;
}

export function normalizeEndpoint(address: string | null | undefined, mode: string): EndpointCheck {
  const input = (address ?? '').trim();
  if (input === '') return { normalized: '', changed: false };
  const warnings: string[] = [];
  const done = (normalized: string): EndpointCheck => {
    const out: EndpointCheck = { normalized, changed: normalized !== input };
    if (warnings.length > 0) out.warning = warnings.join(' ');
    return out;
  };
  if (!/^https?:\/\//i.test(input)) {
    warnings.push('接口地址需要以 http:// 或 https:// 开头。');
    return done(stripTrailingSlashes(input));
  }
  const url = tryUrl(input);
  if (!url) {
    warnings.push('接口地址格式不正确，请检查域名、端口或路径是否填写错误。');
    return done(stripTrailingSlashes(input));
  }
  const host = url.hostname;
  // The URL parser rewrites odd numeric hosts, so the host is read from the text as typed.
  const typedHost = /^https?:\/\/(?:[^@/]*@)?([^/:?#]+)/i.exec(input)?.[1] ?? host;
  if (/^\d+(?:\.\d+)*$/.test(typedHost)) {
    const groups = typedHost.split('.');
    const valid = groups.length === 4 && groups.every((g) => Number(g) <= 255);
    if (!valid) {
      warnings.push(
        `主机地址 "${typedHost}" 看起来像 IPv4，但包含 ${groups.length} 段；正确 IPv4 应为 4 段，且每段在 0-255 之间。`,
      );
    }
  }
  let text = stripTrailingSlashes(input);
  if (mode === 'azure' || isAzureOpenAiEndpoint(text)) {
    let path = stripTrailingSlashes(url.pathname);
    if (/\/chat\/completions$/i.test(path)) {
      path = path.replace(/\/chat\/completions$/i, '');
      warnings.push('已移除末尾的 chat/completions；Azure 请求时会自动添加。');
    }
    if (url.search !== '') warnings.push('已移除查询参数；api-version 会使用单独的设置。');
    return done(stripTrailingSlashes(`${url.origin}${path}`));
  }
  const seg = /\/+(chat\/completions|responses|embeddings)\/?$/i.exec(text);
  if (seg) {
    text = text.slice(0, seg.index);
    warnings.push(`已移除末尾的 "${seg[1]}"；这部分会在请求时自动追加，不需要写在基础地址里。`);
  } else if (mode === 'chat_completions') {
    const msg = /\/+messages\/?$/i.exec(text);
    if (msg) {
      text = text.slice(0, msg.index);
      warnings.push('已移除末尾的 "messages"；这是 Anthropic 兼容路径，不是 OpenAI 兼容基础地址。');
    }
  }
  if ((mode === 'chat_completions' || mode === 'responses') && warnings.length === 0) {
    const path = stripTrailingSlashes(tryUrl(text)?.pathname ?? '');
    if (!/\/(?:paas\/|openai\/|api\/)?v\d+$/i.test(path)) {
      warnings.push('接口地址缺少版本路径，例如 /v1。请根据服务商文档确认正确的接口地址。');
    }
  }
  return done(text);
}

/** The name the settings view uses. */
export const normalizeEndpointInput = normalizeEndpoint;
export const withLocalOriginHeader = withOriginHeader;

// ---- model families ----------------------------------------------------------------------

function modelOf(config: LlmConfig): string {
  return (config.model ?? '').trim();
}

function endpointOf(config: LlmConfig): string {
  return config.customEndpoint ?? '';
}

function isCustomAzure(config: LlmConfig): boolean {
  return config.provider === 'custom' && isAzureOpenAiEndpoint(endpointOf(config));
}

function isAzureLike(config: LlmConfig): boolean {
  return config.provider === 'azure' || isCustomAzure(config);
}

export function isQwen35Or36(model: string): boolean {
  return /qwen[-_./]?3[._-]?[56](?:\b|[._+:-]|$)/i.test(model);
}

function isOpenAiReasoningFamily(config: LlmConfig): boolean {
  const azure = isAzureLike(config);
  if (azure && config.azureModelFamily === 'gpt5') return true;
  if (!(config.provider === 'openai' || azure)) return false;
  return /^(?:gpt-5|o\d+)(?:[._-]|$)/.test(modelOf(config).toLowerCase());
}

function endpointHost(config: LlmConfig): string {
  return hostOf(endpointOf(config)) ?? '';
}

function isKimi(config: LlmConfig): boolean {
  const m = modelOf(config).toLowerCase();
  if (/(?:^|[/:.-])kimi(?:$|[/:.-])/.test(m) || m.includes('moonshot')) return true;
  return MOONSHOT_HOSTS.includes(endpointHost(config));
}

function isDeepSeek(config: LlmConfig): boolean {
  return modelOf(config).toLowerCase().includes('deepseek') || endpointOf(config).toLowerCase().includes('deepseek');
}

function isQwen3OrMimo(config: LlmConfig): boolean {
  const m = modelOf(config).toLowerCase();
  if (/qwen3|qwen-3|qwen_3|mimo/.test(m)) return true;
  const h = endpointHost(config);
  return h === XIAOMI_MIMO_HOST || h === XIAOMI_MIMO_TOKEN_PLAN_HOST;
}

function isGlm5OnZhipu(config: LlmConfig): boolean {
  if (!/glm5|glm-5|glm_5/.test(modelOf(config).toLowerCase())) return false;
  const e = endpointOf(config).toLowerCase();
  return endpointHost(config) === ZHIPU_OPEN_HOST || /(?:^|[/:.])zhipu(?:$|[/:.])/.test(e);
}

export function isOpenAiCacheTarget(config: LlmConfig): boolean {
  if (config.provider === 'openai') return true;
  if (config.provider !== 'custom' || config.apiMode === 'anthropic_messages') return false;
  const u = tryUrl((config.customEndpoint ?? '').trim());
  return !!u && u.protocol === 'https:' && u.hostname.toLowerCase() === OPENAI_API_HOST && (u.port === '' || u.port === '443');
}

// ---- content -----------------------------------------------------------------------------

export function joinTextParts(parts: ChatContentPart[]): string {
  return parts.map((p) => (p.type === 'text' ? (p.text ?? '') : '')).join('');
}

function textOf(content: ChatMessage['content']): string {
  return typeof content === 'string' ? content : Array.isArray(content) ? joinTextParts(content) : '';
}

function dataUrl(p: { mediaType: string; dataBase64: string }): string {
  return `data:${p.mediaType};base64,${p.dataBase64}`;
}

/** Several system messages, or one that is not first, become one leading system message. */
export function mergeSystemMessages(messages: ChatMessage[]): ChatMessage[] {
  const systems = messages.filter((m) => m.role === 'system');
  if (systems.length === 0) return messages;
  if (systems.length === 1 && messages[0].role === 'system') return messages;
  const others = messages.filter((m) => m.role !== 'system');
  let content: ChatMessage['content'];
  if (systems.every((m) => typeof m.content === 'string')) {
    content = systems.map((m) => m.content as string).join('\n\n');
  } else {
    const parts: ChatContentPart[] = [];
    systems.forEach((m, i) => {
      if (i > 0) parts.push({ type: 'text', text: '\n\n' });
      if (typeof m.content === 'string') parts.push({ type: 'text', text: m.content });
      else parts.push(...m.content);
    });
    content = parts;
  }
  return [{ role: 'system', content }, ...others];
}

function chatContent(content: ChatMessage['content']): unknown {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  if (content.every((p) => p.type === 'text')) return joinTextParts(content);
  return content.map((p) =>
    p.type === 'text' ? { type: 'text', text: p.text } : { type: 'image_url', image_url: { url: dataUrl(p) } },
  );
}

const NOT_SENT_OPTIONS = new Set([
  'reasoning',
  'skipUserMemory',
  'userMemorySurface',
  'userMemoryProjectKey',
  'userMemorySessionKey',
  'promptCacheKey',
  'tools',
  'toolChoice',
]);

export function buildChatBody(config: LlmConfig, messages: ChatMessage[], options: StreamChatOptions, withModel: boolean): Body {
  const body: Body = {};
  if (withModel) body.model = config.model;
  const list = isQwen35Or36(modelOf(config)) ? mergeSystemMessages(messages) : messages;
  body.messages = list.map((m) => {
    const out: Body = { role: m.role, content: chatContent(m.content) };
    if (m.tool_calls !== undefined) out.tool_calls = m.tool_calls;
    if (m.tool_call_id !== undefined) out.tool_call_id = m.tool_call_id;
    if (m.name !== undefined) out.name = m.name;
    if (typeof m.reasoning_content === 'string' && m.reasoning_content.trim() !== '') out.reasoning_content = m.reasoning_content;
    return out;
  });
  body.stream = true;
  for (const [k, v] of Object.entries(options)) {
    if (!NOT_SENT_OPTIONS.has(k) && v !== undefined) body[k] = v;
  }
  if (Array.isArray(options.tools) && options.tools.length > 0) {
    body.tools = options.tools;
    body.tool_choice = options.toolChoice ?? 'auto';
  }
  if (options.promptCacheKey && isOpenAiCacheTarget(config)) body.prompt_cache_key = options.promptCacheKey;
  if (config.provider === 'openai' || isAzureLike(config)) body.stream_options = { include_usage: true };

  if (isOpenAiReasoningFamily(config)) {
    if (typeof body.max_tokens === 'number') {
      body.max_completion_tokens = body.max_tokens;
      delete body.max_tokens;
    }
    delete body.temperature;
    delete body.top_p;
    delete body.top_k;
  }
  if (isKimi(config)) delete body.temperature;

  const reasoning = effectiveReasoning(config, options);
  const mode = reasoning.mode;
  const room = hasRoomForThinking(reasoning, options);
  if (isDeepSeek(config)) {
    if (mode === 'off') body.thinking = { type: 'disabled' };
    else if (mode !== 'auto') {
      if (!room) body.thinking = { type: 'disabled' };
      else {
        body.thinking = { type: 'enabled' };
        const effort = reasoningEffort(reasoning);
        if (effort) body.reasoning_effort = effort;
      }
    }
    return body;
  }
  let suppressed = false;
  if (isQwen3OrMimo(config)) {
    if (mode === 'off') body.chat_template_kwargs = { enable_thinking: false };
    else if (mode !== 'auto') {
      body.chat_template_kwargs = { enable_thinking: room };
      if (!room) suppressed = true;
    }
  }
  if (isGlm5OnZhipu(config)) {
    if (mode === 'off') body.thinking = { type: 'disabled' };
    else if (mode !== 'auto') {
      body.thinking = { type: room ? 'enabled' : 'disabled' };
      if (!room) suppressed = true;
    }
  }
  if (!suppressed && (config.provider === 'openai' || config.provider === 'azure' || config.provider === 'custom')) {
    const effort = reasoningEffort(reasoning);
    if (effort) body.reasoning_effort = effort;
  }
  return body;
}

function responsesContent(content: ChatMessage['content']): unknown {
  if (typeof content === 'string') return content;
  return content.map((p) => (p.type === 'text' ? { type: 'input_text', text: p.text } : { type: 'input_image', image_url: dataUrl(p) }));
}

/**
 * In this format a tool call is an input item of its own after the assistant's text, and its
 * result a `function_call_output` item naming the call.
 */
function responsesInput(messages: ChatMessage[]): Body[] {
  const out: Body[] = [];
  for (const m of messages) {
    if (m.role === 'tool') {
      out.push({ type: 'function_call_output', call_id: m.tool_call_id ?? '', output: textOf(m.content) });
      continue;
    }
    if (m.role === 'assistant' && m.tool_calls?.length) {
      const text = textOf(m.content);
      if (text.trim()) out.push({ role: 'assistant', content: text });
      for (const call of m.tool_calls) {
        out.push({ type: 'function_call', call_id: call.id, name: call.function.name, arguments: call.function.arguments || '{}' });
      }
      continue;
    }
    out.push({ role: m.role, content: responsesContent(m.content) });
  }
  return out;
}

function responsesToolChoice(choice: unknown): unknown {
  if (choice === 'none' || choice === 'required') return choice;
  const named = (choice as { function?: { name?: unknown } } | null)?.function?.name;
  return typeof named === 'string' ? { type: 'function', name: named } : 'auto';
}

export function buildResponsesBody(config: LlmConfig, messages: ChatMessage[], options: StreamChatOptions): Body {
  const list = isQwen35Or36(modelOf(config)) ? mergeSystemMessages(messages) : messages;
  const body: Body = { model: config.model, input: responsesInput(list), stream: true };
  if (Array.isArray(options.tools) && options.tools.length > 0) {
    body.tools = options.tools.map((t) => ({
      type: 'function',
      name: t.function.name,
      ...(t.function.description ? { description: t.function.description } : {}),
      parameters: t.function.parameters ?? { type: 'object', properties: {} },
    }));
    body.tool_choice = responsesToolChoice(options.toolChoice);
  }
  if (options.promptCacheKey && isOpenAiCacheTarget(config)) body.prompt_cache_key = options.promptCacheKey;
  if (options.temperature !== undefined) body.temperature = options.temperature;
  if (options.top_p !== undefined) body.top_p = options.top_p;
  if (options.max_tokens !== undefined) body.max_output_tokens = options.max_tokens;
  if (options.stop !== undefined) body.stop = options.stop;
  const effort = reasoningEffort(effectiveReasoning(config, options));
  if (effort) body.reasoning = { effort };
  return body;
}

function anthropicBudget(r: ReasoningConfig): number {
  if (r.mode === 'custom' && typeof r.budgetTokens === 'number' && Number.isFinite(r.budgetTokens)) return r.budgetTokens;
  if (r.mode === 'low') return 1_024;
  if (r.mode === 'medium') return 4_096;
  return 8_192;
}

function anthropicContent(content: ChatMessage['content']): unknown {
  if (typeof content === 'string') return content;
  if (content.every((p) => p.type === 'text' && !p.cacheControl)) return joinTextParts(content);
  return content.map((p) =>
    p.type === 'text'
      ? p.cacheControl
        ? { type: 'text', text: p.text, cache_control: { type: 'ephemeral' } }
        : { type: 'text', text: p.text }
      : { type: 'image', source: { type: 'base64', media_type: p.mediaType, data: p.dataBase64 } },
  );
}

function toolInput(args: string): unknown {
  try {
    const parsed: unknown = JSON.parse(args || '{}');
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

/**
 * That API knows only user and assistant turns: an assistant's tool calls travel as `tool_use`
 * blocks after its text, and tool results as `tool_result` blocks of one user turn.
 */
function anthropicMessages(messages: ChatMessage[]): Body[] {
  const out: Body[] = [];
  for (const m of messages) {
    if (m.role === 'system') continue;
    if (m.role === 'tool') {
      const result = { type: 'tool_result', tool_use_id: m.tool_call_id ?? '', content: textOf(m.content) };
      const last = out[out.length - 1];
      if (last?.role === 'user' && Array.isArray(last.content) && (last.content as Body[]).every((b) => b.type === 'tool_result')) {
        (last.content as Body[]).push(result);
      } else out.push({ role: 'user', content: [result] });
      continue;
    }
    if (m.role === 'assistant' && m.tool_calls?.length) {
      const text = textOf(m.content);
      const blocks: Body[] = text.trim() ? [{ type: 'text', text }] : [];
      for (const call of m.tool_calls) blocks.push({ type: 'tool_use', id: call.id, name: call.function.name, input: toolInput(call.function.arguments) });
      out.push({ role: 'assistant', content: blocks });
      continue;
    }
    out.push({ role: m.role, content: anthropicContent(m.content) });
  }
  return out;
}

function anthropicToolChoice(choice: unknown): Body {
  if (choice === 'none') return { type: 'none' };
  if (choice === 'required') return { type: 'any' };
  const named = (choice as { function?: { name?: unknown } } | null)?.function?.name;
  return typeof named === 'string' ? { type: 'tool', name: named } : { type: 'auto' };
}

export function buildAnthropicBody(config: LlmConfig, messages: ChatMessage[], options: StreamChatOptions): Body {
  const body: Body = { model: config.model };
  body.messages = anthropicMessages(messages);
  if (Array.isArray(options.tools) && options.tools.length > 0) {
    body.tools = options.tools.map((t) => ({
      name: t.function.name,
      ...(t.function.description ? { description: t.function.description } : {}),
      input_schema: t.function.parameters ?? { type: 'object', properties: {} },
    }));
    body.tool_choice = anthropicToolChoice(options.toolChoice);
  }
  const systems = messages.filter((m) => m.role === 'system');
  const marked = systems.some((m) => Array.isArray(m.content) && m.content.some((p) => p.type === 'text' && p.cacheControl));
  if (!marked) {
    const text = systems.map((m) => textOf(m.content)).join('\n');
    if (text !== '') body.system = text;
  } else {
    const parts: Body[] = [];
    systems.forEach((m, i) => {
      if (i > 0) parts.push({ type: 'text', text: '\n' });
      if (typeof m.content === 'string') {
        if (m.content !== '') parts.push({ type: 'text', text: m.content });
      } else {
        for (const p of m.content) {
          if (p.type !== 'text') continue;
          parts.push(p.cacheControl ? { type: 'text', text: p.text, cache_control: { type: 'ephemeral' } } : { type: 'text', text: p.text });
        }
      }
    });
    if (parts.length > 0) body.system = parts;
  }
  body.stream = true;
  const maxTokens =
    typeof options.max_tokens === 'number'
      ? options.max_tokens
      : Math.max(512, Math.min(maxOutputTokensOf(config), Math.floor(maxContextSizeOf(config) * 0.15)));
  body.max_tokens = maxTokens;
  if (options.temperature !== undefined) body.temperature = options.temperature;
  if (options.top_p !== undefined) body.top_p = options.top_p;
  if (options.top_k !== undefined) body.top_k = options.top_k;
  if (options.stop !== undefined) body.stop_sequences = Array.isArray(options.stop) ? options.stop : [options.stop];
  const r = effectiveReasoning(config, options);
  if (r.mode !== 'auto' && r.mode !== 'off' && maxTokens - 512 >= 1_024) {
    body.thinking = { type: 'enabled', budget_tokens: Math.min(Math.max(1_024, anthropicBudget(r)), maxTokens - 512) };
    delete body.temperature;
    delete body.top_p;
    delete body.top_k;
  }
  return body;
}

function isThinkingGemini(model: string): boolean {
  const m = model.toLowerCase();
  return m.includes('gemini-2.5') || m.includes('gemini-3') || m.includes('gemini-exp') || m.includes('thinking');
}

export function buildGeminiBody(config: LlmConfig, messages: ChatMessage[], options: StreamChatOptions): Body {
  const body: Body = {
    contents: messages
      .filter((m) => m.role !== 'system')
      .map((m) => ({
        role: m.role === 'assistant' ? 'model' : 'user',
        parts:
          typeof m.content === 'string'
            ? [{ text: m.content }]
            : m.content.map((p) => (p.type === 'text' ? { text: p.text } : { inline_data: { mime_type: p.mediaType, data: p.dataBase64 } })),
      })),
  };
  const systems = messages.filter((m) => m.role === 'system');
  if (systems.length > 0) body.systemInstruction = { parts: systems.map((m) => ({ text: textOf(m.content) })) };
  const gen: Body = {};
  if (options.temperature !== undefined) gen.temperature = options.temperature;
  if (options.top_p !== undefined) gen.topP = options.top_p;
  if (options.top_k !== undefined) gen.topK = options.top_k;
  if (options.max_tokens !== undefined) gen.maxOutputTokens = options.max_tokens;
  if (options.stop !== undefined) gen.stopSequences = Array.isArray(options.stop) ? options.stop : [options.stop];
  const r = effectiveReasoning(config, options);
  const thinking = isThinkingGemini(modelOf(config));
  if (r.mode === 'off') {
    gen.thinkingConfig = thinking ? { thinkingBudget: 0, includeThoughts: false } : { thinkingBudget: 0 };
  } else if (r.mode !== 'auto') {
    const budget =
      r.mode === 'custom' && typeof r.budgetTokens === 'number' ? r.budgetTokens : r.mode === 'low' ? 1_024 : r.mode === 'medium' ? 4_096 : 8_192;
    gen.thinkingConfig = thinking ? { thinkingBudget: budget, includeThoughts: false } : { thinkingBudget: budget };
  } else if (thinking) {
    gen.thinkingConfig = { includeThoughts: false };
  }
  if (Object.keys(gen).length > 0) body.generationConfig = gen;
  return body;
}

// ---- provider table ----------------------------------------------------------------------

function bearer(key: string): Record<string, string> {
  return key !== '' ? { Authorization: `Bearer ${key}` } : {};
}

function appendOnce(base: string, path: string): string {
  const b = stripTrailingSlashes(base);
  return b.toLowerCase().endsWith(path) ? b : `${b}${path}`;
}

export function getProviderConfig(config: LlmConfig): ProviderRequest {
  const key = config.apiKey ?? '';
  const model = config.model ?? '';
  const chat = (withModel: boolean) => (m: ChatMessage[], o: StreamChatOptions) => buildChatBody(config, m, o, withModel);
  switch (config.provider) {
    case 'openai':
      return {
        url: `${OPENAI_API_BASE}/v1/chat/completions`,
        headers: { 'Content-Type': JSON_CONTENT_TYPE, Authorization: `Bearer ${key}` },
        buildBody: chat(true),
        ...chatCompletionsParsers,
      };
    case 'anthropic': {
      const url = messagesUrl(ANTHROPIC_API_BASE);
      return { url, headers: anthropicHeaders(key, url), buildBody: (m, o) => buildAnthropicBody(config, m, o), ...anthropicParsers };
    }
    case 'google':
      return {
        url: `${GEMINI_API_BASE}/v1beta/models/${encodeURIComponent(model)}:streamGenerateContent?alt=sse`,
        headers: { 'Content-Type': JSON_CONTENT_TYPE, 'x-goog-api-key': key },
        buildBody: (m, o) => buildGeminiBody(config, m, o),
        ...geminiParsers,
      };
    case 'azure':
      return {
        url: azureChatUrl(config.customEndpoint ?? '', model, config.azureApiVersion || DEFAULT_AZURE_API_VERSION),
        headers: { 'Content-Type': JSON_CONTENT_TYPE, 'api-key': key },
        buildBody: chat(false),
        ...chatCompletionsParsers,
      };
    case 'ollama': {
      let base = stripTrailingSlashes((config.ollamaUrl ?? '').trim() || OLLAMA_LOCAL_ADDRESS);
      base = base.replace(/\/v1\/chat\/completions$/i, '').replace(/\/v1$/i, '');
      return {
        url: `${base}/v1/chat/completions`,
        headers: { 'Content-Type': JSON_CONTENT_TYPE, Origin: 'http://localhost' },
        buildBody: chat(true),
        ...chatCompletionsParsers,
      };
    }
    case 'minimax': {
      const url = messagesUrl((config.customEndpoint ?? '').trim() || MINIMAX_GLOBAL_ANTHROPIC_BASE);
      return { url, headers: anthropicHeaders(key, url), buildBody: (m, o) => buildAnthropicBody(config, m, o), ...anthropicParsers };
    }
    case 'cursor-cli': {
      const base = normalizeEndpoint(stripTrailingSlashes((config.customEndpoint ?? '').trim() || CURSOR_PROXY_ADDRESS), 'chat_completions').normalized;
      const url = appendOnce(base, '/chat/completions');
      const token = key.trim() || 'unused';
      return {
        url,
        headers: withOriginHeader({ 'Content-Type': JSON_CONTENT_TYPE, Authorization: `Bearer ${token}` }, url),
        buildBody: chat(true),
        ...chatCompletionsParsers,
      };
    }
    case 'custom':
      return customProvider(config);
    case 'claude-code':
    case 'codex-cli':
      throw new Error(`${config.provider} provider uses subprocess transport; getProviderConfig should not be called for it`);
    default:
      throw new Error(`Unknown provider: ${config.provider}`);
  }
}

function customProvider(config: LlmConfig): ProviderRequest {
  const key = config.apiKey ?? '';
  const endpoint = config.customEndpoint ?? '';
  if (config.apiMode === 'anthropic_messages') {
    const url = messagesUrl(endpoint);
    return {
      url,
      headers: withOriginHeader(anthropicHeaders(key, url), url),
      buildBody: (m, o) => buildAnthropicBody(config, m, o),
      ...anthropicParsers,
    };
  }
  if (config.apiMode === 'responses') {
    const url = appendOnce(normalizeEndpoint(endpoint, 'responses').normalized, '/responses');
    return {
      url,
      headers: withOriginHeader({ 'Content-Type': JSON_CONTENT_TYPE, ...bearer(key) }, url),
      buildBody: (m, o) => buildResponsesBody(config, m, o),
      ...responsesParsers,
    };
  }
  const base = stripTrailingSlashes(normalizeEndpoint(endpoint, 'chat_completions').normalized);
  if (isAzureOpenAiEndpoint(base)) {
    const headers: Record<string, string> = { 'Content-Type': JSON_CONTENT_TYPE };
    if (key !== '') headers['api-key'] = key;
    return {
      url: azureChatUrl(base, config.model ?? '', config.azureApiVersion || DEFAULT_AZURE_API_VERSION),
      headers,
      buildBody: (m, o) => buildChatBody(config, m, o, false),
      ...chatCompletionsParsers,
    };
  }
  const url = appendOnce(base, '/chat/completions');
  return {
    url,
    headers: withOriginHeader({ 'Content-Type': JSON_CONTENT_TYPE, ...bearer(key) }, url),
    buildBody: (m, o) => buildChatBody(config, m, o, true),
    ...chatCompletionsParsers,
  };
}

/** The name the import features use. */
export const buildProviderRequest = getProviderConfig;

// ---- prompt-cache key --------------------------------------------------------------------

function firstMarkedPrefix(messages: ChatMessage[]): ChatMessage[] | null {
  for (let i = 0; i < messages.length; i++) {
    const c = messages[i].content;
    if (!Array.isArray(c)) continue;
    const at = c.findIndex((p) => p.type === 'text' && p.cacheControl === true);
    if (at < 0) continue;
    return [...messages.slice(0, i), { ...messages[i], content: c.slice(0, at + 1) }];
  }
  return null;
}

export async function applyPromptCacheKey(
  config: LlmConfig,
  messages: ChatMessage[],
  options: StreamChatOptions,
): Promise<StreamChatOptions> {
  const next: StreamChatOptions = { ...options };
  delete next.promptCacheKey;
  if (!isOpenAiCacheTarget(config)) return next;
  const prefix = firstMarkedPrefix(messages);
  if (!prefix) return next;
  try {
    const record = {
      version: 1,
      model: config.model,
      apiMode: config.provider === 'openai' ? 'chat_completions' : config.apiMode || 'chat_completions',
      scope: options.userMemoryProjectKey || options.userMemorySessionKey || '',
      tools: options.tools ?? [],
      toolChoice: options.toolChoice,
      reasoning: effectiveReasoning(config, options),
      prefix,
    };
    next.promptCacheKey = await sha256Hex(JSON.stringify(record));
  } catch {
    // Without a key the request simply is not cached.
  }
  return next;
}
