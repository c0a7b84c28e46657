// Test novels for the import: chapters of Chinese prose taken from Debian's fortunes-zh (classical
// poems and sayings), with headings as writers type them: a volume prefix on the first chapter of
// each volume, ideographic-space indentation, Chinese or Arabic numerals, and Windows line ends
// when asked. Without fortunes-zh a fixed set of sentences stands in, so the text is always the same.
import { existsSync, readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';

// fortunes-zh installs its UTF-8 copies as <name>.u8 beside the GB2312 originals.
const FORTUNES = '/usr/share/games/fortunes';
const FORTUNE_FILES = ['chinese.u8', 'song100.u8', 'tang300.u8'];
const STAND_IN = [
  '山门外的雪下了一夜，石阶上只剩一行浅浅的脚印。',
  '他把信折好，压在砚台下面，没有说一句话。',
  '城南的茶馆照旧开着，说书人讲到一半便停了。',
  '风从江上吹来，带着潮湿的鱼腥气和远处的钟声。',
  '她笑了笑，说这件事不必再提，明日自有分晓。',
];

function sentences() {
  const out = [];
  for (const name of FORTUNE_FILES) {
    const path = join(FORTUNES, name);
    if (!existsSync(path)) continue;
    for (const piece of readFileSync(path, 'utf8').split(/\n%\n/)) {
      // The files colour some lines with terminal escapes; only the words are kept.
      const line = piece.replace(/\x1b\[[0-9;]*[A-Za-z]?/g, '').replace(/[\x00-\x20\x7f\s]+/g, '').replace(/[A-Za-z0-9%[\]]/g, '');
      // A heading-like sentence inside a chapter would cut it; fortunes never start one, but check.
      if (line.length >= 8 && !/^第.{1,6}[章卷节回]/.test(line)) out.push(line);
    }
  }
  return out.length ? out : STAND_IN;
}

const DIGITS = '零一二三四五六七八九';
export function chineseNumeral(n) {
  if (n < 10) return DIGITS[n];
  const units = [[1000, '千'], [100, '百'], [10, '十']];
  let out = '';
  let rest = n;
  let zero = false;
  for (const [value, unit] of units) {
    const d = Math.floor(rest / value);
    rest %= value;
    if (d) {
      if (zero) out += '零';
      zero = false;
      out += (d === 1 && unit === '十' && !out ? '' : DIGITS[d]) + unit;
    } else if (out) zero = true;
  }
  if (rest) out += (zero ? '零' : '') + DIGITS[rest];
  return out;
}

/**
 * A novel of `chapters` chapters and about `chars` characters in all: answers its text and the
 * chapter titles as the split should find them.
 */
export function makeNovel({ chapters, chars, perVolume = 100, crlf = false }) {
  const pool = sentences();
  const perChapter = Math.max(20, Math.floor(chars / chapters));
  const lines = ['　　序：此书为测试而作。', ''];
  const titles = [];
  let at = 0;
  for (let i = 1; i <= chapters; i++) {
    const name = (pool[(i * 7) % pool.length].match(/[\u4e00-\u9fff]/g) ?? ['无', '题']).slice(0, 4).join('');
    const number = i % 3 === 0 ? String(i) : chineseNumeral(i);
    const title = `第${number}章 ${name}`;
    titles.push(title);
    const volume = (i - 1) % perVolume === 0 ? `第${chineseNumeral(Math.floor((i - 1) / perVolume) + 1)}卷 卷名${i} ` : '';
    lines.push(`${i % 2 ? '　　' : ''}${volume}${title}`);
    let body = 0;
    while (body < perChapter) {
      const s = pool[at++ % pool.length];
      lines.push(`　　${s}`);
      body += s.length + 3;
    }
    lines.push('');
  }
  const text = lines.join(crlf ? '\r\n' : '\n');
  return { text, titles };
}

/** The text in GBK through iconv; characters GBK lacks are left out (-c). */
export function toGbk(text) {
  const r = spawnSync('iconv', ['-c', '-f', 'UTF-8', '-t', 'GBK'], { input: Buffer.from(text, 'utf8'), maxBuffer: 1 << 30 });
  if (r.status !== 0 && !r.stdout?.length) throw new Error(`iconv failed: ${r.stderr}`);
  return r.stdout;
}
