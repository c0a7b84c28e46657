import { describe, expect, it } from 'vitest';
import { snippetAround } from './search';

const PAGE = '---\ntype: chapter\ntitle: "第3章 夜探"\nchapter_number: 3\n---\n\n# 第3章 夜探\n\n林远贴着墙根往里摸，更鼓三响。';

describe('a search snippet shows the page, not its front matter', () => {
  it.each([
    ['a word of the text', '更鼓'],
    ['a word only the front matter holds', 'chapter'],
    ['no anchor', ''],
  ])('%s', (_n, anchor) => {
    const snippet = snippetAround(PAGE, anchor);
    expect(snippet).not.toMatch(/---|type:|chapter_number/);
    expect(snippet).toContain('林远贴着墙根');
  });
});
