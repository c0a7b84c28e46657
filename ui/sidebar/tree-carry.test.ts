import { beforeEach, expect, it } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import type { DirEntryInfo } from '../project/fs';
import { loadProjectTree } from '../project/project-tree';
import { installFakeFiles } from '../project/test-support/fake-files';
import { useWikiStore } from '../project/wiki-store';
import { nodeIndex } from './tree-rows';

const P = '/书/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeFiles();
  for (let n = 1; n <= 12; n++) bridge.put(`${P}/wiki/chapters/第${n}章.md`, `# 第${n}章\n正文${n}`);
  bridge.put(`${P}/wiki/人物/林风.md`, '# 林风');
  useWikiStore.setState({ project: { id: 'p', name: '长夜', path: P }, fileTree: [] });
});

it('the node index of a tree carried past a save holds the new entries, not the ones before', async () => {
  const before = await loadProjectTree(P);
  const nodesBefore = nodeIndex(before);
  bridge.put(`${P}/wiki/chapters/第2章.md`, '# 第2章\n更长的正文');
  bridge.files.delete(`${P}/wiki/chapters/第7章.md`);
  bridge.emitCatalogueChange(P);
  const tree = await loadProjectTree(P);
  const nodes = nodeIndex(tree);
  const walked = new Map<string, DirEntryInfo>();
  const walk = (list: DirEntryInfo[]) => list.forEach((e) => (walked.set(e.path, e), e.children && walk(e.children)));
  walk(tree);
  expect([...nodes.keys()].sort()).toEqual([...walked.keys()].sort());
  for (const [path, e] of walked) expect(nodes.get(path)).toBe(e);
  // The index of the tree before is left as it was: that tree may still be drawn.
  expect(nodesBefore.has(`${P}/wiki/chapters/第7章.md`)).toBe(true);
});
