import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { bookChapterFileText } from '../project/book-analysis/library';
import { computeStyleMetrics } from '../project/profiles/style-metrics';
import { loadWritingStyleStore } from '../project/profiles/writing-style-store';
import type { ChatMessage, LlmConfig } from '../llm';
import type { AnalysisChunk, AnalysisModule, AnalysisSkill, AnalysisTask } from './analysis-records';
import { createStyleAdapter, type StyleChunkResult } from './style-adapter';
import { renderStyleIndex, renderWritingDnaFiles } from './style-dna-files';

const asked: Array<{ system: string; user: string }> = [];
let answer: (system: string, user: string) => string = () => '{}';
vi.mock('./analysis-model', () => ({
  askAnalysisModel: async (_config: unknown, messages: ChatMessage[]) => {
    const text = (m: ChatMessage) => (typeof m.content === 'string' ? m.content : m.content.map((p) => (p.type === 'text' ? p.text : '')).join(''));
    const call = { system: text(messages[0]), user: text(messages[1]) };
    asked.push(call);
    return answer(call.system, call.user);
  },
}));

const P = '/书/长夜';
const B = `${P}/book-analysis/book-t1`;
const MODEL: LlmConfig = { provider: 'openai', apiKey: 'sk-x', model: 'gpt-a' };
let bridge: FakeBridge;

const BODY = (i: number) => `第${i}章开头。“走吧。”他说。\n\n风从城门吹过，少年背起行囊，一步步走向远方的山。`;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  asked.length = 0;
  answer = () => '{}';
  bridge.put(`${B}/metadata.json`, JSON.stringify({ title: '长夜', totalChapters: 6, totalWords: 100, sourceType: 'file', createdAt: 1, updatedAt: 1 }));
  for (let i = 1; i <= 6; i++) bridge.put(`${B}/chapters/ch-000${i}.md`, bookChapterFileText({ title: `标题${i}`, content: BODY(i), order: i }));
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

const mod = (skill: AnalysisSkill): AnalysisModule => ({ skill, status: 'running', range: { startOrder: 1, endOrder: 6 }, chunkIds: [], completedChunkIds: [], failedChunkId: null, resultPath: null, analysisVersion: 1, updatedAt: 0 });
const taskOf = (styleDepth?: 'full' | 'fast'): AnalysisTask => ({
  version: 1, id: 't1', batchId: null, projectPath: P, bookPath: B, bookId: 'book-t1', selectedSkills: ['style'], forceRefresh: false,
  range: { startOrder: 1, endOrder: 6 }, status: 'running', currentSkill: 'style', modules: { characters: mod('characters'), story: mod('story'), style: mod('style') },
  error: null, createdAt: 1, updatedAt: 1, startedAt: 1, completedAt: null, ...(styleDepth ? { styleDepth } : {}),
});
const ids = (n: number, from = 1) => Array.from({ length: n }, (_, i) => `ch-000${from + i}`);
const chunkOf = (chapterIds: string[], startOrder = 1): AnalysisChunk => ({ version: 1, id: `chunk-${startOrder}`, taskId: 't1', skill: 'style', chapterIds, startOrder, endOrder: startOrder + chapterIds.length - 1, wordCount: 10, status: 'running', attempts: 0, resultPath: null, error: null, startedAt: null, completedAt: null, updatedAt: 0 });
const ctxOf = (task = taskOf()) => ({ task, skill: 'style' as const, bookPath: B, projectPath: P, llmConfig: MODEL, onRequestTrace: () => undefined, signal: new AbortController().signal, onProgress: () => undefined });

const fullAnswers = (system: string) => {
  if (system.includes('文风分析助手')) return JSON.stringify({ languageDna: '短句为主', rhythmGuide: '一句一段', vocabularyPreferences: ['行囊'], sentenceStyle: '口语' });
  if (system.includes('结构分析助手'))
    return JSON.stringify({
      structurePatterns: '开场即冲突',
      transitionStyle: '直接跳时',
      samples: ['样本甲'],
      chapterMeta: [{ chapterId: 'ch-0002', hookType: '悬念', structurePattern: '三段', topicTags: ['出城'] }],
      evidence: [
        { chapterId: 'ch-0002', text: '“走吧。”他说。', tags: ['对白'] },
        { chapterId: 'ch-0099', text: '别处的', tags: [] },
      ],
    });
  if (system.includes('叙事分析助手')) return JSON.stringify({ cognitiveFrame: '限知视角', humorMechanisms: ['反差'] });
  return '{}';
};

