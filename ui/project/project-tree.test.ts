import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { prepareProjectTree, refreshProjectFileTree } from './file-tree-refresh';
import { listDirectory, writeFileAtomic, type DirEntryInfo } from './fs';
import { loadFolderTree, loadProjectTree, mergeCatalogueIntoTree } from './project-tree';
import { installFakeFiles } from './test-support/fake-files';
import { useWikiStore } from './wiki-store';
import { catalogueFromSnapshot } from './catalogue';

const P = '/书/长夜';

let bridge: FakeBridge;

/** A project of awkward names: pages next to pictures, empty and hidden folders, names above U+FFFF. */
function seed(b: FakeBridge): void {
  for (let n = 1; n <= 12; n++) b.put(`${P}/wiki/chapters/第${n}章.md`, `# 第${n}章\n正文${n}`);
  b.put(`${P}/wiki/chapters/卷一/第13章.MD`, '# 第13章');
  b.put(`${P}/wiki/chapters/卷一/插图.png`, 'png');
  b.put(`${P}/wiki/chapters/卷一/😀笑.md`, '# 笑');
  b.put(`${P}/wiki/chapters/卷一/！叹.md`, '# 叹');
  b.put(`${P}/wiki/chapters/卷一/b.md`, '# b');
  b.put(`${P}/wiki/chapters/卷一/B.md`, '# B');
  b.mkdirs(`${P}/wiki/chapters/空卷`);
  b.put(`${P}/wiki/人物/深/更深/林风.md`, '# 林风');
  b.put(`${P}/wiki/notes.mdx`, 'x');
  b.put(`${P}/raw/sources/图/封面.jpg`, 'jpg');
  b.put(`${P}/.kavi/keyword-index/00.json`, '{}');
  b.put(`${P}/wiki/.草稿/藏.md`, '# 藏');
  b.put(`${P}/schema.md`, '# schema');
}

function strip(tree: DirEntryInfo[]): unknown[] {
  return tree.map((e) => ({ ...e, children: e.children ? strip(e.children) : undefined }));
}

beforeEach(() => {
  bridge = installFakeFiles();
  seed(bridge);
  useWikiStore.setState({ project: { id: 'p', name: '长夜', path: P }, fileTree: [] });
});

