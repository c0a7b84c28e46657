import { describe, expect, it } from 'vitest';
import { chapterNumberFromName, listChapterFiles } from './chapter-naming';

describe('chapter numbers and order', () => {
  it.each([
    ['第12章 风起', 12],
    ['第 007 节', 7],
    ['chapter-012', 12],
    ['卷2第3回', 3],
    ['序章', null],
  ])('%s gives %j', (name, n) => {
    expect(chapterNumberFromName(name)).toBe(n);
  });

  it('orders by number, numbered before unnumbered, then by name', () => {
    const names = ['番外.md', '第10章.md', '尾声.md', '第2章.md', '第2章-重写.md'].map((name) => ({ name }));
    expect(listChapterFiles(names).map((e) => e.name)).toEqual(['第2章-重写.md', '第2章.md', '第10章.md', '番外.md', '尾声.md']);
  });
});
