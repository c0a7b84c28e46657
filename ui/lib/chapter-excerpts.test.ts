import { describe, expect, it } from 'vitest';
import { extractJsonObject } from './chapter-excerpts';

describe('extractJsonObject', () => {
  it.each([
    ['words around an object with a "}" inside a string', '好的：{"title":"a}b","n":1} 以上。', { title: 'a}b', n: 1 }],
    ['an escaped quote inside a string', '{"q":"他说\\"}\\"","k":2}', { q: '他说"}"', k: 2 }],
    ['a fenced block', '说明\n```json\n{"a": [1, 2]}\n```\n结束', { a: [1, 2] }],
    ['an unclosed fence', '```JSON\n{"a": 1}', { a: 1 }],
    ['an object that is never closed', '{"title": "长夜", "tags": ["a", "b"', { title: '长夜', tags: ['a', 'b'] }],
    ['a trailing comma', '{"a": 1,}', { a: 1 }],
    ['nested objects', 'x {"a": {"b": {"c": 1}}} y {"z": 2}', { a: { b: { c: 1 } } }],
  ])('reads %s', (_name, text, expected) => {
    expect(extractJsonObject(text)).toEqual(expected);
  });

  it.each([
    ['a list only', '[1, 2, 3]'],
    ['no brace at all', '没有 JSON'],
    ['an empty reply', ''],
  ])('answers null for %s', (_name, text) => {
    expect(extractJsonObject(text)).toBeNull();
  });
});
