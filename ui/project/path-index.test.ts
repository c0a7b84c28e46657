import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import type { DirEntryInfo } from './fs';
import { beginOpening } from './opening';
import { loadProjectTree } from './project-tree';
import { installFakeFiles } from './test-support/fake-files';
import { buildProjectPathIndex, resolveWikiLink } from './wiki-lookup';
import { useWikiStore } from './wiki-store';

vi.mock('./wiki-lookup', async (importOriginal) => {
  const real = await importOriginal<typeof import('./wiki-lookup')>();
  return { ...real, buildProjectPathIndex: vi.fn(real.buildProjectPathIndex) };
});

const P = '/书/长夜';
const built = vi.mocked(buildProjectPathIndex);
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeFiles();
  for (let n = 1; n <= 12; n++) bridge.put(`${P}/wiki/chapters/第${n}章.md`, `# 第${n}章\n正文${n}`);
  bridge.put(`${P}/wiki/人物/林风.md`, '# 林风');
  bridge.put(`${P}/wiki/人物/苏晴.md`, '# 苏晴');
  bridge.put(`${P}/wiki/地点/青城.md`, '# 青城');
  bridge.put(`${P}/raw/sources/图/封面.jpg`, 'jpg');
  useWikiStore.setState({ project: { id: 'p', name: '长夜', path: P }, fileTree: [] });
  built.mockClear();
});

const index = () => useWikiStore.getState().projectPathIndex;
/** The index as one built from the tree whole would be, in plain terms. */
const plain = (i: { byPath: Map<string, unknown>; filesByName: Map<string, unknown[]> }) => ({
  byPath: [...i.byPath.entries()].sort(([a], [b]) => (a < b ? -1 : 1)),
  filesByName: [...i.filesByName.entries()].sort(([a], [b]) => (a < b ? -1 : 1)),
});

async function saved(change: (b: FakeBridge) => void): Promise<DirEntryInfo[]> {
  change(bridge);
  bridge.emitCatalogueChange(P);
  return loadProjectTree(P);
}

describe('the store path index of the open novel', () => {
  it('is made at the first lookup, once for a tree set again', async () => {
    const tree = await loadProjectTree(P);
    useWikiStore.getState().setFileTree(tree);
    expect(built).not.toHaveBeenCalled();
    expect(resolveWikiLink(index(), '林风', `${P}/wiki`)).toBe(`${P}/wiki/人物/林风.md`);
    useWikiStore.getState().setFileTree(tree);
    expect(resolveWikiLink(index(), '青城', `${P}/wiki`)).toBe(`${P}/wiki/地点/青城.md`);
    expect(built).toHaveBeenCalledTimes(1);
  });

  it('is made once the page is idle after the open, for the tree still set only', async () => {
    const first = await loadProjectTree(P);
    bridge.put(`${P}/wiki/人物/白衣.md`, '# 白衣');
    bridge.emitCatalogueChange(P);
    const second = await loadProjectTree(P);
    const done = beginOpening();
    useWikiStore.getState().setFileTree(first);
    useWikiStore.getState().setFileTree(second);
    await new Promise((r) => setTimeout(r, 5));
    expect(built).not.toHaveBeenCalled();
    done();
    await new Promise((r) => setTimeout(r, 5));
    expect(built.mock.calls.map(([tree]) => tree)).toEqual([second]);
  });

  it.each([
    ['a chapter saved', (b: FakeBridge) => b.put(`${P}/wiki/chapters/第3章.md`, '# 第3章\n改过'), 0],
    ['a page written', (b: FakeBridge) => b.put(`${P}/wiki/人物/白衣.md`, '# 白衣'), 0],
    ['a page deleted', (b: FakeBridge) => b.files.delete(`${P}/wiki/人物/苏晴.md`), 0],
    [
      'a page renamed',
      (b: FakeBridge) => {
        b.put(`${P}/wiki/人物/林风雪.md`, '# 林风');
        b.files.delete(`${P}/wiki/人物/林风.md`);
      },
      0,
    ],
    // A second page of a name needs its place among the first in tree order: the tree is walked.
    ['a second page of a name', (b: FakeBridge) => b.put(`${P}/wiki/地点/林风.md`, '# 林风'), 1],
  ])('after %s follows the changes from the index before', async (_, change, walks) => {
    useWikiStore.getState().setFileTree(await loadProjectTree(P));
    expect(index().byPath.size).toBeGreaterThan(0);
    built.mockClear();
    const tree = await saved(change);
    useWikiStore.getState().setFileTree(tree);
    const carried = plain(index());
    expect(built).toHaveBeenCalledTimes(walks);
    const real = await vi.importActual<typeof import('./wiki-lookup')>('./wiki-lookup');
    expect(carried).toEqual(plain(real.buildProjectPathIndex(tree)));
  });

});
