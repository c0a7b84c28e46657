import { describe, expect, it } from 'vitest';
import { looksLikeReasoningText, stripReasoningParagraphs } from './reasoning-text';
import {
  anthropicParsers,
  chatCompletionsParsers,
  extractReasoningPieces,
  geminiParsers,
  parseStreamError,
  parseToolCallDeltas,
  responsesParsers,
  type LineParsers,
} from './stream-parsers';

const d = (o: unknown) => `data: ${JSON.stringify(o)}`;

type Row = [string, LineParsers, string, string | null, unknown, string | null];

// format, parsers, recorded line, text, usage, finish reason
const rows: Row[] = [
  ['chat: text', chatCompletionsParsers, d({ choices: [{ delta: { content: '你好' } }] }), '你好', null, null],
  ['chat: [DONE]', chatCompletionsParsers, 'data: [DONE]', null, null, null],
  ['chat: event name line', chatCompletionsParsers, 'event: message', null, null, null],
  ['chat: broken JSON', chatCompletionsParsers, 'data: {"choices":', null, null, null],
  ['chat: finish', chatCompletionsParsers, d({ choices: [{ delta: {}, finish_reason: 'length' }] }), null, null, 'length'],
  [
    'chat: usage with cache fields',
    chatCompletionsParsers,
    d({ choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15, prompt_tokens_details: { cached_tokens: 4 }, cache_creation_input_tokens: 2 } }),
    null,
    { inputTokens: 10, outputTokens: 5, totalTokens: 15, cachedInputTokens: 4, cacheWriteInputTokens: 2 },
    null,
  ],
  ['chat: DeepSeek cache hit field', chatCompletionsParsers, d({ usage: { prompt_cache_hit_tokens: 7 } }), null, { cachedInputTokens: 7 }, null],
  ['chat: bad usage numbers are left out', chatCompletionsParsers, d({ usage: { prompt_tokens: -1, completion_tokens: '3', total_tokens: 9.7 } }), null, { totalTokens: 9 }, null],
  ['chat: usage with nothing usable', chatCompletionsParsers, d({ usage: { prompt_tokens: -1, completion_tokens: 'x' } }), null, null, null],
  ['responses: text', responsesParsers, d({ type: 'response.output_text.delta', delta: 'Hi' }), 'Hi', null, null],
  ['responses: other event', responsesParsers, d({ type: 'response.created', delta: 'x' }), null, null, null],
  [
    'responses: completed with usage',
    responsesParsers,
    d({ type: 'response.completed', response: { usage: { input_tokens: 3, output_tokens: 4, total_tokens: 7, input_tokens_details: { cached_tokens: 1 } } } }),
    null,
    { inputTokens: 3, outputTokens: 4, totalTokens: 7, cachedInputTokens: 1 },
    null,
  ],
  ['responses: incomplete', responsesParsers, d({ type: 'response.incomplete', response: { incomplete_details: { reason: 'max_output_tokens' } } }), null, null, 'max_output_tokens'],
  ['anthropic: text delta', anthropicParsers, d({ type: 'content_block_delta', delta: { type: 'text_delta', text: '段落' } }), '段落', null, null],
  ['anthropic: thinking delta is not text', anthropicParsers, d({ type: 'content_block_delta', delta: { type: 'thinking_delta', thinking: 'hmm' } }), null, null, null],
  [
    'anthropic: message_start usage sums cache reads',
    anthropicParsers,
    d({ type: 'message_start', message: { usage: { input_tokens: 10, cache_read_input_tokens: 90 } } }),
    null,
    { inputTokens: 100, cachedInputTokens: 90 },
    null,
  ],
  ['anthropic: message_delta', anthropicParsers, d({ type: 'message_delta', delta: { stop_reason: 'max_tokens' }, usage: { output_tokens: 12 } }), null, { outputTokens: 12 }, 'max_tokens'],
  ['anthropic: [DONE]', anthropicParsers, 'data: [DONE]', null, null, null],
  [
    'gemini: thought part skipped',
    geminiParsers,
    d({ candidates: [{ content: { parts: [{ text: 'plan', thought: true }, { text: '正文' }] }, finishReason: 'STOP' }] }),
    '正文',
    null,
    'STOP',
  ],
  ['gemini: only thoughts', geminiParsers, d({ candidates: [{ content: { parts: [{ text: 'plan', thought: true }] } }] }), null, null, null],
  [
    'gemini: usage metadata',
    geminiParsers,
    d({ usageMetadata: { promptTokenCount: 8, candidatesTokenCount: 2, totalTokenCount: 10, cachedContentTokenCount: 3 } }),
    null,
    { inputTokens: 8, outputTokens: 2, totalTokens: 10, cachedInputTokens: 3 },
    null,
  ],
];

