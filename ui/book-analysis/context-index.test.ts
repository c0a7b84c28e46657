import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import type { EvidenceSnippet } from '../project/book-analysis/evidence';
import {
  buildBookAnalysisContextIndex,
  rebuildBookAnalysisContextIndex,
  searchBookAnalysisContext,
  searchBookAnalysisContextIndex,
  type ContextBook,
} from './context-index';

const P = '/书/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

function ev(skill: string, more: Partial<EvidenceSnippet> = {}): EvidenceSnippet {
  return { id: `e-${skill}-${Math.random()}`, skill, chapterId: 'ch-0003', chapterOrder: 3, text: '雪夜里他拔刀。', tags: [], reason: '', purpose: '', enabled: true, userPinned: false, ...more };
}

const mod = (skill: string, summary: string) => ({ skill, summary, range: { startOrder: 1, endOrder: 10 }, updatedAt: 1 });

function book(title: string, more: Partial<ContextBook> = {}): ContextBook {
  return {
    bookId: `book-${title}`,
    title,
    modules: [mod('characters', `${title}的角色`), mod('story', `${title}的剧情`), mod('style', `${title}的文风`)],
    evidence: [],
    ...more,
  };
}

describe('searching the context index', () => {
  const index = buildBookAnalysisContextIndex([book('雪中悍刀行'), book('庆余年')], 1);

  it('a query naming a title returns all that book\'s modules, without any skill word', () => {
    const text = searchBookAnalysisContextIndex(index, '参考 雪中悍刀行 写一段');
    expect(text.split('\n')).toEqual([
      '拆书作品：《雪中悍刀行》',
      'characters 分析（第 1～10 章）：雪中悍刀行的角色',
      'story 分析（第 1～10 章）：雪中悍刀行的剧情',
      'style 分析（第 1～10 章）：雪中悍刀行的文风',
    ]);
  });

  it.each([
    ['分析一下这本书的文风', ['style']],
    ['这个人物的动机', ['characters']],
    ['剧情的钩子和 叙事 视角', ['story', 'style']],
    ['今天天气不错', []],
  ])('%s selects the modules of %j in every book', (query, skills) => {
    const text = searchBookAnalysisContextIndex(index, query);
    const lines = text.split('\n').filter((l) => l.includes(' 分析（'));
    expect(lines.map((l) => l.split(' ')[0])).toEqual([...skills, ...skills]);
    if (!skills.length) expect(text).toBe('');
  });

  it('an empty or white-space query finds nothing', () => {
    expect(searchBookAnalysisContextIndex(index, '  \n ')).toBe('');
  });

  it('empty tags, purposes, reasons and texts never score, so such passages stay out of unrelated prompts', () => {
    const blank = buildBookAnalysisContextIndex([book('某书', { modules: [], evidence: [ev('style', { tags: ['', '  '], purpose: '', reason: ' ', text: '' })] })]);
    expect(searchBookAnalysisContextIndex(blank, '随便写点什么')).toBe('');
  });

  it('scores passages by tags, purpose, reason and text, keeps the best up to the limit, and ranks books by score', () => {
    const idx = buildBookAnalysisContextIndex([
      book('甲书', { modules: [], evidence: [ev('characters', { tags: ['林月如', '角色塑造'], purpose: '对白参考', reason: '体现林月如的动机', text: '她笑了。' })] }),
      book('乙书', {
        modules: [],
        evidence: [ev('characters', { tags: ['林月如'], text: '第一句' }), ev('characters', { tags: ['林月如'], text: '第二句' }), ev('characters', { tags: ['别人'] })],
      }),
    ]);
    const query = '写林月如的对白参考，角色塑造要体现林月如的动机';
    const text = searchBookAnalysisContextIndex(idx, query, 1);
    const blocks = text.split('\n\n');
    // 甲 scores 3 + 3 (tags) + 2 (purpose) + 2 (reason); 乙 keeps one passage of 3 under the limit.
    expect(blocks.map((b) => b.split('\n')[0])).toEqual(['拆书作品：《甲书》', '拆书作品：《乙书》']);
    expect(blocks[0]).toContain('证据 · 第 3 章 · 林月如、角色塑造：她笑了。\n用途：对白参考；保存原因：体现林月如的动机');
    expect(blocks[1].split('\n').filter((l) => l.startsWith('证据')).length).toBe(1);
  });

  it('a passage without tags is labelled with its skill', () => {
    const idx = buildBookAnalysisContextIndex([book('丙书', { modules: [], evidence: [ev('style', { text: '雪夜 拔刀' })] })]);
    expect(searchBookAnalysisContextIndex(idx, '写一场雪夜拔刀')).toContain('证据 · 第 3 章 · style：雪夜 拔刀');
  });

  it('disabled evidence and blank summaries never reach the index', () => {
    const idx = buildBookAnalysisContextIndex([
      book('丁书', { modules: [mod('style', '  '), mod('story', '主线')], evidence: [ev('style', { enabled: false, tags: ['文风'] }), ev('style', { tags: ['文风'], id: 'on' })] }),
    ]);
    expect(idx.books[0].modules.map((m) => m.skill)).toEqual(['story']);
    expect(idx.books[0].evidence.map((e) => e.id)).toEqual(['on']);
    expect(searchBookAnalysisContextIndex(idx, '丁书的文风')).not.toContain('style 分析');
  });
});

