// FNV-1a 64 over UTF-8 bytes, and a cheap change test for large texts that hashes only the head and
// the tail together with the length.
export const CONTENT_FINGERPRINT_LIMIT = 1_048_576;

const OFFSET = 0xcbf29ce484222325n;
const PRIME = 0x100000001b3n;
const MASK = 0xffffffffffffffffn;
const encoder = new TextEncoder();

export function fnv1a64Hex(input: string | Uint8Array): string {
  // TextEncoder turns a lone surrogate into U+FFFD (EF BF BD), which is the encoding we want.
  const bytes = typeof input === 'string' ? encoder.encode(input) : input;
  let hash = OFFSET;
  for (let i = 0; i < bytes.length; i++) {
    hash ^= BigInt(bytes[i]);
    hash = (hash * PRIME) & MASK;
  }
  return hash.toString(16).padStart(16, '0');
}

/** The same function under the name some callers use. */
export const fnv1aHex = fnv1a64Hex;

export function contentFingerprint(text: string, limit: number = CONTENT_FINGERPRINT_LIMIT): string {
  const n = text.length;
  const head = text.slice(0, limit);
  const tail = n > limit ? text.slice(n - limit) : '';
  return fnv1a64Hex(`${n}|${head}|${tail}`);
}
