import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { bookChapterFileText } from '../project/book-analysis/library';
import { listProjectTrash } from '../project/trash';
import type { ChatMessage, LlmConfig } from '../llm';
import type { AnalysisChunk, AnalysisModule, AnalysisSkill, AnalysisTask } from './analysis-records';
import { createStoryAdapter } from './story-adapter';
import { buildFrameworkDraft, buildStoryFrameworkMarkdown, normalizeStoryMap, renderStoryMapHtml, storyPrompt, type StoryMap } from './story-map';
import { BAD_STORY_MAP_DIR, deleteStoryMap, listStoryMaps, loadBookChapters, writeStoryMapFiles } from './story-map-files';

const asked: ChatMessage[][] = [];
let answers: Array<(messages: ChatMessage[]) => string> = [];
vi.mock('./analysis-model', () => ({
  askAnalysisModel: async (_config: unknown, messages: ChatMessage[]) => {
    asked.push(messages);
    const next = answers.shift();
    if (!next) throw new Error('no answer prepared');
    return next(messages);
  },
}));

const P = '/书/长夜';
const B = `${P}/book-analysis/book-t1`;
const MODEL: LlmConfig = { provider: 'openai', apiKey: 'sk-x', model: 'gpt-a' };
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  asked.length = 0;
  answers = [];
  bridge.put(`${B}/metadata.json`, JSON.stringify({ title: '长夜', totalChapters: 4, totalWords: 100, sourceType: 'file', createdAt: 1, updatedAt: 1 }));
  for (let i = 1; i <= 4; i++) bridge.put(`${B}/chapters/ch-000${i}.md`, bookChapterFileText({ title: `标题${i}`, content: `第${i}章正文：  少年\n\n  出城。`, order: i }));
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

const textOf = (m: ChatMessage) => (typeof m.content === 'string' ? m.content : m.content.map((p) => (p.type === 'text' ? p.text : '')).join(''));

function moduleOf(skill: AnalysisSkill, status: AnalysisModule['status']): AnalysisModule {
  return { skill, status, range: { startOrder: 1, endOrder: 3 }, chunkIds: [], completedChunkIds: [], failedChunkId: null, resultPath: null, analysisVersion: 1, updatedAt: 0 };
}

function taskOf(charactersStatus: AnalysisModule['status'] = 'completed'): AnalysisTask {
  return {
    version: 1, id: 't1', batchId: null, projectPath: P, bookPath: B, bookId: 'book-t1', selectedSkills: ['story'], forceRefresh: false,
    range: { startOrder: 1, endOrder: 3 }, status: 'running', currentSkill: 'story',
    modules: { characters: moduleOf('characters', charactersStatus), story: moduleOf('story', 'running'), style: moduleOf('style', 'idle' as AnalysisModule['status']) },
    error: null, createdAt: 1, updatedAt: 1, startedAt: 1, completedAt: null,
  };
}

function chunkOf(ids: string[], id = 'chunk-0001-0003'): AnalysisChunk {
  return { version: 1, id, taskId: 't1', skill: 'story', chapterIds: ids, startOrder: 1, endOrder: ids.length, wordCount: 10, status: 'running', attempts: 0, resultPath: null, error: null, startedAt: null, completedAt: null, updatedAt: 0 };
}

const ctxBase = (task = taskOf()) => ({ task, skill: 'story' as const, bookPath: B, projectPath: P, llmConfig: MODEL, onRequestTrace: () => undefined, signal: new AbortController().signal, onProgress: () => undefined });

const ev = (label: string, more: Record<string, unknown> = {}) => ({ label, beats: [`${label}的环节`], characters: ['林夜'], ...more });
const chapterAnswer = (id: string, order: number, more: Record<string, unknown> = {}) => ({ id, order, title: `标题${order}`, summary: `第${order}章概要`, mainEvents: [ev(`主线${order}`)], branches: [], ...more });

