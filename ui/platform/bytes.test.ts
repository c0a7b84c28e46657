import { describe, expect, it } from 'vitest';
import { encodeBase64 } from './bytes';

describe('encodeBase64', () => {
  // Lengths around the slice size, where a slice that is not a multiple of 3 bytes would put
  // padding in the middle of the text.
  it.each([0, 1, 2, 3, 3 * 8192 - 1, 3 * 8192, 3 * 8192 + 1, 100_003])('%i bytes read back as the same bytes', (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 131 + 7) & 0xff);
    const text = encodeBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString('base64'));
    // The same text with and without the engine's own encoder.
    const plain = bytes.slice() as Uint8Array & { toBase64?: unknown };
    Object.defineProperty(plain, 'toBase64', { value: undefined });
    expect(encodeBase64(plain)).toBe(text);
  });
});