describe('a style chunk', () => {
  it('fast depth makes one request and cuts 4 samples by script, tagged 脚本抽取', async () => {
    answer = fullAnswers;
    const out = await createStyleAdapter().runChunk({ ...ctxOf(taskOf('fast')), chunk: chunkOf(ids(5)) });
    expect(asked).toHaveLength(1);
    const r = out.result as unknown as StyleChunkResult;
    expect(r.samples).toHaveLength(4);
    expect(r.samples[0].startsWith('第1章开头。')).toBe(true);
    expect(out.evidence.map((e) => [e.id, e.tags])).toEqual([0, 1, 2, 3].map((i) => [`evidence-t1-style-chunk-1-auto-${i}`, ['脚本抽取']]));
    expect(r.layers).toEqual({ languageDna: '短句为主', structurePatterns: '', cognitiveFrame: '', rhythmGuide: '一句一段' });
  });

  it('full depth asks three times, keeps the chunk\'s own evidence and annotates its chapters', async () => {
    answer = fullAnswers;
    const out = await createStyleAdapter().runChunk({ ...ctxOf(), chunk: chunkOf(ids(3)) });
    expect(asked.map((a) => a.system)).toEqual([
      '你是专业的小说文风分析助手。只输出用户要求的 JSON，不要解释。',
      '你是专业的小说结构分析助手。只输出用户要求的 JSON，不要解释。',
      '你是专业的小说叙事分析助手。只输出用户要求的 JSON，不要解释。',
    ]);
    expect(asked[0].user).toContain('【章节ID：ch-0001 · 标题1】');
    const r = out.result as unknown as StyleChunkResult;
    expect(r.samples).toEqual(['样本甲']);
    expect(out.evidence).toHaveLength(1);
    expect(out.evidence[0]).toMatchObject({ id: 'evidence-t1-style-chunk-1-0', chapterId: 'ch-0002', chapterOrder: 2, reason: '体现作品稳定的文风机制', purpose: '文风仿写参考' });
    expect(r.chapterMeta.map((m) => [m.chapterId, m.hookType])).toEqual([['ch-0001', ''], ['ch-0002', '悬念'], ['ch-0003', '']]);
    expect(r.legacy).toMatchObject({ transitionStyle: '直接跳时', humorMechanisms: ['反差'], vocabularyPreferences: ['行囊'] });
  });

  it('refuses an empty chapter body before asking anything', async () => {
    bridge.put(`${B}/chapters/ch-0002.md`, bookChapterFileText({ title: '空', content: '   ', order: 2 }));
    await expect(createStyleAdapter().runChunk({ ...ctxOf(), chunk: chunkOf(ids(3)) })).rejects.toThrow('所选文风章节正文为空，请检查后重试');
    expect(asked).toHaveLength(0);
  });
});

const chunkResult = (layers: Partial<StyleChunkResult['layers']>, more: Partial<StyleChunkResult> = {}): StyleChunkResult => ({
  metrics: computeStyleMetrics([BODY(1)]),
  layers: { languageDna: '', structurePatterns: '', cognitiveFrame: '', rhythmGuide: '', ...layers },
  samples: [],
  chapterMeta: [],
  sampledChapterIds: [],
  legacy: {},
  ...more,
});
const outcome = (r: StyleChunkResult, i: number) => ({ chunk: chunkOf([`ch-000${i}`], i), result: r as unknown as Record<string, unknown>, evidence: [] });

describe('the style aggregate', () => {
  it('asks to merge only the layers whose chunk texts differ', async () => {
    answer = (system) => (system.startsWith('你只汇总') ? '```markdown\n合并后的语言\n```' : '# DNA\n\n## 风格硬约束\n1. 短句');
    const result = await createStyleAdapter().aggregate({
      ...ctxOf(),
      chunks: [
        outcome(chunkResult({ languageDna: '甲', structurePatterns: '同一结构 ', rhythmGuide: '' }, { sampledChapterIds: ['ch-0001'], legacy: { sentenceStyle: '口语', avoidPatterns: ['说教'] } }), 1),
        outcome(chunkResult({ languageDna: '乙', structurePatterns: '同一结构' }, { sampledChapterIds: ['ch-0002', 'ch-0001'], legacy: { sentenceStyle: '短', avoidPatterns: ['说教', '抒情'] } }), 2),
      ],
    });
    const merges = asked.filter((a) => a.system === '你只汇总已有分析结果，不分析范围外内容。');
    expect(merges).toHaveLength(1);
    expect(merges[0].user).toContain('「L1 语言 DNA」');
    const profile = result.profile as Record<string, unknown>;
    expect(profile.layers).toEqual({ languageDna: '合并后的语言', structurePatterns: '同一结构', cognitiveFrame: '', rhythmGuide: '' });
    expect(profile.sampledChapterIds).toEqual(['ch-0001', 'ch-0002']);
    expect(profile.sentenceStyle).toBe('口语；短');
    expect(profile.avoidPatterns).toEqual(['说教', '抒情']);
    expect(profile.constitution).toBe('1. 短句');
    expect((profile.metrics as { counts: { chapters: number } }).counts.chapters).toBe(2);
  });

  it('joins the texts when the merge answers nothing', async () => {
    answer = (system) => (system.startsWith('你只汇总') ? '   ' : '');
    const result = await createStyleAdapter().aggregate({ ...ctxOf(), chunks: [outcome(chunkResult({ cognitiveFrame: '甲' }), 1), outcome(chunkResult({ cognitiveFrame: '乙' }), 2)] });
    const profile = result.profile as { layers: { cognitiveFrame: string }; integratedDna: string; constitution: string };
    expect(profile.layers.cognitiveFrame).toBe('甲\n\n乙');
    expect(profile.integratedDna).toBe('');
    expect(profile.constitution.startsWith('1. 叙事优先')).toBe(true);
  });
});