describe('a story chunk', () => {
  it.each([
    ['ids ch-1 and ch-2 cover ch-0001 and ch-0002', ['ch-0001', 'ch-0002'], ['ch-1', 'CH0002'], null],
    ['a missing chapter 3 is named', ['ch-0001', 'ch-0002', 'ch-0003'], ['ch-1', 'ch-0002'], '故事导图缺少第 3 章，请重试该区块'],
    ['two missing chapters are both named', ['ch-0001', 'ch-0002', 'ch-0003'], ['ch-0002'], '故事导图缺少第 1、3 章，请重试该区块'],
  ])('%s', async (_name, chunkIds, answerIds, failure) => {
    answers.push(() => '```json\n' + JSON.stringify({ mainLineLabel: '复仇', chapters: answerIds.map((id, i) => chapterAnswer(id, i + 1)) }) + '\n```');
    const run = createStoryAdapter().runChunk({ ...ctxBase(), chunk: chunkOf(chunkIds) });
    if (failure) await expect(run).rejects.toThrow(failure);
    else {
      const out = await run;
      expect((out.result.map as StoryMap).chapters).toHaveLength(answerIds.length);
      expect(out.result.rangeChapterIds).toEqual(chunkIds);
    }
  });

  it('fails on an answer without chapters and on an unreadable chapter', async () => {
    answers.push(() => '好的，以下是分析：没有 JSON');
    await expect(createStoryAdapter().runChunk({ ...ctxBase(), chunk: chunkOf(['ch-0001']) })).rejects.toThrow('故事导图提取失败：AI 输出缺少主线事件或章节结构，请重试该区块');
    await expect(createStoryAdapter().runChunk({ ...ctxBase(), chunk: chunkOf(['ch-0001', 'ch-0009']) })).rejects.toThrow('所选故事章节读取不完整，请检查章节文件后重试');
  });

  it('asks for temporary character hints only while the characters module is not completed, as a separate part', async () => {
    answers.push(() => '[{"name":"林夜","aliases":["夜哥"],"importanceScore":90}]');
    answers.push(() => JSON.stringify({ chapters: [chapterAnswer('ch-0001', 1)] }));
    await createStoryAdapter().runChunk({ ...ctxBase(taskOf('idle' as AnalysisModule['status'])), chunk: chunkOf(['ch-0001']) });
    const story = asked[1];
    expect(story[0]).toMatchObject({ role: 'system' });
    const parts = story[1].content as Array<{ text: string; cacheControl?: boolean }>;
    expect(parts).toHaveLength(2);
    expect(parts[0].cacheControl).toBe(true);
    expect(parts[0].text).not.toContain('临时人物线索');
    expect(parts[1].text).toContain('- 林夜（别名：夜哥） · 主角');

    asked.length = 0;
    answers.push(() => JSON.stringify({ chapters: [chapterAnswer('ch-0001', 1)] }));
    await createStoryAdapter().runChunk({ ...ctxBase(), chunk: chunkOf(['ch-0001']) });
    expect(asked).toHaveLength(1);
    expect(asked[0][1].content).toHaveLength(1);
  });

  it('keeps the first and last chapter as evidence, collapsed and cut to 320 characters', async () => {
    bridge.put(`${B}/chapters/ch-0003.md`, bookChapterFileText({ title: '长章', content: '字'.repeat(400), order: 3 }));
    answers.push(() => JSON.stringify({ chapters: ['ch-0001', 'ch-0002', 'ch-0003'].map((id, i) => chapterAnswer(id, i + 1)) }));
    const out = await createStoryAdapter().runChunk({ ...ctxBase(), chunk: chunkOf(['ch-0001', 'ch-0002', 'ch-0003']) });
    expect(out.evidence.map((e) => [e.id, e.chapterId, e.tags])).toEqual([
      ['evidence-t1-story-chunk-0001-0003-0', 'ch-0001', ['开局与铺垫', '故事结构']],
      ['evidence-t1-story-chunk-0001-0003-1', 'ch-0003', ['推进与钩子', '故事结构']],
    ]);
    expect(out.evidence[0].text).toBe('第1章正文： 少年 出城。');
    expect(out.evidence[1].text).toBe(`${'字'.repeat(320)}…`);
  });

  it('cuts a chapter over 12,000 characters and the whole sample over 24,000 in the prompt', () => {
    const long = { id: 'ch-0001', order: 1, title: '一', content: '甲'.repeat(13_000) };
    const prompt = storyPrompt('长夜', [long, { ...long, id: 'ch-0002', order: 2 }, { ...long, id: 'ch-0003', order: 3 }]);
    expect(prompt).toContain(`${'甲'.repeat(12_000)}\n[本章内容过长已截断]`);
    expect(prompt.endsWith('\n\n…（样本过长已截断）…')).toBe(true);
    expect(prompt.startsWith('拆书作品：《长夜》\n\n')).toBe(true);
  });
});

