import { describe, expect, it } from 'vitest';
import { frontBlock, mergeFrontmatterLists, parseRelationLine, parseWikiLinks, readFrontmatterList, readLineField, readSources, referenceKey, setFrontmatterList, setSources } from '.';

const page = (block: string, body = '# 正文\n') => `---\n${block}\n---\n\n${body}`;

describe('front-matter lists', () => {
  it.each([
    ['inline, quotes removed, empties dropped', page('sources: ["a.md", \'b.md\', , c.md]'), 'sources', ['a.md', 'b.md', 'c.md']],
    ['inline empty', page('sources: []'), 'sources', []],
    ['indented block', page('title: x\nsources:\n  - a.md\n\t- "b.md"\ntags: [x]'), 'sources', ['a.md', 'b.md']],
    ['unindented block reads empty', page('sources:\n- a.md\n- b.md'), 'sources', []],
    ['quoted commas still split', page('tags: ["甲,乙", 丙]'), 'tags', ['甲', '乙', '丙']],
    ['source does not match sources', page('sources: [a.md]'), 'source', []],
    ['a key with pattern characters is literal', page('a.b: [x]\naxb: [y]'), 'a.b', ['x']],
    ['CRLF opening is no block here', '---\r\nsources: [a]\r\n---\r\n', 'sources', []],
    ['no block', 'sources: [a]\n', 'sources', []],
    ['items holding brackets read whole', page('related: ["[[张三]]", "[[zhang-san|主角]]"]'), 'related', ['[[张三]]', '[[zhang-san|主角]]']],
    ['text after the closing bracket is not an item', page('tags: [a, b] # 备注'), 'tags', ['a', 'b']],
  ])('%s', (_name, text, key, want) => {
    expect(readFrontmatterList(text, key)).toEqual(want);
  });

  it.each([
    ['inline line replaced in place', page('title: x\nsources: [old]\ntags: [t]'), page('title: x\nsources: ["n1", "n2"]\ntags: [t]')],
    ['block list replaced by one inline line', page('sources:\n  - a\n  - b\ntags: [t]'), page('sources: ["n1", "n2"]\ntags: [t]')],
    ['missing key added as last block line', page('title: x'), page('title: x\nsources: ["n1", "n2"]')],
    ['unindented block gets a second key line', page('sources:\n- a'), page('sources:\n- a\nsources: ["n1", "n2"]')],
  ])('set: %s', (_name, text, want) => {
    expect(setSources(text, ['n1', 'n2'])).toBe(want);
  });

  it('keeps every byte outside the replaced line and reads back what it wrote', () => {
    const text = '---\ntitle: "甲"  \r\nsources: [a]\nweird:   keep  \n---\n\nbody\r\n[[x]]\n';
    const out = setFrontmatterList(text, 'sources', ['b', 'c "q"']);
    expect(out).toBe('---\ntitle: "甲"  \r\nsources: ["b", "c \\"q\\""]\nweird:   keep  \n---\n\nbody\r\n[[x]]\n');
    expect(readSources(setSources(text, ['b', 'c']))).toEqual(['b', 'c']);
    expect(readFrontmatterList(setFrontmatterList(text, 'related', ['[[甲]]', '[[乙|别名]]']), 'related')).toEqual(['[[甲]]', '[[乙|别名]]']);
    expect(setSources('no front matter', ['x'])).toBe('no front matter');
  });

  it('merges old items first and rewrites only changed keys', () => {
    const merged = mergeFrontmatterLists(page('tags: [a, C]\nrelated: [x]'), page('tags: [A, b]\nrelated: [X]'), ['tags', 'related', 'sources']);
    expect(readFrontmatterList(merged, 'tags')).toEqual(['A', 'b', 'C']);
    // related [X] ∪ [x] = [X], which differs from [x] item for item, so it is rewritten.
    expect(readFrontmatterList(merged, 'related')).toEqual(['X']);
    const same = page('tags: [a, b]');
    expect(mergeFrontmatterLists(same, page('tags: [B]'), ['tags'])).toBe(page('tags: ["B", "a"]'));
    expect(mergeFrontmatterLists(same, page('tags: [a, b]'), ['tags'])).toBe(same);
    expect(mergeFrontmatterLists('plain text', page('tags: [a]'), ['tags'])).toBe('plain text');
    expect(mergeFrontmatterLists(same, 'no block', ['tags'])).toBe(same);
  });
});

describe('page fields and links', () => {
  it('reads the strict block and line fields', () => {
    expect(frontBlock('---\n---\nx')?.text).toBe('');
    expect(frontBlock('---\r\ntitle: a\r\n---\r\n')).toBeNull();
    expect(readLineField(page('title: "张三"\ntype: Character'), 'title')).toBe('张三');
    expect(readLineField(page('type: x'), 'title')).toBeUndefined();
  });

  it.each([
    ['[[a]]', [{ target: 'a', label: undefined }]],
    ['[[a|b|c]]', [{ target: 'a', label: 'b|c' }]],
    ['[[|x]] and [[a|]]', []],
    ['[[ 张三 |老张]] and [[李四]]', [{ target: ' 张三 ', label: '老张' }, { target: '李四', label: undefined }]],
  ])('links in %s', (text, want) => {
    expect(parseWikiLinks(text).map(({ target, label }) => ({ target, label }))).toEqual(want);
  });

  it.each([
    ['- [[张三]] — 敌对', '张三', '敌对'],
    ['- [[张三]]-ENEMY_OF', '张三', 'ENEMY_OF'],
    ['  - [[张三|老张]] : 合作 ', '张三', '合作'],
    ['- [[张三]]：怀疑', '张三', '怀疑'],
  ])('relation line %s', (line, target, relation) => {
    expect(parseRelationLine(line)).toMatchObject({ target, relation });
  });

  it('rejects lines that are not relation lines', () => {
    expect(parseRelationLine('[[张三]] — 敌对')).toBeNull();
    expect(parseRelationLine('- [[张三]]')).toBeNull();
    expect(parseRelationLine('- 张三 — 敌对')).toBeNull();
  });

  it('gives one reference key to spellings of one name', () => {
    expect(new Set(['Zhang-San', 'zhang_san', 'ZhangSan.md', 'wiki\\entities\\Zhang San.MD', ' zhangsan '].map(referenceKey))).toEqual(new Set(['zhangsan']));
  });
});