describe('line parsers per wire format', () => {
  it.each(rows)('%s', (_name, parsers, line, text, usage, finish) => {
    expect(parsers.parseStream(line)).toBe(text);
    expect(parsers.parseUsage(line)).toEqual(usage);
    expect(parsers.parseFinishReason(line)).toBe(finish);
  });
});

describe('errors, reasoning pieces and tool-call fragments', () => {
  it.each([
    ['{"error":{"message":" quota exceeded "}}', 'quota exceeded'],
    [d({ error: 'bad key' }), 'bad key'],
    [d({ error: { message: '   ' } }), null],
    ['data: [DONE]', null],
    ['', null],
    ['not json', null],
    [d({ choices: [] }), null],
  ])('parseStreamError(%p) → %p', (line, expected) => {
    expect(parseStreamError(line)).toBe(expected);
  });

  it.each([
    ['chat reasoning_content', d({ choices: [{ delta: { reasoning_content: 'a', reasoning: 'b' } }] }), ['a', 'b']],
    ['responses summary', d({ type: 'response.reasoning_summary_text.delta', delta: 's' }), ['s']],
    ['anthropic thinking', d({ type: 'content_block_delta', delta: { type: 'thinking_delta', thinking: 't' } }), ['t']],
    ['gemini thought part', d({ candidates: [{ content: { parts: [{ text: 'plan', thought: true }, { text: '正文' }] } }] }), ['plan']],
    ['no data prefix', '{"choices":[{"delta":{"reasoning":"x"}}]}', []],
  ])('%s', (_n, line, pieces) => {
    expect(extractReasoningPieces(line)).toEqual(pieces);
  });

  it('reads tool-call fragments, leaving out absent fields', () => {
    const line = d({ choices: [{ delta: { tool_calls: [{ index: 1, id: 'c1', function: { name: 'search', arguments: '{"q' } }, { function: { arguments: '":1}' } }] } }] });
    expect(parseToolCallDeltas(line)).toEqual([
      { index: 1, id: 'c1', name: 'search', arguments: '{"q' },
      { index: 0, arguments: '":1}' },
    ]);
    expect(parseToolCallDeltas('data: [DONE]')).toEqual([]);
  });
});

