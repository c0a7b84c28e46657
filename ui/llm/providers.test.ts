import { describe, expect, it } from 'vitest';
import {
  applyPromptCacheKey,
  azureChatUrl,
  getProviderConfig,
  isAzureOpenAiEndpoint,
  normalizeEndpoint,
  parseAzureEndpoint,
  sha256Hex,
  withOriginHeader,
} from './providers';
import { sha256HexSync } from './sha256';
import type { ChatMessage, LlmConfig, StreamChatOptions } from './types';

const base: LlmConfig = { provider: 'openai', apiKey: 'sk-test', model: 'gpt-4o', maxContextSize: 204_800 };
const msgs: ChatMessage[] = [
  { role: 'system', content: 'S' },
  { role: 'user', content: 'U' },
];
const AZ = 'https://myres.openai.azure.com';

function req(config: Partial<LlmConfig>) {
  return getProviderConfig({ ...base, ...config });
}
function body(config: Partial<LlmConfig>, options: StreamChatOptions = {}, messages = msgs) {
  return req(config).buildBody(messages, options);
}

describe('addresses and headers per provider', () => {
  it.each([
    ['openai', {}, 'https://api.openai.com/v1/chat/completions', { 'Content-Type': 'application/json', Authorization: 'Bearer sk-test' }],
    [
      'anthropic',
      { provider: 'anthropic' },
      'https://api.anthropic.com/v1/messages',
      { 'Content-Type': 'application/json', 'x-api-key': 'sk-test', 'anthropic-version': '2023-06-01', 'anthropic-dangerous-direct-browser-access': 'true' },
    ],
    [
      'google',
      { provider: 'google', model: 'gemini-3.6-flash' },
      'https://generativelanguage.googleapis.com/v1beta/models/gemini-3.6-flash:streamGenerateContent?alt=sse',
      { 'Content-Type': 'application/json', 'x-goog-api-key': 'sk-test' },
    ],
    [
      'azure with deployment and api-version in the address',
      { provider: 'azure', customEndpoint: `${AZ}/openai/deployments/my%20dep/chat/completions?api-version=2025-01-01`, model: 'ignored' },
      `${AZ}/openai/deployments/my%20dep/chat/completions?api-version=2025-01-01`,
      { 'Content-Type': 'application/json', 'api-key': 'sk-test' },
    ],
    [
      'custom azure: the address is normalised first, so the configured version wins',
      { provider: 'custom', customEndpoint: `${AZ}/openai/deployments/dep/chat/completions?api-version=2025-01-01`, azureApiVersion: '2024-06-01' },
      `${AZ}/openai/deployments/dep/chat/completions?api-version=2024-06-01`,
      { 'Content-Type': 'application/json', 'api-key': 'sk-test' },
    ],
    [
      'ollama',
      { provider: 'ollama', ollamaUrl: 'http://localhost:11434/v1/' },
      'http://localhost:11434/v1/chat/completions',
      { 'Content-Type': 'application/json', Origin: 'http://localhost' },
    ],
    [
      'minimax default base takes a bearer key',
      { provider: 'minimax', customEndpoint: '' },
      'https://api.minimax.io/anthropic/v1/messages',
      { 'Content-Type': 'application/json', Authorization: 'Bearer sk-test' },
    ],
    [
      'custom chat completions: a typed "/chat/completions" is not doubled',
      { provider: 'custom', customEndpoint: 'https://api.example.com/v1/chat/completions/' },
      'https://api.example.com/v1/chat/completions',
      { 'Content-Type': 'application/json', Authorization: 'Bearer sk-test', Origin: '' },
    ],
    [
      'custom on a private address',
      { provider: 'custom', customEndpoint: 'http://192.168.1.20:8000/v1', apiKey: '' },
      'http://192.168.1.20:8000/v1/chat/completions',
      { 'Content-Type': 'application/json', Origin: 'http://localhost' },
    ],
    [
      'custom responses',
      { provider: 'custom', apiMode: 'responses', customEndpoint: 'https://api.example.com/v1/responses' },
      'https://api.example.com/v1/responses',
      { 'Content-Type': 'application/json', Authorization: 'Bearer sk-test', Origin: '' },
    ],
    [
      'custom anthropic messages on a version base',
      { provider: 'custom', apiMode: 'anthropic_messages', customEndpoint: 'https://gw.example.com/anthropic/v1' },
      'https://gw.example.com/anthropic/v1/messages',
      { 'Content-Type': 'application/json', 'x-api-key': 'sk-test', 'anthropic-version': '2023-06-01', 'anthropic-dangerous-direct-browser-access': 'true', Origin: '' },
    ],
    [
      'cursor proxy without a key',
      { provider: 'cursor-cli', apiKey: '', customEndpoint: '' },
      'http://127.0.0.1:8765/v1/chat/completions',
      { 'Content-Type': 'application/json', Authorization: 'Bearer unused', Origin: 'http://localhost' },
    ],
  ])('%s', (_name, config, url, headers) => {
    const r = req(config as Partial<LlmConfig>);
    expect(r.url).toBe(url);
    expect(r.headers).toEqual(headers);
  });

  it('refuses the agent kinds and unknown kinds', () => {
    expect(() => req({ provider: 'claude-code' })).toThrow('claude-code provider uses subprocess transport; getProviderConfig should not be called for it');
    expect(() => req({ provider: 'codex-cli' })).toThrow('codex-cli provider uses subprocess transport');
    expect(() => req({ provider: 'nope' })).toThrow('Unknown provider: nope');
  });

  it('Origin rule for hosts', () => {
    expect(withOriginHeader({}, 'http://172.20.0.5/v1').Origin).toBe('http://localhost');
    expect(withOriginHeader({}, 'http://172.32.0.5/v1').Origin).toBe('');
    expect(withOriginHeader({}, 'http://studio.localhost/v1').Origin).toBe('http://localhost');
    expect(withOriginHeader({}, 'https://api.example.com').Origin).toBe('');
  });
});

