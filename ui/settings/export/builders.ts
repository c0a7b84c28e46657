// The bytes of exported works: UTF-8 text, and a minimal Word document in a stored ZIP of our own
// making. Small and byte-exact, so no document library is involved.
import type { ExportWork } from './gather';

export const EXPORT_LIMIT_BYTES = 67_108_864;

const utf8 = new TextEncoder();

/** T, blank line, B, blank line, P1 … each separated by one empty line, ending in one LF. */
export function buildTxtExport(work: ExportWork): Uint8Array {
  const lines = [work.title];
  for (const b of work.blocks) lines.push(b.title, ...b.paragraphs);
  return utf8.encode(`${lines.join('\n\n')}\n`);
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i += 1) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** Every file stored uncompressed, names flagged as UTF-8, dated 1980-01-01. */
export function buildStoredZip(files: Array<{ name: string; content: string }>): Uint8Array {
  const entries = files.map((f) => {
    const name = utf8.encode(f.name);
    const data = utf8.encode(f.content);
    return { name, data, crc: crc32(data), offset: 0 };
  });
  const localSize = entries.reduce((n, e) => n + 30 + e.name.length + e.data.length, 0);
  const centralSize = entries.reduce((n, e) => n + 46 + e.name.length, 0);
  const out = new Uint8Array(localSize + centralSize + 22);
  const view = new DataView(out.buffer);
  let at = 0;
  const u16 = (v: number) => {
    view.setUint16(at, v, true);
    at += 2;
  };
  const u32 = (v: number) => {
    view.setUint32(at, v >>> 0, true);
    at += 4;
  };
  const bytes = (b: Uint8Array) => {
    out.set(b, at);
    at += b.length;
  };
  for (const e of entries) {
    e.offset = at;
    u32(0x04034b50);
    u16(20);
    u16(0x0800);
    u16(0);
    u16(0);
    u16(33);
    u32(e.crc);
    u32(e.data.length);
    u32(e.data.length);
    u16(e.name.length);
    u16(0);
    bytes(e.name);
    bytes(e.data);
  }
  for (const e of entries) {
    u32(0x02014b50);
    u16(20);
    u16(20);
    u16(0x0800);
    u16(0);
    u16(0);
    u16(33);
    u32(e.crc);
    u32(e.data.length);
    u32(e.data.length);
    u16(e.name.length);
    u16(0);
    u16(0);
    u16(0);
    u16(0);
    u32(0);
    u32(e.offset);
    bytes(e.name);
  }
  u32(0x06054b50);
  u16(0);
  u16(0);
  u16(entries.length);
  u16(entries.length);
  u32(centralSize);
  u32(localSize);
  u16(0);
  return out;
}

/** Only what XML 1.0 allows (unpaired surrogates go), then the five entities. */
export function escapeXmlText(text: string): string {
  let clean = '';
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    const allowed = c === 0x9 || c === 0xa || c === 0xd || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
    if (allowed) clean += ch;
  }
  return clean.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&apos;');
}

const DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';

const CONTENT_TYPES =
  `${DECL}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
  '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
  '<Default Extension="xml" ContentType="application/xml"/>' +
  '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>' +
  '</Types>';

const RELS =
  `${DECL}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">` +
  '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>' +
  '</Relationships>';

// A line break inside a paragraph (indented JSON of a simulation, a poem's lines) would show as a
// space in a word processor: each line gets its own text run with a break between them.
function paragraphXml(text: string): string {
  const runs = text.split('\n').map((line) => `<w:t xml:space="preserve">${escapeXmlText(line)}</w:t>`);
  return `<w:p><w:r>${runs.join('<w:br/>')}</w:r></w:p>`;
}

export function documentXml(paragraphs: string[]): string {
  return (
    `${DECL}<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>` +
    paragraphs.map(paragraphXml).join('') +
    '<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr>' +
    '</w:body></w:document>'
  );
}

export function buildDocxExport(work: ExportWork): Uint8Array {
  const paragraphs = [work.title, ''];
  for (const b of work.blocks) paragraphs.push(b.title, ...b.paragraphs);
  return buildStoredZip([
    { name: '[Content_Types].xml', content: CONTENT_TYPES },
    { name: '_rels/.rels', content: RELS },
    { name: 'word/document.xml', content: documentXml(paragraphs) },
  ]);
}

const RESERVED = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/i;

function trimEnd(s: string): string {
  return s.replace(/[. ]+$/u, '');
}

/** A file name stem that Windows accepts, at most 120 characters. */
export function toExportFileName(title: string): string {
  // eslint-disable-next-line no-control-regex
  let name = trimEnd(title.replace(/[<>:"/\\|?*\u0000-\u001f]/g, '').trim());
  name = trimEnd([...name].slice(0, 120).join(''));
  if (!name) name = '未命名作品';
  if (RESERVED.test(name.split('.')[0])) name = `_${name}`;
  return name;
}

export { encodeBase64 } from '../../platform/bytes';
