import { describe, expect, it } from 'vitest';
import { copyFor, rememberCopySource, replacedText, utf8Length } from './result-copy';

// The same replacements as the back end's copy entry makes them: the page sends a copy only when
// its own replacement gives the bytes it would have written, so both must agree case by case.
describe('replacing texts as the back end’s copy does', () => {
  const body = '{\n  "id": "ev-task1-1",\n  "taskId": "task1",\n  "text": "林砚说：灯灭"\n}';
  it.each([
    ['no pairs', [], body],
    ['the longer id first, so the task id inside it is not replaced again', [['ev-task1-1', 'ev-task2-1'], ['task1', 'task2']], body.replace('ev-task1-1', 'ev-task2-1').replace('"task1"', '"task2"')],
    ['a replacement is not scanned again', [['task1', 'task11']], body.replaceAll('task1', 'task11')],
    ['the first pair in the list wins where two start at one place', [['task', 'X'], ['task1', 'Y']], body.replaceAll('task', 'X')],
    ['text beyond ASCII', [['灯灭', '城门']], body.replace('灯灭', '城门')],
    ['an empty text to find is ignored', [['', 'x']], body],
  ] as Array<[string, Array<[string, string]>, string]>)('%s', (_name, pairs, expected) => {
    expect(replacedText(body, pairs)).toBe(expected);
  });

  it('finds matches that touch and that reach the end', () => {
    expect(replacedText('aaaaa', [['aa', 'b']])).toBe('bba');
    expect(replacedText('xyxy', [['xy', 'z']])).toBe('zz');
  });

  it('counts the bytes of a text as UTF-8 does', () => {
    for (const text of ['abc', '林砚', 'é', '😀', 'a林😀é']) expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
  });

  it('gives a copy only when the record’s text, replaced, is exactly what would be written', () => {
    const output = { result: { taskId: 'task1' } };
    rememberCopySource(output, { source: '/p/r.json', offset: 10, text: '{"taskId":"task1"}', sha256: 'a'.repeat(64), replace: [['"task1"', '"task2"']] });
    expect(copyFor(output, '{"taskId":"task2"}')).toEqual({ source: '/p/r.json', offset: 10, length: 18, sha256: 'a'.repeat(64), replace: [['"task1"', '"task2"']] });
    expect(copyFor(output, '{"taskId": "task2"}')).toBeNull();
    expect(copyFor({ result: {} }, '{"taskId":"task2"}')).toBeNull();
  });
});
