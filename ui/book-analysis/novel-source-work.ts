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

export async function digestNovelSource(text: string): Promise<NovelDigests> {
  const [sha256, textSha256] = await Promise.all([sha256Hex(normalised(text)), sha256Hex(text)]);
  return { sha256, textSha256 };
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
