// Everything the import works out from a novel's whole text, done in one pass off the page's main
// thread (novel-source.worker.ts): on a five-million-character novel each of these takes from a
// few tens to a few hundred milliseconds, which on the main thread would freeze the page.
import { CONTENT_FINGERPRINT_LIMIT } from '../lib/content-fingerprint';
import { sha256Hex } from '../llm/sha256';
import { checkNovelText, NovelTextRefused, type NovelEncoding } from './novel-text';
import { splitNovelIntoChapters, type SplitChapter } from './split-chapters';

// The library's normalisation of a novel's text (a leading byte-order mark dropped, every line end
// LF), written here again because the library's module brings the file service with it, which a
// worker has no use for; the tests hold the two digests equal.
const normalised = (text: string) => text.replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n');

const encoder = new TextEncoder();

/** `contentFingerprint` of the text (FNV-1a 64 over the UTF-8 bytes of its length, head and tail),
 * the 64-bit product kept in two 32-bit halves: the same value, some thirty times faster than a
 * BigInt a byte (about 300 ms for a long novel's two megabytes of head and tail). */
export function fastContentFingerprint(text: string): string {
  const n = text.length;
  const limit = CONTENT_FINGERPRINT_LIMIT;
  const bytes = encoder.encode(`${n}|${text.slice(0, limit)}|${n > limit ? text.slice(n - limit) : ''}`);
  let hi = 0xcbf29ce4;
  let lo = 0x84222325;
  for (let i = 0; i < bytes.length; i++) {
    lo = (lo ^ bytes[i]) >>> 0;
    // Times 0x100000001b3 is times 0x1b3 plus a shift left by 40 bits, of which only the low
    // word's low 24 bits stay, in the high word.
    const low = lo * 0x1b3;
    const next = low >>> 0;
    hi = (Math.imul(hi, 0x1b3) + (low - next) / 4294967296 + (lo << 8)) >>> 0;
    lo = next;
  }
  return hi.toString(16).padStart(8, '0') + lo.toString(16).padStart(8, '0');
}

export interface NovelSourceFacts {
  /** SHA-256 of the normalised text: the task's `sourceSha256`. */
  sha256: string;
  /** SHA-256 of the text as read, which the back end's `file_digests` gives for a file holding it. */
  textSha256: string;
  /** The library entry's `contentHash`. */
  fingerprint: string;
  chapters: SplitChapter[];
  /** Set when the file's size was given: how it was read, and what the writer should hear. */
  encoding: NovelEncoding | null;
  notice: string | null;
}

/** The three parts of the work, done side by side in three workers: checking the text and cutting it
 * into chapters, its two digests, and its fingerprint. On a long novel each takes some 60-110 ms,
 * and the import's chapters wait for the slowest: with two parts, one of them took twice that. */
export type NovelSourcePart = 'cut' | 'digest' | 'fingerprint';
export const NOVEL_SOURCE_PARTS: readonly NovelSourcePart[] = ['cut', 'digest', 'fingerprint'];
export type NovelCut = Pick<NovelSourceFacts, 'chapters' | 'encoding' | 'notice'>;
export type NovelDigests = Pick<NovelSourceFacts, 'sha256' | 'textSha256'>;

export type NovelSourceAnswer = { cut: NovelCut } | { digests: NovelDigests } | { fingerprint: string } | { refused: string } | { error: string };

/** The text checked as a chosen file (when its size is given) and cut into chapters. */
export function cutNovelSource(text: string, fileSize: number | null): NovelCut {
  const check = fileSize === null ? null : checkNovelText(text, fileSize);
  return { chapters: splitNovelIntoChapters(text), encoding: check?.encoding ?? null, notice: check?.notice ?? null };
}

const hex = (digest: ArrayBuffer) => Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');

/** The UTF-8 bytes of the normalised text made from those of the text: a leading byte-order mark
 * (EF BB BF) dropped, CR LF and a lone CR made LF. A CR byte is only ever a CR in UTF-8. */
export function normalisedBytes(bytes: Uint8Array): Uint8Array {
  const from = bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf ? 3 : 0;
  let cr = bytes.indexOf(13, from);
  if (cr < 0) return from === 0 ? bytes : bytes.subarray(from);
  const out = new Uint8Array(bytes.length - from);
  out.set(bytes.subarray(from, cr));
  let j = cr - from;
  for (let i = cr; i < bytes.length; i++) {
    const b = bytes[i];
    if (b !== 13) out[j++] = b;
    else {
      out[j++] = 10;
      if (bytes[i + 1] === 10) i++;
    }
  }
  return out.subarray(0, j);
}

export async function digestNovelSource(text: string): Promise<NovelDigests> {
  const subtle = typeof crypto !== 'undefined' ? crypto.subtle : undefined;
  if (!subtle) {
    const [sha256, textSha256] = await Promise.all([sha256Hex(normalised(text)), sha256Hex(text)]);
    return { sha256, textSha256 };
  }
  // The text is encoded once (its encoding costs twice its hashing): the normalised text's bytes
  // are made from those bytes, and are the same bytes when there is nothing to normalise.
  const bytes = encoder.encode(text);
  const norm = normalisedBytes(bytes);
  const [sha256, textSha256] = await Promise.all([norm === bytes ? null : subtle.digest('SHA-256', norm as BufferSource), subtle.digest('SHA-256', bytes)]);
  return { sha256: hex(sha256 ?? textSha256), textSha256: hex(textSha256) };
}

/** The facts of `text` worked out on this thread; with the file's size, the text is checked as a
 * chosen file first. */
export async function examineNovelSource(text: string, fileSize: number | null): Promise<NovelSourceFacts> {
  const digests = digestNovelSource(text);
  const cut = cutNovelSource(text, fileSize);
  return { ...(await digests), fingerprint: fastContentFingerprint(text), ...cut };
}

/** The answer a worker posts for its part: a refusal keeps its reason for the writer. */
export async function answerNovelSource(part: NovelSourcePart, text: string, fileSize: number | null): Promise<NovelSourceAnswer> {
  try {
    if (part === 'cut') return { cut: cutNovelSource(text, fileSize) };
    if (part === 'fingerprint') return { fingerprint: fastContentFingerprint(text) };
    return { digests: await digestNovelSource(text) };
  } catch (err) {
    if (err instanceof NovelTextRefused) return { refused: err.message };
    return { error: err instanceof Error ? err.message : String(err) };
  }
}
