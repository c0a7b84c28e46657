import { describe, expect, it } from 'vitest';
import { splitNovelIntoChapters } from './split-chapters';

describe('splitNovelIntoChapters', () => {
  it.each([
    [
      'a volume prefix stays out of the title; a preface belongs to no chapter',
      '序言几句\n第一卷 初入江湖 第一章 少年\n他来了。\n第二章 出山\n走了。',
      [
        ['第一章 少年', '第一章 少年\n他来了。'],
        ['第二章 出山', '第二章 出山\n走了。'],
      ],
    ],
    ['ideographic and tab indentation', '\u3000\u3000第1章 甲\n一\n\t第2章 乙\n二', [
      ['第1章 甲', '第1章 甲\n一'],
      ['第2章 乙', '第2章 乙\n二'],
    ]],
    ['a mention inside a line is no heading', '第一章 开端\n他说第三章写得好。\n第二章 下文\n完', [
      ['第一章 开端', '第一章 开端\n他说第三章写得好。'],
      ['第二章 下文', '第二章 下文\n完'],
    ]],
    ['CR LF lines', '第一章 甲\r\n一行\r\n第二章 乙\r\n二行\r\n', [
      ['第一章 甲', '第一章 甲\n一行'],
      ['第二章 乙', '第二章 乙\n二行'],
    ]],
    ['a volume line of its own ends the chapter before it', '第一章 甲\n一\n第二卷 下山 第二章 乙\n二', [
      ['第一章 甲', '第一章 甲\n一\n第二卷 下山'],
      ['第二章 乙', '第二章 乙\n二'],
    ]],
    ['no heading at all is one chapter 全文', '\n  只有一段文字。\n', [['全文', '只有一段文字。']]],
  ])('%s', (_name, text, chapters) => {
    const got = splitNovelIntoChapters(text);
    expect(got.map((c) => [c.title, c.content])).toEqual(chapters);
    expect(got.map((c) => c.order)).toEqual(chapters.map((_c, i) => i + 1));
  });

  // Windows line ends are taken out chapter by chapter; a lone CR (an old Mac line end) anywhere
  // makes the whole text LF-only first. Either way the cut is the one of the LF-only text.
  it.each([
    ['CR LF with a preface', '前言\r\n第一章 甲\r\n一\r\n\r\n第二章 乙\r\n二'],
    ['a lone CR makes a heading of its own', '正文\r第一章 甲\r\n一\r\n第二章 乙'],
    ['a lone CR in the preface', '前言\r\r\n第一章 甲\n一'],
    ['a lone CR ends the text', '第一章 甲\r\n一\r'],
    ['lone CRs and no heading', '一行\r二行\r\n三行'],
    ['CR LF and no heading', '一行\r\n二行'],
    ['a CR LF heading with a volume prefix', '第一卷 开篇 第一章 甲\r\n一\r\n第二卷 再起\r\n第二章 乙\r\n'],
  ])('%s: cut as the LF-only text is', (_name, text) => {
    expect(splitNovelIntoChapters(text)).toEqual(splitNovelIntoChapters(text.replace(/\r\n?/g, '\n')));
    expect(splitNovelIntoChapters(text).every((c) => !c.content.includes('\r') && !c.title.includes('\r'))).toBe(true);
  });

  it('a text of only white space is refused', () => {
    expect(() => splitNovelIntoChapters(' \n\u3000\r\n')).toThrow('小说文件内容为空');
  });
});