describe('Azure addresses', () => {
  it('recognises resource hosts with and without a scheme', () => {
    expect(isAzureOpenAiEndpoint('myres.openai.azure.com')).toBe(true);
    expect(isAzureOpenAiEndpoint('https://MYRES.OpenAI.Azure.com/openai')).toBe(true);
    expect(isAzureOpenAiEndpoint('https://openai.azure.com.evil.example')).toBe(false);
    expect(isAzureOpenAiEndpoint('')).toBe(false);
  });

  it('takes the deployment from the address or the model', () => {
    expect(parseAzureEndpoint(`${AZ}/openai`, ' dep ', '')).toEqual({ resourceBase: AZ, deployment: 'dep', apiVersion: '2024-10-21' });
    expect(parseAzureEndpoint(AZ, '', '')).toBeNull();
    expect(azureChatUrl(AZ, '', '')).toBe(`${AZ}/openai/deployments//chat/completions?api-version=2024-10-21`);
    expect(parseAzureEndpoint(`${AZ}/somewhere/else`, 'dep')).toBeNull();
  });
});

describe('normalizeEndpoint', () => {
  it.each([
    ['', 'chat_completions', '', undefined],
    ['api.example.com/v1/', 'chat_completions', 'api.example.com/v1', '接口地址需要以 http:// 或 https:// 开头。'],
    ['https://api.example.com/v1/chat/completions', 'chat_completions', 'https://api.example.com/v1', '已移除末尾的 "chat/completions"；这部分会在请求时自动追加，不需要写在基础地址里。'],
    ['https://api.example.com/v1/messages', 'chat_completions', 'https://api.example.com/v1', '已移除末尾的 "messages"；这是 Anthropic 兼容路径，不是 OpenAI 兼容基础地址。'],
    ['https://api.example.com', 'responses', 'https://api.example.com', '接口地址缺少版本路径，例如 /v1。请根据服务商文档确认正确的接口地址。'],
    ['https://open.bigmodel.cn/api/paas/v4/', 'chat_completions', 'https://open.bigmodel.cn/api/paas/v4', undefined],
    ['https://api.example.com', 'anthropic_messages', 'https://api.example.com', undefined],
    [
      `${AZ}/openai/deployments/d/chat/completions?api-version=1`,
      'chat_completions',
      `${AZ}/openai/deployments/d`,
      '已移除末尾的 chat/completions；Azure 请求时会自动添加。 已移除查询参数；api-version 会使用单独的设置。',
    ],
    ['http://192.168.1/v1', 'chat_completions', 'http://192.168.1/v1', '主机地址 "192.168.1" 看起来像 IPv4，但包含 3 段；正确 IPv4 应为 4 段，且每段在 0-255 之间。'],
  ])('%p (%s)', (input, mode, normalized, warning) => {
    const r = normalizeEndpoint(input, mode);
    expect(r.normalized).toBe(normalized);
    expect(r.warning).toBe(warning);
    expect(r.changed).toBe(normalized !== input.trim());
  });
});

