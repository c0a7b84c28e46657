import { describe, expect, it } from 'vitest';
import { LlmContextBudgetError } from './budget';
import { estimateTokens, fitMessagesToBudget, IMAGE_TOKEN_ESTIMATE, messageTokens, messagesTokens } from './fit-messages';
import type { ChatMessage } from './types';

describe('estimateTokens', () => {
  it.each([
    ['abcd', 1],
    ['abcde', 2],
    ['中文', 2],
    ['', 0],
    ['ab中', 2],
    ['😀', 1],
    ['a😀b😀', 3],
    ['\ud800', 1],
    ['\udc00', 1],
    ['\ud800\ud800\udc00', 2],
    ['\udc00\ud800', 2],
    ['😀\udc00', 2],
    ['中\ud83d', 2],
  ])('%p → %p', (text, n) => expect(estimateTokens(text)).toBe(n));

  it('counts an image at a fixed estimate, not by the length of its data', () => {
    const photo = 'A'.repeat(1_000_000);
    const m: ChatMessage = { role: 'user', content: [{ type: 'text', text: 'abcd' }, { type: 'image', mediaType: 'image/png', dataBase64: photo }] };
    expect(messageTokens(m)).toBe(4 + 1 + IMAGE_TOKEN_ESTIMATE + estimateTokens('\n'));
  });
});

const long = (n: number, ch = 'x') => ch.repeat(n);

function toolTurn(id: string, resultText = 'result'): ChatMessage[] {
  return [
    { role: 'assistant', content: '', tool_calls: [{ id, type: 'function', function: { name: 'search', arguments: '{"q":"a"}' } }] },
    { role: 'tool', content: resultText, tool_call_id: id },
  ];
}

describe('fitMessagesToBudget', () => {
  it('returns the list unchanged when it fits, and an empty list for any budget', () => {
    const list: ChatMessage[] = [{ role: 'user', content: 'hi' }];
    expect(fitMessagesToBudget(list, 1_000)).toBe(list);
    const empty: ChatMessage[] = [];
    expect(fitMessagesToBudget(empty, 0)).toBe(empty);
    expect(fitMessagesToBudget(empty, Number.NaN)).toBe(empty);
  });

  it.each([0, -1, Number.NaN, Number.POSITIVE_INFINITY])('budget %p throws even for a short list', (budget) => {
    expect(() => fitMessagesToBudget([{ role: 'user', content: 'hi' }], budget)).toThrow(LlmContextBudgetError);
  });

  it('drops the oldest groups first and never keeps a tool result without its call', () => {
    const list: ChatMessage[] = [
      { role: 'system', content: 'rules' },
      { role: 'user', content: long(400, 'a') },
      ...toolTurn('old', long(400, 'b')),
      { role: 'assistant', content: long(400, 'c') },
      { role: 'user', content: 'now please' },
      ...toolTurn('new'),
    ];
    const fitted = fitMessagesToBudget(list, 60);
    expect(fitted[0]).toEqual(list[0]);
    expect(fitted.map((m) => m.tool_call_id ?? m.tool_calls?.[0]?.id ?? m.content)).toEqual(['rules', 'now please', 'new', 'new']);
    for (const [i, m] of fitted.entries()) {
      if (m.role === 'tool') expect(fitted[i - 1].tool_calls?.some((c) => c.id === m.tool_call_id)).toBe(true);
    }
    expect(messagesTokens(fitted)).toBeLessThanOrEqual(60);
  });

  it('cuts a single huge user message to its head and tail around the marker', () => {
    const text = `开头${long(3_000, '文')}结尾`;
    const fitted = fitMessagesToBudget([{ role: 'system', content: 'sys' }, { role: 'user', content: text }], 500);
    const content = fitted[1].content as string;
    expect(content.startsWith('开头')).toBe(true);
    expect(content.endsWith('结尾')).toBe(true);
    expect(content).toContain('\n[内容已压缩，保留首尾]\n');
    expect(messagesTokens(fitted)).toBeLessThanOrEqual(500);
    expect(fitted[0].content).toBe('sys');
  });

  it('shrinks older messages keeping their tail behind the history marker', () => {
    // The answer is the last group, so it is kept and shortened rather than dropped.
    const list: ChatMessage[] = [
      { role: 'user', content: 'question' },
      { role: 'assistant', content: `old-start ${long(2_000, 'y')} old-end` },
    ];
    const fitted = fitMessagesToBudget(list, 120);
    const answer = fitted[1].content as string;
    expect(answer.startsWith('[history truncated]\n')).toBe(true);
    expect(answer.endsWith('old-end')).toBe(true);
    expect(fitted[0].content).toBe('question');
    expect(messagesTokens(fitted)).toBeLessThanOrEqual(120);
  });

  it('throws when the system prompt and the request cannot both keep content', () => {
    const list: ChatMessage[] = [
      { role: 'system', content: long(400, '规') },
      { role: 'user', content: long(400, '问') },
    ];
    const tight = fitMessagesToBudget(list, 12);
    expect(tight.map((m) => m.content)).toEqual(['规', '问']);
    expect(messagesTokens(tight)).toBeLessThanOrEqual(12);
    expect(() => fitMessagesToBudget(list, 8)).toThrow(LlmContextBudgetError);
  });
});
