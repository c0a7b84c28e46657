import { describe, expect, it } from 'vitest';
import { parseFrontmatter } from '../lib/frontmatter';
import { normalizeChapterStatus } from './chapter-naming';
import { isChapterPage, parseChapterNumber, readChapterMeta, setChapterStatus, setChapterTitle, syncTitleFromHeading } from './chapter-frontmatter';

const fm = (text: string) => parseFrontmatter(text).frontmatter;

describe('chapter front matter', () => {
  it.each([
    ['12', 12],
    [' 7 ', 7],
    ['第12章', null],
    ['', null],
    [3.5, 3.5],
    [Number.NaN, null],
  ])('chapter_number %j reads %j', (value, expected) => {
    expect(parseChapterNumber(value)).toBe(expected);
  });

  it('a chapter type without a number is a chapter page without meta; a number alone makes one', () => {
    const typed = fm('---\ntype: chapter\n---\n正文');
    expect(isChapterPage(typed)).toBe(true);
    expect(readChapterMeta(typed)).toBeNull();
    const numbered = fm('---\ntype: note\nchapter_number: 4\nchapter_status: published\n---\n');
    expect(isChapterPage(numbered)).toBe(true);
    expect(readChapterMeta(numbered)).toEqual({ chapterNumber: 4, status: 'draft' });
    expect(normalizeChapterStatus('final')).toBe('final');
  });

  it.each([
    ['quoted final replaced in place', '---\ntitle: "a"\nchapter_status: "final"\nchapter_number: 2\n---\n# a\n', '---\ntitle: "a"\nchapter_status: draft\nchapter_number: 2\n---\n# a\n'],
    ['inserted after type: chapter', '---\ntype: chapter\nchapter_number: 2\n---\nx', '---\ntype: chapter\nchapter_status: draft\nchapter_number: 2\n---\nx'],
    ['appended as the last line', '---\nchapter_number: 2\n---\nx', '---\nchapter_number: 2\nchapter_status: draft\n---\nx'],
    ['no block: unchanged', '# 正文', '# 正文'],
  ])('setChapterStatus: %s', (_name, page, expected) => {
    expect(setChapterStatus(page, 'draft')).toBe(expected);
  });

  it('setChapterTitle replaces the first heading and the quoted title line', () => {
    const page = '---\ntitle: "旧标题"\nchapter_number: 3\n---\n# 旧标题\n\n正文第一段';
    const out = setChapterTitle(page, ' 风起 ');
    expect(out).toBe('---\ntitle: "风起"\nchapter_number: 3\n---\n# 风起\n\n正文第一段');
    expect(setChapterTitle('# 旧\n正文', '说 "引号"')).toBe('# 说 "引号"\n\n正文');
  });

  it('syncTitleFromHeading takes the heading into the title line, escaping quotes', () => {
    const page = '---\ntitle: "x"\n---\n# 他说"走"\n';
    expect(syncTitleFromHeading(page)).toBe('---\ntitle: "他说\\"走\\""\n---\n# 他说"走"\n');
    expect(syncTitleFromHeading('---\ntitle: "x"\n---\n正文')).toBe('---\ntitle: "x"\n---\n正文');
  });
});