describe('the rendered Writing DNA', () => {
  it('keeps a 4,200-character integrated DNA with the over-limit note', () => {
    const files = renderWritingDnaFiles({ integratedDna: '文'.repeat(4200), constitution: '1. 短句', sampledChapterIds: ['a', 'b'], samples: ['片段一'] }, '长夜', []);
    const dna = files.find((f) => f.fileName === 'Writing-DNA.md')!.content;
    expect(dna).toContain('文'.repeat(4200));
    expect(dna).toContain('> 注意：本文档 4200 字，超过 4000 字上限，说明蒸馏不够干净，建议重新提取。');
    expect(dna).toContain('> 分层蒸馏整合文档 · 2 章样本');
    expect(dna).toContain('## 代表原文片段\n\n1. 片段一');
    expect(files.map((f) => f.fileName)).toEqual(['Writing-DNA.md', '语言DNA.md', '章节结构模板.md', '叙事视角与认知框架.md', '排版节奏指南.md']);
  });

  it('marks empty layers and a profile of the older single pass', () => {
    const files = renderWritingDnaFiles({}, '长夜', []);
    expect(files[1].content).toContain('（本层未提取，请重新运行文风提取）');
    expect(files[1].content).toContain('（无统计数据）');
    expect(files[0].content).toContain('（未生成整合文档，以下为可注入的风格硬约束）');
    expect(renderStyleIndex({}, '长夜')).toContain('> 本画像由旧版单轮提取迁移而来，尚无分层产物，建议重新提取文风。');
    expect(renderStyleIndex({ layers: { languageDna: 'x' } }, '长夜')).not.toContain('旧版单轮');
  });
});

describe('publishing the style', () => {
  const publishWith = async (chapterMeta: unknown[]) => {
    const adapter = createStyleAdapter({ rebuildContextIndex: async () => undefined, verifyInBackground: () => undefined });
    const evidence = [{ id: 'ev-1', skill: 'style', chapterId: 'ch-0001', text: '片段', enabled: true, userPinned: false }];
    return adapter.publish({ ...ctxOf(taskOf('fast')), result: { profile: { schemaVersion: 2, layers: { languageDna: '短句' }, integratedDna: 'DNA', constitution: '1. 短句' }, chapterMeta }, evidence });
  };

  it('writes the profile and files, and a second extraction updates the same preset', async () => {
    const path = await publishWith([]);
    expect(path).toBe(`${B}/style-profile.json`);
    expect(JSON.parse(bridge.text(path)!).evidenceIds).toEqual(['ev-1']);
    for (const f of ['Writing-DNA.md', '语言DNA.md', '章节结构模板.md', '叙事视角与认知框架.md', '排版节奏指南.md', 'style.md']) expect(bridge.exists(`${B}/${f}`)).toBe(true);
    await publishWith([]);
    const store = await loadWritingStyleStore(P);
    expect(store.styles.map((s) => [s.name, s.sourceBook, s.sourceBookId])).toEqual([['长夜 · 文风', '长夜', 'book-t1']]);
    expect(store.enabledStyleId).toBeNull();
    const manifest = JSON.parse(bridge.text(`${B}/analysis/manifest.json`)!);
    expect(manifest.modules.style.summary).toBe('蒸馏 Writing DNA（Writing-DNA.md）与 1 条代表片段，覆盖第 1～6 章，深度 快速。');
  });

  it('leaves chapter-meta.json untouched without chapter notes, and writes it with them', async () => {
    await publishWith([]);
    expect(bridge.exists(`${B}/analysis/chapter-meta.json`)).toBe(false);
    await publishWith([{ chapterId: 'ch-0001', order: 1, title: '标题1', wordCount: 3, hookType: '', structurePattern: '', sceneCount: 1, topicTags: [], dialogueRatio: 0, updatedAt: 1 }]);
    expect(JSON.parse(bridge.text(`${B}/analysis/chapter-meta.json`)!).entries).toHaveLength(1);
  });
});
