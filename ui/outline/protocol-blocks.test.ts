import { describe, expect, it } from 'vitest';
import { findBalancedObject } from './protocol-blocks';

/** The plain reading the shared brace pass must agree with: walk from the first "{" after `from`,
 * counting braces outside double-quoted strings, a backslash escaping the next character in one. */
function reference(text: string, from: number): { start: number; end: number } | null {
  const start = text.indexOf('{', from);
  if (start < 0) return null;
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{') depth++;
    else if (c === '}' && --depth === 0) return { start, end: i + 1 };
  }
  return null;
}

const everyStart = (text: string) => Array.from({ length: text.length + 1 }, (_, from) => [from, findBalancedObject(text, from)] as const);
const expected = (text: string) => Array.from({ length: text.length + 1 }, (_, from) => [from, reference(text, from)] as const);

describe('balanced objects', () => {
  it.each([
    ['nested', '前言 {"a":{"b":1}} 后记'],
    ['a brace inside a string', '{"s":"} 与 {"}'],
    ['an escaped quote', '{"s":"他说\\"}\\"完"} 尾'],
    ['an escaped backslash before the quote', '{"s":"C:\\\\"} {"t":1}'],
    ['three backslashes, the quote still escaped', '{"s":"\\\\\\"}"}'],
    ['a string never closed', '{"s":"没有结束 } }'],
    ['a quote before the first brace', '"{" {"a":"}"} }'],
    ['closed only by the last brace', `${'{ "a": { <!-- x --> '.repeat(50)}}`],
    ['no brace at all', '只有文字 "和引号"'],
    ['a long walk of strings before the one closing brace', `{${'"甲" '.repeat(300)}}`],
    ['a long walk of strings, one closing brace short', `{ {${'"乙{" '.repeat(300)}}`],
    ['closers without openers', '}} {"a":1} }'],
    ['as many closing braces at the end as opening ones', `${'{ "a": '.repeat(300)}${'}'.repeat(300)}`],
    ['one closing brace short at the end', `${'{ "a": '.repeat(300)}${'}'.repeat(299)}`],
    ['closing braces inside strings, which close nothing', `${'{ "}" '.repeat(200)}${'}'.repeat(199)}`],
    ['enough closing braces only when those in strings are counted', `${'{ "}}" '.repeat(100)}${'}'.repeat(100)}`],
  ])('%s: every starting place reads as a plain walk does', (_n, text) => {
    expect(everyStart(text)).toEqual(expected(text));
  });

  it('answers the same whichever start is asked first', () => {
    // The pass a text shares goes only as far as the questions so far needed; a later question
    // about an earlier brace must not read from where the pass stopped.
    for (const body of [`${'{ "a": { "b": "{" '.repeat(80)}${'}'.repeat(120)}`, `{"x":{"y":1}} {"z":"}"} ${'{ '.repeat(40)}${'}'.repeat(30)}`]) {
      const text = `倒序 ${body}`;
      const backwards = Array.from({ length: text.length + 1 }, (_, i) => text.length - i).map((from) => [from, findBalancedObject(text, from)] as const);
      expect(backwards.reverse()).toEqual(expected(text));
    }
  });

  // Texts with few closing braces are settled by a short walk, those with many by the shared pass.
  it.each([
    ['short mixed texts', 200, 5, 60, ['{', '}', '"', '\\', '文', 'a', ' ', '<!-- outline_plan -->']],
    ['long texts with many closing braces', 12, 600, 1200, ['{', '}', '"', '\\', '文', 'a', ' ']],
    ['long texts with few closing braces', 12, 600, 1200, ['{', '{', '"', '\\', '文', ...Array<string>(36).fill(' '), '}']],
  ] as const)('agrees with the plain walk on %s', (_n, rounds, shortest, longest, pieces) => {
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
    for (let round = 0; round < rounds; round++) {
      const length = shortest + Math.floor(random() * (longest - shortest));
      const text = Array.from({ length }, () => pieces[Math.floor(random() * pieces.length)]).join('');
      expect(everyStart(text), text).toEqual(expected(text));
    }
  });
});
