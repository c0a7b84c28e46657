import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { chapterReferences, deductionReferences, makeToken, MAX_PICKS, togglePick } from './reference-providers';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

describe('file providers', () => {
  it('titles chapters by front matter, heading, or name', async () => {
    bridge.put('/p/wiki/chapters/chapter-007.md', '没有标题的正文');
    bridge.put('/p/wiki/chapters/第七章-夜.md', '');
    bridge.put('/p/wiki/chapters/卷二/a.md', '---\ntitle: "归来"\n---\n正文');
    bridge.put('/p/wiki/chapters/b.md', '# 第9章 雪\n正文');
    bridge.put('/p/wiki/chapters/notes.txt', 'x');
    const items = await chapterReferences.fetchItems('/p');
    expect(Object.fromEntries(items.map((i) => [i.path, i.title]))).toEqual({
      '/p/wiki/chapters/chapter-007.md': '第7章',
      '/p/wiki/chapters/第七章-夜.md': '第七章-夜',
      '/p/wiki/chapters/卷二/a.md': '归来',
      '/p/wiki/chapters/b.md': '第9章 雪',
    });
  });

  it('titles a simulation result JSON by its report date when nothing else names it', async () => {
    const at = new Date(2026, 0, 2, 3, 4).toISOString();
    bridge.put('/p/.kavi/simulations/results/r.json', JSON.stringify({ report: { createdAt: at } }));
    bridge.put('/p/.kavi/simulations/results/s.json', JSON.stringify({ report: { branches: [{ title: '甲' }, { title: '乙', recommended: true }] } }));
    const items = await deductionReferences.fetchItems('/p');
    expect(items.map((i) => i.title).sort()).toEqual(['推演结果：2026-01-02 03:04', '推演结果：乙']);
  });

  it('answers an empty list for a missing folder', async () => {
    expect(await chapterReferences.fetchItems('/none')).toEqual([]);
  });
});

describe('picks', () => {
  it('ignores an eleventh pick and unpicks a chosen one', () => {
    let picked = Array.from({ length: MAX_PICKS }, (_, i) => makeToken('chapter', `第${i + 1}章`, { path: `/c${i}.md` }));
    const eleventh = makeToken('chapter', '第11章', { path: '/c10.md' });
    expect(togglePick(picked, eleventh)).toBe(picked);
    picked = togglePick(picked, makeToken('chapter', '第1章', { path: '/c0.md' }));
    expect(picked).toHaveLength(MAX_PICKS - 1);
    expect(makeToken('chapter', '字'.repeat(25)).displayTitle).toBe(`${'字'.repeat(20)}...`);
  });
});
