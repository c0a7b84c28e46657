import { describe, expect, it } from 'vitest';
import { chunkLimits, chunkMarkdown, embeddingText, overlapTail } from './chunker';
import { fnv1a64 } from './fnv';

function fnvBig(text: string): string {
  let h = 14695981039346656037n;
  for (let i = 0; i < text.length; i++) {
    h ^= BigInt(text.charCodeAt(i));
    h = (h * 1099511628211n) & 0xffffffffffffffffn;
  }
  return h.toString(16).padStart(16, '0');
}

describe('chunking a page', () => {
  it('gives no chunk for a page made only of front matter', () => {
    expect(chunkMarkdown('---\ntitle: 空\ntype: chapter\n---\n\n   \n')).toEqual([]);
    expect(chunkMarkdown('---\r\ntitle: 空\r\n---  \r\n')).toEqual([]);
  });

  it('keeps a page without a closing front-matter line whole', () => {
    const text = '---\ntitle: 开\n正文没有结束线';
    expect(chunkMarkdown(text).map((c) => c.text)).toEqual([text]);
  });

  it('splits a 1,500-character section without blank lines at its line ends, each line once', () => {
    const lines = Array.from({ length: 30 }, (_, i) => `第${String(i).padStart(2, '0')}行` + '雪'.repeat(47));
    const text = lines.join('\n');
    expect(text.length).toBeGreaterThanOrEqual(1500);
    const chunks = chunkMarkdown(text, { overlapChunkChars: 0 });
    expect(chunks.length).toBeGreaterThan(1);
    for (const c of chunks) expect(c.text.length).toBeLessThanOrEqual(1000);
    expect(chunks.map((c) => c.text).join('')).toBe(text);
    for (const line of lines) expect(chunks.filter((c) => c.text.includes(line))).toHaveLength(1);
  });

  it('keeps a 5,000-character fenced block as one chunk', () => {
    const fence = '```\n' + Array.from({ length: 100 }, () => 'x'.repeat(49)).join('\n') + '\n```';
    const chunks = chunkMarkdown(`# 代码\n\n${fence}\n\n后记。`);
    const holding = chunks.filter((c) => c.text.includes('```\nxxx'));
    expect(holding).toHaveLength(1);
    expect(holding[0].text.endsWith(fence)).toBe(true);
  });

  it('keeps a two-line table whole while a single pipe line is ordinary text', () => {
    const para = '雨'.repeat(900);
    const table = '| 人物 | 身份 |\n|' + '-'.repeat(300) + '|';
    const chunks = chunkMarkdown(`${para}\n\n${table}\n\n${para}`, { overlapChunkChars: 0 });
    expect(chunks.map((c) => c.text)).toContain(table);
  });

  it('carries an overlap that starts after the first sentence end inside the tail', () => {
    expect(overlapTail('甲'.repeat(50) + '他走了。她也走了', 10)).toBe('她也走了');
    expect(overlapTail('abc def ghi', 7)).toBe('ghi');
    expect(overlapTail('没有句号也没有空格', 4)).toBe('没有空格');
    const a = '风'.repeat(700) + '。';
    const b = '雪'.repeat(700) + '。';
    const chunks = chunkMarkdown(`${a}\n\n${b}`, { overlapChunkChars: 50 });
    expect(chunks).toHaveLength(2);
    // the tail of the first chunk is all one sentence ending in 。: the remainder after it is empty
    expect(chunks[1].text).toBe('风'.repeat(49) + '。' + b);
  });

  it.each([
    [{ maxChunkChars: 2000 }, { target: 2000, max: 2000, overlap: 200 }],
    [{ overlapChunkChars: 1000 }, { target: 1000, max: 1500, overlap: 500 }],
    [{}, { target: 1000, max: 1500, overlap: 200 }],
  ])('corrects the limits %j', (opts, want) => {
    expect(chunkLimits(opts)).toMatchObject(want);
  });

  it('builds heading paths and indexes across sections', () => {
    const chunks = chunkMarkdown('前言\n# A\n甲\n## B\n乙\n### C\n丙\n## D\n丁');
    expect(chunks.map((c) => [c.index, c.headingPath])).toEqual([
      [0, ''],
      [1, '# A'],
      [2, '# A > ## B'],
      [3, '# A > ## B > ### C'],
      [4, '# A > ## D'],
    ]);
    expect(embeddingText(' 标题 ', chunks[2])).toBe('标题\n\n# A > ## B\n\n## B\n乙');
  });

  it('treats a heading inside a fence as code', () => {
    const chunks = chunkMarkdown('# 外\n```\n# 里\n```\n尾');
    expect(chunks).toHaveLength(1);
  });
});

describe('the page hash', () => {
  it.each([
    ['empty', ''],
    ['ascii', 'a'],
    ['front matter', '林风\n---\ntitle: x'],
    ['surrogates', '😀 surrogate pairs'],
    ['long', 'x'.repeat(5000)],
  ])('matches 64-bit FNV-1a over code units (%s)', (_name, text) => {
    expect(fnv1a64(text)).toBe(fnvBig(text));
  });
  it('is the known value of the empty text', () => {
    expect(fnv1a64('')).toBe('cbf29ce484222325');
  });
});
