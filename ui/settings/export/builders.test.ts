import JSZip from 'jszip';
import mammoth from 'mammoth';
import { describe, expect, it } from 'vitest';
import { buildDocxExport, buildStoredZip, buildTxtExport, crc32, encodeBase64, toExportFileName } from './builders';
import type { ExportWork } from './gather';

const work = (blocks: ExportWork['blocks'], title = 'T'): ExportWork => ({ title, source: 'chapters', blocks });

describe('buildStoredZip', () => {
  it('CRC-32 is the ISO-HDLC one', () => {
    expect(crc32(new TextEncoder().encode('123456789')).toString(16).toUpperCase()).toBe('CBF43926');
    expect(crc32(new Uint8Array())).toBe(0);
  });

  it('one 10-byte part is 142 bytes with the central directory at 57, 63 long', () => {
    const zip = buildStoredZip([{ name: 'word/document.xml', content: '0123456789' }]);
    const v = new DataView(zip.buffer);
    expect(zip.length).toBe(142);
    expect(v.getUint32(0, true)).toBe(0x04034b50);
    expect(v.getUint16(6, true)).toBe(0x0800);
    expect(v.getUint16(12, true)).toBe(33);
    expect(v.getUint32(14, true)).toBe(crc32(new TextEncoder().encode('0123456789')));
    expect(v.getUint32(57, true)).toBe(0x02014b50);
    expect(v.getUint32(57 + 42, true)).toBe(0);
    const end = 142 - 22;
    expect(v.getUint32(end, true)).toBe(0x06054b50);
    expect(v.getUint16(end + 8, true)).toBe(1);
    expect(v.getUint32(end + 12, true)).toBe(63);
    expect(v.getUint32(end + 16, true)).toBe(57);
  });

  it('jszip reads back several parts with UTF-8 names and contents', async () => {
    const files = [
      { name: '第一章.txt', content: '春眠不觉晓' },
      { name: 'a/b.xml', content: '' },
      { name: 'c', content: '🌙'.repeat(100) },
    ];
    const zip = await JSZip.loadAsync(buildStoredZip(files));
    for (const f of files) expect(await zip.file(f.name)!.async('string')).toBe(f.content);
  });
});

describe('buildTxtExport', () => {
  it('separates title, block title and paragraphs by one empty line and ends with one LF', () => {
    const bytes = buildTxtExport(work([{ title: 'B', paragraphs: ['P1', 'P2\u0007'] }]));
    expect(new TextDecoder().decode(bytes)).toBe('T\n\nB\n\nP1\n\nP2\u0007\n');
  });
});

describe('buildDocxExport', () => {
  const tricky = work(
    [
      { title: '第一章 <开端> & "引子"', paragraphs: ["他说：'走'\u0007。", '月光🌙下', `孤\ud800字`, '第一行\n  第二行'] },
    ],
    '书 & 名',
  );

  it('mammoth reads the paragraphs back, escaped characters intact, invalid ones gone, line breaks kept', async () => {
    const bytes = buildDocxExport(tricky);
    const { value } = await mammoth.convertToHtml({ buffer: Buffer.from(bytes) }, { ignoreEmptyParagraphs: false });
    const html = new DOMParser().parseFromString(`<body>${value}</body>`, 'text/html');
    const paras = [...html.querySelectorAll('p')].map((p) => {
      p.querySelectorAll('br').forEach((br) => br.replaceWith('\n'));
      return p.textContent;
    });
    expect(paras).toEqual(['书 & 名', '', '第一章 <开端> & "引子"', "他说：'走'。", '月光🌙下', '孤字', '第一行\n  第二行']);
  });

  it('is a package of the three parts with an A4 page and one-inch margins', async () => {
    const zip = await JSZip.loadAsync(buildDocxExport(tricky));
    expect(Object.keys(zip.files)).toEqual(['[Content_Types].xml', '_rels/.rels', 'word/document.xml']);
    const doc = await zip.file('word/document.xml')!.async('string');
    expect(doc).toContain('<w:t xml:space="preserve">书 &amp; 名</w:t>');
    expect(doc).toContain('&lt;开端&gt; &amp; &quot;引子&quot;');
    expect(doc).toContain('<w:t xml:space="preserve">第一行</w:t><w:br/><w:t xml:space="preserve">  第二行</w:t>');
    expect(doc).not.toMatch(/[\u0007]/);
    expect(doc).toMatch(/<w:sectPr><w:pgSz w:w="11906" w:h="16838"\/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"\/><\/w:sectPr><\/w:body><\/w:document>$/);
    const parsed = new DOMParser().parseFromString(doc, 'application/xml');
    expect(parsed.getElementsByTagName('parsererror')).toHaveLength(0);
  });
});

describe('toExportFileName', () => {
  it.each([
    ['????', '未命名作品'],
    ['CON', '_CON'],
    ['con.txt', '_con.txt'],
    ['COM1.备份', '_COM1.备份'],
    ['CONSOLE', 'CONSOLE'],
    ['a<b>c:d"e/f\\g|h?i*j\u0001k', 'abcdefghijk'],
    ['  第一卷. . ', '第一卷'],
    ['终章...', '终章'],
  ])('%j → %j', (title, name) => {
    expect(toExportFileName(title)).toBe(name);
  });

  it('cuts at 120 code points, astral characters counted once, and trims the cut end', () => {
    expect([...toExportFileName('🌙'.repeat(200))]).toHaveLength(120);
    expect(toExportFileName(`${'字'.repeat(119)}. 尾`)).toBe('字'.repeat(119));
  });
});

describe('encodeBase64', () => {
  it.each([[0], [1], [2], [3], [24575], [24576], [24577], [100000]])('matches the platform encoder for %d bytes', (n) => {
    const bytes = new Uint8Array(n).map((_, i) => (i * 131 + 7) & 255);
    expect(encodeBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
  });
});
