import { beforeEach, describe, expect, it } from 'vitest';
import { parseFrontmatter } from '../lib/frontmatter';
import { setTransport } from '../platform';
import { nextChapterNumber, numberInTitle, parseChineseNumeral } from '../project/chapter-naming';
import { resetFileServiceForTests } from '../project/fs';
import {
  comparePages,
  displayTitle,
  freePath,
  pagesFromCatalogue,
  parsePage,
  renamedContent,
  renumberChapters,
  reorderedChapters,
  type PageInfo,
} from './knowledge-tree-model';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { catalogueFromSnapshot, type CatalogueSnapshotAnswer } from '../project/catalogue';
import { catalogueRowFacts } from '../project/test-support/fake-files';

let bridge: FakeBridge;
const P = '/书/长夜';
const C = `${P}/wiki/chapters`;

beforeEach(() => {
  bridge = new FakeBridge();
  bridge.catalogueFacts = catalogueRowFacts;
  setTransport(bridge);
  resetFileServiceForTests();
});

describe('numbers in titles', () => {
  it.each([
    ['第十二章 风起', 12],
    ['第二十章', 20],
    ['第十章', 10],
    ['第两章', 2],
    ['第一百零五章', 105],
    ['第一百章', 100],
    ['第一千二百三十四章', 1234],
    ['第三万章', 30000],
    ['第一〇五章', 105],
    ['第 7 节', 7],
    ['第三卷', 3],
    ['番外2', 2],
    ['序章', null],
    ['第X章', null],
  ])('%s → %s', (title, n) => {
    expect(numberInTitle(title)).toBe(n);
  });

  it.each([
    ['十', 10],
    ['十五', 15],
    ['零', 0],
    ['一二', 12],
    ['十二三', null],
    ['甲', null],
  ])('numeral %s → %s', (text, n) => {
    expect(parseChineseNumeral(text)).toBe(n);
  });

  it('sorts numbered pages first, ascending, then the rest by title', () => {
    const titles = ['序章', '第一百零五章', '第十二章', '第2章', '第二十章', '尾声', '第十章'];
    const sorted = titles.map((title) => ({ title })).sort(comparePages).map((p) => p.title);
    expect(sorted.slice(0, 5)).toEqual(['第2章', '第十章', '第十二章', '第二十章', '第一百零五章']);
    expect(sorted.slice(5).sort()).toEqual(['尾声', '序章'].sort());
    expect(displayTitle('第十二章 风起')).toBe('12 风起');
    expect(displayTitle('序章')).toBe('序章');
    // File names join number and title with a dash or a colon; the separator is not part of the title.
    for (const [title, shown] of [['第1章-雪夜', '1 雪夜'], ['第2章：归来', '2 归来'], ['第3章 — 风起', '3 风起'], ['第4章', '第4章'], ['第五章 ', '第五章 ']]) {
      expect(displayTitle(title)).toBe(shown);
    }
  });
});

describe('page information', () => {
  it('reads title, number, tags, origin, status and count from the page', () => {
    const text = '---\ntitle: "第3章-归来"\nchapter_number: 9\ntags: [a, "b"]\norigin: web-clip\nchapter_status: final\n---\n\n# 第3章-归来\n正文 十个字\u3000在这里。\n';
    expect(parsePage(`${C}/x.md`, text)).toEqual({
      path: `${C}/x.md`,
      title: '第3章-归来',
      type: 'chapter',
      chapterNumber: 9,
      tags: ['a', 'b'],
      origin: 'web-clip',
      status: 'final',
      statusLabel: '正式章节',
      wordCount: 9,
      wordCountLabel: '9字',
    });
    expect(parsePage(`${P}/wiki/outlines/my-plan.md`, 'no title')?.title).toBe('my plan');
    expect(parsePage(`${P}/wiki/entities/a.md`, '# a')).toBeNull();
  });

  it('lists chapters and outlines from the catalogue as the page reads them, an unreadable page under its name', async () => {
    bridge.catalogueFacts = catalogueRowFacts;
    const files: Record<string, string> = {
      [`${C}/卷一/第1章.md`]: '# 第1章',
      [`${C}/第2章-夜.md`]: '---\ntitle: "第2章 夜"\nchapter_status: final\ntags: [甲, "乙"]\n---\n\n# 另一个\n正文　有字 😀',
      [`${C}/序.md`]: '\uFEFF---\r\nchapter_number: 7\r\n---\r\n文字',
      [`${P}/wiki/outlines/总纲.md`]: '---\norigin: web-clip\n---\n# 总纲',
      [`${P}/wiki/entities/林风.md`]: '# 林风',
    };
    for (const [path, text] of Object.entries(files)) bridge.put(path, text);
    bridge.put(`${C}/图.png`, 'x');
    const answer = (await bridge.invoke('catalogue_snapshot', { projectPath: P })) as CatalogueSnapshotAnswer;
    const unreadable = [`wiki/chapters/坏-章.md`, 10, 1, ...Array(10).fill(null), true];
    answer.rows.push(unreadable);
    const pages = pagesFromCatalogue(catalogueFromSnapshot(P, answer));
    const byPath = new Map(pages.map((p) => [p.path, p]));
    expect([...byPath.keys()].sort()).toEqual([`${C}/卷一/第1章.md`, `${C}/坏-章.md`, `${C}/序.md`, `${C}/第2章-夜.md`, `${P}/wiki/outlines/总纲.md`].sort());
    for (const [path, text] of Object.entries(files)) {
      const direct = parsePage(path, text.replace(/^\uFEFF/, ''));
      if (direct) expect(byPath.get(path), path).toEqual({ ...direct, tags: byPath.get(path)!.tags });
    }
    expect(byPath.get(`${C}/第2章-夜.md`)?.tags).toEqual(['甲', '乙']);
    expect(byPath.get(`${C}/坏-章.md`)).toMatchObject({ title: '坏 章', wordCount: 0, status: 'draft' });
  });

  it('the next chapter number counts names, numbers and titles', async () => {
    expect(await nextChapterNumber(P)).toBe(1);
    bridge.put(`${C}/第3章.md`, '# x');
    bridge.put(`${C}/a.md`, '---\ntitle: 第105章\n---');
    expect(await nextChapterNumber(P)).toBe(106);
    // Chinese numerals in a title are no chapter number here: the name rule reads digits only.
    bridge.put(`${C}/a.md`, '---\ntitle: 第一百零五章\n---');
    expect(await nextChapterNumber(P)).toBe(4);
  });
});

