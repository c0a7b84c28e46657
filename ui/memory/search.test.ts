import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { useWikiStore, DEFAULT_RERANK_CONFIG } from '../project/wiki-store';
import { writeFile } from '../project/fs';

const llm = vi.hoisted(() => ({ answer: '' as string | Error | 'hang', prompts: [] as string[] }));
vi.mock('../llm', async (orig) => {
  const real = (await orig()) as Record<string, unknown>;
  return {
    ...real,
    streamChat: async (_c: unknown, messages: Array<{ content: string }>, cb: { onToken: (t: string) => void; onDone: () => void; onError: (e: Error) => void }, signal: AbortSignal) => {
      llm.prompts.push(messages[0].content);
      if (llm.answer === 'hang') {
        await new Promise<void>((r) => signal.addEventListener('abort', () => r()));
        cb.onDone();
        return;
      }
      if (llm.answer instanceof Error) return cb.onError(llm.answer);
      cb.onToken(llm.answer);
      cb.onDone();
    },
  };
});

const embed = vi.hoisted(() => ({ pages: [] as Array<{ id: string; score: number; matchedChunks: Array<{ text: string; headingPath: string; score: number }> }> }));
vi.mock('./embedding', async (orig) => ({ ...((await orig()) as object), searchByEmbedding: async () => embed.pages }));

import { bestPlaces, byScore, clearSearchCache, searchWiki, tokenizeQuery } from './search';
import { rerankCandidates, rerankPrompt } from './rerank';
import { callRerankEndpoint, isDirectRerankEndpoint } from './rerank-api';
import { authoritativeOnly, fuseResults, novelMixedSearch, type Ranked } from './search-adapter';

const P = '/books/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(`${P}/wiki/entities`);
  clearSearchCache();
  embed.pages = [];
  llm.answer = '';
  llm.prompts = [];
  useWikiStore.setState({ rerankConfig: { ...DEFAULT_RERANK_CONFIG }, embeddingConfig: {} });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('tokenizeQuery', () => {
  it.each([
    ['什么是灵力', ['什么', '么是', '是灵', '灵力', '什', '么', '灵', '力', '什么是灵力']],
    ['The sword of 林风', ['sword', '林风']],
    ['的', ['的']],
    ['  林风、苏晴 ', ['林风', '苏晴']],
  ])('%s', (q, want) => {
    expect(tokenizeQuery(q)).toEqual(want);
  });
});

