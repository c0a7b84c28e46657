import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { parseFrontmatter } from '../lib/frontmatter';
import { resetFileServiceForTests } from '../project/fs';
import { parseChineseNumeral } from '../project/chapter-naming';
import { extractImportedChapterMemory, importChapterFiles, listChapterFolderFiles } from './chapter-import';
import { importedChapterNumber, importedChapterTitle, parseChapterFileName, sortChapterSources } from './chapter-names';
import { isExtractionPlaceholder } from './document-text';
import { buildOutlineDocument, importOutlineFiles, importOutlineFolderFiles, planOutlineFolderImport } from './outline-import';

const P = '/书/长夜';
const C = `${P}/wiki/chapters`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

describe('chapter numbers and titles from file names', () => {
  it.each([
    ['十二', 12],
    ['一百二十三', 123],
    ['一百零五', 105],
    ['两千', 2000],
    ['一万二千', 12000],
    ['零', 0],
  ])('the numeral %s reads %s', (text, n) => {
    expect(parseChineseNumeral(text)).toBe(n);
  });

  it.each([
    ['第十二章 风起.txt', { chapterNumber: 12, titleSuffix: '风起' }],
    ['Chapter_07-Return.md', { chapterNumber: 7, titleSuffix: 'Return' }],
    ['/导入/卷一/第３章：归途.md', { chapterNumber: 3, titleSuffix: '归途' }],
    ['第 12 节、夜雨.docx', { chapterNumber: 12, titleSuffix: '夜雨' }],
    ['卷一-第二回 山门.txt', { chapterNumber: 2, titleSuffix: '山门' }],
    ['第三章 Mr. Smith.txt', { chapterNumber: 3, titleSuffix: 'Mr. Smith' }],
    ['003 旧梦.docx', null],
    ['第零章 序.txt', null],
    ['前第三章.txt', null],
  ])('%s parses to %j', (name, parsed) => {
    expect(parseChapterFileName(name)).toEqual(parsed);
  });

  it.each([
    ['003 旧梦.docx', 3, '第3章 003 旧梦'],
    ['第十二章 风起.txt', 12, '第12章 风起'],
    ['Chapter_07-Return.md', 7, '第7章 Return'],
    ['第９章.md', 9, '第9章'],
    ['序章.txt', null, '第5章 序章'],
  ])('%s: number %s, title at 5 when unnumbered: %s', (name, n, title) => {
    expect(importedChapterNumber(name)).toBe(n);
    expect(importedChapterTitle(name, n ?? 5)).toBe(title);
  });

  it('sorts numbered sources by number and the rest after them by Chinese collation', () => {
    const names = ['第十章.txt', '尾声.txt', '第2章.txt', '番外10.txt', '番外9.txt', '第1章.txt'].map((name) => ({ path: `/x/${name}`, name }));
    // 番外9 and 番外10 carry no leading number: they sort by name, with digit runs compared as numbers.
    expect(sortChapterSources(names).map((s) => s.name)).toEqual(['第1章.txt', '第2章.txt', '第十章.txt', '番外9.txt', '番外10.txt', '尾声.txt']);
  });
});

describe('importing chapter files', () => {
  it('writes one page per file with its number, title and body, unnumbered files after the numbered ones', async () => {
    bridge.put('/in/第十二章 风起.txt', '\uFEFF---\ntitle: old\n---\n# 风起\n\n\n正文第一行\n第二行\n');
    bridge.put('/in/Chapter_07-Return.md', 'Return body');
    bridge.put('/in/序章.txt', '开篇');
    bridge.put('/in/notes.pdf', 'skip me');
    const written = await importChapterFiles(P, ['/in/序章.txt', '/in/第十二章 风起.txt', '/in/notes.pdf', '\\in\\Chapter_07-Return.md'], { finalForMemoryExtraction: true });
    expect(written.map((w) => [w.chapterNumber, w.title, w.path])).toEqual([
      [7, '第7章 Return', `${C}/第7章-Return.md`],
      [12, '第12章 风起', `${C}/第12章-风起.md`],
      [3, '第3章 序章', `${C}/第3章-序章.md`],
    ]);
    expect(bridge.text(`${C}/第12章-风起.md`)).toBe('---\ntype: chapter\ntitle: "第12章 风起"\nchapter_number: 12\nchapter_status: final\n---\n\n# 第12章 风起\n\n正文第一行\n第二行\n');
  });

  it('never overwrites a page: the same files again get "-2", and a dotted title keeps only the stem in the file name', async () => {
    bridge.put('/in/第三章 Mr. Smith.txt', 'A');
    await importChapterFiles(P, ['/in/第三章 Mr. Smith.txt'], { finalForMemoryExtraction: false });
    const again = await importChapterFiles(P, ['/in/第三章 Mr. Smith.txt'], { finalForMemoryExtraction: false });
    expect(again[0].path).toBe(`${C}/第3章-Mr-2.md`);
    expect(bridge.text(`${C}/第3章-Mr.md`)).toContain('title: "第3章 Mr. Smith"\n');
    expect(bridge.text(`${C}/第3章-Mr.md`)).toContain('chapter_status: draft\n');
  });

  it('keeps the front matter whole for a title with a line break or quotes', async () => {
    bridge.put('/in/第1章 "夜"\n雨.txt', '正文');
    const [w] = await importChapterFiles(P, ['/in/第1章 "夜"\n雨.txt'], { finalForMemoryExtraction: false });
    const fm = parseFrontmatter(bridge.text(w.path)!).frontmatter;
    expect(fm).toMatchObject({ type: 'chapter', title: '第1章 "夜"\n雨', chapter_number: '1', chapter_status: 'draft' });
  });

  it('fails a file whose text the back end could not extract, and goes on with the others', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.put('/in/第1章.docx', '[Could not extract text from this file]');
    bridge.put('/in/第2章.txt', '正文');
    bridge.failWhen('read_file', (a) => (String(a.path).endsWith('第3章.txt') ? 'Failed to read text file' : null));
    bridge.put('/in/第3章.txt', 'x');
    const written = await importChapterFiles(P, ['/in/第1章.docx', '/in/第2章.txt', '/in/第3章.txt'], { finalForMemoryExtraction: false });
    expect(written.map((w) => w.chapterNumber)).toEqual([2]);
    expect(bridge.exists(`${C}/第1章.md`)).toBe(false);
    expect(error.mock.calls.map((c) => [c[0], c[1]])).toEqual([
      ['[chapter-import] failed to import chapter file:', '/in/第1章.docx'],
      ['[chapter-import] failed to import chapter file:', '/in/第3章.txt'],
    ]);
    error.mockRestore();
  });

  it.each([
    ['[Document: a.xls — text extraction not supported for .xls format]', true],
    ['[Could not extract data from spreadsheet]', true],
    ['[Image: a.png (12 KB)]', true],
    ['[注] 这是正文的第一行\n第二行', false],
    ['[Document: a] 之后还有正文\n', false],
  ])('%j is a placeholder: %s', (text, placeholder) => {
    expect(isExtractionPlaceholder(text)).toBe(placeholder);
  });

  it('lists a folder deeply, skipping hidden entries and other kinds, in chapter order', async () => {
    bridge.put('/in/卷一/第2章.md', '');
    bridge.put('/in/卷一/.草稿/第1章.md', '');
    bridge.put('/in/.第0章.md', '');
    bridge.put('/in/第1章.docx', '');
    bridge.put('/in/图.png', '');
    expect((await listChapterFolderFiles('/in')).map((s) => s.path)).toEqual(['/in/第1章.docx', '/in/卷一/第2章.md']);
  });
});

