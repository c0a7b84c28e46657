// Search and indexing against kavi-serve, each timed beside the bare command it wraps:
//   1. 100,000 chunks × 1,024 dims: searchByEmbedding's median vs the bare vector_search_chunks call
//      (target ≤ 1.2×; the query's embedding comes from the loopback fake in both, so the ratio is the
//      client's own grouping and the request it makes);
//   2. the staged rebuild of embedAllPages with an instant fake vs the same appends sent straight
//      (target ≤ 1.5×);
//   3. a generated 1,000-chapter novel (3 M characters, 1,500 pages): the keyword source of
//      searchPlot cold (target ≤ 2,500 ms) and warm (target ≤ 300 ms).
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/search/playwright.config.ts)
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from '@playwright/test';
import { setTransport, invoke } from '../../ui/platform';
import { createLoopbackTransport } from '../../ui/platform/loopback';
import { chunkMarkdown, embedAllPages, embeddingText, fetchEmbeddings, searchByEmbedding } from '../../ui/memory/embedding';
import { clearSearchCache, searchWiki } from '../../ui/memory/search';
import { pageTitle } from '../../ui/memory/embedding-index';
import { fakeEmbedding, startFakeProvider } from '../../e2e/fakes/fake-provider';
import { startServe } from '../../e2e/serve';
import { median, prose } from '../bench-kit';

const report = (name: string, ours: number, peer: string, theirs: number, target: number) =>
  console.log(`${name}: ${ours.toFixed(1)} ms vs ${peer} ${theirs.toFixed(1)} ms → ${(ours / theirs).toFixed(2)}× (target ≤ ${target}×)`);

test('search and index against kavi-serve', async () => {
  // Every folder a run makes (the 100,000-chunk index alone is 70 MB) goes when it ends.
  const made: string[] = [];
  const tempDir = (prefix: string) => {
    const dir = mkdtempSync(join(tmpdir(), prefix));
    made.push(dir);
    return dir;
  };
  const fake = await startFakeProvider();
  const { served, stop } = await startServe();
  setTransport(createLoopbackTransport(served.token, served.origin));
  try {
    // 1. vector search over 100,000 chunks of 1,024 dims
    fake.embedding.dims = 1024;
    const big = tempDir('kavi-bench-vec-');
    await invoke('vector_rebuild_begin', { projectPath: big });
    for (let b = 0; b < 100; b++) {
      const rows = Array.from({ length: 1000 }, (_, i) => {
        const n = b * 1000 + i;
        return { page_id: `p${Math.floor(n / 50)}`, chunk_index: n % 50, chunk_text: `第${n}段`, heading_path: '', embedding: fakeEmbedding(prose(n, 40), 1024) };
      });
      await invoke('vector_rebuild_append', { projectPath: big, chunks: rows });
    }
    await invoke('vector_rebuild_commit', { projectPath: big });
    const config = { enabled: true, endpoint: fake.url('/v1/embeddings'), model: 'fake-embed' };
    const bare: number[] = [];
    const ours: number[] = [];
    for (let i = 0; i < 15; i++) {
      const q = prose(900_000 + i, 12);
      let t = performance.now();
      const [v] = await fetchEmbeddings([q], config);
      await invoke('vector_search_chunks', { projectPath: big, queryEmbedding: v!, topK: 30 });
      bare.push(performance.now() - t);
      t = performance.now();
      await searchByEmbedding(big, q, config, 10);
      ours.push(performance.now() - t);
    }
    report('searchByEmbedding, 100,000 × 1,024', median(ours), 'embedding + vector_search_chunks', median(bare), 1.2);

    // 2. staged rebuild vs the same appends sent straight
    fake.embedding.dims = 256;
    const novel = tempDir('kavi-bench-rebuild-');
    mkdirSync(join(novel, 'KZ', 'entities'), { recursive: true });
    const pages: Array<{ id: string; text: string }> = [];
    for (let i = 0; i < 600; i++) {
      const text = `---\ntitle: 条目${i}\n---\n# 条目${i}\n\n${prose(i, 3000)}`;
      pages.push({ id: `条目${i}`, text });
      writeFileSync(join(novel, 'KZ', 'entities', `条目${i}.md`), text);
    }
    let t = performance.now();
    await embedAllPages(novel, config);
    const staged = performance.now() - t;
    t = performance.now();
    await embedAllPages(novel, config);
    console.log(`  (of which listing, reading and planning: a run with nothing to do takes ${(performance.now() - t).toFixed(0)} ms)`);
    const straight = tempDir('kavi-bench-straight-');
    t = performance.now();
    await invoke('vector_rebuild_begin', { projectPath: straight });
    let buffer: unknown[] = [];
    for (const p of pages) {
      const chunks = chunkMarkdown(p.text);
      const vectors = await fetchEmbeddings(chunks.map((c) => embeddingText(pageTitle(p.text, p.id), c)), config);
      chunks.forEach((c, i) => buffer.push({ page_id: p.id, chunk_index: c.index, chunk_text: c.text, heading_path: c.headingPath, embedding: vectors[i] }));
      if (buffer.length >= 4096) {
        await invoke('vector_rebuild_append', { projectPath: straight, chunks: buffer });
        buffer = [];
      }
    }
    if (buffer.length) await invoke('vector_rebuild_append', { projectPath: straight, chunks: buffer });
    await invoke('vector_rebuild_commit', { projectPath: straight });
    report('embedAllPages staged rebuild, 600 pages', staged, 'appends sent straight', performance.now() - t, 1.5);

    // 3. keyword source on a 1,000-chapter novel
    const book = tempDir('kavi-bench-book-');
    mkdirSync(join(book, 'KZ', 'chapters'), { recursive: true });
    mkdirSync(join(book, 'KZ', 'entities'), { recursive: true });
    for (let i = 1; i <= 1000; i++) writeFileSync(join(book, 'KZ', 'chapters', `第${i}章.md`), `# 第${i}章\n\n${prose(i, 3000)}`);
    for (let i = 0; i < 500; i++) writeFileSync(join(book, 'KZ', 'entities', `人物${i}.md`), `# 人物${i}\n\n${prose(10_000 + i, 300)}`);
    clearSearchCache();
    t = performance.now();
    await searchWiki(book, '林风 断剑', { includeVector: false, rerank: false });
    const cold = performance.now() - t;
    const warm: number[] = [];
    for (let i = 0; i < 5; i++) {
      t = performance.now();
      await searchWiki(book, '苏晴 药箱', { includeVector: false, rerank: false });
      warm.push(performance.now() - t);
    }
    console.log(`keyword source, 1,500 pages / 3 M characters: cold ${cold.toFixed(0)} ms (target ≤ 2,500 ms), warm ${median(warm).toFixed(0)} ms (target ≤ 300 ms)`);
  } finally {
    setTransport(null);
    stop();
    await fake.close();
    for (const dir of made) rmSync(dir, { recursive: true, force: true });
  }
});
