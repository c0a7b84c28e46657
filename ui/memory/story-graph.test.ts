import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { useWikiStore } from '../project/wiki-store';
import { patchFieldsBlock, writeEntityPagesFromSnapshot, writePatchFieldPages } from './entity-pages';
import { snapshotGraphEdges } from './graph';
import { ensureCatalogue, closeCatalogue } from '../project/catalogue';
import { buildRetrievalGraph, calculateRelevance, clearGraphCache, getRelatedNodes, graphFromPages, parsePage, type RetrievalGraph } from './graph-relevance';
import { buildIngestOutput } from './ingest-output';
import { novelMixedSearch } from './search-adapter';
import { clearSearchCache } from './search';
import { normalizeSnapshot, type ChapterSnapshot } from './snapshot';
import { syncSnapshotToMemory } from './snapshot-store';
import { installStoryGraph } from './story-graph';
import { freshScopes } from '../project/test-support/fresh-scopes';

const broken = vi.hoisted(() => ({ reads: 0 }));
vi.mock('./list-fields', async (load) => {
  const real = await load<typeof import('./list-fields')>();
  return {
    ...real,
    readListField: (text: string, key: string) => {
      if (broken.reads > 0) {
        broken.reads--;
        throw new Error('boom');
      }
      return real.readListField(text, key);
    },
  };
});

const P = '/books/长夜';
let bridge: FakeBridge;

function snap(n: number, fields: Partial<ChapterSnapshot> = {}): ChapterSnapshot {
  return { ...normalizeSnapshot({ summary: `第${n}章摘要` }, `chapter-${n}`, n)!, ...fields };
}

function entityFiles(): string[] {
  return [...bridge.files.keys()].filter((p) => p.endsWith('.md') && p.includes('/wiki/'));
}

beforeEach(() => {
  freshScopes();
  bridge = installFakeFiles();
  bridge.mkdirs(`${P}/wiki/chapters`);
  useWikiStore.setState({ novelMode: true });
  clearGraphCache();
  installStoryGraph();
});

