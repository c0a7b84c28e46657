import { describe, expect, it } from 'vitest';
import { installFakeFiles } from './test-support/fake-files';
import { readFile, writeFileAtomic } from './fs';
import { keepDamagedFileAside, salvageJsonMembers, salvageJsonRecords } from './keep-aside';

describe('keepDamagedFileAside', () => {
  it('copies the damaged file beside itself and leaves the original in place', async () => {
    installFakeFiles();
    await writeFileAtomic('/p/.kavi/store.json', '{"a":1,');
    const aside = await keepDamagedFileAside('/p/.kavi/store.json', () => 1700000000123);
    expect(aside).toBe('/p/.kavi/store.json.corrupt-1700000000123');
    expect(await readFile(aside)).toBe('{"a":1,');
    expect(await readFile('/p/.kavi/store.json')).toBe('{"a":1,');
  });

  it('rejects when there is nothing to copy, so the caller does not save over it', async () => {
    installFakeFiles();
    await expect(keepDamagedFileAside('/p/.kavi/missing.json', () => 1)).rejects.toBeTruthy();
  });
});

describe('salvaging what still parses of a damaged store file', () => {
  it.each([
    ['a whole array', '[{"a":1},{"b":2}]', undefined, [{ a: 1 }, { b: 2 }]],
    ['a file cut short inside a record', '[{"a":1},{"b":2},{"c":', undefined, [{ a: 1 }, { b: 2 }]],
    ['a file cut short after a comma', '[1, 2, ', undefined, [1, 2]],
    ['a record damaged in the middle', '[{"a":1},{"b":},{"c":3}]', undefined, [{ a: 1 }, { c: 3 }]],
    ['brackets, commas and escaped quotes inside strings', '[{"t":"say \\"hi\\", ]}"},{"n":2}]', undefined, [{ t: 'say "hi", ]}' }, { n: 2 }]],
    ['the array under a key, not the first one', '{"other":[9],"conversations":[{"id":"1"},{"id":', 'conversations', [{ id: '1' }]],
    ['no array at all', 'not json', undefined, []],
    ['a key that is not there', '{"other":[1]}', 'conversations', []],
  ])('records: %s', (_, text, key, expected) => {
    expect(salvageJsonRecords(text, key)).toEqual(expected);
  });

  it.each([
    ['an object cut short', '{"ignored":{"a":true,"b":{"x":[1,2]},"c":', 'ignored', { a: true, b: { x: [1, 2] } }],
    ['a member damaged in the middle', '{"a":1,"b":,"c":"},"}', undefined, { a: 1, c: '},' }],
    ['a key holding a comma', '{"k,1":1,"k2":[3,4]}', undefined, { 'k,1': 1, k2: [3, 4] }],
    ['the object under a key after another one', '{"chapters":{"1":{"n":1}},"runStates":{"c1":{"s":"done"},"c2":', 'runStates', { c1: { s: 'done' } }],
    ['no object at all', '', undefined, {}],
  ])('members: %s', (_, text, key, expected) => {
    expect(salvageJsonMembers(text, key)).toEqual(expected);
  });
});