describe('renames and free names', () => {
  it('rewrites title, number and heading, appending what is missing', () => {
    expect(renamedContent('---\ntitle: 旧\n---\n\n# 旧\n', '第4章-"新"', 4)).toBe('---\ntitle: "第4章-\\"新\\""\nchapter_number: 4\n---\n\n# 第4章-"新"\n');
    expect(renamedContent('---\ntype: outline\n---\n正文', '新', null)).toBe('---\ntype: outline\ntitle: "新"\n---\n正文');
  });

  it.each([['$&'], ['他说"好"'], ['$1 与 $$ 之\\间'], ["它's"]])('a title %s survives two renames and reads back as written', (title) => {
    const path = `${C}/x.md`;
    let text = '---\ntitle: 旧\n---\n\n# 旧\n正文';
    let shown = '旧';
    // The second rename edits what the tree read back, as the rename field does.
    for (const edit of [() => title, () => `${shown}二`]) {
      const next = edit();
      text = renamedContent(text, next, null);
      shown = parsePage(path, text)!.title;
      expect(shown).toBe(next);
      expect(text).toContain(`\n# ${next}\n正文`);
    }
    expect(parseFrontmatter(text).frontmatter?.title).toBe(shown);
  });

  it('still reads titles that older renames wrote with escaped or without quotes', () => {
    expect(parsePage(`${C}/x.md`, '---\ntitle: "他说\\"好\\""\n---\n')?.title).toBe('他说"好"');
    expect(parsePage(`${C}/x.md`, '---\ntitle: 第1章: 开端\n---\n')?.title).toBe('第1章: 开端');
    expect(parsePage(`${C}/x.md`, "---\ntitle: '旧'书\n---\n")?.title).toBe("'旧'书");
  });

  it('finds the first free name with a hyphen and a number', async () => {
    bridge.put(`${C}/第4章.md`, '');
    bridge.put(`${C}/第4章-2.md`, '');
    expect(await freePath(C, '第4章.md')).toBe(`${C}/第4章-3.md`);
    expect(await freePath(C, '第4章.md', `${C}/第4章.md`)).toBe(`${C}/第4章.md`);
    expect(await freePath(C, '第5章.md')).toBe(`${C}/第5章.md`);
  });
});

describe('reorder', () => {
  const chapterPage = (n: number): PageInfo => ({ path: `${C}/第${n}章.md`, title: `第${n}章`, type: 'chapter', chapterNumber: n, tags: [] });

  beforeEach(() => {
    for (let n = 1; n <= 5; n++) bridge.put(`${C}/第${n}章.md`, `---\ntitle: "第${n}章"\nchapter_number: ${n}\n---\n\n# 第${n}章\n`);
  });

  it('moving chapter 5 to the top renumbers 1–4 to 2–5 and the moved one to 1, names unchanged', async () => {
    const sorted = [1, 2, 3, 4, 5].map(chapterPage);
    const ordered = reorderedChapters(sorted, 4, 0);
    expect(await renumberChapters(ordered)).toBe(5);
    const numbers = [1, 2, 3, 4, 5].map((n) => /chapter_number: (\d+)/.exec(bridge.text(`${C}/第${n}章.md`)!)![1]);
    expect(numbers).toEqual(['2', '3', '4', '5', '1']);
    expect(bridge.text(`${C}/第5章.md`)).toContain('title: "第5章"');
  });

  it('moving down inserts one before the drop index', () => {
    expect(reorderedChapters(['a', 'b', 'c', 'd'], 0, 3)).toEqual(['b', 'c', 'a', 'd']);
    expect(reorderedChapters(['a', 'b', 'c', 'd'], 3, 1)).toEqual(['a', 'd', 'b', 'c']);
  });

  it('a failed write puts every page written so far back and rejects', async () => {
    const before = [1, 2, 3, 4, 5].map((n) => bridge.text(`${C}/第${n}章.md`));
    bridge.failWhen('write_file', (a) => (String(a.path).endsWith('第3章.md') ? 'Failed to write file: disk full' : null));
    const ordered = reorderedChapters([1, 2, 3, 4, 5].map(chapterPage), 4, 0);
    await expect(renumberChapters(ordered)).rejects.toBe('Failed to write file: disk full');
    expect([1, 2, 3, 4, 5].map((n) => bridge.text(`${C}/第${n}章.md`))).toEqual(before);
  });

  it('a page without front matter gets a block of its own', async () => {
    bridge.put(`${C}/无.md`, '# 无题\n');
    await renumberChapters([{ path: `${C}/无.md`, title: '无题', type: 'chapter', tags: [] }]);
    expect(bridge.text(`${C}/无.md`)).toBe('---\nchapter_number: 1\n---\n# 无题\n');
  });
});
