// Search and indexing against kavi-serve, each timed beside the bare command it wraps:
//   1. 100,000 chunks × 1,024 dims: searchByEmbedding's median vs the bare vector_search_chunks call
//      (target ≤ 1.2×; the query's embedding comes from the loopback fake in both, so the ratio is the
//      client's own grouping and the request it makes);
//   2. the staged rebuild of embedAllPages with an instant fake vs the same appends sent straight
//      (target ≤ 1.5×);
//   3. a generated 1,000-chapter novel (3 M characters, 1,500 pages): the keyword source of
//      searchPlot cold, against listing and reading the same pages through the file wrapper
//      (target ≤ 1.5×), and warm (the novel open, as every search of the writer's finds it),
//      against one includes scan of the same texts held in memory (target ≤ 10×).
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
import { closeCatalogue, ensureCatalogue } from '../../ui/project/catalogue';
import { runWithConcurrency } from '../../ui/lib/async-pool';
import { listDirectory, readFile, type DirEntryInfo } from '../../ui/project/fs';
import { median, prose } from '../bench-kit';
import { figure, sized } from '../figure.mjs';

const report = (name: string, ours: number, peer: string, theirs: number, target: number) => {
  console.log(`${name}: ${ours.toFixed(1)} ms vs ${peer} ${theirs.toFixed(1)} ms → ${(ours / theirs).toFixed(2)}× (target ≤ ${target}×)`);
  figure(name.replace(/, [0-9,]+.*$/, ''), ours / theirs, peer, `<= ${target}`);
};
const BATCHES = sized(100, 4);
const PAGES = sized(600, 20);
const CHAPTERS = sized(1000, 40);
const ENTITIES = sized(500, 20);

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
    for (let b = 0; b < BATCHES; b++) {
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
    for (let i = 0; i < sized(15, 3); i++) {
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

    // 2. staged rebuild vs the same appends sent straight. Each round rebuilds a fresh copy of the
    // novel and appends into a fresh folder; the two sides take turns going first (the first
    // requests of a run meet a cold provider connection and a cold back end), the median of each.
    fake.embedding.dims = 256;
    const pages: Array<{ id: string; text: string }> = [];
    for (let i = 0; i < PAGES; i++) pages.push({ id: `条目${i}`, text: `---\ntitle: 条目${i}\n---\n# 条目${i}\n\n${prose(i, 3000)}` });
    const freshNovel = () => {
      const novel = tempDir('kavi-bench-rebuild-');
      mkdirSync(join(novel, 'KZ', 'entities'), { recursive: true });
      for (const p of pages) writeFileSync(join(novel, 'KZ', 'entities', `${p.id}.md`), p.text);
      return novel;
    };
    const stagedRun = async () => {
      const novel = freshNovel();
      const t = performance.now();
      await embedAllPages(novel, config);
      return { ms: performance.now() - t, novel };
    };
    const straightRun = async () => {
      const straight = tempDir('kavi-bench-straight-');
      const t = performance.now();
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
      return performance.now() - t;
    };
    const stagedTimes: number[] = [];
    const straightTimes: number[] = [];
    let rebuilt = '';
    for (let round = 0; round < sized(5, 1); round++) {
      for (const side of round % 2 === 0 ? ['staged', 'straight'] : ['straight', 'staged']) {
        if (side === 'staged') {
          const { ms, novel } = await stagedRun();
          stagedTimes.push(ms);
          rebuilt = novel;
        } else {
          straightTimes.push(await straightRun());
        }
      }
    }
    let t = performance.now();
    await embedAllPages(rebuilt, config);
    console.log(`  (of which listing, reading and planning: a run with nothing to do takes ${(performance.now() - t).toFixed(0)} ms)`);
    console.log(`  (rounds, staged: ${stagedTimes.map((x) => x.toFixed(0)).join(', ')} ms; straight: ${straightTimes.map((x) => x.toFixed(0)).join(', ')} ms)`);
    report('embedAllPages staged rebuild, 600 pages', median(stagedTimes), 'appends sent straight', median(straightTimes), 1.5);

    // 3. keyword source on a 1,000-chapter novel
    const book = tempDir('kavi-bench-book-');
    mkdirSync(join(book, 'KZ', 'chapters'), { recursive: true });
    mkdirSync(join(book, 'KZ', 'entities'), { recursive: true });
    const texts: string[] = [];
    for (let i = 1; i <= CHAPTERS; i++) texts.push(`# 第${i}章\n\n${prose(i, 3000)}`);
    for (let i = 0; i < ENTITIES; i++) texts.push(`# 人物${i}\n\n${prose(10_000 + i, 300)}`);
    texts.forEach((text, i) => writeFileSync(i < CHAPTERS ? join(book, 'KZ', 'chapters', `第${i + 1}章.md`) : join(book, 'KZ', 'entities', `人物${i - CHAPTERS}.md`), text));
    clearSearchCache();
    t = performance.now();
    await searchWiki(book, '林风 断剑', { includeVector: false, rerank: false });
    const cold = performance.now() - t;
    const warm: number[] = [];
    // A warm search is one of the open novel's, whose catalogue the page follows: searched while
    // closed, every search would also fetch and rebuild the whole listing of 1,500 pages.
    await ensureCatalogue(book);
    await searchWiki(book, '苏晴 药箱', { includeVector: false, rerank: false });
    for (let i = 0; i < 5; i++) {
      t = performance.now();
      await searchWiki(book, '苏晴 药箱', { includeVector: false, rerank: false });
      warm.push(performance.now() - t);
    }
    // Peers: the same pages listed and read through the file wrapper (what a cold search must at
    // least do), and one includes scan of the held texts for both words (what a warm one must).
    t = performance.now();
    const files: string[] = [];
    const walk = (list: DirEntryInfo[]) => list.forEach((e) => (e.is_dir ? walk(e.children ?? []) : e.name.endsWith('.md') && files.push(e.path)));
    walk(await listDirectory(join(book, 'KZ')));
    await runWithConcurrency(files, 16, (f) => readFile(f));
    const read = performance.now() - t;
    if (files.length !== texts.length) throw new Error(`listed ${files.length} pages of ${texts.length}`);
    const scans: number[] = [];
    let hits = 0;
    for (let i = 0; i < 5; i++) {
      t = performance.now();
      for (const text of texts) if (text.includes('苏晴') || text.includes('药箱')) hits++;
      scans.push(performance.now() - t);
    }
    console.log(`keyword source, ${texts.length} pages: cold ${cold.toFixed(0)} ms vs listing and reading them ${read.toFixed(0)} ms; warm ${median(warm).toFixed(1)} ms vs one includes scan ${median(scans).toFixed(1)} ms (${hits} hits)`);
    figure('keyword source cold', cold / read, 'listing and reading the same pages through the file wrapper', '<= 1.5');
    figure('keyword source warm', median(warm) / median(scans), 'one includes scan of the same texts in memory', '<= 10');
  } finally {
    closeCatalogue();
    setTransport(null);
    await stop();
    await fake.close();
    for (const dir of made) rmSync(dir, { recursive: true, force: true });
  }
});
