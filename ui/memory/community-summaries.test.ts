import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetHttpFetch } from '../llm/test-support/http-fetch';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import type { KnowledgeGraphAnswer } from '../project/workspace-services';
import { communityFolder, communityMemberFingerprint, communitySummaryPages, generateCommunitySummaries, searchCommunitySummaries, shouldRebuildCommunitySummaries } from './community-summaries';
import { embedAllPages, type EmbeddingConfig } from './embedding';
import { pageScope } from '../lib/scope';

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

// --- found by search -------------------------------------------------------------------------

const on: EmbeddingConfig = { enabled: true, endpoint: 'https://emb.example/v1/embeddings', apiKey: 'sk-test', model: 'bge-m3' };

/** A text's vector: a feud axis and a constant, so "宿怨" finds the summary and nothing else. */
const vectorOf = (text: string) => [text.includes('宿怨') ? 1 : 0, 0.1];
const cosine = (a: number[], b: number[]) => {
  const dot = a.reduce((s, x, i) => s + x * b[i], 0);
  return dot / (Math.hypot(...a) * Math.hypot(...b));
};

type Row = { page_id: string; chunk_index: number; chunk_text: string; heading_path: string; embedding: number[] };

/** The back end's chunk table in memory: upserts, a staged rebuild that replaces everything, cosine search. */
function vectorTable() {
  let rows: Row[] = [];
  let staged: Row[] | null = null;
  const write = (change: (a: Record<string, unknown>) => void) => (a: Record<string, unknown>) => {
    change(a);
    return null;
  };
  bridge.on('vector_upsert_chunks', write((a) => (rows = rows.filter((r) => r.page_id !== a.pageId).concat((a.chunks as Row[]).map((c) => ({ ...c, page_id: String(a.pageId) }))))));
  bridge.on('vector_delete_page', write((a) => (rows = rows.filter((r) => r.page_id !== a.pageId))));
  bridge.on('vector_rebuild_begin', write(() => (staged = [])));
  bridge.on('vector_rebuild_append', write((a) => staged!.push(...(a.chunks as Row[]))));
  bridge.on(
    'vector_rebuild_commit',
    write(() => {
      rows = staged!;
      staged = null;
    }),
  );
  bridge.on('vector_rebuild_abort', write(() => (staged = null)));
  bridge.on('vector_count_chunks', () => rows.length);
  bridge.on('vector_search_chunks', (a) =>
    rows
      .map((r) => ({ chunk_id: `${r.page_id}#${r.chunk_index}`, page_id: r.page_id, chunk_index: r.chunk_index, chunk_text: r.chunk_text, heading_path: r.heading_path, score: cosine(r.embedding, a.queryEmbedding as number[]) }))
      .sort((x, y) => y.score - x.score)
      .slice(0, Number(a.topK)),
  );
  return { pageIds: () => [...new Set(rows.map((r) => r.page_id))] };
}

describe('community summaries in search', () => {
  beforeEach(() => {
    pageScope.renew();
    vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
      const input = JSON.parse(String(init.body)).input;
      const texts: string[] = Array.isArray(input) ? input : [input];
      return new Response(JSON.stringify({ data: texts.map((t, index) => ({ index, embedding: vectorOf(t) })) }), { status: 200 });
    });
    resetHttpFetch();
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    resetHttpFetch();
  });

  it('leaves out community hits under 0.45 and pages that are not communities', async () => {
    bridge.on('vector_search_chunks', () => [
      { chunk_id: 'a', page_id: 'community:aaa', chunk_index: 0, chunk_text: '低分社区', heading_path: '', score: 0.44 },
      { chunk_id: 'b', page_id: 'community:bbb', chunk_index: 0, chunk_text: '高分社区', heading_path: '', score: 0.45 },
      { chunk_id: 'c', page_id: '林风', chunk_index: 0, chunk_text: '人物页', heading_path: '', score: 0.9 },
    ]);
    expect(await searchCommunitySummaries(P, '宿怨', on)).toBe('- 【社区摘要】: 高分社区');
    expect(await searchCommunitySummaries(P, '宿怨', off)).toBe('');
  });

  it('are still found after a full rebuild of the index', async () => {
    const table = vectorTable();
    bridge.mkdirs(`${P}/wiki/entities`);
    const g = graph([6]);
    await generateCommunitySummaries(P, {} as never, on, async () => g);
    const id = `community:${communityMemberFingerprint(g.nodes.map((n) => n.id))}`;
    expect(table.pageIds()).toEqual([id]);
    expect(await searchCommunitySummaries(P, '宿怨', on)).toBe('- 【社区摘要】: 青云宗与灰门之间的宿怨。');
    // A model change rebuilds the whole table from the listed pages.
    await embedAllPages(P, { ...on, model: 'bge-large' });
    expect(bridge.commands('vector_rebuild_commit')).toHaveLength(1);
    expect(table.pageIds()).toContain(id);
    expect(await searchCommunitySummaries(P, '宿怨', on)).toBe('- 【社区摘要】: 青云宗与灰门之间的宿怨。');
  });
});
