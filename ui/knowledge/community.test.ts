// The knowledge graph filling the community-summary step of ingest: the seam is offered by this
// floor's registration, and a rebuilt graph gives the same communities, so stored summaries are
// reused instead of being written again.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { useWikiStore } from '../project/wiki-store';
import { communitySummaryPages } from '../memory/community-summaries';
import { communitySummariesAfterIngest } from '../memory/story-graph';
import { clearGraphCache } from '../memory/graph-relevance';
import { knowledgeArea } from '.';

const model = vi.hoisted(() => ({ calls: 0 }));
vi.mock('../llm', async (load) => {
  const real = await load<typeof import('../llm')>();
  return {
    ...real,
    streamChat: async (_c: unknown, _m: unknown, cb: { onToken: (t: string) => void; onDone: () => void }) => {
      model.calls++;
      cb.onToken('长夜城守军与赤焰盟的对峙。');
      cb.onDone();
    },
  };
});

const P = '/书/长夜';
const W = `${P}/wiki`;
const CAST = ['林风', '苏晴', '老周', '阿九', '白衣', '岳山'];
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeFiles();
  clearGraphCache();
  model.calls = 0;
  CAST.forEach((name, i) => bridge.put(`${W}/entities/${name}.md`, `---\ntitle: "${name}"\ntype: character\n---\n\n# ${name}\n\n${CAST.filter((_, j) => j !== i).map((o) => `[[${o}]]`).join('、')}\n`));
  useWikiStore.setState({ novelConfig: { communitySummaryInterval: 5 }, embeddingConfig: { enabled: false }, llmConfig: { provider: 'openai', model: 'fake', apiKey: 'k' } } as never);
});

afterEach(() => resetWorkspaceServices());

describe('community summaries from the knowledge graph', () => {
  it('runs after ingest only once the graph is offered, and summaries survive a full rebuild', async () => {
    expect(communitySummariesAfterIngest(P, 5)).toBeNull();
    registerWorkspaceServices(knowledgeArea.services!);
    await communitySummariesAfterIngest(P, 5);
    expect(model.calls).toBe(1);
    const stored = await communitySummaryPages(P);
    expect(stored).toHaveLength(1);
    expect(stored[0].content).toBe('长夜城守军与赤焰盟的对峙。');

    // A rebuild of every page (new data version, retrieval graph dropped) keeps the membership.
    bridge.put(`${W}/entities/林风.md`, `${bridge.text(`${W}/entities/林风.md`)}\n补记一行。\n`);
    clearGraphCache();
    useWikiStore.getState().bumpDataVersion();
    await communitySummariesAfterIngest(P, 10);
    expect(model.calls).toBe(1);
    expect(await communitySummaryPages(P)).toEqual(stored);
    expect(communitySummariesAfterIngest(P, 7)).toBeNull();
  });
});