describe('extracting the memory of imported chapters', () => {
  it('counts successes and describes failures with the file name', async () => {
    const ingest = vi.fn(async (_p: string, path: string) => {
      if (path.endsWith('a.md')) return { snapshot: {} };
      if (path.endsWith('b.md')) return { failReason: 'not_final', error: '章节不是正式稿' };
      if (path.endsWith('c.md')) return { failReason: 'no_llm' };
      throw new Error('网络中断');
    });
    const progress: unknown[] = [];
    const summary = await extractImportedChapterMemory({
      projectPath: P,
      chapterPaths: [`${C}/a.md`, `${C}/b.md`, `${C}/c.md`, `${C}/d.md`],
      ingestChapter: ingest,
      onProgress: (p) => progress.push(p),
    });
    expect(summary).toEqual({ completed: 1, failed: 3, cancelled: false, errors: ['b.md：章节不是正式稿', 'c.md：no_llm', 'd.md：网络中断'] });
    expect(progress[1]).toEqual({ completed: 1, total: 4, currentPath: `${C}/b.md` });
  });

  it('stops after the chapter in progress when cancelled', async () => {
    const controller = new AbortController();
    const ingest = vi.fn(async () => {
      controller.abort();
      return { snapshot: {} };
    });
    const summary = await extractImportedChapterMemory({ projectPath: P, chapterPaths: ['a.md', 'b.md'], signal: controller.signal, ingestChapter: ingest });
    expect(summary).toEqual({ completed: 1, failed: 0, cancelled: true, errors: [] });
    expect(ingest).toHaveBeenCalledTimes(1);
  });
});

describe('importing outlines', () => {
  it.each([
    ['大纲', '# 总纲\n\n内容\n\n', '# 总纲\n\n内容\n'],
    ['大纲', '---\ntype: x\n---\n内容', '# 大纲\n\n内容\n'],
    ['大纲', '', '# 大纲\n'],
    ['总纲', '#\n正文', '# 总纲\n\n#\n正文\n'],
    ['总纲', '#   \n\n正文', '# 总纲\n\n#   \n\n正文\n'],
    ['', '  ', ''],
  ])('title %j and text %j give %j', (title, text, doc) => {
    expect(buildOutlineDocument(title, text)).toBe(doc);
  });

  it('keeps a chosen folder tree below the folder of its own name, skipping hidden entries', async () => {
    bridge.put('/导入/设定/人物/主角.md', '主角设定');
    bridge.put('/导入/设定/.私密/x.md', 'no');
    bridge.put('/导入/设定/.隐藏.md', 'no');
    bridge.put('/导入/设定/地图.png', 'no');
    const planned = await planOutlineFolderImport('/导入/设定');
    expect(planned).toEqual([{ path: '/导入/设定/人物/主角.md', name: '主角.md', targetFolders: ['设定', '人物'] }]);
    expect(await importOutlineFolderFiles(P, planned)).toEqual([`${P}/wiki/outlines/设定/人物/主角.md`]);
    expect(bridge.text(`${P}/wiki/outlines/设定/人物/主角.md`)).toBe('# 主角\n\n主角设定\n');
  });

  it('writes no page for a spreadsheet the back end only names', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.put('/in/表.xls', '[Document: 表.xls — text extraction not supported for .xls format]');
    bridge.put('/in/纲.md', '# 纲');
    expect(await importOutlineFiles(P, ['/in/表.xls', '/in/纲.md', '/in/x.exe'])).toEqual([`${P}/wiki/outlines/纲.md`]);
    expect(error).toHaveBeenCalledWith('[outline-import] failed to import file:', '/in/表.xls', expect.anything());
    error.mockRestore();
  });
});