describe('searchWiki', () => {
  it("never writes the writer's query to the console", async () => {
    bridge.put(`${P}/wiki/entities/苏晴.md`, '苏晴的秘密');
    const spies = (['log', 'info', 'debug', 'warn'] as const).map((m) => vi.spyOn(console, m).mockImplementation(() => undefined));
    await searchWiki(P, '苏晴的秘密', { includeVector: false });
    const said = spies.flatMap((s) => s.mock.calls.map((c) => c.join(' ')));
    expect(said.filter((l) => l.includes('苏晴'))).toEqual([]);
    spies.forEach((s) => s.mockRestore());
  });

  it('gives a page named like the query 200 even when its text never mentions it', async () => {
    bridge.put(`${P}/wiki/entities/灵力.md`, '# 修炼体系\n\n这里讲经脉。');
    const [hit] = await searchWiki(P, '灵力', { includeVector: false });
    expect(hit.title).toBe('修炼体系');
    expect(hit.titleMatch).toBe(true);
    expect(hit.score).toBeCloseTo(1 / 61, 10);
  });

  it('ranks by keyword score, scores by reciprocal rank, orders ties by path and keeps images once', async () => {
    bridge.put(`${P}/wiki/entities/b.md`, '林风 林风 ![剑](img/a.png) ![剑2](img/a.png)');
    bridge.put(`${P}/wiki/entities/a.md`, '林风');
    bridge.put(`${P}/wiki/entities/c.md`, '无关');
    const hits = await searchWiki(P, '林风', { includeVector: false });
    expect(hits.map((h) => h.path.split('/').pop())).toEqual(['b.md', 'a.md']);
    expect(hits[0].images).toEqual([{ url: 'img/a.png', alt: '剑' }]);
    expect(hits[0].score).toBeCloseTo(1 / 61, 10);
  });

  it('adds a vector-only page found in the first folder that has it, scored 1/(60 + rank)', async () => {
    useWikiStore.setState({ embeddingConfig: { enabled: true, model: 'm', endpoint: 'http://x' } });
    bridge.mkdirs(`${P}/wiki/concepts`);
    bridge.put(`${P}/wiki/concepts/灵脉.md`, '---\ntitle: 灵脉\n---\n大地之下');
    bridge.put(`${P}/wiki/entities/林风.md`, '林风修炼');
    embed.pages = [
      { id: '林风', score: 0.9, matchedChunks: [] },
      { id: '灵脉', score: 0.8, matchedChunks: [] },
    ];
    const hits = await searchWiki(P, '林风');
    expect(hits.map((h) => [h.path.split('/').slice(-2).join('/'), h.titleMatch, Number(h.score.toFixed(8))])).toEqual([
      ['entities/林风.md', true, Number((1 / 61 + 1 / 61).toFixed(8))],
      ['concepts/灵脉.md', false, Number((1 / 62).toFixed(8))],
    ]);
  });

  it('cuts a search of many hits at its top K in keyword order, whether or not a vector search ran, and again from its memo', async () => {
    for (let i = 0; i < 40; i++) bridge.put(`${P}/wiki/entities/p${String(i).padStart(2, '0')}.md`, `${'林风 '.repeat((i * 7) % 4)}其余`);
    const shape = (hits: Awaited<ReturnType<typeof searchWiki>>) => hits.map((h) => [h.path.split('/').pop(), h.score, h.snippet]);
    const alone = shape(await searchWiki(P, '林风', { includeVector: false, topK: 12 }));
    expect(alone).toHaveLength(12);
    expect(alone.map((h) => h[1])).toEqual(Array.from({ length: 12 }, (_, i) => 1 / (61 + i)));
    // A vector hit no folder holds leaves every score to the keyword rank: the full fusion orders the same.
    useWikiStore.setState({ embeddingConfig: { enabled: true, model: 'm', endpoint: 'http://x' } });
    embed.pages = [{ id: '无此页', score: 0.9, matchedChunks: [] }];
    expect(shape(await searchWiki(P, '林风', { topK: 12 }))).toEqual(alone);
    useWikiStore.setState({ embeddingConfig: {} });
    expect(shape(await searchWiki(P, '林风', { includeVector: false, topK: 12 }))).toEqual(alone);
  });

  it('answers the same after a page changes on disk through the file service', async () => {
    bridge.put(`${P}/wiki/entities/a.md`, '旧的内容');
    expect(await searchWiki(P, '新的', { includeVector: false })).toEqual([]);
    await writeFile(`${P}/wiki/entities/a.md`, '新的内容');
    expect((await searchWiki(P, '新的', { includeVector: false })).map((h) => h.snippet)).toEqual(['新的内容']);
    const reads = bridge.count('read_file');
    await searchWiki(P, '新的', { includeVector: false });
    expect(bridge.count('read_file')).toBe(reads);
  });
});

const cands = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `c${i}`, title: `t${i}`, snippet: `s${i}` }));

describe('byScore', () => {
  it('orders hits as a stable sort by falling score does, ties in their listing order', () => {
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    const cases: Array<Array<{ rawScore: number; at: number }>> = [[], [{ rawScore: 3, at: 0 }]];
    for (const spread of [1, 3, 40, 1000]) cases.push(Array.from({ length: 500 }, (_, at) => ({ rawScore: next() % spread, at })));
    // Scores the search can give: 200 for the stem, 50 for the label, 20 per phrase, 5 and 1 per word.
    cases.push(Array.from({ length: 300 }, (_, at) => ({ rawScore: [0, 1, 2, 6, 21, 26, 76, 276][next() % 8] + (at % 3) * 20, at })));
    for (const hits of cases) expect(byScore(hits)).toEqual([...hits].sort((a, b) => b.rawScore - a.rawScore));
  });

  it('keeps the best places as the stable sort of every hit begins, however many are asked for', () => {
    let seed = 11;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    const scoreLists: number[][] = [[], [5], [1, 1, 1, 1], [1, 2, 3, 4, 5], [5, 4, 3, 2, 1], [2, 9, 2, 9, 2, 9, 9, 2]];
    for (const spread of [2, 7, 300]) scoreLists.push(Array.from({ length: 400 }, () => 1 + (next() % spread)));
    for (const scores of scoreLists) {
      // Places in listing order with gaps, as the scored pages sit among the unscored ones.
      const places = scores.map((_, i) => 3 * i + 1);
      const at = new Float64Array(3 * scores.length + 2);
      places.forEach((j, i) => (at[j] = scores[i]));
      const sorted = [...places].sort((a, b) => at[b] - at[a]);
      for (const keep of [0, 1, 3, 20, scores.length, scores.length + 5, null]) {
        expect(bestPlaces(places, at, keep), `${scores.slice(0, 8).join(',')} keep ${keep}`).toEqual(keep === null ? sorted : sorted.slice(0, keep));
      }
    }
  });
});