describe('normalizeStoryMap', () => {
  it('makes unknown branch kinds sub, drops unlabeled items and empty chapters, and sorts by order', () => {
    const map = normalizeStoryMap({
      bookId: 'b',
      bookTitle: '长夜',
      createdAt: 5,
      raw: {
        chapters: [
          { order: 1, mainEvents: [{ label: '' }, { label: '入城', beats: ['a', '', 3] }], branches: [{ kind: 'foreshadow', label: '玉佩' }] },
          { id: 'ch-9', order: 0.5, summary: '楔子' },
          { id: 'ch-2', order: 2, summary: '二', mainEvents: [], branches: [{ kind: 'romance', label: '暗恋', triggeredBy: '主线' }, { kind: 'task', label: ' ' }] },
          { id: 'ch-3', order: 3, summary: '', mainEvents: [{ label: '' }] },
        ],
      },
    });
    expect(map.mainLineLabel).toBe('主线');
    expect(map.chapters.map((c) => c.id)).toEqual(['ch-9', 'ch-1', 'ch-2']);
    expect(map.chapters[1]).toMatchObject({ title: '第 1 章', mainEvents: [{ label: '入城', beats: ['a', '3'], characters: [] }] });
    expect(map.chapters[1].branches[0]).toMatchObject({ id: 'branch-ch-1-0', kind: 'foreshadow' });
    expect(map.chapters[2].branches).toEqual([{ id: 'branch-ch-2-0', kind: 'sub', label: '暗恋', triggeredBy: '主线', events: [] }]);
  });
});

describe('the story aggregate', () => {
  const mapFor = (ids: string[], label: string, summary: string) =>
    normalizeStoryMap({ bookId: 'book-t1', bookTitle: '长夜', raw: { mainLineLabel: label, mainSummary: summary, chapters: ids.map((id) => chapterAnswer(id, Number(id.slice(3)))) }, createdAt: 1 });
  const outcome = (map: StoryMap, ids: string[]) => ({ chunk: chunkOf(ids, `chunk-${ids[0]}`), result: { map, rangeChapterIds: ids }, evidence: [] });

  it('falls back to a local merge that is not cached when the request fails', async () => {
    answers.push(() => {
      throw new Error('429 too many requests');
    });
    const result = await createStoryAdapter().aggregate({
      ...ctxBase(),
      chunks: [outcome(mapFor(['ch-3'], '主线', '后段'), ['ch-3']), outcome(mapFor(['ch-1', 'ch-2'], '复仇', ''), ['ch-1', 'ch-2'])],
    });
    expect(result.cacheable).toBe(false);
    const map = result.map as StoryMap;
    expect(map.chapters.map((c) => c.order)).toEqual([1, 2, 3]);
    expect(map.mainLineLabel).toBe('复仇');
    expect(map.mainSummary).toBe('后段');
    expect(result.rangeChapterIds).toEqual(['ch-3', 'ch-1', 'ch-2']);
  });

  it('uses the model merge when it answers a map, and keeps it cacheable', async () => {
    answers.push(() => JSON.stringify({ mainLineLabel: '合并', chapters: [chapterAnswer('ch-1', 1), chapterAnswer('ch-2', 2)] }));
    const result = await createStoryAdapter().aggregate({ ...ctxBase(), chunks: [outcome(mapFor(['ch-1'], '主线', ''), ['ch-1']), outcome(mapFor(['ch-2'], '主线', ''), ['ch-2'])] });
    expect(result.cacheable).toBeUndefined();
    expect((result.map as StoryMap).mainLineLabel).toBe('合并');
    expect(textOf(asked[0][0])).toBe('你只汇总已有故事导图，禁止新增未分析章节。');
    expect(textOf(asked[0][1])).toContain('区块 2：\n');
  });

  it.each([
    ['no chunks', [], '没有已完成的故事区块可供汇总'],
    ['an older four-beat chunk', [{ chunk: chunkOf(['ch-1']), result: { hook: 'x' }, evidence: [] }], '检测到旧版四段格式的故事区块，无法合并为导图；请重新提取故事区块'],
  ])('refuses %s', async (_name, chunks, message) => {
    await expect(createStoryAdapter().aggregate({ ...ctxBase(), chunks })).rejects.toThrow(message);
  });

  it('a single chunk needs no request', async () => {
    const result = await createStoryAdapter().aggregate({ ...ctxBase(), chunks: [outcome(mapFor(['ch-1'], '主线', ''), ['ch-1'])] });
    expect(asked).toHaveLength(0);
    expect(result.rangeChapterIds).toEqual(['ch-1']);
  });
});

