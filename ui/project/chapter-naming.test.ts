import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import {
  chapterFileName,
  chapterNumberFromHistory,
  chapterNumberFromName,
  chapterNumberFromPath,
  chapterNumberOfFile,
  countChapterWords,
  findChapterPath,
  formatChapterTitle,
  legacyChapterPath,
  listChapterFiles,
  nextChapterNumber,
  resolveTargetChapterNumber,
  sanitizeFileStem,
  uniqueSiblingPath,
} from './chapter-naming';
import { resetFileServiceForTests } from './fs';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { catalogueRowFacts } from './test-support/fake-files';

const P = '/books/雪夜';
const CH = `${P}/wiki/chapters`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  bridge.catalogueFacts = catalogueRowFacts;
  setTransport(bridge);
  resetFileServiceForTests();
});

describe('chapter numbers from names', () => {
  it.each([
    ['第12章 风起', 12],
    ['第 7 节', 7],
    ['第003回-归来', 3],
    ['chapter-012', 12],
    ['序章', null],
    ['第0章', 0],
    // Bracketed digits are editions or notes, not numbers; outside brackets digits still count.
    ['尾声（2025版）', null],
    ['番外(2)', null],
    ['【2024】后记', null],
    ['[12] 附录', null],
    ['番外（修订）3', 3],
  ])('%s → %s', (name, expected) => {
    expect(chapterNumberFromName(name)).toBe(expected);
  });

  it('legacy names count by their padded digits', () => {
    expect(chapterNumberFromPath('/x/wiki/chapters/CHAPTER-012.md')).toBe(12);
    expect(chapterNumberFromPath('C:\\b\\wiki\\chapters\\第5章-雨.md')).toBe(5);
    expect(legacyChapterPath('C:\\b\\wiki\\chapters\\', 7)).toBe('C:/b/wiki/chapters/chapter-007.md');
  });

  it('orders numbered files by number, then unnumbered by name', () => {
    const names = ['番外.md', '第10章.md', '第2章.md', '尾声（2025版）.md'].map((name) => ({ name, path: `${CH}/${name}` }));
    expect(listChapterFiles(names).map((e) => e.name)).toEqual(['第2章.md', '第10章.md', '番外.md', '尾声（2025版）.md']);
  });
});

describe('next chapter and lookups on disk', () => {
  it('counts names, chapter_number lines and titles, but not bracketed years', async () => {
    for (let n = 1; n <= 6; n += 1) bridge.put(`${CH}/第${n}章.md`, `# 第${n}章`);
    bridge.put(`${CH}/尾声.md`, '---\nchapter_number: 7\n---\n# 尾声');
    bridge.put(`${CH}/尾声（2025版）.md`, '---\ntitle: 尾声（2025版）\n---\n正文');
    expect(await nextChapterNumber(P)).toBe(8);
    expect(await findChapterPath(P, 7)).toBe(`${CH}/尾声.md`);
    expect(await findChapterPath(P, 2025)).toBeNull();
  });

  it.each([
    ['Chinese numerals in a title are not a number', '---\ntitle: "第十二章 尾声"\n---\n正文', 2],
    ['digits in a quoted title count', '---\ntitle: "第9章 尾声"\n---\n正文', 10],
    ['a chapter_number line wins over the title', '---\nchapter_number: 3\ntitle: 第9章\n---\n正文', 4],
  ])('%s', async (_name, text, next) => {
    bridge.put(`${CH}/第1章.md`, '# 第1章');
    bridge.put(`${CH}/尾声.md`, text);
    expect(await nextChapterNumber(P)).toBe(next);
  });

  it('reads the number of a file by name, else by its chapter_number line, only under wiki/chapters', async () => {
    bridge.put(`${CH}/尾声.md`, '---\nchapter_number: "9"\n---\n');
    bridge.put(`${P}/wiki/outlines/第3章.md`, '');
    expect(await chapterNumberOfFile(`${CH}/尾声.md`)).toBe(9);
    expect(await chapterNumberOfFile(`${P}/WIKI/Chapters/第4章.md`)).toBe(4);
    expect(await chapterNumberOfFile(`${P}/wiki/outlines/第3章.md`)).toBeUndefined();
  });

  it('targets the chapter after the selected one, or after the last generated', async () => {
    bridge.put(`${CH}/第5章.md`, '');
    const base = { projectPath: P, selectedFile: `${CH}/第5章.md` };
    expect(await resolveTargetChapterNumber({ ...base, userRequest: '继续写 下一章', routeIntent: 'continue_chapter', lastGeneratedChapterNumber: 6 })).toBe(7);
    expect(await resolveTargetChapterNumber({ ...base, userRequest: '下一章', routeIntent: 'continue_chapter', lastGeneratedChapterNumber: 3 })).toBe(6);
    expect(await resolveTargetChapterNumber({ ...base, userRequest: '下一章', routeIntent: 'write_chapter', routeChapterNumber: 11 })).toBe(11);
    expect(await resolveTargetChapterNumber({ ...base, userRequest: '聊聊', routeIntent: 'general_chat' })).toBe(5);
    expect(await resolveTargetChapterNumber({ ...base, userRequest: '改一下', routeIntent: 'revise' })).toBeUndefined();
  });

  it('finds the last chapter mentioned in a history', () => {
    expect(chapterNumberFromHistory(['目标章节：第3章', '', '说明\n# 第 9 章 风', '无'])).toBe(9);
    expect(chapterNumberFromHistory(['按黄金三章规则生成第2章正文'])).toBe(2);
    expect(chapterNumberFromHistory(['第0章', ''])).toBeUndefined();
  });
});

