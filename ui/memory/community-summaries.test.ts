import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import type { KnowledgeGraphAnswer } from '../project/workspace-services';
import { communityFolder, communityMemberFingerprint, communitySummaryPages, generateCommunitySummaries, shouldRebuildCommunitySummaries } from './community-summaries';

const model = vi.hoisted(() => ({ calls: [] as Array<{ system: string; user: string }> }));
vi.mock('../llm', async (load) => {
  const real = await load<typeof import('../llm')>();
  return {
    ...real,
    streamChat: async (_c: unknown, messages: Array<{ content: string }>, cb: { onToken: (t: string) => void; onDone: () => void }) => {
      model.calls.push({ system: messages[0].content, user: messages[1].content });
      cb.onToken('  青云宗与灰门之间的宿怨。  ');
      cb.onDone();
    },
  };
});

const P = '/books/长夜';
let bridge: FakeBridge;
const off = { enabled: false } as never;

function graph(sizes: number[]): KnowledgeGraphAnswer {
  const nodes: KnowledgeGraphAnswer['nodes'] = [];
  sizes.forEach((size, c) => {
    for (let i = 0; i < size; i++) {
      const id = `c${c}-m${i}`;
      nodes.push({ id, label: `成员${c}-${i}`, type: 'entity', path: `${P}/wiki/entities/${id}.md`, community: c, linkCount: i });
      bridge.put(`${P}/wiki/entities/${id}.md`, `# 成员${c}-${i}\n\n${'长'.repeat(600)}`);
    }
  });
  return { nodes, communities: sizes.map((size, id) => ({ id, nodeCount: size, topNodes: [`成员${id}-0`] })) };
}

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  model.calls = [];
});

describe('community summaries', () => {
  it.each([
    [10, {}, true],
    [12, {}, false],
    [5, { communitySummaryInterval: 0 }, true],
    [0, {}, false],
    [10, { communitySummaryEnabled: false }, false],
    [6, { communitySummaryInterval: 3 }, true],
  ])('chapter %i with %o → %s', (n, config, expected) => {
    expect(shouldRebuildCommunitySummaries(n, config)).toBe(expected);
  });

  it('fingerprints ignore order and blanks', () => {
    expect(communityMemberFingerprint([' b', 'a', ''])).toBe(communityMemberFingerprint(['a', 'b']));
    expect(communityMemberFingerprint(['a', 'b'])).toMatch(/^[0-9a-f]{16}$/);
  });

  it('summarises only communities of five or more, at most ten members of 500 characters, once', async () => {
    const g = graph([12, 4]);
    await generateCommunitySummaries(P, {} as never, off, async () => g);
    expect(model.calls).toHaveLength(1);
    const user = model.calls[0].user;
    expect(user.startsWith('社区规模: 12 个节点\n核心成员: 成员0-0\n\n成员详情：\n【成员0-11】（entity）: ')).toBe(true);
    expect(user.match(/【/g)).toHaveLength(10);
    expect(user).toContain(`# 成员0-11 ${'长'.repeat(500 - '# 成员0-11\n\n'.length)}\n\n`);
    const pages = await communitySummaryPages(P);
    expect(pages).toEqual([{ id: `community:${communityMemberFingerprint(g.nodes.slice(0, 12).map((n) => n.id))}`, title: '社区摘要（成员0-0）', content: '青云宗与灰门之间的宿怨。' }]);
    await generateCommunitySummaries(P, {} as never, off, async () => g);
    expect(model.calls).toHaveLength(1);
    expect(Object.keys(bridge.snapshot(communityFolder(P)))).toHaveLength(1);
  });
});
