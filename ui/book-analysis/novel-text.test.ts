// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { toGbk } from '../../bench/import/make-novel.mjs';
import { checkNovelSize, checkNovelText, MAX_NOVEL_BYTES } from './novel-text';
import { readFileAnswer } from './test-support/import-files';

const NOVEL = Array.from({ length: 40 }, (_v, i) => `第${i + 1}章 风起\r\n　　林风推开城门，雪落无声。他回头望了一眼 ${i + 1} 号客栈。\r\n`).join('');
const ENGLISH = Array.from({ length: 40 }, (_v, i) => `Chapter ${i + 1}\nThe snow fell on the gate.\n`).join('');

function utf16(text: string, littleEndian: boolean, bom: boolean): Uint8Array {
  const out = new Uint8Array(text.length * 2 + (bom ? 2 : 0));
  const view = new DataView(out.buffer);
  if (bom) view.setUint16(0, 0xfeff, littleEndian);
  for (let i = 0; i < text.length; i++) view.setUint16((bom ? 2 : 0) + i * 2, text.charCodeAt(i), littleEndian);
  return out;
}

// A small generator with a seed, so the garbage is the same on every run.
function garbage(bytes: number, zeroShare: number): Uint8Array {
  const out = new Uint8Array(bytes);
  let s = 12345;
  for (let i = 0; i < bytes; i++) {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    out[i] = (s >>> 8) % 1000 < zeroShare * 1000 ? 0 : (s >>> 16) & 0xff;
  }
  return out;
}

const utf8 = (text: string) => new TextEncoder().encode(text);
const withUtf8Bom = (text: string) => new Uint8Array([0xef, 0xbb, 0xbf, ...utf8(text)]);
const fewNuls = () => {
  const text = NOVEL.repeat(50);
  return utf8(`${text.slice(0, 100)}\u0000${text.slice(100, 5000)}\u0000${text.slice(5000)}`);
};

describe('what the import makes of a chosen file', () => {
  it.each<[string, () => Uint8Array, { notice: RegExp | null } | { refused: RegExp }]>([
    ['UTF-8', () => utf8(NOVEL), { notice: null }],
    ['UTF-8 with a byte-order mark', () => withUtf8Bom(NOVEL), { notice: null }],
    ['UTF-16LE with a byte-order mark', () => utf16(NOVEL, true, true), { notice: null }],
    ['UTF-16BE with a byte-order mark', () => utf16(NOVEL, false, true), { notice: null }],
    ['GBK: read, and the writer hears it was guessed', () => new Uint8Array(toGbk(NOVEL)), { notice: /已按 GBK（简体中文）编码读出/ }],
    ['two stray NULs in a long UTF-8 novel', fewNuls, { notice: null }],
    ['Chinese UTF-16LE without a byte-order mark', () => utf16(NOVEL, true, false), { refused: /没有字节顺序标记（BOM）的 UTF-16 文本，无法可靠地读出文字。.*另存为 UTF-8/ }],
    ['Chinese UTF-16BE without a byte-order mark', () => utf16(NOVEL, false, false), { refused: /没有字节顺序标记（BOM）的 UTF-16 文本/ }],
    ['English UTF-16LE without a byte-order mark', () => utf16(ENGLISH, true, false), { refused: /没有字节顺序标记（BOM）的 UTF-16 文本/ }],
    ['English UTF-16BE without a byte-order mark', () => utf16(ENGLISH, false, false), { refused: /没有字节顺序标记（BOM）的 UTF-16 文本/ }],
    ['1 MiB of mostly zero bytes', () => garbage(1 << 20, 0.74), { refused: /7\d% 的内容是空字符（NUL），这不是文本文件，已拒绝导入/ }],
    ['1 MiB of random bytes', () => garbage(1 << 20, 0), { refused: /混有空字符（NUL）和无法识别的字节.*已拒绝导入/ }],
    ['random bytes without a single NUL', () => garbage(1 << 16, 0).map((b) => b || 1), { refused: /内容无法识别为文字（乱码或控制字符）.*已拒绝导入/ }],
  ])('%s', (_name, make, outcome) => {
    const bytes = make();
    const text = readFileAnswer(bytes);
    if ('refused' in outcome) {
      expect(() => checkNovelText(text, bytes.length)).toThrow(outcome.refused);
      return;
    }
    const got = checkNovelText(text, bytes.length);
    if (outcome.notice) expect(got.notice).toMatch(outcome.notice);
    else expect(got.notice).toBeNull();
  });

  it('a file over the ceiling is refused from its size, naming the limit', () => {
    expect(() => checkNovelSize(MAX_NOVEL_BYTES)).not.toThrow();
    expect(() => checkNovelSize(80 * 1048576)).toThrow('小说文件过大（80.0 MB），超过 64 MB 的导入上限');
  });
});
