// The memory search a chat turn's context is made of, on a novel whose words sit on most of its
// pages: what the model is told for a task does not depend on what earlier turns searched for.
import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { ensureCatalogue, closeCatalogue } from '../project/catalogue';
import { writeFileAtomic } from '../project/fs';
import { installFakeFiles } from '../project/test-support/fake-files';
import { buildRetrievalGraph, clearGraphCache, warmNow } from '../memory/graph-relevance';
import { resetKeywordIndexesForTests } from '../memory/keyword-index';
import { CONTEXT_SOURCE_QUERIES, clearSearchCache, searchWiki, warmTurnPostings } from '../memory/search';
import { searchGraphRelevantContent, searchRelevantContentUnified } from './context-search';

const P = '/书/长夜';

/** The page as a new session finds it: nothing kept in memory. */
async function newSession(): Promise<void> {
  resetKeywordIndexesForTests();
  clearSearchCache();
  closeCatalogue();
  clearGraphCache();
  await ensureCatalogue(P);
}

describe("a turn's memory search", () => {
  let bridge: FakeBridge;
  beforeEach(async () => {
    bridge = installFakeFiles();
    // Scores of a few sizes, most of them tied: a cut to the hits shown decides which ties stay.
    for (let i = 1; i <= 60; i++) {
      const words = ['人物', i % 2 ? '伏笔' : '', i % 3 ? '' : '设定', i % 7 ? '' : '北门'].filter(Boolean).join('，');
      bridge.put(`${P}/wiki/entities/人物${i}.md`, `# ${i % 5 ? '' : '北门'}人物${i}\n\n${words}。`);
    }
    for (let n = 1; n <= 3; n++) bridge.put(`${P}/wiki/chapters/第${n}章.md`, `---\nchapter_number: ${n}\n---\n\n第${n}章，林渊到了北门。`);
    await newSession();
  });

  it('tells the model for a task what a cold session tells it, after other turns and after a page changes', async () => {
    const tasks = ['你好', '北门的人物', '继续说', '再讲一点伏笔'];
    const cold = async (task: string) => {
      await newSession();
      return searchRelevantContentUnified(P, task, undefined, 3);
    };
    const want = new Map<string, string>();
    for (const task of tasks) want.set(task, await cold(task));
    expect(want.get('北门的人物')).toContain('北门');
    await newSession();
    // One session: each task in turn, then again in another order.
    for (const task of [...tasks, ...[...tasks].reverse()]) expect(await searchRelevantContentUnified(P, task, undefined, 3), task).toBe(want.get(task));

    await writeFileAtomic(`${P}/wiki/entities/人物59.md`, '# 北门人物59\n\n北门，北门的人物，伏笔，设定。');
    const after = await searchRelevantContentUnified(P, '北门的人物', undefined, 3);
    expect(after).toContain('人物59');
    expect(after).toBe(await cold('北门的人物'));
  });

  it("tells the model what a cold session tells it when the novel's background preparation ran first", async () => {
    const tasks = ['你好', '北门的人物', '再讲一点伏笔'];
    const turn = async (task: string) => [
      await searchRelevantContentUnified(P, task, undefined, 3),
      await searchGraphRelevantContent(P, task, undefined, 3),
      ...(await Promise.all(Object.values(CONTEXT_SOURCE_QUERIES).map(async (q) => (await searchWiki(P, q)).map((r) => [r.path, r.snippet])))),
    ];
    const want = new Map<string, unknown[]>();
    for (const task of tasks) {
      await newSession();
      want.set(task, await turn(task));
    }
    expect(want.get('北门的人物')![1]).toContain('北门');
    await newSession();
    // What a novel's opening prepares before its first turn: the graph with its tables, the standing postings.
    await buildRetrievalGraph(P);
    await warmNow();
    await warmTurnPostings(P);
    for (const task of tasks) expect(await turn(task), task).toEqual(want.get(task));
  });
});