describe('the project tree from the catalogue', () => {
  it('is the whole listing, in its order, without listing a single page', async () => {
    const whole = await listDirectory(P);
    bridge.calls.length = 0;
    const tree = await loadProjectTree(P);
    expect(strip(tree)).toEqual(strip(whole));
    const listings = bridge.calls.filter((c) => c.command === 'list_directory');
    expect(listings.map((c) => c.args.markdown)).toEqual([false]);
    expect(bridge.count('read_file') + bridge.count('read_files')).toBe(0);
  });

  it('follows pages written, renamed and deleted since the last tree', async () => {
    await loadProjectTree(P);
    bridge.put(`${P}/wiki/chapters/空卷/第14章.md`, '# 第14章');
    bridge.files.delete(`${P}/wiki/chapters/第3章.md`);
    bridge.put(`${P}/wiki/人物/苏晴.md`, bridge.text(`${P}/wiki/人物/深/更深/林风.md`)!);
    bridge.files.delete(`${P}/wiki/人物/深/更深/林风.md`);
    bridge.emitCatalogueChange(P);
    const tree = await loadProjectTree(P);
    expect(strip(tree)).toEqual(strip(await listDirectory(P)));
  });

  it('a refresh of the open novel and a finished turn list no page', async () => {
    await refreshProjectFileTree(P, { bumpDataVersion: true });
    const shown = useWikiStore.getState().fileTree;
    expect(strip(shown)).toEqual(strip(await listDirectory(P)));
    expect(useWikiStore.getState().projectPathIndex.byPath.has(`${P}/wiki/chapters/卷一/😀笑.md`)).toBe(true);
    const whole = bridge.calls.filter((c) => c.command === 'list_directory' && c.args.path === P && c.args.markdown !== false);
    expect(whole).toHaveLength(1); // only the comparison above
  });

  it.each([
    ['a page written', (b: FakeBridge) => b.put(`${P}/wiki/chapters/空卷/第14章.md`, '# 第14章')],
    ['a page deleted', (b: FakeBridge) => b.files.delete(`${P}/wiki/chapters/第3章.md`)],
    ['a picture added', (b: FakeBridge) => b.put(`${P}/raw/sources/图/插图.png`, 'png')],
    ['a folder added', (b: FakeBridge) => b.mkdirs(`${P}/wiki/chapters/卷二`)],
  ])('a novel listed again unchanged keeps its tree and the lookups made from it; after %s it is listed anew', async (_, change) => {
    await refreshProjectFileTree(P);
    const first = useWikiStore.getState();
    useWikiStore.getState().setFileTree([]);
    await refreshProjectFileTree(P);
    expect(useWikiStore.getState().fileTree).toBe(first.fileTree);
    expect(useWikiStore.getState().projectPathIndex).toBe(first.projectPathIndex);
    change(bridge);
    bridge.emitCatalogueChange(P);
    await refreshProjectFileTree(P);
    const next = useWikiStore.getState();
    expect(next.fileTree).not.toBe(first.fileTree);
    expect(strip(next.fileTree)).toEqual(strip(await listDirectory(P)));
    expect(next.projectPathIndex).not.toBe(first.projectPathIndex);
  });

  it('a tree listed while the novel opens serves its first refresh; a page written meanwhile is listed again', async () => {
    prepareProjectTree(P);
    await new Promise((r) => setTimeout(r, 0));
    const listed = bridge.count('list_directory');
    await refreshProjectFileTree(P);
    expect(bridge.count('list_directory')).toBe(listed);
    expect(strip(useWikiStore.getState().fileTree)).toEqual(strip(await listDirectory(P)));

    prepareProjectTree(P);
    await writeFileAtomic(`${P}/wiki/chapters/第20章.md`, '# 第20章');
    await refreshProjectFileTree(P);
    expect(useWikiStore.getState().projectPathIndex.byPath.has(`${P}/wiki/chapters/第20章.md`)).toBe(true);
    // Served once: the next refresh lists the novel itself.
    const before = bridge.count('list_directory');
    await refreshProjectFileTree(P);
    expect(bridge.count('list_directory')).toBe(before + 1);
  });

  it('lists the project whole when the back end gives no catalogue', async () => {
    bridge.failWhen('catalogue_snapshot', () => '作品目录读取失败');
    const tree = await loadProjectTree(P);
    expect(strip(tree)).toEqual(strip(await listDirectory(P)));
  });

  it('makes the folders a page needs when the listing did not reach them', () => {
    const data = catalogueFromSnapshot(P, { version: 1, projectPath: P, fields: ['path', 'size', 'mtimeMs'], rows: [['wiki/a/b/c.md', 3, 7], ['wiki/a/z.md', 1, 2]] });
    const tree = mergeCatalogueIntoTree(P, [{ name: 'KZ', path: `${P}/wiki`, is_dir: true }], data);
    expect(tree).toEqual([
      {
        name: 'KZ',
        path: `${P}/wiki`,
        is_dir: true,
        children: [
          {
            name: 'a',
            path: `${P}/wiki/a`,
            is_dir: true,
            children: [
              { name: 'b', path: `${P}/wiki/a/b`, is_dir: true, children: [{ name: 'c.md', path: `${P}/wiki/a/b/c.md`, is_dir: false, mtimeMs: 7, size: 3 }] },
              { name: 'z.md', path: `${P}/wiki/a/z.md`, is_dir: false, mtimeMs: 2, size: 1 },
            ],
          },
        ],
      },
    ]);
  });
});

