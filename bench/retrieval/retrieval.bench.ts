// The retrieval graph of a generated knowledge folder of 10,000 pages (1,000 chapter pages, 9,000
// entity pages, 30,000 links) through kavi-serve:
// - `buildRetrievalGraph` from cold against listing and reading the same pages through the file
//   wrapper alone (its batched read, as the graph reads), in the same run (target ≤ 1.5×);
// - `getRelatedNodes` for 50 pages spread over the folder, against a plain two-step walk of the
//   same page's links (in and out, and theirs) counting each page reached and keeping the top five
//   (target ≤ 3×).
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/retrieval/playwright.config.ts)
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { setTransport } from '../../ui/platform';
import { createLoopbackTransport } from '../../ui/platform/loopback';
import { listDirectory, readFiles, type DirEntryInfo } from '../../ui/project/fs';
import { buildRetrievalGraph, clearGraphCache, getRelatedNodes } from '../../ui/memory/graph-relevance';
import { clearSearchCache } from '../../ui/memory/search';
import { startServe } from '../../e2e/serve';
import { median } from '../bench-kit';
import { figure, sized } from '../figure.mjs';

const CHAPTERS = sized(1000, 20);
const ENTITIES = sized(9000, 180);
const LINKS = sized(30_000, 600);
const RELATIONS = ['敌对', '盟友', '隶属', '知道', '怀疑'];
const SURNAMES = '林苏周韩沈秦顾陆柳岳白叶';

const entityName = (i: number) => `${SURNAMES[i % SURNAMES.length]}${String.fromCharCode(0x4e00 + ((i * 37) % 20000))}${i}`;

/** Writes the folder: every link is counted, a third of them as typed relation lines. */
function writeKnowledge(project: string): number {
  const chapters = join(project, 'wiki', 'chapters');
  const entities = join(project, 'wiki', 'entities');
  mkdirSync(chapters, { recursive: true });
  mkdirSync(entities, { recursive: true });
  let links = 0;
  for (let n = 1; n <= CHAPTERS; n++) {
    const cast = [0, 1, 2].map((k) => entityName((n * 9 + k * 3001) % ENTITIES));
    links += cast.length;
    writeFileSync(
      join(chapters, `第${n}章.md`),
      `---\ntype: source\ntitle: "第${n}章"\nchapter_number: ${n}\n---\n\n# 第${n}章\n\n${'\u3000\u3000夜色沉沉，城门外传来马蹄声。\n'.repeat(20)}\n出场：${cast.map((c) => `[[${c}]]`).join('、')}\n`,
    );
  }
  const perEntity = Math.ceil((LINKS - links) / ENTITIES);
  for (let i = 0; i < ENTITIES; i++) {
    const name = entityName(i);
    const lines: string[] = [];
    for (let k = 0; k < perEntity && links < LINKS; k++, links++) {
      const other = entityName((i * 7 + k * 131 + 1) % ENTITIES);
      lines.push(k === 0 ? `- [[${other}]] — ${RELATIONS[i % RELATIONS.length]}` : `与 [[${other}]] 有旧。`);
    }
    const sources = [1 + (i % CHAPTERS), 1 + ((i * 13) % CHAPTERS)].map((c) => `"第${c}章.md"`).join(', ');
    writeFileSync(
      join(entities, `${name}.md`),
      `---\ntype: entity\nentity_type: character\ntitle: "${name}"\nsources: [${sources}]\n---\n\n# ${name}\n\n${name}出身北境，性情沉稳。\n\n## 关系\n\n${lines.join('\n')}\n`,
    );
  }
  return links;
}

test('retrieval graph of a 10,000-page knowledge folder', async () => {
  const { served, stop } = await startServe();
  setTransport(createLoopbackTransport(served.token, served.origin));
  const root = mkdtempSync(join(tmpdir(), 'kavi-bench-graph-'));
  try {
    const project = join(root, '长夜');
    const links = writeKnowledge(project);
    expect(links).toBe(LINKS);

    const builds: number[] = [];
    const bare: number[] = [];
    let nodes = 0;
    let outLinks = 0;
    for (let r = 0; r < sized(5, 2); r++) {
      clearGraphCache();
      clearSearchCache();
      let t = performance.now();
      const graph = await buildRetrievalGraph(project, r);
      builds.push(performance.now() - t);
      nodes = graph.nodes.size;
      outLinks = [...graph.nodes.values()].reduce((s, n) => s + n.outLinks.size, 0);

      t = performance.now();
      const files: DirEntryInfo[] = [];
      const walk = (list: DirEntryInfo[]) => list.forEach((e) => (e.is_dir ? walk(e.children ?? []) : e.name.endsWith('.md') && files.push(e)));
      walk(await listDirectory(join(project, 'wiki')));
      // The wrapper's batched read, as the graph's own page reads go.
      const read = await readFiles(project, files.map((f) => f.path));
      expect(read.every((r) => 'text' in r)).toBe(true);
      bare.push(performance.now() - t);
    }
    expect(nodes).toBe(CHAPTERS + ENTITIES);
    const [b, p] = [median(builds), median(bare)];
    console.log(
      `检索图谱（${nodes} 页、${links} 条链接，解析出 ${outLinks} 条出链）：buildRetrievalGraph 冷启动五次中位数 ${b.toFixed(0)} ms；` +
        `对照只经文件封装列出并（成批）读取同样的页面 ${p.toFixed(0)} ms：比值 ${(b / p).toFixed(2)}×（目标 ≤ 1.5×）`,
    );
    figure('retrieval graph cold build', b / p, 'listing and reading the same pages through the file wrapper', '<= 1.5');

    const graph = await buildRetrievalGraph(project, 0);
    const ids = [...graph.nodes.keys()];
    const times: number[] = [];
    const walks: number[] = [];
    let found = 0;
    let reached = 0;
    // The peer: a two-step walk over the same links, each page reached counted, the five most reached kept.
    const walk = (id: string) => {
      const counts = new Map<string, number>();
      const start = graph.nodes.get(id)!;
      for (const near of [...start.outLinks, ...start.inLinks]) {
        counts.set(near, (counts.get(near) ?? 0) + 2);
        const node = graph.nodes.get(near);
        if (node) for (const far of [...node.outLinks, ...node.inLinks]) if (far !== id) counts.set(far, (counts.get(far) ?? 0) + 1);
      }
      return [...counts].sort((a, b) => b[1] - a[1]).slice(0, 5);
    };
    for (let k = 0; k < 50; k++) {
      const id = ids[Math.floor((k * ids.length) / 50)];
      let t = performance.now();
      found += getRelatedNodes(id, graph).length;
      times.push(performance.now() - t);
      t = performance.now();
      reached += walk(id).length;
      walks.push(performance.now() - t);
    }
    expect(found).toBeGreaterThan(0);
    expect(reached).toBeGreaterThan(0);
    const m = median(times);
    const w = median(walks);
    console.log(`getRelatedNodes（50 个页面，每次前 5 个相关页）：中位数 ${m.toFixed(2)} ms，最长 ${Math.max(...times).toFixed(1)} ms；对照（同一页面的两步链接遍历，计数取前五）${w.toFixed(2)} ms：比值 ${(m / w).toFixed(2)}×`);
    figure('getRelatedNodes', m / w, "a two-step walk of the same page's links, the five most reached kept", '<= 3');
  } finally {
    setTransport(null);
    rmSync(root, { recursive: true, force: true });
    await stop();
  }
});