describe('rerankCandidates', () => {
  beforeEach(() => {
    useWikiStore.setState({ rerankConfig: { ...DEFAULT_RERANK_CONFIG, enabled: true } });
  });

  it.each([
    ['ids outside the window and repeats ignored', '```json\n{"order":[{"id":"c9"},{"id":"c2"},{"id":"c2"},{"id":"c0"}]}\n```', 5, ['c2', 'c0', 'c1', 'c3', 'c4']],
    ['text around the JSON', '好的 {"order":[{"id":"c1","score":0.3}]} 完', 3, ['c1', 'c0', 'c2']],
    ['no JSON at all', '无法排序', 3, ['c0', 'c1', 'c2']],
    ['a model error', new Error('401'), 3, ['c0', 'c1', 'c2']],
  ])('%s', async (_name, answer, topK, want) => {
    useWikiStore.setState({ rerankConfig: { ...DEFAULT_RERANK_CONFIG, enabled: true, maxCandidates: 3 } });
    llm.answer = answer as string | Error;
    const out = await rerankCandidates('q', cands(8), { topK });
    expect(out.map((c) => c.id)).toEqual(want);
  });

  it('gives up after 45 s and keeps the order', async () => {
    vi.useFakeTimers();
    llm.answer = 'hang';
    const out = rerankCandidates('q', cands(3));
    await vi.advanceTimersByTimeAsync(45_000);
    expect((await out).map((c) => c.id)).toEqual(['c0', 'c1', 'c2']);
  });

  it.each([
    [50, 30],
    [1, 3],
  ])('reads a stored maxCandidates of %i as %i', async (stored, window) => {
    useWikiStore.setState({ rerankConfig: { ...DEFAULT_RERANK_CONFIG, enabled: true, maxCandidates: stored } });
    llm.answer = '{"order":[]}';
    await rerankCandidates('q', cands(40), { topK: 1 });
    const prompt = llm.prompts[0];
    const json = prompt.slice(prompt.indexOf('候选结果 JSON：\n') + '候选结果 JSON：\n'.length, prompt.indexOf('\n只返回 JSON'));
    expect(JSON.parse(json)).toHaveLength(window);
  });

  it('does nothing when off', async () => {
    useWikiStore.setState({ rerankConfig: { ...DEFAULT_RERANK_CONFIG } });
    expect((await rerankCandidates('q', cands(4), { topK: 2 })).map((c) => c.id)).toEqual(['c0', 'c1']);
    expect(llm.prompts).toEqual([]);
  });

  it('writes the prompt line by line', () => {
    expect(rerankPrompt('灵力', [{ id: 'a', title: 'T', snippet: 'x'.repeat(600) }], '用途')).toBe(
      [
        '你是一个检索结果重排助手。',
        '你的任务是根据查询意图，把候选结果按最相关到最不相关重新排序。',
        '不要生成新条目，不要修改 id，不要解释过程。',
        '优先考虑：与查询目标的直接相关性、对当前任务的可执行价值、事实约束和记忆一致性。',
        '当前用途：用途',
        '查询：灵力',
        '候选结果 JSON：',
        JSON.stringify([{ id: 'a', rank: 1, title: 'T', source: '', path: '', snippet: 'x'.repeat(500) }], null, 2),
        '只返回 JSON，对象格式必须是：',
        '{"order":[{"id":"候选id","score":0.0}]}',
      ].join('\n'),
    );
  });
});

describe('direct rerank service', () => {
  const direct = { ...DEFAULT_RERANK_CONFIG, enabled: true, useMainLlm: false, provider: 'custom', model: 'bge-reranker', customEndpoint: 'http://127.0.0.1:9/v1/rerank/' };
  let answer: unknown;
  let sent: any[] = [];
  beforeEach(async () => {
    sent = [];
    vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
      sent.push(JSON.parse(String(init.body)));
      return new Response(JSON.stringify(answer), { status: 200 });
    });
    (await import('../llm/test-support/http-fetch')).resetHttpFetch();
  });

  it.each([
    ['https://x/v1/rerank', true],
    ['https://x/v1/RERANK/', true],
    ['https://x/v1/rerank//', false],
    ['https://x/v1/chat', false],
  ])('%s is direct: %s', (endpoint, want) => {
    expect(isDirectRerankEndpoint({ provider: 'custom', customEndpoint: endpoint })).toBe(want);
  });

  it('reorders the window by the service indexes, skipping bad and repeated ones', async () => {
    useWikiStore.setState({ rerankConfig: { ...direct, maxCandidates: 3 } });
    answer = { results: [{ index: 2, relevance_score: 0.9 }, { index: 2 }, { index: 1.5 }, { index: 7 }, { index: 0 }] };
    const out = await rerankCandidates('q', cands(5), { topK: 4 });
    expect(out.map((c) => c.id)).toEqual(['c2', 'c0', 'c1', 'c3']);
    expect(sent[0]).toEqual({ model: 'bge-reranker', query: 'q', documents: ['t0\ns0', 't1\ns1', 't2\ns2', 't3\ns3'], top_n: 4, return_documents: false });
  });

  it('rejects an answer without numeric indexes with the connected-but-empty text', async () => {
    answer = { results: [{ index: '1' }] };
    await expect(callRerankEndpoint(direct, 'q', ['a'])).rejects.toThrow('重排接口已连通，但没有返回有效的 results 结果。');
    await expect(callRerankEndpoint({ ...direct, model: ' ' }, 'q', ['a'])).rejects.toThrow('请先填写重排模型名称后再测试。');
    expect(await callRerankEndpoint(direct, 'q', [])).toEqual([]);
  });
});

