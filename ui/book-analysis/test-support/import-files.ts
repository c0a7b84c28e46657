// What the import's tests need from the back end: the text `read_file` answers for a file's bytes.
// Node's own decoder, the WHATWG one: a test environment's page decoder may differ in GBK.
import { TextDecoder } from 'node:util';

/** The text `read_file` answers for these bytes: UTF-8 as it is, a byte-order mark's encoding,
 * else the WHATWG GBK decoder (the back end's own rule). */
export function readFileAnswer(bytes: Uint8Array): string {
  const rest = (n: number) => bytes.subarray(n);
  const bom = bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf;
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bom ? rest(3) : bytes);
  } catch {
    // Not UTF-8: one of the rules below.
  }
  if (bom) return new TextDecoder('utf-8', { ignoreBOM: true }).decode(rest(3));
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder('utf-16le', { ignoreBOM: true }).decode(rest(2));
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder('utf-16be', { ignoreBOM: true }).decode(rest(2));
  return new TextDecoder('gbk').decode(bytes);
}
