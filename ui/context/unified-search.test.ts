// The memory search a chat turn's context is made of, on a novel whose words sit on most of its
// pages: what the model is told for a task does not depend on what earlier turns searched for.
import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { ensureCatalogue, resetCatalogueForTests } from '../project/catalogue';
import { writeFileAtomic } from '../project/fs';
import { installFakeFiles } from '../project/test-support/fake-files';
import { clearGraphCache } from '../memory/graph-relevance';
import { resetKeywordIndexesForTests } from '../memory/keyword-index';
import { clearSearchCache } from '../memory/search';
import { searchRelevantContentUnified } from './context-search';

const P = '/书/长夜';

/** The page as a new session finds it: nothing kept in memory. */
async function newSession(): Promise<void> {
  resetKeywordIndexesForTests();
  clearSearchCache();
  resetCatalogueForTests();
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
});
