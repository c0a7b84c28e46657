import { describe, expect, it } from 'vitest';
import { parseFrontmatter } from './frontmatter';
import { yamlString } from './yaml-string';

describe('yamlString', () => {
  it.each([
    ['plain', '夜袭'],
    ['quote and backslash', '他说"走\\吧"'],
    ['line break', '第一行\n---\ntitle: 伪造'],
    ['colon and hash', '卷一: 风起 # 注'],
    ['tab and carriage return', 'a\tb\r\nc'],
  ])('%s reads back as written', (_name, title) => {
    const text = `---\ntitle: ${yamlString(title)}\nchapter_number: 12\n---\n\n正文\n`;
    const fm = parseFrontmatter(text);
    expect(fm.frontmatter?.title).toBe(title);
    expect(String(fm.frontmatter?.chapter_number)).toBe('12');
  });
});