describe('mixed search fusion', () => {
  const r = (type: Ranked['type'], path: string, rank: number, relevance = 1, snippet = ''): Ranked => ({ type, path, title: path, snippet, relevance, rank });

  it('adds a keyword and a vector hit of one page: 2/61', () => {
    const [top] = fuseResults([r('keyword', '/p/wiki/a.md', 0), r('vector', '/P/wiki/A.md', 0)], 5);
    expect(top.relevance).toBe(Number((2 / 61).toFixed(6)));
    expect(top.type).toBe('keyword');
  });

  it('drops historical and non-authoritative entries', () => {
    const fused = fuseResults(
      [r('keyword', '/p/wiki/sources/a.md', 0), r('keyword', '/p/wiki/memory/b.md', 1), r('keyword', '/p/wiki/entities/c.md', 2, 1, 'is_historical: TRUE'), r('canon', '/p/wiki/canon.md', 0)],
      10,
    );
    expect(authoritativeOnly(fused).map((x) => x.path)).toEqual(['/p/wiki/memory/b.md', '/p/wiki/canon.md']);
  });

  it('fuses the canon windows into one entry and falls back to the first 500 characters', async () => {
    bridge.put(`${P}/wiki/canon.md`, '第一条\n灵力不可逆\n第三条\n灵力守恒\n末条');
    const hits = await novelMixedSearch({ projectPath: P, query: '灵力', includeKeyword: false, includeCanon: true });
    expect(hits).toHaveLength(1);
    expect(hits[0]).toMatchObject({ type: 'canon', title: '正史规则', snippet: '第一条 灵力不可逆 第三条', id: `canon:${P.toLowerCase()}/wiki/canon.md` });
    expect(hits[0].relevance).toBe(Number((0.9 / 61 + 0.9 / 62).toFixed(6)));
    bridge.put(`${P}/wiki/canon.md`, '天'.repeat(600));
    const [fallback] = await novelMixedSearch({ projectPath: P, query: '灵力', includeKeyword: false, includeCanon: true });
    expect(fallback.snippet).toBe('天'.repeat(500));
  });

  it('drops a vector page whose best chunk scores 0.44', async () => {
    useWikiStore.setState({ embeddingConfig: { enabled: true, model: 'm', endpoint: 'http://x' } });
    bridge.put(`${P}/wiki/entities/a.md`, '# 甲\n正文');
    bridge.put(`${P}/wiki/entities/b.md`, '# 乙\n正文');
    embed.pages = [
      { id: 'a', score: 0.9, matchedChunks: [{ text: '甲  的\n段', headingPath: '# 甲', score: 0.45 }] },
      { id: 'b', score: 0.6, matchedChunks: [{ text: '乙', headingPath: '', score: 0.44 }] },
    ];
    const hits = await novelMixedSearch({ projectPath: P, query: '无', includeKeyword: false, includeVector: true });
    expect(hits.map((h) => [h.title, h.snippet])).toEqual([['甲', '# 甲: 甲 的 段']]);
  });

  it('ignores a source that needs 3 seconds while the others answer', async () => {
    vi.useFakeTimers();
    useWikiStore.setState({ embeddingConfig: { enabled: true, model: 'm', endpoint: 'http://x' } });
    bridge.put(`${P}/wiki/canon.md`, '灵力守恒');
    bridge.holdCommands.add('list_directory');
    const out = novelMixedSearch({ projectPath: P, query: '灵力', includeCanon: true });
    await vi.advanceTimersByTimeAsync(3000);
    const hits = await out;
    expect(hits.map((h) => h.type)).toEqual(['canon']);
    bridge.release();
  });
});