describe('the framework drawn from a map', () => {
  const map = (chapters: unknown[], more: Record<string, unknown> = {}) => normalizeStoryMap({ bookId: 'book-长夜 1', bookTitle: '长夜', raw: { mainSummary: '弃子归来复仇', chapters, ...more }, createdAt: 7 });

  it('takes the payoff from the middle chapters when the last has no main events', () => {
    const m = map([
      chapterAnswer('ch-1', 1),
      chapterAnswer('ch-2', 2, { mainEvents: [ev('甲'), ev('乙'), ev('丙')] }),
      chapterAnswer('ch-3', 3, { mainEvents: [ev('丁')] }),
      { id: 'ch-4', order: 4, summary: '收尾', mainEvents: [], branches: [{ kind: 'task', label: '寻找师父' }] },
    ]);
    const md = buildStoryFrameworkMarkdown(m);
    const draft = buildFrameworkDraft({ bookId: m.bookId, bookTitle: m.bookTitle, markdown: md, rangeChapterIds: ['ch-1', 'ch-4'], createdAt: 7 })!;
    expect(draft.beats).toEqual({
      hook: '主线1；主线1的环节',
      buildup: '甲；甲的环节；乙；乙的环节；丁；丁的环节',
      payoff: '丁；丁的环节',
      endingHook: '寻找师父',
    });
    expect(draft.id).toBe('framework-book----1-7');
    expect(draft.title).toBe('弃子归来复仇');
    expect(draft.prevConnector).toBe('第1章概要');
    expect(draft.nextConnector).toBe('寻找师父');
    expect(draft.line).toBe('main');
  });

  it('falls back through the spinoff and the summary, and gives no draft for an empty map', () => {
    const one = map([chapterAnswer('ch-1', 1, { mainEvents: [ev('开端', { spinoff: '门外有人' })] })], { mainSummary: '' });
    const draft = buildFrameworkDraft({ bookId: 'b', bookTitle: '', markdown: buildStoryFrameworkMarkdown(one), rangeChapterIds: [], createdAt: 1 })!;
    expect(draft.beats.endingHook).toBe('门外有人');
    expect(draft.beats.buildup).toBe(draft.beats.hook);
    expect(draft.title).toBe('主线结构');
    expect(buildFrameworkDraft({ bookId: 'b', bookTitle: '', markdown: buildStoryFrameworkMarkdown(map([], { mainSummary: '' })), rangeChapterIds: [], createdAt: 1 })).toBeNull();
  });
});

describe('story map files', () => {
  const mapAt = (createdAt: number, title = '长夜') => normalizeStoryMap({ bookId: 'book-t1', bookTitle: title, raw: { chapters: [chapterAnswer('ch-1', 1, { summary: `生成于${createdAt}` })] }, createdAt });

  it('keeps two generations of one millisecond apart, the root following the second', async () => {
    const a = await writeStoryMapFiles(B, mapAt(100));
    const b = await writeStoryMapFiles(B, { ...mapAt(100), mainSummary: '第二次' });
    expect([a.dirName, b.dirName]).toEqual(['story-map-100', 'story-map-100-1']);
    expect(JSON.parse(bridge.text(`${B}/story-map.json`)!).mainSummary).toBe('第二次');
    expect(bridge.text(`${B}/story-map.html`)).toBe(bridge.text(`${B}/story-maps/story-map-100-1/story-map.html`));
    expect((await listStoryMaps(B)).map((m) => m.dirName)).toEqual(['story-map-100', 'story-map-100-1']);
  });

  it('deleting the newest restores the next newest at the root; deleting the only one removes the root copies', async () => {
    await writeStoryMapFiles(B, mapAt(100));
    await writeStoryMapFiles(B, mapAt(200));
    await deleteStoryMap(B, 'story-map-200', P);
    expect(JSON.parse(bridge.text(`${B}/story-map.json`)!).createdAt).toBe(100);
    expect(bridge.text(`${B}/story-map.html`)).toBe(bridge.text(`${B}/story-maps/story-map-100/story-map.html`));
    expect((await listProjectTrash(P)).map((e) => e.kind)).toEqual(['storymap']);
    await deleteStoryMap(B, 'story-map-100');
    expect(bridge.exists(`${B}/story-map.json`)).toBe(false);
    expect(bridge.exists(`${B}/story-map.html`)).toBe(false);
    expect(await listStoryMaps(B)).toEqual([]);
  });

  it.each(['../chapters', 'story-map-1/../../x', 'story-map-abc', 'story-map-1-2-3', ''])('refuses the folder name %j', async (name) => {
    await writeStoryMapFiles(B, mapAt(100));
    await expect(deleteStoryMap(B, name, P)).rejects.toThrow(BAD_STORY_MAP_DIR);
    expect(bridge.exists(`${B}/story-map.json`)).toBe(true);
  });

  it('lists only folders with a readable map, oldest first', async () => {
    await writeStoryMapFiles(B, mapAt(300));
    await writeStoryMapFiles(B, mapAt(100));
    bridge.put(`${B}/story-maps/story-map-5/story-map.json`, '{broken');
    bridge.put(`${B}/story-maps/story-map-6/story-map.json`, '{"chapters":"no"}');
    expect((await listStoryMaps(B)).map((m) => m.dirName)).toEqual(['story-map-100', 'story-map-300']);
  });

  it('escapes every text of the page and carries the footer', () => {
    const evil = '<script>alert("x")</script>';
    const map = normalizeStoryMap({
      bookId: 'b',
      bookTitle: evil,
      createdAt: 1,
      raw: { mainLineLabel: `'${evil}'`, chapters: [{ order: 1, title: evil, summary: evil, mainEvents: [ev(evil, { spinoff: evil, characters: [evil] })], branches: [{ kind: 'emotion', label: evil, triggeredBy: evil, events: [ev(evil)] }] }] },
    });
    const html = renderStoryMapHtml(map);
    expect(html).not.toContain('<script');
    expect(html).toContain('<title>《&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;》故事导图</title>');
    expect(html).toContain('主线：&#39;&lt;script&gt;');
    expect(html).toContain('#ff7ba9');
    expect(html).toContain('本导图由 KaviWrite 拆书库生成 · 仅供结构参考，禁止复用原作人物、设定与表达');
    expect(renderStoryMapHtml({ ...map, chapters: [] })).toContain('（未提取到章节内容）');
  });
});