describe('rebuilding and reading the index file', () => {
  const B = `${P}/book-analysis`;

  it('gathers every titled book with its manifest modules and enabled evidence, skipping other folders and damaged files', async () => {
    bridge.put(`${B}/library.json`, '{"version":1,"entries":[]}');
    bridge.put(`${B}/book-a/metadata.json`, JSON.stringify({ title: '雪中悍刀行' }));
    bridge.put(`${B}/book-a/analysis/manifest.json`, JSON.stringify({ version: 1, bookId: 'book-a', modules: { characters: mod('characters', '识别 3 个候选角色'), story: { ...mod('story', ''), status: 'completed' } } }));
    bridge.put(`${B}/book-a/analysis/evidence.json`, JSON.stringify({ version: 1, bookId: 'book-a', snippets: [ev('characters', { id: 'kept' }), ev('characters', { id: 'off', enabled: false })], updatedAt: 1 }));
    bridge.put(`${B}/book-b/metadata.json`, JSON.stringify({ title: '' }));
    bridge.put(`${B}/book-c/metadata.json`, JSON.stringify({ title: '庆余年' }));
    bridge.put(`${B}/book-c/analysis/manifest.json`, '{broken');
    bridge.put(`${B}/import-tasks/batches.json`, '[]');
    const index = await rebuildBookAnalysisContextIndex(P);
    expect(index.books.map((b) => [b.bookId, b.title, b.modules.map((m) => m.skill), b.evidence.map((e) => e.id)])).toEqual([
      ['book-a', '雪中悍刀行', ['characters'], ['kept']],
      ['book-c', '庆余年', [], []],
    ]);
    expect(JSON.parse(bridge.text(`${P}/.kavi/book-analysis-context.json`) ?? '{}')).toEqual(index);
    expect(await searchBookAnalysisContext(P, '雪中悍刀行里的人物')).toContain('characters 分析（第 1～10 章）：识别 3 个候选角色');
  });

  it('a project without a book-analysis folder rebuilds to an index with no books', async () => {
    bridge.mkdirs(P);
    const index = await rebuildBookAnalysisContextIndex(P);
    expect(index.books).toEqual([]);
    expect(bridge.exists(`${P}/.kavi/book-analysis-context.json`)).toBe(true);
  });

  it.each([
    ['missing', null],
    ['damaged', '{"version":1,"books":['],
    ['another version', JSON.stringify({ version: 2, books: [book('雪中悍刀行')] })],
  ])('a %s index file answers nothing', async (_n, text) => {
    if (text !== null) bridge.put(`${P}/.kavi/book-analysis-context.json`, text);
    expect(await searchBookAnalysisContext(P, '雪中悍刀行')).toBe('');
  });

  it('an unchanged index file is read once; a rewritten one (another size or time) is read afresh', async () => {
    const file = `${P}/.kavi/book-analysis-context.json`;
    bridge.put(file, JSON.stringify(buildBookAnalysisContextIndex([book('甲书')])));
    expect(await searchBookAnalysisContext(P, '甲书')).toContain('《甲书》');
    expect(await searchBookAnalysisContext(P, '甲书的人物')).toContain('《甲书》');
    expect(bridge.commands('read_file').filter((c) => c.args?.path === file).length).toBe(1);
    bridge.put(file, JSON.stringify(buildBookAnalysisContextIndex([book('乙书续集')])));
    expect(await searchBookAnalysisContext(P, '甲书')).toBe('');
    expect(await searchBookAnalysisContext(P, '乙书续集')).toContain('《乙书续集》');
  });

  it("a publishing book's manifest and evidence are taken as written, not read back, and the index waits for them", async () => {
    bridge.put(`${B}/book-a/metadata.json`, JSON.stringify({ title: '甲书' }));
    bridge.put(`${B}/book-a/analysis/manifest.json`, JSON.stringify({ modules: { style: mod('style', '旧的文风') } }));
    bridge.put(`${B}/book-b/metadata.json`, JSON.stringify({ title: '乙书' }));
    bridge.put(`${B}/book-b/analysis/manifest.json`, JSON.stringify({ modules: { story: mod('story', '乙书的剧情') } }));
    const file = `${P}/.kavi/book-analysis-context.json`;
    let written!: (v: unknown) => void;
    const manifest = new Promise((r) => (written = r));
    const evidence = Promise.resolve({ snippets: [ev('characters', { id: 'new' })] });
    const rebuilt = rebuildBookAnalysisContextIndex(P, {}, { bookPath: `${B}/book-a/`, manifest, evidence });
    for (let i = 0; i < 20 && !bridge.commands('read_files').length; i++) await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 5));
    // The other book is read meanwhile; nothing is written before the manifest is.
    const read = bridge.commands('read_files').flatMap((c) => c.args.paths as string[]).map((p) => p.slice(B.length + 1)).sort();
    expect(read).toEqual(['book-a/metadata.json', 'book-b/analysis/evidence.json', 'book-b/analysis/manifest.json', 'book-b/metadata.json']);
    expect(bridge.exists(file)).toBe(false);
    written({ modules: { characters: mod('characters', '新的角色') } });
    const index = await rebuilt;
    expect(index.books.map((b) => [b.bookId, b.modules.map((m) => m.summary), b.evidence.map((e) => e.id)])).toEqual([
      ['book-a', ['新的角色'], ['new']],
      ['book-b', ['乙书的剧情'], []],
    ]);
    expect(JSON.parse(bridge.text(file) ?? '{}')).toEqual(index);

    // A manifest that was not written: the rebuild fails and leaves the index as it was.
    const before = bridge.text(file);
    await expect(rebuildBookAnalysisContextIndex(P, {}, { bookPath: `${B}/book-a`, manifest: Promise.reject(new Error('清单写入失败')), evidence })).rejects.toThrow('清单写入失败');
    expect(bridge.text(file)).toBe(before);
  });

  it("a publishing book's metadata, read by its publish, is taken from it; metadata that is not there writes nothing", async () => {
    bridge.put(`${B}/book-a/metadata.json`, JSON.stringify({ title: '甲书' }));
    bridge.put(`${B}/book-b/metadata.json`, JSON.stringify({ title: '乙书' }));
    const file = `${P}/.kavi/book-analysis-context.json`;
    const manifest = Promise.resolve({ modules: { characters: mod('characters', '新的角色') } });
    const evidence = Promise.resolve({ snippets: [] });
    const index = await rebuildBookAnalysisContextIndex(P, {}, { bookPath: `${B}/book-a`, manifest, evidence, metadata: Promise.resolve({ title: '甲书（发布时）' }) });
    const read = bridge.commands('read_files').flatMap((c) => c.args.paths as string[]).map((p) => p.slice(B.length + 1)).sort();
    expect(read).toEqual(['book-b/analysis/evidence.json', 'book-b/analysis/manifest.json', 'book-b/metadata.json']);
    expect(index.books.map((b) => [b.bookId, b.title, b.modules.map((m) => m.summary)])).toEqual([
      ['book-a', '甲书（发布时）', ['新的角色']],
      ['book-b', '乙书', []],
    ]);
    const before = bridge.text(file);
    await expect(rebuildBookAnalysisContextIndex(P, {}, { bookPath: `${B}/book-a`, manifest, evidence, metadata: Promise.reject(new Error('未找到作品元数据')) })).rejects.toThrow('未找到作品元数据');
    expect(bridge.text(file)).toBe(before);
  });

  it('a rebuild is what the next search sees', async () => {
    bridge.put(`${P}/book-analysis/book-a/metadata.json`, JSON.stringify({ title: '甲书' }));
    bridge.put(`${P}/book-analysis/book-a/analysis/manifest.json`, JSON.stringify({ modules: { style: mod('style', '短句') } }));
    await rebuildBookAnalysisContextIndex(P);
    expect(await searchBookAnalysisContext(P, '甲书')).toContain('style 分析（第 1～10 章）：短句');
    bridge.put(`${P}/book-analysis/book-a/analysis/manifest.json`, JSON.stringify({ modules: { style: mod('style', '长句') } }));
    await rebuildBookAnalysisContextIndex(P);
    expect(await searchBookAnalysisContext(P, '甲书')).toContain('style 分析（第 1～10 章）：长句');
  });
});
