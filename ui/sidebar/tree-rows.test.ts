import { describe, expect, it } from 'vitest';
import type { DirEntryInfo } from '../project/fs';
import type { PageInfo } from './knowledge-tree-model';
import { chapterPlaceIndex, nodeIndex, treeLayout } from './tree-rows';

const C = '/书/长夜/wiki/chapters';

function chapter(n: number, folder = C): PageInfo {
  return { path: `${folder}/第${n}章.md`, title: `第${n}章`, type: 'chapter', chapterNumber: n, tags: [] };
}

/** The pages shown and a file tree holding the volume 卷一 with chapter 3, and chapters 2 and 1 loose. */
function novel() {
  const pages = [chapter(2), chapter(1), chapter(3, `${C}/卷一`)];
  const shown = new Map(pages.map((p) => [p.path, p]));
  const file = (p: PageInfo): DirEntryInfo => ({ name: p.path.slice(p.path.lastIndexOf('/') + 1), path: p.path, is_dir: false });
  const tree: DirEntryInfo[] = [
    { name: 'wiki', path: '/书/长夜/wiki', is_dir: true, children: [{ name: 'chapters', path: C, is_dir: true, children: [{ name: '卷一', path: `${C}/卷一`, is_dir: true, children: [file(pages[2])] }, file(pages[0])] }] },
  ];
  return { shown, nodes: nodeIndex(tree) };
}

const paths = (rows: { path: string }[]) => rows.map((r) => r.path.slice(C.length + 1));

describe('the layout of the chapter tree', () => {
  it('lists the volume first, then the chapters in order, a page the file tree lacks included', () => {
    const { shown, nodes } = novel();
    const layout = treeLayout(nodes, C, shown, new Set(), '');
    expect(paths(layout.rows)).toEqual(['卷一', '卷一/第3章.md', '第1章.md', '第2章.md']);
    expect(layout.rowIndex.get(`${C}/第2章.md`)).toBe(3);
  });

  it('is made once per state of the novel with everything open, and anew for another state', () => {
    const { shown, nodes } = novel();
    const first = treeLayout(nodes, C, shown, new Set(), '');
    expect(treeLayout(nodes, C, shown, new Set(), '  ')).toBe(first);
    // A chapter added: the catalogue gives a new map of the pages shown.
    const more = new Map(shown).set(chapter(4).path, chapter(4));
    expect(paths(treeLayout(nodes, C, more, new Set(), '').rows)).toEqual(['卷一', '卷一/第3章.md', '第1章.md', '第2章.md', '第4章.md']);
    expect(treeLayout(nodes, C, shown, new Set(), '')).toBe(first);
  });

  it('drawn before the file tree is listed, it is found again over another empty tree', () => {
    const { shown } = novel();
    const first = treeLayout(nodeIndex([]), C, shown, new Set(), '');
    // Without the file tree only the chapters straight in the root are known.
    expect(paths(first.rows)).toEqual(['第1章.md', '第2章.md']);
    expect(treeLayout(nodeIndex([]), C, shown, new Set(), '')).toBe(first);
  });

  it.each([
    ['a folded volume hides its chapters', new Set([`${C}/卷一`]), '', ['卷一', '第1章.md', '第2章.md']],
    ['a search keeps the matches and their volume', new Set<string>(), '第3', ['卷一', '卷一/第3章.md']],
  ])('%s, and is not kept for the next tree', (_name, collapsed, query, expected) => {
    const { shown, nodes } = novel();
    const open = treeLayout(nodes, C, shown, new Set(), '');
    const layout = treeLayout(nodes, C, shown, collapsed, query);
    expect(paths(layout.rows)).toEqual(expected);
    expect(treeLayout(nodes, C, shown, new Set(), '')).toBe(open);
  });

  it("a chapter's place in reading order is indexed once per sorted list", () => {
    const sorted = [chapter(1), chapter(2)];
    const index = chapterPlaceIndex(sorted);
    expect(index.get(chapter(2).path)).toBe(1);
    expect(chapterPlaceIndex(sorted)).toBe(index);
  });
});