describe('entity pages', () => {
  it('folds aliases into the canonical page and writes relation lines with their labels', async () => {
    const s = snap(1, { characters: ['小林', '张三'], characterAliases: { 林风: ['小林', '林哥'] }, graphEdges: ['小林->敌对->张三', '张三->仇人->林风', '张三->->小林'] });
    expect(snapshotGraphEdges(s).slice(-3)).toEqual([
      { source: 'character:林风', target: 'character:张三', relation: 'ENEMY_OF' },
      { source: 'character:张三', target: 'character:林风', relation: '仇人' },
      { source: 'character:张三', target: 'character:林风', relation: 'AFFECTS' },
    ]);
    await syncSnapshotToMemory(P, s);
    const page = bridge.text(`${P}/wiki/entities/林风.md`)!;
    expect(page).toContain('aliases: ["小林", "林哥"]');
    expect(page).toContain('snapshot_id: "chapter-1-r1"');
    expect(page).toContain('sources: ["001.snapshot.json"]');
    expect(page).toContain('- [[张三]] — 敌对\n');
    expect(page).toContain('- [[张三]] — 仇人\n');
    expect(page).toContain('- [[张三]] — 影响\n');
    expect(bridge.text(`${P}/wiki/entities/小林.md`)).toBeUndefined();
  });

  it('resolves a parenthesised place to its node and refuses names with punctuation', async () => {
    await writeEntityPagesFromSnapshot(P, snap(2, { characters: ['林风', '林风，少年'], locations: ['东城'], graphEdges: ['林风->位于->东城（旧区）'] }));
    expect(bridge.text(`${P}/wiki/entities/林风.md`)).toContain('- [[东城]] — 位于');
    expect(entityFiles().some((p) => p.includes('少年'))).toBe(false);
  });

  it.each(['../../soul', 'a/b', '..\\x', 'CON', '.hidden'])('a hostile name %s writes nothing outside wiki/entities', async (name) => {
    const err = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const s = snap(3, { characters: [name, '林风'], locations: [name], items: [name] });
    const written = await writeEntityPagesFromSnapshot(P, s);
    const patch = buildIngestOutput(s, { title: '第3章' }).wikiUpdatePatch;
    written.push(...(await writePatchFieldPages(P, { entries: [...patch.entries, { entryId: `character:${name}`, entryType: 'character', title: '林风', fields: { name: 'x' }, mergeStrategy: 'merge-by-entry-id', sources: [] }] })));
    for (const p of [...written, ...entityFiles()]) expect(p.startsWith(`${P}/wiki/entities/`) && !p.slice(P.length).includes('..')).toBe(true);
    expect(entityFiles().filter((p) => !p.endsWith('/林风.md'))).toEqual([]);
    err.mockRestore();
  });

  it('re-writing keeps hand text, appends only missing links and renews the identity keys', async () => {
    await syncSnapshotToMemory(P, snap(4, { characters: ['林风', '张三'], graphEdges: ['林风->敌对->张三'] }));
    const path = `${P}/wiki/entities/林风.md`;
    const hand = bridge.text(path)!.replace('source_revision: 1\n', '').concat('\n林风惯用左手剑。\n');
    bridge.put(path, hand);
    await syncSnapshotToMemory(P, snap(4, { characters: ['林风', '张三', '王五'], graphEdges: ['林风->敌对->张三', '林风->合作->王五'] }));
    const page = bridge.text(path)!;
    expect(page).toContain('林风惯用左手剑。');
    expect(page.match(/\[\[张三\]\]/g)).toHaveLength(1);
    expect(page.trimEnd().endsWith('- [[王五]]')).toBe(true);
    for (const line of ['snapshot_id: "chapter-4-r2"', 'source_type: "chapter"', 'source_sequence: 4', 'is_historical: false']) expect(page).toContain(`\n${line}\n`);
    // The key the writer deleted comes back just before the closing line.
    expect(page).toContain('\nsource_revision: 2\n---\n');
    expect(page).toContain('related: ["张三", "王五"]');
  });

  it('a patch-field block lists simple fields and gives details their own sections', async () => {
    const s = snap(5, { characters: ['林风'], characterDetails: { 林风: { identity: '青云宗弟子', goals: ['复仇', '寻妹'] } }, characterStateChanges: ['林风（受伤）'] });
    await writePatchFieldPages(P, buildIngestOutput(s, { title: '第5章' }).wikiUpdatePatch);
    const page = bridge.text(`${P}/wiki/entities/林风.md`)!;
    expect(page).toMatch(/^---\ntype: entity\ntitle: "林风"\n/);
    expect(page).toContain('## 章节信息\n\n- **名称**: 林风\n- **出场章节**: 5\n');
    expect(page).toContain('## 身份\n\n青云宗弟子\n');
    expect(page).toContain('## 目标\n\n复仇, 寻妹\n');
    expect(page).not.toContain('**关系变化**');
  });

  it.each([
    ['a cognition record', { cognition: { knows: ['密信被调包'], doesNotKnow: ['密信的下落', '苏晴的身份'] } }, '- **角色认知**: 知道：密信被调包；不知道：密信的下落、苏晴的身份'],
    ['a record with an empty part', { cognition: { knows: [], doesNotKnow: ['密信的下落'] } }, '- **角色认知**: 不知道：密信的下落'],
    ['a list of records', { keyEvents: [{ subject: '林风', content: '夜探府衙' }, '入城'] }, '- **关键事件**: 主体：林风；内容：夜探府衙, 入城'],
  ])('a patch field holding %s is written in words, not JSON', (_name, fields, line) => {
    const block = patchFieldsBlock(fields);
    expect(block).toContain(line);
    expect(block).not.toMatch(/[{}"]/);
  });

  it('a record with nothing in it leaves its field out', () => {
    expect(patchFieldsBlock({ name: '林风', cognition: { knows: [], doesNotKnow: [] } })).not.toContain('角色认知');
  });
});

function page(title: string, body: string, front = ''): string {
  return `---\ntype: entity\ntitle: "${title}"\n${front}---\n\n# ${title}\n\n${body}\n`;
}

describe('retrieval graph', () => {
  it('scores links, shared sources and relation lines, leaves out historical pages', async () => {
    bridge.put(`${P}/wiki/entities/林风.md`, page('林风', '- [[张三]] — 敌对', 'sources: ["001.snapshot.json"]\n'));
    bridge.put(`${P}/wiki/entities/张三.md`, page('张三', '- [[林风]]', 'sources: ["001.snapshot.json", "002.snapshot.json"]\n'));
    bridge.put(`${P}/wiki/concepts/lin-feng.md`, page('Lin', '- [[林风]]'));
    bridge.put(`${P}/wiki/notes/a.md`, page('a', '[[Lin Feng]] [[旧页]]'));
    bridge.put(`${P}/wiki/entities/旧页.md`, page('旧页', '- [[林风]]', 'is_historical: true\n'));
    const g = await buildRetrievalGraph(P, 7);
    expect([...g.nodes.keys()].sort()).toEqual(['a', 'lin-feng', '张三', '林风'].sort());
    expect([...g.nodes.get('a')!.outLinks]).toEqual(['lin-feng']);
    const [lin, zhang] = [g.nodes.get('林风')!, g.nodes.get('张三')!];
    expect(calculateRelevance(lin, zhang, g)).toBeCloseTo(6 + 4 + 0.8 + 2.25, 6);
    expect(calculateRelevance(zhang, lin, g)).toBeCloseTo(calculateRelevance(lin, zhang, g), 6);
    expect(getRelatedNodes('林风', g).map((r) => r.node.id)[0]).toBe('张三');
    expect(getRelatedNodes('旧页', g)).toEqual([]);
    expect(getRelatedNodes('林风', g).some((r) => r.node.id === '旧页')).toBe(false);
  });

  it.each([
    // Relation lines are read as the knowledge graph reads them: a line spaced with full-width
    // spaces is prose, not a relation.
    ['a relation line with tabs and trailing spaces', '\t- [[张三]]\t— 敌对 \n', [['张三', 'ENEMY_OF']]],
    ['full-width spaces', '\u3000- [[张三]]\u3000— 敌对 \n', []],
    ['CRLF line ends, an alias and a key', '- [[张三|三哥]]：合作\r\n- [[王五]] - KNOWS\r\n', [['张三', 'ALLY_OF'], ['王五', 'KNOWS']]],
    ['a line break between link and relation', '- [[张三]]\n— 敌对\n', []],
    ['a link inside a sentence', '他与 [[张三]] — 敌对\n', []],
    ['an unknown word', '- [[张三]] — 邻居\n', []],
  ])('reads relation lines: %s', async (_name, body, expected) => {
    bridge.put(`${P}/wiki/entities/林风.md`, page('林风', body));
    for (const other of ['张三', '王五']) bridge.put(`${P}/wiki/entities/${other}.md`, page(other, ''));
    const g = await buildRetrievalGraph(P, 20);
    expect(g.nodes.get('林风')!.relationEdges.map((r) => [r.target, r.relation])).toEqual(expected);
  });

  it.each([
    ['no front matter', '# 林风\n\n正文', { title: '林风', type: 'other', sources: [] as string[] }],
    ['an unclosed front matter', '---\ntitle: "甲"\n# 林风\n', { title: '林风', type: 'other', sources: [] }],
    // The title is the one the chapter tree shows: of a repeated key, the last.
    ['a repeated key', '---\ntype: Entity\ntitle: \'甲\'\ntitle: 乙\nsources:\n  - "001.snapshot.json"\n---\n# 林风\nsources: ["x"]\n', { title: '乙', type: 'entity', sources: ['001.snapshot.json'] }],
  ])('reads the front matter: %s', async (_name, text, expected) => {
    bridge.put(`${P}/wiki/entities/林风.md`, text);
    const node = (await buildRetrievalGraph(P, 21)).nodes.get('林风')!;
    expect({ title: node.title, type: node.type, sources: [...node.sources] }).toEqual(expected);
  });

  it('keeps the graph when only the data version moved, and builds another when a page the graph reads changed', async () => {
    bridge.put(`${P}/wiki/entities/林风.md`, page('林风', '- [[张三]] — 敌对'));
    bridge.put(`${P}/wiki/entities/张三.md`, page('张三', '- [[林风]]'));
    const first = await buildRetrievalGraph(P, 30);
    expect(await buildRetrievalGraph(P, 31)).toBe(first);
    bridge.put(`${P}/wiki/entities/张三.md`, page('张三', '- [[林风]] — 合作'));
    closeCatalogue();
    const changed = await buildRetrievalGraph(P, 31);
    expect(changed).not.toBe(first);
    expect(changed.nodes.get('张三')!.relationEdges.map((r) => r.relation)).toEqual(['ALLY_OF']);
  });

  it('a folder of awkward pages gives exactly this graph: nodes in listing order, links, relations, front matter', async () => {
    // Pins the reading the graph build depends on (the catalogue's facts, as the page's own readers
    // give them), line ends and brackets included: "[[王五|]]" is no link, a line ended by a bare CR
    // runs on into the next, and of two titles the last counts.
    const put = (path: string, text: string) => bridge.put(`${P}/wiki/${path}`, text);
    put('entities/林风.md', '---\r\ntitle: "林风"\r\ntype: Entity\r\n---\r\n# 林风\r\n- [[张三|三哥]]：合作\r\n- [[王五]] - KNOWS\r- [[Lin Feng]] — 敌对\r[[林风]] [[无此页]]\n');
    put('entities/张三.md', "---\ntype: entity\ntitle: '张三'\ntitle: 别名\nsources:\n  - \"第1章.md\"\n  - 第2章.md\n---\n# 张三\n与 [[林风\n]] 相识，[[[王五]]] 和 [[ 苏晴 |晴]] 同行。\n- [[林风]] — 敌对\n  - [[苏晴]]:ALLY_OF 多余\n");
    put('concepts/lin-feng.md', '---\ntype: concept\nsources: ["第1章.md", \'第3章.md\']\n---\n[[lin feng]] [[张三]] [[LIN-FENG]] [[王五|]] [[|[[苏晴]] [[苏晴\n');
    put('entities/王五.md', '# 王五\n\n- [[苏晴]] — 影响\n- [[张三]] —\n- [[张三]] — 邻居\n');
    put('entities/苏晴.md', '--- \ntitle: 苏晴\ntitle:晚到\nis_historical: false\n----\n---\n[[张三]]');
    put('notes/苏晴.md', '---\ntype: note\n---\n- [[王五]] — 隐瞒\n');
    put('entities/旧人.md', '---\nis_historical: True\n---\n[[林风]]');
    const g = await buildRetrievalGraph(P, 22);
    const rows = [...g.nodes.values()].map((n) => [n.id, n.title, n.type, n.path.slice(P.length + 6), [...n.sources], [...n.outLinks], [...n.inLinks], n.relationEdges.map((r) => `${r.relation} ${r.target}`)]);
    expect(rows).toEqual([
      ['lin-feng', 'lin feng', 'concept', 'concepts/lin-feng.md', ['第1章.md', '第3章.md'], ['张三', '苏晴'], ['林风'], []],
      ['张三', '别名', 'entity', 'entities/张三.md', ['第1章.md', '第2章.md'], ['林风', '苏晴'], ['lin-feng', '林风', '王五', '苏晴'], ['ENEMY_OF 林风']],
      ['林风', '林风', 'other', 'entities/林风.md', [], ['张三', '王五', 'lin-feng'], ['张三'], ['ALLY_OF 张三']],
      ['王五', '王五', 'other', 'entities/王五.md', [], ['苏晴', '张三'], ['林风', '苏晴'], ['AFFECTS 苏晴']],
      ['苏晴', '苏晴', 'note', 'notes/苏晴.md', [], ['张三', '王五'], ['lin-feng', '张三', '王五'], ['HIDES_FROM 王五']],
    ]);
    expect(Object.isFrozen(g.nodes.get('张三'))).toBe(true);
  });

  it('a large folder read in slices answered out of order gives the graph of its pages in listing order', async () => {
    // Every page links the hub and its neighbour, some in another case; each slice of the read is
    // answered newest first.
    const name = (i: number) => `p${String(i).padStart(4, '0')}`;
    for (let i = 0; i < 1300; i++) {
      const next = i % 7 === 0 ? name((i + 1) % 1300).toUpperCase() : name((i + 1) % 1300);
      bridge.put(`${P}/wiki/entities/${name(i)}.md`, page(name(i), `[[${name(0)}]] [[${next}]]\n- [[${name((i + 401) % 1300)}]] — 敌对`, `sources: ["${i % 3}.md"]\n`));
    }
    const serialise = (g: RetrievalGraph) => [...g.nodes.values()].map((n) => ({ ...n, outLinks: [...n.outLinks], inLinks: [...n.inLinks] }));
    // The same pages parsed in listing order and built in one go; `unread` is left out.
    const wholeFromPages = (version: number, unread = '') =>
      graphFromPages(
        [...bridge.files.entries()]
          .filter(([path]) => path.startsWith(`${P}/wiki/`) && path !== unread)
          .sort(([a], [b]) => (a < b ? -1 : 1))
          .flatMap(([path, text]) => parsePage(path, path.split('/').pop()!, new TextDecoder().decode(text)) ?? []),
        version,
      );
    const outOfOrder = async (version: number) => {
      bridge.holdCommands.add('read_files');
      const build = buildRetrievalGraph(P, version);
      let done = false;
      void build.finally(() => (done = true)).catch(() => undefined);
      while (!done) {
        await new Promise((r) => setTimeout(r, 0));
        bridge.releaseReversed();
      }
      bridge.holdCommands.delete('read_files');
      return build;
    };

    const g = await outOfOrder(30);
    expect([...g.nodes.keys()]).toEqual(Array.from({ length: 1300 }, (_, i) => name(i)));
    expect([...g.nodes.get(name(0))!.inLinks]).toEqual(Array.from({ length: 1299 }, (_, i) => name(i + 1)));
    expect([...g.nodes.get(name(7))!.outLinks]).toEqual([name(0), name(8), name(408)]);
    expect(serialise(g)).toEqual(serialise(wholeFromPages(30)));

    // A historical page, one that is gone and two pages of one name: the pages the catalogue lists.
    bridge.put(`${P}/wiki/entities/${name(5)}.md`, page(name(5), '', 'is_historical: true\n'));
    bridge.put(`${P}/wiki/notes/${name(900)}.md`, page('又一页', `[[${name(5)}]] [[${name(3)}]]`));
    bridge.files.delete(`${P}/wiki/entities/${name(1000)}.md`);
    clearSearchCache();
    const h = await outOfOrder(31);
    bridge.clearFailures();
    expect(h.nodes.has(name(5)) || h.nodes.has(name(1000))).toBe(false);
    expect(h.nodes.get(name(900))!.path).toBe(`${P}/wiki/notes/${name(900)}.md`);
    expect(h.nodes.get(name(4))!.outLinks.has(name(5))).toBe(false);
    expect(serialise(h)).toEqual(serialise(wholeFromPages(31, `${P}/wiki/entities/${name(1000)}.md`)));
  });

  it('one catalogue state gives one graph; a change gives a new one; a failed catalogue is asked again', async () => {
    bridge.put(`${P}/wiki/x.md`, page('x', ''));
    await ensureCatalogue(P);
    const [a, b] = await Promise.all([buildRetrievalGraph(P, 1), buildRetrievalGraph(`${P}/`, 1)]);
    expect(a).toBe(b);
    expect(await buildRetrievalGraph(P, 2)).toBe(a);
    bridge.put(`${P}/wiki/y.md`, page('y', '[[x]]'));
    const c = await buildRetrievalGraph(P, 2);
    expect(c).not.toBe(a);
    expect([...c.nodes.get('x')!.inLinks]).toEqual(['y']);
    closeCatalogue();
    bridge.failWhen('catalogue_snapshot', () => '作品目录读取失败');
    await expect(buildRetrievalGraph(P, 3)).rejects.toBe('作品目录读取失败');
    bridge.clearFailures();
    expect((await buildRetrievalGraph(P, 4)).nodes.has('y')).toBe(true);
  });

  it.each([
    ['a chapter saved with new text', (b: FakeBridge) => b.put(`${P}/wiki/chapters/第1章.md`, '---\nchapter_number: 1\n---\n雪停了，林风出门。'), true],
    ['a page written again with the same links', (b: FakeBridge) => b.put(`${P}/wiki/y.md`, page('y', '[[x]] 又见面了')), true],
    ['a link added', (b: FakeBridge) => b.put(`${P}/wiki/y.md`, page('y', '[[x]] [[z]]')), false],
    ['a title changed', (b: FakeBridge) => b.put(`${P}/wiki/z.md`, page('新的 z', '')), false],
    ['a page deleted', (b: FakeBridge) => b.files.delete(`${P}/wiki/z.md`), false],
  ])('%s keeps the graph only when every page reads as before', async (_, change, kept) => {
    bridge.put(`${P}/wiki/x.md`, page('x', ''));
    bridge.put(`${P}/wiki/y.md`, page('y', '[[x]]'));
    bridge.put(`${P}/wiki/z.md`, page('z', ''));
    bridge.put(`${P}/wiki/chapters/第1章.md`, '---\nchapter_number: 1\n---\n雪落。');
    await ensureCatalogue(P);
    const before = await buildRetrievalGraph(P, 5);
    change(bridge);
    bridge.emitCatalogueChange(P);
    closeCatalogue();
    await ensureCatalogue(P);
    const after = await buildRetrievalGraph(P, 5);
    expect(after === before).toBe(kept);
    if (!kept) expect(after.nodes.get('y')!.outLinks.has('z')).toBe(!!bridge.text(`${P}/wiki/z.md`) && bridge.text(`${P}/wiki/y.md`)!.includes('[[z]]'));
  });

  it('mixed search with the graph on answers the pages related to a named page, never the named page', async () => {
    bridge.put(`${P}/wiki/entities/林风.md`, page('林风', '- [[张三]] — 敌对'));
    bridge.put(`${P}/wiki/entities/张三.md`, page('张三', '张三是青云宗的叛徒。'));
    bridge.put(`${P}/wiki/entities/王五.md`, page('王五', '王五卖药。'));
    const hits = await novelMixedSearch({ projectPath: P, query: '林风 去了哪里', includeKeyword: false, includeGraph: true });
    expect(hits.map((h) => [h.type, h.title])).toEqual([['graph', '张三'], ['graph', '王五']]);
    expect(hits[0].snippet).toContain('张三是青云宗的叛徒。');
    expect(hits.some((h) => h.title === '林风')).toBe(false);
    expect(await novelMixedSearch({ projectPath: P, query: '林风', includeKeyword: false, includeGraph: false })).toEqual([]);
  });
});
