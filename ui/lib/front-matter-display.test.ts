import { describe, expect, it } from 'vitest';
import { withoutFrontMatter } from './frontmatter';

const FRONT = '---\ntype: chapter\ntitle: "第1章 密信"\nchapter_number: 1\ntags:\n  - 主线\n---\n';

describe('withoutFrontMatter', () => {
  it.each([
    ['a page', `${FRONT}\n# 第1章 密信\n正文`, '\n# 第1章 密信\n正文'],
    ['a page quoted after a tool line', `已读取章节「第1章」：\n\n${FRONT}# 第1章\n正文`, '已读取章节「第1章」：\n\n# 第1章\n正文'],
    ['two pages in one answer', `${FRONT}甲\n\n${FRONT}乙`, '甲\n\n乙'],
    ['Windows line ends', FRONT.replace(/\n/g, '\r\n') + '正文', '正文'],
    ['a rule between paragraphs', '上文\n\n---\n\n下文', '上文\n\n---\n\n下文'],
    ['dashes around prose', '正文\n---\n不是键值\n---\n尾', '正文\n---\n不是键值\n---\n尾'],
    ['no front matter', '只有正文', '只有正文'],
  ])('%s', (_n, text, shown) => {
    expect(withoutFrontMatter(text)).toBe(shown);
  });
});