describe('tool calls streamed in each wire format', () => {
  const ev = (type: string, o: Record<string, unknown>) => d({ type, ...o });
  // Recorded lines of one answer: some text, then two calls whose arguments arrive in pieces.
  const streams: Array<[string, string[]]> = [
    [
      'chat completions',
      [
        d({ choices: [{ delta: { content: '我先看目录。' } }] }),
        d({ choices: [{ delta: { tool_calls: [{ index: 0, id: 'c0', type: 'function', function: { name: 'list_chapters', arguments: '' } }] } }] }),
        d({ choices: [{ delta: { tool_calls: [{ index: 0, function: { arguments: '{}' } }] } }] }),
        d({ choices: [{ delta: { tool_calls: [{ index: 1, id: 'c1', function: { name: 'read_chapter', arguments: '{"na' } }] } }] }),
        d({ choices: [{ delta: { tool_calls: [{ index: 1, function: { arguments: 'me":"第3章"}' } }] } }] }),
        d({ choices: [{ delta: {}, finish_reason: 'tool_calls' }] }),
      ],
    ],
    [
      'responses',
      [
        ev('response.output_text.delta', { delta: '我先看目录。' }),
        ev('response.output_item.added', { output_index: 1, item: { type: 'function_call', id: 'fc_1', call_id: 'c0', name: 'list_chapters', arguments: '' } }),
        ev('response.function_call_arguments.delta', { item_id: 'fc_1', output_index: 1, delta: '{}' }),
        ev('response.function_call_arguments.done', { item_id: 'fc_1', output_index: 1, arguments: '{}' }),
        ev('response.output_item.done', { output_index: 1, item: { type: 'function_call', id: 'fc_1', call_id: 'c0', name: 'list_chapters', arguments: '{}' } }),
        ev('response.output_item.added', { output_index: 2, item: { type: 'function_call', id: 'fc_2', call_id: 'c1', name: 'read_chapter', arguments: '' } }),
        ev('response.function_call_arguments.delta', { item_id: 'fc_2', output_index: 2, delta: '{"na' }),
        ev('response.function_call_arguments.delta', { item_id: 'fc_2', output_index: 2, delta: 'me":"第3章"}' }),
        ev('response.output_item.done', { output_index: 2, item: { type: 'function_call', id: 'fc_2', call_id: 'c1', name: 'read_chapter', arguments: '{"name":"第3章"}' } }),
        ev('response.completed', { response: {} }),
      ],
    ],
    [
      'anthropic messages',
      [
        ev('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
        ev('content_block_delta', { index: 0, delta: { type: 'text_delta', text: '我先看目录。' } }),
        ev('content_block_start', { index: 1, content_block: { type: 'tool_use', id: 'c0', name: 'list_chapters', input: {} } }),
        ev('content_block_delta', { index: 1, delta: { type: 'input_json_delta', partial_json: '{}' } }),
        ev('content_block_stop', { index: 1 }),
        ev('content_block_start', { index: 2, content_block: { type: 'tool_use', id: 'c1', name: 'read_chapter', input: {} } }),
        ev('content_block_delta', { index: 2, delta: { type: 'input_json_delta', partial_json: '{"na' } }),
        ev('content_block_delta', { index: 2, delta: { type: 'input_json_delta', partial_json: 'me":"第3章"}' } }),
        ev('message_delta', { delta: { stop_reason: 'tool_use' } }),
      ],
    ],
  ];
  it.each(streams)('%s: the pieces add up to each call once, in order', (_n, lines) => {
    // Accumulated the way the agent loop does: by position, id and name from whichever piece has them.
    const calls = new Map<number, { id: string; name: string; args: string }>();
    for (const line of lines) {
      for (const f of parseToolCallDeltas(line)) {
        const slot = calls.get(f.index) ?? { id: '', name: '', args: '' };
        if (f.id) slot.id = f.id;
        if (f.name) slot.name = f.name;
        if (f.arguments) slot.args += f.arguments;
        calls.set(f.index, slot);
      }
    }
    expect([...calls.entries()].sort((a, b) => a[0] - b[0]).map(([, c]) => c)).toEqual([
      { id: 'c0', name: 'list_chapters', args: '{}' },
      { id: 'c1', name: 'read_chapter', args: '{"name":"第3章"}' },
    ]);
  });

  it('an Anthropic tool block that arrives with its input whole', () => {
    const line = ev('content_block_start', { index: 0, content_block: { type: 'tool_use', id: 't', name: 'read_chapter', input: { name: '第3章' } } });
    expect(parseToolCallDeltas(line)).toEqual([{ index: 0, id: 't', name: 'read_chapter', arguments: '{"name":"第3章"}' }]);
  });
});

describe('reasoning-text detection', () => {
  it.each([
    ["I'm analyzing the chapter", false],
    ["I'm analyzing the chapter.", true],
    ['**Analyzing the Request**', true],
    ['The user wants a darker ending for the second act.', true],
    ['我们来写第一章。', false],
    ['', false],
    ['She walked into the rain and did not look back.', false],
  ])('looksLikeReasoningText(%p) → %p', (text, expected) => {
    expect(looksLikeReasoningText(text)).toBe(expected);
  });

  it('strips a heading, an English working paragraph and keeps the Chinese chapter', () => {
    const text = "**Analyzing the Request**\n\nI'm focusing on the chapter's pacing and the conflict between the two brothers.\n\n第一章 雨夜\n\n林舟推开门。";
    expect(stripReasoningParagraphs(text)).toBe('第一章 雨夜\n\n林舟推开门。');
  });

  it('keeps a text without reasoning unchanged and empties pure reasoning', () => {
    expect(stripReasoningParagraphs('第一章\n\n正文。')).toBe('第一章\n\n正文。');
    expect(stripReasoningParagraphs("**Planning the Scene**\n\nLet me outline the scene and the dialogue first.")).toBe('');
  });

  it('strips leading reasoning lines that run straight into Chinese text', () => {
    const text = "**Refining the Draft**\nI'm refining the chapter text now.\n林舟推开门，雨还在下。";
    expect(stripReasoningParagraphs(text)).toBe('林舟推开门，雨还在下。');
  });
});
