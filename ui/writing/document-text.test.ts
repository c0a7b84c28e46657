import { describe, expect, it } from 'vitest';
import { formatChapterParagraphs, joinTitle, mergeChapterBody, normalizeChapterMarkdown, splitTitle } from './document-text';
import { isChapterPage, isFinalChapter, readChapterMeta, setChapterStatus, setChapterTitle } from '../project/chapter-frontmatter';
import { parseFrontmatter } from '../lib/frontmatter';

const I = '\u3000\u3000';

describe('一键排版', () => {
  it.each([
    ['two paragraphs become consecutive indented lines', '第一段。\n\n  第二段。', `${I}第一段。\n${I}第二段。`],
    ['a heading between paragraphs stands between blank lines', '甲。\n## 第二幕\n乙。', `${I}甲。\n\n## 第二幕\n\n${I}乙。`],
    ['a fence is left as written', '甲。\n```\n  code  x\n\n```\n乙。', `${I}甲。\n\n\`\`\`\n  code  x\n\n\`\`\`\n${I}乙。`],
    ['middle dots and code hyphens are kept', '　　艾琳·沃特看着A1-号舱', `${I}艾琳·沃特看着 A1-号舱`],
    ['Han next to Latin gets a space', '他用iPhone拍了3张', `${I}他用 iPhone 拍了 3 张`],
    ['Latin at either end of a line is spaced too', 'GPS定位到了B\n全是汉字的一行', `${I}GPS 定位到了 B\n${I}全是汉字的一行`],
    ['trailing blank lines go', '甲。\n\n\n', `${I}甲。`],
    ['lists and quotes stay structural', '> 引\n- 一\n- 二', '> 引\n\n- 一\n\n- 二'],
  ])('%s', (_name, input, expected) => {
    expect(formatChapterParagraphs(input)).toBe(expected);
  });

  it('keeps the front matter block verbatim', () => {
    const text = '---\ntitle:  "x"\n---\n# 第1章\n正文';
    expect(formatChapterParagraphs(text)).toBe(`---\ntitle:  "x"\n---\n# 第1章\n\n${I}正文`);
  });

  it('normalising copies the heading into the title line and is stable', () => {
    const once = normalizeChapterMarkdown('---\ntype: chapter\ntitle: 旧\n---\n# 第2章-新\n正文');
    expect(parseFrontmatter(once).frontmatter?.title).toBe('第2章-新');
    expect(normalizeChapterMarkdown(once)).toBe(once);
  });
});

describe('titles and merges', () => {
  it('splits and joins the first heading', () => {
    expect(splitTitle('# 风起\n\n\n正文\n# 二')).toEqual({ title: '风起', body: '正文\n# 二' });
    expect(splitTitle('正文')).toEqual({ title: '', body: '正文' });
    // The heading line goes wherever it stands, with exactly one of its line breaks.
    const cases: Array<[string, string, string]> = [
      ['前言\n# 题\n正文', '题', '前言\n正文'],
      ['前言\n# 题', '题', '前言'],
      ['# 题', '题', ''],
      ['\r\n# 题\r\n正文', '题', '正文'],
      ['#题\n正文', '', '#题\n正文'],
    ];
    for (const [text, title, body] of cases) expect(splitTitle(text)).toEqual({ title, body });
    expect(joinTitle('风起', '正文')).toBe('# 风起\n\n正文');
    expect(joinTitle('', '正文')).toBe('正文');
  });

  it('keeps the current front matter and heading around a new body', () => {
    const current = '---\ntype: chapter\nchapter_number: 3\ntitle: "第3章-夜"\n---\n# 第3章-夜\n\n　　旧正文';
    const candidate = '---\ntitle: 别的\n---\n# 模型标题\n新的正文。';
    expect(mergeChapterBody(current, candidate)).toBe(`---\ntype: chapter\nchapter_number: 3\ntitle: "第3章-夜"\n---\n# 第3章-夜\n\n${I}新的正文。`);
  });
});

describe('chapter front matter', () => {
  it('reads numbers and statuses', () => {
    expect(readChapterMeta({ chapter_number: '12' })?.chapterNumber).toBe(12);
    expect(readChapterMeta({ chapter_number: '第12章' })).toBeNull();
    expect(isChapterPage({ type: 'chapter' })).toBe(true);
    expect(readChapterMeta({ type: 'chapter' })).toBeNull();
    expect(readChapterMeta({ chapter_number: '1', chapter_status: 'published' })?.status).toBe('draft');
    expect(isFinalChapter({ chapter_status: 'final' })).toBe(true);
  });

  it.each([
    ['quoted status replaced in place', '---\nchapter_status: "draft"\ntitle: a\n---\nx', '---\nchapter_status: final\ntitle: "a"\n---\nx'],
    ['after the type line', '---\ntype: chapter\nchapter_number: 2\n---\nx', '---\ntype: chapter\nchapter_status: final\nchapter_number: 2\n---\nx'],
    ['as the last line', '---\nchapter_number: 2\n---\nx', '---\nchapter_number: 2\nchapter_status: final\n---\nx'],
    ['no block, no change', '# 无\nx', '# 无\nx'],
  ])('status: %s', (_n, page, expected) => {
    expect(setChapterStatus(page, 'final')).toBe(expected);
  });

  it('sets the heading and the quoted title line', () => {
    const out = setChapterTitle('---\ntitle: 旧标题\n---\n# 旧标题\n\n正文', '风"起');
    expect(out).toBe('---\ntitle: "风\\"起"\n---\n# 风"起\n\n正文');
    expect(setChapterTitle('# 旧\n', '新')).toBe('# 新\n');
  });
});

describe('the word count of the chapter frame', () => {
  it('groups digits by threes like the zh-CN number format', async () => {
    const { groupDigits } = await import('./DocumentFrame');
    for (const n of [0, 999, 1000, 285442, 1234567]) expect(groupDigits(n)).toBe(n.toLocaleString('zh-CN'));
  });
});
