// What the import makes of a chosen novel's text before it caches it. `read_file` answers text
// only: UTF-8 as it is, a file with a byte-order mark in its encoding, anything else read as GBK.
// So binary files and UTF-16 without a byte-order mark reach the page as text too (NUL characters,
// replacement characters, control characters, GBK read out of UTF-16 bytes); they are refused
// here with the reason, rather than published as a book of garbage. Which decoding the back end
// used is told by the file's size against the text's length in each encoding, so the writer
// hears when the text was only guessed to be GBK.

// The same ceiling as `read_file`'s for a text file: past it the back end would refuse the read.
export const MAX_NOVEL_MB = 64;
export const MAX_NOVEL_BYTES = MAX_NOVEL_MB * 1024 * 1024;

export type NovelEncoding = 'utf-8' | 'utf-16' | 'gbk';

export interface NovelTextCheck {
  encoding: NovelEncoding;
  /** What the writer should hear about the reading, or null when nothing was guessed. */
  notice: string | null;
}

/** A reason the writer reads: the chosen file is not a novel this import can read. */
export class NovelTextRefused extends Error {}

const mb = (bytes: number) => (bytes / 1048576).toFixed(1);
const percent = (part: number, whole: number) => `${Math.max(1, Math.round((part / whole) * 100))}`;

export function novelTooLargeMessage(bytes: number): string {
  return `小说文件过大（${mb(bytes)} MB），超过 ${MAX_NOVEL_MB} MB 的导入上限。请把它拆成几个较小的 TXT 文件后再导入。`;
}

/** Refuses a file over the ceiling from its size alone, before a byte is read. */
export function checkNovelSize(bytes: number): void {
  if (bytes > MAX_NOVEL_BYTES) throw new NovelTextRefused(novelTooLargeMessage(bytes));
}

interface TextCounts {
  nul: number;
  /** NUL, replacement characters and control characters other than white space. */
  bad: number;
  /** NULs with an ASCII character on one side at least: UTF-16 gives a zero byte to every ASCII
   * character and to the CJK punctuation U+3000–U+30FF, whose other byte is ASCII ("0"). */
  nulBesideAscii: number;
  /** NULs in a run of three or more: zero-filled binary, never UTF-16 text. */
  nulInRun: number;
  utf8Bytes: number;
}

const isAscii = (c: number) => c > 0 && c < 0x80;

function countText(text: string): TextCounts {
  const n: TextCounts = { nul: 0, bad: 0, nulBesideAscii: 0, nulInRun: 0, utf8Bytes: 0 };
  let run = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c !== 0 && run) {
      if (run >= 3) n.nulInRun += run;
      run = 0;
    }
    if (c < 0x80) {
      n.utf8Bytes += 1;
      if (c < 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0b && c !== 0x0c && c !== 0x0d) {
        n.bad++;
        if (c === 0) {
          n.nul++;
          run++;
          if (isAscii(text.charCodeAt(i - 1)) || isAscii(text.charCodeAt(i + 1))) n.nulBesideAscii++;
        }
      }
    } else if (c < 0x800) n.utf8Bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n.utf8Bytes += 4;
      i++;
    } else {
      n.utf8Bytes += 3;
      if (c === 0xfffd) n.bad++;
    }
  }
  if (run >= 3) n.nulInRun += run;
  return n;
}

// A text file holds no NUL at all; a few in a long file are tolerated as damage, more are not.
const nulsMatter = (n: TextCounts, length: number) => n.nul >= 8 && n.nul * 10_000 >= length;
// UTF-16 without a byte-order mark: its NULs stand beside ASCII and come one or two at a time.
// (Random bytes put an ASCII character beside about three NULs in four.) Which byte order it is
// cannot be told reliably once the back end has read the bytes as GBK.
const looksUtf16 = (n: TextCounts) => n.nulBesideAscii >= n.nul * 0.95 && n.nulInRun <= n.nul * 0.05;

/** Whether the text `read_file` answered for a file of `fileSize` bytes is a novel to import,
 * and how it was decoded; refuses binary, mostly undecodable and BOM-less UTF-16 files. */
export function checkNovelText(text: string, fileSize: number): NovelTextCheck {
  const n = countText(text);
  if (nulsMatter(n, text.length)) {
    if (looksUtf16(n)) {
      throw new NovelTextRefused('这个文件像是没有字节顺序标记（BOM）的 UTF-16 文本，无法可靠地读出文字。请用记事本等编辑器把它另存为 UTF-8 编码后再导入。');
    }
    if (n.nul * 2 >= text.length) {
      throw new NovelTextRefused(`文件里 ${percent(n.nul, text.length)}% 的内容是空字符（NUL），这不是文本文件，已拒绝导入。请确认选择的是小说的 TXT 文件。`);
    }
    throw new NovelTextRefused(`文件里混有空字符（NUL）和无法识别的字节（约 ${percent(n.bad, text.length)}%），这不像文本文件，已拒绝导入。请确认选择的是小说的 TXT 文件。`);
  }
  if (n.bad >= 4 && n.bad * 50 >= text.length) {
    throw new NovelTextRefused(`文件里约 ${percent(n.bad, text.length)}% 的内容无法识别为文字（乱码或控制字符），可能不是文本文件或编码无法识别，已拒绝导入。请把它另存为 UTF-8 编码的 TXT 文件后再导入。`);
  }
  if (n.utf8Bytes === fileSize || n.utf8Bytes + 3 === fileSize) return { encoding: 'utf-8', notice: null };
  // A byte-order mark named UTF-16: two bytes per code unit after the mark (an odd last byte is
  // answered as one replacement character).
  if (text.length * 2 + 2 === fileSize || text.length * 2 + 1 === fileSize) return { encoding: 'utf-16', notice: null };
  return { encoding: 'gbk', notice: '文件不是 UTF-8 编码，已按 GBK（简体中文）编码读出；如果章节里出现乱码，请把文件另存为 UTF-8 后重新导入。' };
}

/** The part of an error the writer can read: our own reasons and the back end's Chinese ones. */
export function writerReason(err: unknown): string {
  const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return /[\u3400-\u9fff]/.test(message) ? message : '';
}