describe('request bodies', () => {
  it('chat body: options pass through, layer-only options stay out, tools get a choice', () => {
    const tools = [{ type: 'function' as const, function: { name: 'search' } }];
    const b = body({ provider: 'custom', customEndpoint: 'https://api.example.com/v1', model: 'm1' }, {
      max_tokens: 100,
      temperature: 0.3,
      stop: 'END',
      seed: 7,
      tools,
      skipUserMemory: true,
      userMemorySurface: 'ai-chat',
      promptCacheKey: 'k',
    });
    expect(b).toEqual({
      model: 'm1',
      messages: [
        { role: 'system', content: 'S' },
        { role: 'user', content: 'U' },
      ],
      stream: true,
      max_tokens: 100,
      temperature: 0.3,
      stop: 'END',
      seed: 7,
      tools,
      tool_choice: 'auto',
    });
  });

  it('Anthropic body: tool calls become tool_use blocks and results one user turn of tool_result blocks', () => {
    const call = (id: string, args: string) => ({ id, type: 'function' as const, function: { name: 'read', arguments: args } });
    const list: ChatMessage[] = [
      { role: 'system', content: 'S' },
      { role: 'user', content: '查一下' },
      { role: 'assistant', content: '我先看看。', tool_calls: [call('a', '{"n":1}'), call('b', 'not json')] },
      { role: 'tool', content: '一', tool_call_id: 'a', name: 'read' },
      { role: 'tool', content: [{ type: 'text', text: '二' }], tool_call_id: 'b', name: 'read' },
      { role: 'assistant', content: '', tool_calls: [call('c', '')] },
      { role: 'tool', content: '三', tool_call_id: 'c' },
      { role: 'user', content: '继续' },
    ];
    const tools = [{ type: 'function' as const, function: { name: 'read', description: '读章节', parameters: { type: 'object', properties: { n: { type: 'number' } } } } }];
    const b = body({ provider: 'anthropic', model: 'claude-x' }, { tools, max_tokens: 600 }, list) as Record<string, unknown>;
    expect(b.messages).toEqual([
      { role: 'user', content: '查一下' },
      { role: 'assistant', content: [{ type: 'text', text: '我先看看。' }, { type: 'tool_use', id: 'a', name: 'read', input: { n: 1 } }, { type: 'tool_use', id: 'b', name: 'read', input: {} }] },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'a', content: '一' }, { type: 'tool_result', tool_use_id: 'b', content: '二' }] },
      { role: 'assistant', content: [{ type: 'tool_use', id: 'c', name: 'read', input: {} }] },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'c', content: '三' }] },
      { role: 'user', content: '继续' },
    ]);
    expect(b.tools).toEqual([{ name: 'read', description: '读章节', input_schema: { type: 'object', properties: { n: { type: 'number' } } } }]);
    expect(b.tool_choice).toEqual({ type: 'auto' });
    expect(b.system).toBe('S');
  });

  it.each([
    [undefined, { type: 'auto' }],
    ['none', { type: 'none' }],
    ['required', { type: 'any' }],
    [{ type: 'function', function: { name: 'read' } }, { type: 'tool', name: 'read' }],
  ])('Anthropic tool choice %j → %j', (choice, expected) => {
    const tools = [{ type: 'function' as const, function: { name: 'read' } }];
    const b = body({ provider: 'anthropic' }, { tools, toolChoice: choice }) as Record<string, unknown>;
    expect(b.tool_choice).toEqual(expected);
    expect(b.tools).toEqual([{ name: 'read', input_schema: { type: 'object', properties: {} } }]);
  });

  it('chat body: parts, images, tool fields and blank reasoning', () => {
    const list: ChatMessage[] = [
      { role: 'user', content: [{ type: 'text', text: 'a', cacheControl: true }, { type: 'text', text: 'b' }] },
      { role: 'user', content: [{ type: 'text', text: 'see' }, { type: 'image', mediaType: 'image/png', dataBase64: 'QQ==' }] },
      { role: 'assistant', content: '', reasoning_content: '  ', tool_calls: [{ id: 'c', type: 'function', function: { name: 'f', arguments: '{}' } }] },
      { role: 'tool', content: 'r', tool_call_id: 'c', name: 'f' },
    ];
    expect((body({}, {}, list) as { messages: unknown }).messages).toEqual([
      { role: 'user', content: 'ab' },
      { role: 'user', content: [{ type: 'text', text: 'see' }, { type: 'image_url', image_url: { url: 'data:image/png;base64,QQ==' } }] },
      { role: 'assistant', content: '', tool_calls: list[2].tool_calls },
      { role: 'tool', content: 'r', tool_call_id: 'c', name: 'f' },
    ]);
  });

  it.each([
    ['gpt-5.4-mini on openai', { model: 'gpt-5.4-mini' }, { max_tokens: 1_000, temperature: 0.5, top_p: 1 }, { max_completion_tokens: 1_000, stream_options: { include_usage: true } }, ['max_tokens', 'temperature', 'top_p']],
    ['o3 on openai with effort', { model: 'o3' }, { reasoning: { mode: 'medium' } }, { reasoning_effort: 'medium' }, []],
    ['gpt5 family on azure', { provider: 'azure', customEndpoint: AZ, model: 'dep', azureModelFamily: 'gpt5' }, { max_tokens: 9, temperature: 1 }, { max_completion_tokens: 9 }, ['temperature', 'model']],
    ['kimi drops temperature', { provider: 'custom', customEndpoint: 'https://api.example.com/v1', model: 'moonshotai/kimi-k2.6' }, { temperature: 0.7 }, {}, ['temperature']],
    ['kimi by endpoint', { provider: 'custom', customEndpoint: 'https://api.moonshot.cn/v1', model: 'x' }, { temperature: 0.7 }, {}, ['temperature']],
    ['deepseek high without room', { provider: 'custom', customEndpoint: 'https://api.deepseek.com/v1', model: 'deepseek-v4-pro' }, { max_tokens: 10_000, reasoning: { mode: 'high' } }, { thinking: { type: 'disabled' } }, ['reasoning_effort']],
    ['deepseek high with room', { provider: 'custom', customEndpoint: 'https://api.deepseek.com/v1', model: 'deepseek-v4-pro' }, { max_tokens: 20_000, reasoning: { mode: 'high' } }, { thinking: { type: 'enabled' }, reasoning_effort: 'high' }, []],
    ['deepseek off', { provider: 'custom', customEndpoint: 'https://x.example/v1', model: 'DeepSeek-V3' }, { reasoning: { mode: 'off' } }, { thinking: { type: 'disabled' } }, []],
    ['deepseek auto adds nothing', { provider: 'custom', customEndpoint: 'https://api.deepseek.com/v1', model: 'deepseek-chat' }, {}, {}, ['thinking', 'reasoning_effort']],
    ['qwen3 off', { provider: 'custom', customEndpoint: 'https://x.example/v1', model: 'qwen3-max' }, { reasoning: { mode: 'off' } }, { chat_template_kwargs: { enable_thinking: false } }, ['reasoning_effort']],
    ['qwen3 low without room suppresses the effort', { provider: 'custom', customEndpoint: 'https://x.example/v1', model: 'qwen3-max' }, { max_tokens: 1_000, reasoning: { mode: 'low' } }, { chat_template_kwargs: { enable_thinking: false } }, ['reasoning_effort']],
    ['mimo by endpoint with room', { provider: 'custom', customEndpoint: 'https://api.xiaomimimo.com/v1', model: 'm' }, { max_tokens: 8_000, reasoning: { mode: 'low' } }, { chat_template_kwargs: { enable_thinking: true }, reasoning_effort: 'low' }, []],
    ['glm-5 on zhipu', { provider: 'custom', customEndpoint: 'https://open.bigmodel.cn/api/paas/v4', model: 'glm-5' }, { max_tokens: 100, reasoning: { mode: 'max' } }, { thinking: { type: 'disabled' } }, ['reasoning_effort']],
    ['glm-5 elsewhere gets only the effort', { provider: 'custom', customEndpoint: 'https://x.example/v1', model: 'glm-5' }, { reasoning: { mode: 'max' } }, { reasoning_effort: 'high' }, ['thinking']],
    ['ollama gets no effort', { provider: 'ollama', model: 'llama3' }, { reasoning: { mode: 'high' } }, {}, ['reasoning_effort', 'stream_options']],
  ])('reasoning mapping: %s', (_n, config, options, present, absent) => {
    const b = body(config as Partial<LlmConfig>, options as StreamChatOptions);
    expect(b).toMatchObject(present);
    for (const k of absent as string[]) expect(b).not.toHaveProperty(k);
  });

  it('merges two system messages for Qwen 3.6', () => {
    const list: ChatMessage[] = [
      { role: 'system', content: 'A' },
      { role: 'user', content: 'U' },
      { role: 'system', content: 'B' },
    ];
    const b = body({ provider: 'custom', customEndpoint: 'https://x.example/v1', model: 'qwen3.6-plus' }, {}, list) as { messages: unknown[] };
    expect(b.messages).toEqual([
      { role: 'system', content: 'A\n\nB' },
      { role: 'user', content: 'U' },
    ]);
    const other = body({ provider: 'custom', customEndpoint: 'https://x.example/v1', model: 'qwen3-max' }, {}, list) as { messages: unknown[] };
    expect(other.messages).toHaveLength(3);
  });

  it('responses body', () => {
    const list: ChatMessage[] = [{ role: 'user', content: [{ type: 'text', text: 'q' }, { type: 'image', mediaType: 'image/jpeg', dataBase64: 'AA' }] }];
    expect(body({ provider: 'custom', apiMode: 'responses', customEndpoint: 'https://x.example/v1', model: 'r' }, { max_tokens: 50, stop: ['x'], reasoning: { mode: 'max' }, tools: [] }, list)).toEqual({
      model: 'r',
      input: [{ role: 'user', content: [{ type: 'input_text', text: 'q' }, { type: 'input_image', image_url: 'data:image/jpeg;base64,AA' }] }],
      stream: true,
      max_output_tokens: 50,
      stop: ['x'],
      reasoning: { effort: 'high' },
    });
  });

  // One agent turn in each wire format's own shape: the offered tools, the assistant's calls after
  // its text, and each result tied to the call it answers.
  const agentTurn: ChatMessage[] = [
    { role: 'system', content: 'S' },
    { role: 'user', content: '第3章讲了什么？' },
    { role: 'assistant', content: '我先看目录。', tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'list_chapters', arguments: '' } }] },
    { role: 'tool', content: '可用章节列表', tool_call_id: 'call_1', name: 'list_chapters' },
    { role: 'assistant', content: '', tool_calls: [{ id: 'call_2', type: 'function', function: { name: 'read_chapter', arguments: '{"name":"第3章"}' } }] },
    { role: 'tool', content: [{ type: 'text', text: '林舟' }], tool_call_id: 'call_2', name: 'read_chapter' },
  ];
  const readTool = { type: 'function' as const, function: { name: 'read_chapter', description: '读章节', parameters: { type: 'object', properties: { name: { type: 'string' } } } } };
  const listTool = { type: 'function' as const, function: { name: 'list_chapters' } };
  it.each([
    [
      'chat completions',
      { provider: 'custom', customEndpoint: 'https://x.example/v1', model: 'm' },
      'messages',
      [
        { role: 'system', content: 'S' },
        { role: 'user', content: '第3章讲了什么？' },
        { role: 'assistant', content: '我先看目录。', tool_calls: agentTurn[2].tool_calls },
        { role: 'tool', content: '可用章节列表', tool_call_id: 'call_1', name: 'list_chapters' },
        { role: 'assistant', content: '', tool_calls: agentTurn[4].tool_calls },
        { role: 'tool', content: '林舟', tool_call_id: 'call_2', name: 'read_chapter' },
      ],
      [readTool, listTool],
      'auto',
    ],
    [
      'responses',
      { provider: 'custom', apiMode: 'responses', customEndpoint: 'https://x.example/v1', model: 'm' },
      'input',
      [
        { role: 'system', content: 'S' },
        { role: 'user', content: '第3章讲了什么？' },
        { role: 'assistant', content: '我先看目录。' },
        { type: 'function_call', call_id: 'call_1', name: 'list_chapters', arguments: '{}' },
        { type: 'function_call_output', call_id: 'call_1', output: '可用章节列表' },
        { type: 'function_call', call_id: 'call_2', name: 'read_chapter', arguments: '{"name":"第3章"}' },
        { type: 'function_call_output', call_id: 'call_2', output: '林舟' },
      ],
      [
        { type: 'function', name: 'read_chapter', description: '读章节', parameters: readTool.function.parameters },
        { type: 'function', name: 'list_chapters', parameters: { type: 'object', properties: {} } },
      ],
      'auto',
    ],
    [
      'anthropic messages',
      { provider: 'custom', apiMode: 'anthropic_messages', customEndpoint: 'https://x.example/v1', model: 'm' },
      'messages',
      [
        { role: 'user', content: '第3章讲了什么？' },
        { role: 'assistant', content: [{ type: 'text', text: '我先看目录。' }, { type: 'tool_use', id: 'call_1', name: 'list_chapters', input: {} }] },
        { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'call_1', content: '可用章节列表' }] },
        { role: 'assistant', content: [{ type: 'tool_use', id: 'call_2', name: 'read_chapter', input: { name: '第3章' } }] },
        { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'call_2', content: '林舟' }] },
      ],
      [
        { name: 'read_chapter', description: '读章节', input_schema: readTool.function.parameters },
        { name: 'list_chapters', input_schema: { type: 'object', properties: {} } },
      ],
      { type: 'auto' },
    ],
  ])('an agent turn in the %s shape', (_n, config, key, turns, tools, choice) => {
    const b = body(config as Partial<LlmConfig>, { tools: [readTool, listTool] }, agentTurn) as Record<string, unknown>;
    expect(b[key]).toEqual(turns);
    expect(b.tools).toEqual(tools);
    expect(b.tool_choice).toEqual(choice);
  });

  it.each([
    [undefined, 'auto'],
    ['none', 'none'],
    ['required', 'required'],
    [{ type: 'function', function: { name: 'read' } }, { type: 'function', name: 'read' }],
  ])('Responses tool choice %j → %j', (toolChoice, expected) => {
    const b = body({ provider: 'custom', apiMode: 'responses', customEndpoint: 'https://x.example/v1' }, { tools: [listTool], toolChoice }) as Record<string, unknown>;
    expect(b.tool_choice).toEqual(expected);
  });

  it.each([
    ['low with 1,500 sends no thinking', { max_tokens: 1_500, reasoning: { mode: 'low' }, temperature: 0.2 }, undefined, 0.2],
    ['high with 20,000 sends 8,192', { max_tokens: 20_000, reasoning: { mode: 'high' }, temperature: 0.2 }, { type: 'enabled', budget_tokens: 8_192 }, undefined],
    ['custom budget is bounded by max_tokens − 512', { max_tokens: 3_000, reasoning: { mode: 'custom', budgetTokens: 50_000 } }, { type: 'enabled', budget_tokens: 2_488 }, undefined],
  ])('anthropic thinking: %s', (_n, options, thinking, temperature) => {
    const b = body({ provider: 'anthropic', model: 'claude-sonnet-5' }, options as StreamChatOptions) as Record<string, unknown>;
    expect(b.thinking).toEqual(thinking);
    expect(b.temperature).toBe(temperature);
  });

  it('anthropic body: system text, cache marks, images, default max_tokens and stop list', () => {
    const list: ChatMessage[] = [
      { role: 'system', content: [{ type: 'text', text: 'rules', cacheControl: true }, { type: 'image', mediaType: 'image/png', dataBase64: 'x' }] },
      { role: 'system', content: 'more' },
      { role: 'user', content: [{ type: 'text', text: 'hi', cacheControl: true }] },
      { role: 'assistant', content: [{ type: 'text', text: 'a' }, { type: 'text', text: 'b' }] },
    ];
    expect(body({ provider: 'anthropic', model: 'c' }, { stop: 'END' }, list)).toEqual({
      model: 'c',
      messages: [
        { role: 'user', content: [{ type: 'text', text: 'hi', cache_control: { type: 'ephemeral' } }] },
        { role: 'assistant', content: 'ab' },
      ],
      system: [
        { type: 'text', text: 'rules', cache_control: { type: 'ephemeral' } },
        { type: 'text', text: '\n' },
        { type: 'text', text: 'more' },
      ],
      stream: true,
      max_tokens: 30_720,
      stop_sequences: ['END'],
    });
    expect((body({ provider: 'anthropic' }) as { system: unknown }).system).toBe('S');
  });

  it('gemini body', () => {
    const list: ChatMessage[] = [
      { role: 'system', content: 'S' },
      { role: 'user', content: [{ type: 'text', text: 'q' }, { type: 'image', mediaType: 'image/png', dataBase64: 'AA' }] },
      { role: 'assistant', content: 'a' },
    ];
    expect(body({ provider: 'google', model: 'gemini-3.6-flash' }, { max_tokens: 99, stop: 'x', temperature: 0 }, list)).toEqual({
      contents: [
        { role: 'user', parts: [{ text: 'q' }, { inline_data: { mime_type: 'image/png', data: 'AA' } }] },
        { role: 'model', parts: [{ text: 'a' }] },
      ],
      systemInstruction: { parts: [{ text: 'S' }] },
      generationConfig: { temperature: 0, maxOutputTokens: 99, stopSequences: ['x'], thinkingConfig: { includeThoughts: false } },
    });
    expect(body({ provider: 'google', model: 'gemini-1.5' }, { reasoning: { mode: 'off' } })).toMatchObject({ generationConfig: { thinkingConfig: { thinkingBudget: 0 } } });
    expect(body({ provider: 'google', model: 'gemini-1.5' })).not.toHaveProperty('generationConfig');
  });
});