describe('a folder of the open novel as the agent tools list it', () => {
  const folder = `${P}/wiki/chapters`;
  it.each([
    ['a page written', (b: FakeBridge) => b.put(`${folder}/空卷/第14章.md`, '# 第14章')],
    ['a page written again, longer', (b: FakeBridge) => b.put(`${folder}/第2章.md`, '# 第2章\n更长的正文，又多了一段')],
    ['a page deleted', (b: FakeBridge) => b.files.delete(`${folder}/第3章.md`)],
    ['a picture added', (b: FakeBridge) => b.put(`${folder}/卷一/新图.png`, 'png')],
    ['a folder added', (b: FakeBridge) => b.mkdirs(`${folder}/卷二`)],
  ])('follows %s since the last listing', async (_, change) => {
    expect(strip(await loadFolderTree(folder, 3))).toEqual(strip(await listDirectory(folder, { maxDepth: 3 })));
    change(bridge);
    bridge.emitCatalogueChange(P);
    expect(strip(await loadFolderTree(folder, 3))).toEqual(strip(await listDirectory(folder, { maxDepth: 3 })));
  });

  it('answers a folder listed again unchanged with the tree it made, at each depth its own', async () => {
    const once = await loadFolderTree(folder, 3);
    expect(await loadFolderTree(folder, 3)).toBe(once);
    expect(strip(await loadFolderTree(folder, 1))).toEqual(strip(await listDirectory(folder, { maxDepth: 1 })));
  });
});

describe('a tree carried to the next catalogue state', () => {
  const chapters = `${P}/wiki/chapters`;
  /** Every entry of a tree, folders and files, by identity. */
  const entriesOf = (tree: DirEntryInfo[], into = new Set<DirEntryInfo>()): Set<DirEntryInfo> => {
    for (const e of tree) {
      into.add(e);
      if (e.children) entriesOf(e.children, into);
    }
    return into;
  };
  /** The files of `after` that are not entries of `before`: the rows made anew. */
  const newFiles = (before: DirEntryInfo[], after: DirEntryInfo[]) => {
    const old = entriesOf(before);
    return [...entriesOf(after)].filter((e) => !e.is_dir && !old.has(e)).map((e) => e.path);
  };

  it.each([
    ['a chapter saved', (b: FakeBridge) => b.put(`${chapters}/第3章.md`, '# 第3章\n改过的正文'), [`${chapters}/第3章.md`]],
    ['a page written beside the others', (b: FakeBridge) => b.put(`${chapters}/卷一/第14章.md`, '# 第14章'), [`${chapters}/卷一/第14章.md`]],
    ['a page deleted', (b: FakeBridge) => b.files.delete(`${chapters}/第5章.md`), []],
    [
      'a page renamed in its folder',
      (b: FakeBridge) => {
        b.put(`${chapters}/第20章.md`, b.text(`${chapters}/第4章.md`)!);
        b.files.delete(`${chapters}/第4章.md`);
      },
      [`${chapters}/第20章.md`],
    ],
  ])('%s: the tree is the listing, only the changed rows made anew', async (_, change, made) => {
    const before = await loadProjectTree(P);
    const raw = before.find((e) => e.name === 'raw');
    change(bridge);
    bridge.emitCatalogueChange(P);
    const after = await loadProjectTree(P);
    expect(strip(after)).toEqual(strip(await listDirectory(P)));
    expect(newFiles(before, after)).toEqual(made);
    // A folder no change reached is the same entry, and the tree before is left as it was.
    expect(after.find((e) => e.name === 'raw')).toBe(raw);
    expect(strip(before)).not.toEqual(strip(after));
  });

  it('leaves a folder tree as it was when the page changed lies deeper than it lists', async () => {
    const before = await loadFolderTree(chapters, 1);
    bridge.put(`${chapters}/卷一/b.md`, '# b\n更长了');
    bridge.emitCatalogueChange(P);
    expect(await loadFolderTree(chapters, 1)).toBe(before);
    bridge.put(`${chapters}/第1章.md`, '# 第1章\n更长了');
    bridge.emitCatalogueChange(P);
    const after = await loadFolderTree(chapters, 1);
    expect(strip(after)).toEqual(strip(await listDirectory(chapters, { maxDepth: 1 })));
    expect(newFiles(before, after)).toEqual([`${chapters}/第1章.md`]);
  });

});
