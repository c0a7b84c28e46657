// The graph search of a writing context: the pages related to what the task names, walked from the
// terms in the order they were found, a page met as a neighbour not walked again.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';

const P = '/书/长夜';

const graph = vi.hoisted(() => {
  const node = (id: string) => ({ id, title: id, path: `/书/长夜/wiki/entities/${id}.md` });
  const related: Record<string, Array<[string, number]>> = {
    林砚: [['北门', 0.9], ['老人', 0.456]],
    北门: [['城楼', 0.7]],
    北门守卫: [['城楼', 0.6], ['山门', 0.3]],
    山门: [['林砚', 0.2]],
  };
  const nodes = new Map(['林砚', '北门', '北门守卫', '老人', '城楼', '山门', '远山'].map((id) => [id, node(id)]));
  return { nodes, related, walked: [] as string[] };
});
vi.mock('../memory/graph-relevance', async (importOriginal) => ({
  graphNodeTexts: (await importOriginal<typeof import('../memory/graph-relevance')>()).graphNodeTexts,
  buildRetrievalGraph: async () => ({ nodes: graph.nodes, dataVersion: 0 }),
  getRelatedNodes: (id: string) => {
    graph.walked.push(id);
    return (graph.related[id] ?? []).map(([to, relevance]) => ({ node: graph.nodes.get(to), relevance }));
  },
}));

import { searchGraphRelevantContent } from './context-search';

describe('the graph search of a writing context', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeFiles();
    graph.walked = [];
    for (const id of graph.nodes.keys()) bridge.put(`${P}/wiki/entities/${id}.md`, `${id}的页\n第二行`);
  });

  it('walks the nodes the task names and those whose names hold its words, each once, and lists their neighbours by relevance', async () => {
    const text = await searchGraphRelevantContent(P, '林砚进了北门', undefined, 10);
    // 北门 is met as 林砚's neighbour before its own term comes: it is not walked; 北门守卫 holds 北门.
    expect(graph.walked).toEqual(['林砚', '北门守卫']);
    expect(text.split('\n')).toEqual(['- 【北门】(关联度 0.9): 北门的页 第二行', '- 【城楼】(关联度 0.6): 城楼的页 第二行', '- 【老人】(关联度 0.46): 老人的页 第二行', '- 【山门】(关联度 0.3): 山门的页 第二行']);
  });

  it('answers nothing for a task that names no node, and keeps the limit', async () => {
    expect(await searchGraphRelevantContent(P, '你好', undefined, 10)).toBe('');
    expect(graph.walked).toEqual([]);
    expect((await searchGraphRelevantContent(P, '林砚进了北门', undefined, 2)).split('\n')).toHaveLength(2);
  });
});
