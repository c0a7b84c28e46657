import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';

const P = '/书/长河';
const N = 2000;

// A graph of many pages whose titles all hold 人物, each related to its five successors.
const graph = vi.hoisted(() => ({ expansions: 0 }));
vi.mock('./graph-relevance', async (importOriginal) => {
  const { graphNodeTexts } = await importOriginal<typeof import('./graph-relevance')>();
  const nodes = new Map<string, { id: string; title: string; path: string }>();
  for (let i = 1; i <= 2000; i++) nodes.set(`人物${i}`, { id: `人物${i}`, title: `人物${i}`, path: `/书/长河/wiki/entities/人物${i}.md` });
  return {
    graphNodeTexts,
    buildRetrievalGraph: async () => ({ nodes, dataVersion: 0 }),
    getRelatedNodes: (id: string) => {
      graph.expansions++;
      const i = Number(id.slice(2));
      return [1, 2, 3, 4, 5].map((d) => ({ node: nodes.get(`人物${((i + d - 1) % 2000) + 1}`), relevance: ((i * 7 + d) % 97) / 10 }));
    },
  };
});

import { GRAPH_EXPANSIONS, novelMixedSearch } from './search-adapter';

describe('the graph source of the mixed search on a large novel', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeFiles();
    graph.expansions = 0;
    for (let i = 1; i <= N; i++) bridge.put(`${P}/wiki/entities/人物${i}.md`, `---\ntitle: 人物${i}\n---\n人物${i}的故事`);
  });

  it('looks up the neighbours of a bounded number of pages and reads only the pages it answers', async () => {
    const hits = await novelMixedSearch({ projectPath: P, query: '人物', topK: 5, includeKeyword: false, includeGraph: true });
    expect(hits).toHaveLength(5);
    expect(hits.every((h) => h.type === 'graph' && h.snippet.startsWith('人物'))).toBe(true);
    expect(graph.expansions).toBeLessThanOrEqual(GRAPH_EXPANSIONS);
    expect(bridge.count('read_file')).toBe(0);
    expect(bridge.commands('read_files').flatMap((c) => c.args.paths as string[])).toHaveLength(5);
  });

  it('walks the same pages when the query also holds words no page title holds', async () => {
    const alone = await novelMixedSearch({ projectPath: P, query: '人物', topK: 5, includeKeyword: false, includeGraph: true });
    const mixed = await novelMixedSearch({ projectPath: P, query: '无此名 人物 也无此名', topK: 5, includeKeyword: false, includeGraph: true });
    expect(alone).toHaveLength(5);
    expect(mixed.map((h) => [h.path, h.snippet])).toEqual(alone.map((h) => [h.path, h.snippet]));
  });

  it('gives the place of a page that cannot be read to the next one', async () => {
    const first = await novelMixedSearch({ projectPath: P, query: '人物', topK: 5, includeKeyword: false, includeGraph: true });
    bridge.files.delete(first[0].path);
    const second = await novelMixedSearch({ projectPath: P, query: '人物', topK: 5, includeKeyword: false, includeGraph: true });
    expect(second).toHaveLength(5);
    expect(second.map((h) => h.path)).not.toContain(first[0].path);
    expect(second.map((h) => h.path).slice(0, 4)).toEqual(first.map((h) => h.path).slice(1, 5));
  });
});
