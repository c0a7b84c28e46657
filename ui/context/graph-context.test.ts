// The graph context of a turn on a novel whose titles hold each other (人物1 in 人物12, 第2 in
// 第2章…第2000章): it answers what walking every term the definition gathers answers, and reads only
// the pages it shows.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { tokenizeQuery } from '../memory/search';

const P = '/书/长河';

interface Node {
  id: string;
  title: string;
  path: string;
}

const g = vi.hoisted(() => {
  const nodes = new Map<string, { id: string; title: string; path: string }>();
  const add = (id: string, title: string, folder: string) => nodes.set(id, { id, title, path: `/书/长河/wiki/${folder}/${id}.md` });
  for (let i = 1; i <= 150; i++) add(`人物${i}`, i % 9 === 0 ? `北门守卫${i}` : `人物${i}`, 'entities');
  // Ids that are not their titles: a word may name a node by one and not the other.
  for (let i = 1; i <= 40; i++) add(`place-${i}`, i % 4 === 0 ? `北门${i}号` : `地点${i}`, 'concepts');
  add('guard', '守卫', 'entities');
  for (let i = 1; i <= 230; i++) add(`第${i}章`, `第${i}章`, 'chapters');
  const list = [...nodes.values()];
  const at = new Map(list.map((n, i) => [n.id, i]));
  return { nodes, list, at, graph: { nodes, dataVersion: 0 } };
});
vi.mock('../memory/graph-relevance', async (importOriginal) => ({
  graphNodeTexts: (await importOriginal<typeof import('../memory/graph-relevance')>()).graphNodeTexts,
  buildRetrievalGraph: async () => g.graph,
  getRelatedNodes: (id: string, _graph: unknown, limit: number) => {
    const i = g.at.get(id)!;
    // A few neighbours each, many relevances tied.
    return [3, 7, 11, 29]
      .slice(0, limit)
      .map((d) => ({ node: g.list[(i * 5 + d) % g.list.length], relevance: ((i + d) % 6) / 5 }));
  },
}));

import { searchGraphRelevantContent } from './context-search';
import { getRelatedNodes } from '../memory/graph-relevance';

/** The graph context as its definition reads: every term gathered, every page met read, then the best. */
async function definition(bridge: FakeBridge, task: string, limit: number): Promise<string> {
  const nodes: Node[] = g.list;
  const terms: string[] = [];
  const add = (t: string) => {
    if (t && t.length >= 2 && !terms.includes(t)) terms.push(t);
  };
  tokenizeQuery(task)
    .filter((t) => t.length >= 2)
    .forEach(add);
  for (const node of nodes) {
    if (task.includes(node.title) || task.includes(node.id)) {
      add(node.title);
      add(node.id);
    }
  }
  const named: Node[][] = [];
  for (let i = 0; i < terms.length; i++) {
    named.push(nodes.filter((x) => x.title.includes(terms[i]) || x.id.includes(terms[i])));
    for (const node of named[i]) {
      add(node.title);
      add(node.id);
    }
  }
  const visited = new Set<string>();
  const hits: Array<{ title: string; snippet: string; relevance: number }> = [];
  for (let i = 0; i < terms.length; i++) {
    for (const node of named[i]) {
      if (visited.has(node.id)) continue;
      visited.add(node.id);
      for (const { node: related, relevance } of getRelatedNodes(node.id, g.graph as never, 5) as Array<{ node: Node; relevance: number }>) {
        if (visited.has(related.id)) continue;
        visited.add(related.id);
        const text = bridge.text(related.path);
        if (text !== undefined) hits.push({ title: related.title, snippet: text.slice(0, 300).replace(/\n/g, ' '), relevance: Math.round(relevance * 100) / 100 });
      }
    }
  }
  hits.sort((a, b) => b.relevance - a.relevance);
  return hits
    .slice(0, limit)
    .map((h) => `- 【${h.title}】(关联度 ${h.relevance}): ${h.snippet}`)
    .join('\n');
}

describe('the graph context on a novel of titles holding each other', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeFiles();
    for (const n of g.list) {
      // Some pages cannot be read: their places go to the next.
      if (g.at.get(n.id)! % 13 !== 5) bridge.put(n.path, `${n.title}的页\n第二行`);
    }
  });

  it.each([
    ['写第201章', 10],
    ['北门的人物', 10],
    ['人物1和人物12', 4],
    ['北门守卫去了地点3', 6],
    ['place-1 的事', 10],
    ['place 的事', 30],
    // Named by its id alone: the title taken in from it (守卫) names nodes the word does not.
    ['guard 来了', 10],
    ['第2', 25],
    ['你好', 10],
  ])('%s', async (task, limit) => {
    const want = await definition(bridge, task, limit);
    bridge.calls.length = 0;
    expect(await searchGraphRelevantContent(P, task, undefined, limit)).toBe(want);
    const reads = bridge.commands('read_file').length + bridge.commands('read_files').flatMap((c) => c.args.paths as string[]).length;
    // The pages shown, and those that could not be read in their stead, read once each at most.
    expect(reads).toBeLessThanOrEqual(2 * limit);
  });
});
