import { beforeEach, describe, expect, it } from 'vitest';
import type { ChatMessage, LlmConfig, StreamChatCallbacks } from '../llm';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { listGenerationHistory } from './generation-history';
import { currentRun, foldThinking, reviewChapterNumber, runDimensionReview } from './review-runs';
import { buildDimensionPrompt, DIMENSIONS, dimensionFailure, readDimensionAnswer, runSixDimensionReview, type DimensionDeps } from './six-dimensions';
import type { StreamFn } from './review-model';

const CONFIG = { provider: 'openai', model: 'fake', apiKey: 'k', maxContextSize: 204800 } as unknown as LlmConfig;
const pacing = DIMENSIONS.find((d) => d.key === 'pacing')!;

/** Answers the analysis pass with a line and the JSON pass by the dimension's label. */
function judge(score: (label: string) => unknown, seen: string[] = []): StreamFn {
  return async (_c, messages: ChatMessage[], cb: StreamChatCallbacks) => {
    const system = String(messages[0].content);
    const label = /“(.+)”/.exec(system)![1];
    const user = String(messages[1].content);
    seen.push(label);
    if (label === '设定自治' && user.includes('阶段分析结果：')) return cb.onError(new Error('boom'));
    cb.onToken(user.includes('阶段分析结果：') ? JSON.stringify({ score: score(label), status: 'low', summary: `${label}小结`, issues: [] }) : `${label}的阶段分析`);
    cb.onDone();
  };
}

const deps = (stream: StreamFn): DimensionDeps => ({ stream, model: () => ({ config: CONFIG, usable: true }), contextPrompt: async () => '上下文' });

describe('reading a dimension answer', () => {
  it.each([
    ['{"score":"87.6","status":"low","issues":[]}', 88, 'low'],
    ['{"score":-3,"status":"pass"}', 0, 'pass'],
    ['{"score":"abc","status":"critical","issues":[{"message":"a"},{"message":"b"}]}', 0, 'medium'],
    ['分析 {"score":250,"status":"critical","issues":[]} 完', 100, 'pass'],
    ['{"score":null}', 0, 'pass'],
  ])('%s → %s, %s', (answer, score, status) => {
    const r = readDimensionAnswer(answer, pacing, '  分析  ');
    expect([r.score, r.status]).toEqual([score, status]);
    expect(r.thinking).toBe('## 节奏张力\n分析');
  });

  it('fills issue defaults and takes the evidence as the rewrite target', () => {
    const r = readDimensionAnswer('{"issues":[{"severity":"fatal","evidence":"他走了","message":7},{"type":"x","rewriteTarget":"目标","evidence":"证据"}]}', pacing, '');
    expect(r.issues[0]).toEqual({ severity: 'warning', type: 'pacing', dimensionKey: 'pacing', message: '7', evidence: '他走了', relatedMemory: '', suggestion: '', impact: '', rewriteTarget: '他走了' });
    expect(r.issues[1]).toMatchObject({ type: 'x', rewriteTarget: '目标' });
    expect(() => readDimensionAnswer('没有对象', pacing, '')).toThrow('节奏张力审查没有返回 JSON');
    expect(() => readDimensionAnswer('{score:}', pacing, '')).toThrow();
  });

  it('turns a failure into a scored-zero result with one error issue', () => {
    expect(dimensionFailure(pacing, new Error('超时'))).toMatchObject({
      score: 0,
      status: 'error',
      summary: '节奏张力审查失败：超时',
      thinking: '## 节奏张力\n审查失败：超时',
      issues: [{ severity: 'error', message: '节奏张力审查失败：超时', suggestion: '请检查模型设置后重新审查此维度。', impact: '该维度暂时没有可用审查结果。' }],
    });
    expect(dimensionFailure(pacing, 'x').summary).toBe('节奏张力审查失败：未知错误');
  });

  it('builds the prompt with stages, checks and only the first 12,000 characters', () => {
    const prompt = buildDimensionPrompt('上下文', pacing, 'a'.repeat(12_000) + 'TAIL');
    expect(prompt).toContain('上下文\n\n六维独立审查维度：节奏张力\n审查目标：判断章节是否有推进力、压力变化和持续阅读的节奏。\n\n专业工作流：\n1. 场景结构拆分');
    expect(prompt).toContain('- 是否存在水文、重复、跳转过快或关键冲突没写足\n\n阶段分析要求：');
    expect(prompt).toContain('"rewriteTarget": "建议 AI 修改时定位的原文片段"');
    expect(prompt).not.toContain('TAIL');
  });
});

