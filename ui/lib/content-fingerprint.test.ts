import { describe, expect, it } from 'vitest';
import { CONTENT_FINGERPRINT_LIMIT, contentFingerprint, fnv1a64Hex } from './content-fingerprint';

describe('fnv1a64Hex', () => {
  it.each([
    ['', 'cbf29ce484222325'],
    ['a', 'af63dc4c8601ec8c'],
    ['abc', 'e71fa2190541574b'],
    ['3|abc|', '01a94f9b2551f7f6'],
  ])('hashes %j', (input, hex) => {
    expect(fnv1a64Hex(input)).toBe(hex);
  });

  it('hashes text as UTF-8 and a lone surrogate as U+FFFD', () => {
    expect(fnv1a64Hex('林')).toBe(fnv1a64Hex(new Uint8Array([0xe6, 0x9e, 0x97])));
    expect(fnv1a64Hex('\ud83d')).toBe(fnv1a64Hex(new Uint8Array([0xef, 0xbf, 0xbd])));
  });
});

describe('contentFingerprint', () => {
  it('hashes length, head and (empty) tail', () => {
    expect(contentFingerprint('abc')).toBe('01a94f9b2551f7f6');
  });

  it('adds the tail only once the text is longer than the limit', () => {
    const exact = 'x'.repeat(CONTENT_FINGERPRINT_LIMIT);
    expect(contentFingerprint(exact)).toBe(fnv1a64Hex(`${CONTENT_FINGERPRINT_LIMIT}|${exact}|`));
    const longer = `${exact}y`;
    const tail = longer.slice(1);
    expect(contentFingerprint(longer)).toBe(fnv1a64Hex(`${CONTENT_FINGERPRINT_LIMIT + 1}|${exact}|${tail}`));
  });

  it('tells apart texts that differ only in the middle beyond the limit only by length', () => {
    expect(contentFingerprint('abcdef', 2)).toBe(contentFingerprint('abXXef', 2));
    expect(contentFingerprint('abcdef', 2)).not.toBe(contentFingerprint('abcdeg', 2));
  });

  it('cuts through a surrogate pair in code units', () => {
    // "😀" is two code units; a limit of 1 leaves a lone half in the head and in the tail.
    expect(contentFingerprint('😀', 1)).toBe(fnv1a64Hex(new Uint8Array([0x32, 0x7c, 0xef, 0xbf, 0xbd, 0x7c, 0xef, 0xbf, 0xbd])));
  });
});
