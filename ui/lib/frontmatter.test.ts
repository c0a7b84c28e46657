import { describe, expect, it } from 'vitest';
import { parseFrontmatter } from './frontmatter';

describe('parseFrontmatter', () => {
  it.each([
    {
      name: 'block at the very start',
      text: '---\ntitle: 林舟\ntype: entity\n---\n正文',
      frontmatter: { title: '林舟', type: 'entity' },
      body: '正文',
      rawBlock: '---\ntitle: 林舟\ntype: entity\n---\n',
    },
    {
      name: 'block on line 3 after two lines of preamble',
      text: '好的，下面是页面：\n\n---\ntitle: 城南\n---\n城南的雨',
      frontmatter: { title: '城南' },
      body: '城南的雨',
      rawBlock: '---\ntitle: 城南\n---\n',
    },
    {
      name: 'yaml fence around the block loses both fence lines',
      text: '```yaml\n---\ntitle: 雪夜\n---\n```\n雪下了一夜',
      frontmatter: { title: '雪夜' },
      body: '雪下了一夜',
      rawBlock: '---\ntitle: 雪夜\n---\n',
    },
    {
      name: 'wiki-link list is repaired into a list',
      text: '---\nrelated: [[林舟]], [[城南]]\ncount: 3\ntags:\nok: true\n---\n',
      frontmatter: { related: ['[[林舟]]', '[[城南]]'], count: '3', tags: '', ok: 'true' },
      body: '',
      rawBlock: '---\nrelated: [[林舟]], [[城南]]\ncount: 3\ntags:\nok: true\n---\n',
    },
    {
      name: 'objects become JSON text, dates stay text under the JSON schema',
      text: '---\nmeta: {a: 1}\ncreated: 2024-05-01\nnums: [1, 2]\n---\nx',
      frontmatter: { meta: '{"a":1}', created: '2024-05-01', nums: ['1', '2'] },
      body: 'x',
      rawBlock: '---\nmeta: {a: 1}\ncreated: 2024-05-01\nnums: [1, 2]\n---\n',
    },
  ])('$name', ({ text, frontmatter, body, rawBlock }) => {
    expect(parseFrontmatter(text)).toEqual({ frontmatter, body, rawBlock });
  });

  it('does not look for a block that starts on line 7', () => {
    const text = '1\n2\n3\n4\n5\n6\n---\ntitle: x\n---\nbody';
    expect(parseFrontmatter(text)).toEqual({ frontmatter: null, body: text, rawBlock: '' });
  });

  it('still finds a block that starts on line 6', () => {
    const text = '1\n2\n3\n4\n5\n---\ntitle: x\n---\nbody';
    expect(parseFrontmatter(text).frontmatter).toEqual({ title: 'x' });
  });

  it('answers no front matter but the body after the block when the YAML cannot be read', () => {
    expect(parseFrontmatter('---\ntitle: [unclosed\n---\nrest')).toEqual({
      frontmatter: null,
      body: 'rest',
      rawBlock: '---\ntitle: [unclosed\n---\n',
    });
  });

  it('answers no front matter for a block that is a list or a scalar', () => {
    expect(parseFrontmatter('---\n- a\n- b\n---\nrest').frontmatter).toBeNull();
    expect(parseFrontmatter('---\njust text\n---\nrest').frontmatter).toBeNull();
  });

  it('leaves text without a block whole', () => {
    expect(parseFrontmatter('# 标题\n正文')).toEqual({ frontmatter: null, body: '# 标题\n正文', rawBlock: '' });
  });
});