describe('word counts', () => {
  it.each([
    ['---\ntype: chapter\n---\n# 第1章 雪\n\n　　甲 乙\t😀\n', 3],
    ['# 只有标题\n', 0],
    ['\u3000\u3000正文，\u00a0AB\r\n', 5],
    ['', 0],
  ])('%j has %i characters', (text, n) => {
    expect(countChapterWords(text)).toBe(n);
  });
});

describe('canonical names', () => {
  it.each([
    ['第3章 归来?', 3, '第3章-归来.md'],
    ['a/b', null, 'a-b.md'],
    ['第3章', 3, '第3章.md'],
    ['？？？', 3, '第3章.md'],
    ['第三章：归来', 3, '第3章-归来.md'],
    ['  风   起  ', 12, '第12章-风-起.md'],
  ])('%s (%s) → %s', (title, number, expected) => {
    expect(chapterFileName(title, number)).toBe(expected);
  });

  it('formats titles and stems', () => {
    expect(formatChapterTitle(3, '第三章：归来')).toBe('第3章-归来');
    expect(formatChapterTitle(3, '')).toBe('第3章');
    expect(formatChapterTitle(0.5, '雪')).toBe('第1章-雪');
    expect(sanitizeFileStem('--a::b--')).toBe('a-b');
    expect(sanitizeFileStem('!!!')).toBe('untitled');
    expect([...sanitizeFileStem('长'.repeat(100))].length).toBe(80);
  });

  it('finds a free sibling, counting the current path as free, up to a millisecond suffix', async () => {
    bridge.put(`${CH}/第1章-风.md`, '');
    expect(await uniqueSiblingPath(CH, '第1章-风.md', `${CH}/第1章-风.md`)).toBe(`${CH}/第1章-风.md`);
    expect(await uniqueSiblingPath(CH, '第1章-风.md', null)).toBe(`${CH}/第1章-风-2.md`);
    for (let k = 2; k <= 99; k += 1) bridge.put(`${CH}/第1章-风-${k}.md`, '');
    expect(await uniqueSiblingPath(CH, '第1章-风.md', null, () => 1700000000123)).toBe(`${CH}/第1章-风-1700000000123.md`);
    bridge.put(`${CH}/.hidden`, '');
    expect(await uniqueSiblingPath(CH, '.hidden', null)).toBe(`${CH}/.hidden-2`);
  });
});