describe('prompt-cache key', () => {
  const marked: ChatMessage[] = [
    { role: 'system', content: [{ type: 'text', text: 'stable', cacheControl: true }, { type: 'text', text: 'dynamic' }] },
    { role: 'user', content: 'q' },
  ];

  it('is derived from the first marked prefix for OpenAI targets only', async () => {
    const a = await applyPromptCacheKey(base, marked, { promptCacheKey: 'caller' });
    expect(a.promptCacheKey).toMatch(/^[0-9a-f]{64}$/);
    const changedTail = await applyPromptCacheKey(base, [{ ...marked[0], content: [{ type: 'text', text: 'stable', cacheControl: true }, { type: 'text', text: 'other' }] }, marked[1]], {});
    expect(changedTail.promptCacheKey).toBe(a.promptCacheKey);
    expect((await applyPromptCacheKey(base, msgs, { promptCacheKey: 'caller' })).promptCacheKey).toBeUndefined();
    expect((await applyPromptCacheKey({ ...base, provider: 'custom', customEndpoint: 'https://api.example.com/v1' }, marked, {})).promptCacheKey).toBeUndefined();
    expect((await applyPromptCacheKey({ ...base, provider: 'custom', customEndpoint: 'https://api.openai.com/v1' }, marked, {})).promptCacheKey).toMatch(/^[0-9a-f]{64}$/);
    const sent = getProviderConfig(base).buildBody(marked, a) as Record<string, unknown>;
    expect(sent.prompt_cache_key).toBe(a.promptCacheKey);
  });

  it('hashes like the platform digest', async () => {
    for (const text of ['', 'abc', '中文与 emoji 😀', 'x'.repeat(55), 'x'.repeat(56), 'x'.repeat(64), 'x'.repeat(1_000)]) {
      expect(sha256HexSync(text)).toBe(await sha256Hex(text));
    }
    expect(sha256HexSync('abc')).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  });
});