describe('loadBookChapters', () => {
  it('reads the chapters asked for, ordered, with front-matter defaults and quotes removed', async () => {
    bridge.put(`${B}/chapters/extra.md`, '---\ntitle: "番外"\n---\n\n  番外正文  \n');
    const some = await loadBookChapters(B, ['ch-0003', 'ch-0001']);
    expect(some.map((c) => [c.id, c.order, c.title])).toEqual([
      ['ch-0001', 1, '标题1'],
      ['ch-0003', 3, '标题3'],
    ]);
    const all = await loadBookChapters(B);
    expect(all[0]).toEqual({ id: 'extra', title: '番外', order: 0, content: '番外正文' });
    expect(all).toHaveLength(5);
  });
});

describe('publishing a story map', () => {
  it('writes the files, saves the framework, replaces the story evidence and names the framework as the result', async () => {
    const replaced: unknown[][] = [];
    const adapter = createStoryAdapter({ replaceEvidence: async (_b, _s, snippets) => void replaced.push(snippets), rebuildContextIndex: async () => undefined, verifyInBackground: () => undefined });
    const map = normalizeStoryMap({ bookId: 'book-t1', bookTitle: '长夜', raw: { mainSummary: '弃子归来', chapters: [chapterAnswer('ch-1', 1), chapterAnswer('ch-2', 2)] }, createdAt: 42 });
    const evidence = [{ id: 'e1', skill: 'story', chapterId: 'ch-0001', text: 't', enabled: true, userPinned: false }];
    const path = await adapter.publish({ ...ctxBase(), result: { map, rangeChapterIds: ['ch-0001', 'ch-0002'] }, evidence });
    expect(path).toBe('plot-framework:framework-book-t1-42');
    expect(bridge.exists(`${B}/story-maps/story-map-42/story-map.html`)).toBe(true);
    const library = JSON.parse(bridge.text(`${P}/.kavi/plot-frameworks/library.json`)!);
    expect(library.frameworks.map((f: { id: string; pacing: string }) => [f.id, f.pacing])).toEqual([['framework-book-t1-42', 'tight']]);
    expect(replaced).toEqual([evidence]);
    const manifest = JSON.parse(bridge.text(`${B}/analysis/manifest.json`)!);
    expect(manifest.modules.story).toMatchObject({ status: 'completed', resultPath: path, summary: '提取故事导图（主线 2 事件 / 分支 0 条），覆盖第 1～3 章。' });
  });

  it('still publishes the map when the framework cannot be saved', async () => {
    bridge.put(`${P}/.kavi/plot-frameworks/library.json`, '{damaged');
    const adapter = createStoryAdapter({ replaceEvidence: async () => undefined, rebuildContextIndex: async () => undefined, verifyInBackground: () => undefined });
    const map = normalizeStoryMap({ bookId: 'book-t1', bookTitle: '长夜', raw: { chapters: [chapterAnswer('ch-1', 1)] }, createdAt: 9 });
    expect(await adapter.publish({ ...ctxBase(), result: { map }, evidence: [] })).toBe('story-map:book-t1');
    expect(bridge.text(`${P}/.kavi/plot-frameworks/library.json`)).toBe('{damaged');
    expect(bridge.exists(`${B}/story-map.json`)).toBe(true);
  });
});