describe('the six-dimension run', () => {
  beforeEach(() => {
    setTransport(new FakeBridge());
    resetFileServiceForTests();
    useWikiStore.setState({ novelMode: true, reviewRun: null });
  });

  it('runs the six dimensions in order and lets a failing one fail alone', async () => {
    const seen: string[] = [];
    const progress: string[] = [];
    const results = await runSixDimensionReview(
      { projectPath: '/p', chapterContent: '正文', chapterNumber: 3, callbacks: { onDimensionProgress: (_k, t) => progress.push(t) } },
      deps(judge(() => 70, seen)),
    );
    expect(Object.keys(results)).toEqual(['thrill', 'consistency', 'pacing', 'character', 'continuity', 'pull']);
    expect(progress[0]).toBe('爽感密度：正在开始专业审查');
    expect(results.consistency).toMatchObject({ status: 'error', summary: '设定自治审查失败：设定自治审查没有返回 JSON' });
    expect(results.pull).toMatchObject({ score: 70, status: 'low', thinking: '## 追读引力\n追读引力的阶段分析' });
    expect(seen.filter((l) => l === '爽感密度')).toHaveLength(2);
    useWikiStore.setState({ novelMode: false });
    expect(await runSixDimensionReview({ projectPath: '/p', chapterContent: '正文', chapterNumber: 3 }, deps(judge(() => 1)))).toEqual({});
  });

  it('re-running 节奏张力 on the same chapter keeps the other five results', async () => {
    const file = '/p/wiki/chapters/第3章.md';
    await runDimensionReview('/p', file, '正文', undefined, {}, deps(judge(() => 60)));
    expect(Object.keys(currentRun()!.dimensionResults!)).toHaveLength(6);
    const seen: string[] = [];
    await runDimensionReview('/p', file, '正文', ['pacing'], {}, deps(judge((l) => (l === '节奏张力' ? 95 : 1), seen)));
    const run = currentRun()!;
    expect(seen).toEqual(['节奏张力', '节奏张力']);
    expect(Object.keys(run.dimensionResults!)).toHaveLength(6);
    expect(run.dimensionResults!.pacing!.score).toBe(95);
    expect(run.dimensionResults!.thrill!.score).toBe(60);
    expect(run).toMatchObject({ running: false, activeDimension: null });
    const history = await listGenerationHistory('/p', 'review');
    expect(history.map((h) => h.title)).toEqual(['第3章审稿', '第3章审稿']);
    // Another chapter starts empty.
    await runDimensionReview('/p', '/p/wiki/chapters/第4章.md', '正文', ['pacing'], {}, deps(judge(() => 5)));
    expect(Object.keys(currentRun()!.dimensionResults!)).toEqual(['pacing']);
  });
});

describe('run helpers', () => {
  it('folds 20,000 characters of thinking to its last 12,000 with 8,000 left out', () => {
    const text = 'a'.repeat(8_000) + 'b'.repeat(12_000);
    expect(foldThinking(text)).toBe(`[前方 8000 字审阅过程已折叠，避免页面卡顿]\n${'b'.repeat(12_000)}`);
    expect(foldThinking('短')).toBe('短');
  });

  it.each([
    ['/p/wiki/chapters/第 007 章-风起.md', '', 7],
    ['/p/wiki/chapters/chapter_12.md', '', 12],
    ['/p/wiki/chapters/42.md', '', 42],
    ['/p/wiki/chapters/风起.md', '---\nchapter_number: 9\n---\n正文', 9],
    ['/p/wiki/chapters/风起.md', '正文', undefined],
  ])('chapter number of %s', (path, content, n) => {
    expect(reviewChapterNumber(path, content)).toBe(n);
  });
});
