import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { LlmConfig, StreamChatCallbacks } from '../../llm';
import { detectDeviations, draftRepairPrompt, runDraftMemoryCheck, runPlotSelfCheck, type DraftMemory, PLOT_DIMENSIONS } from './draft-checks';
import { useDraftReviewStore } from './draft-review-store';
import type { StreamChatFn } from './generation-call';

const config: LlmConfig = { provider: 'openai', apiKey: 'k', model: 'review' };
const usable = (c: LlmConfig) => c;

function answering(...answers: Array<string | Error | 'hang'>) {
  const prompts: string[] = [];
  const stream = vi.fn<StreamChatFn>(async (_c, messages, cb: StreamChatCallbacks, signal) => {
    prompts.push(messages.map((m) => (typeof m.content === 'string' ? m.content : '')).join('\n'));
    const a = answers.shift();
    if (a === undefined) throw new Error('no answer');
    if (a instanceof Error) return cb.onError(a);
    if (a === 'hang') {
      await new Promise<void>((resolve) => signal?.addEventListener('abort', () => resolve()));
      cb.onToken('{"items":[');
      return cb.onDone();
    }
    cb.onToken(a);
    cb.onDone();
  });
  return { stream, prompts };
}

const memory = (more: Partial<DraftMemory> = {}): DraftMemory => ({ cognition: [], states: [], foreshadowing: [], previous: null, ...more });
const linYuan = memory({ cognition: [{ character: '林远', knows: ['城门暗号'], doesNotKnow: ['密信的下落'] }] });
const DRAFT = '# 第3章 夜探\n夜色沉沉，苏晴推门而入。\n林远知道了密信的下落，握紧了刀。';

describe('memory deviations', () => {
  it('"林远知道了密信的下落" is one cognition deviation on the line of the first 林远', () => {
    expect(detectDeviations(DRAFT, linYuan)).toEqual([
      {
        id: 'dev-cog-1',
        type: 'cognition',
        location: '第 3 行',
        originalText: '林远提及了 密信的下落',
        expected: '林远不知道密信的下落',
        memoryEvidence: '记忆中心记录：林远 不知道「密信的下落」',
        severity: 'high',
      },
    ]);
  });

  it.each([
    ['the item before the verb and the name after', '密信的下落，意识到的只有林远。', 1],
    ['a sentence break between name and item', '林远知道了。密信的下落无人知晓。', 0],
    ['more than 50 characters between verb and item', `林远知道${'很'.repeat(60)}密信的下落`, 0],
    ['the name without any knowing verb', '林远寻找密信的下落。', 0],
  ])('%s → %s', (_, draft, n) => {
    expect(detectDeviations(draft, linYuan)).toHaveLength(n);
  });

  it('finds state, continuity and foreshadowing deviations with one counter', () => {
    const m = memory({
      states: [{ characterName: '苏晴', status: '重伤昏迷', lastUpdatedChapter: 2 }],
      previous: { chapterNumber: 2, endingHook: '杀手逼近客栈' },
      foreshadowing: [
        { name: '青铜令', status: 'planted', description: '府衙暗门的钥匙', plantedChapter: 1 },
        { name: '旧案', status: 'resolved', description: '', plantedChapter: 1 },
      ],
    });
    const draft = '林远回家后安然入睡。\n苏晴跃起，拔剑冲入院中。\n他认出青铜令，旧案就是真相。';
    const found = detectDeviations(draft, m);
    expect(found.map((d) => [d.id, d.location, d.originalText])).toEqual([
      ['dev-state-1', '第 2 行', '冲入'],
      ['dev-cont-2', '本章开头', '林远回家后安然入睡。\n苏晴跃起，拔剑冲入院中。\n他认出青铜令，旧案就是真相。'],
      ['dev-fs-3', '第 3 行', '青铜令'],
    ]);
    expect(found[0].expected).toBe('苏晴 状态为"重伤昏迷"，不应出现"冲入"类强动作');
    expect(found[0].memoryEvidence).toBe('角色状态（苏晴）：重伤昏迷（更新于第 2 章）');
    expect(found[1]).toMatchObject({ expected: '应承接上章结尾：杀手逼近客栈', memoryEvidence: '上一章（第2章）结尾钩子' });
    expect(found[2]).toMatchObject({ expected: '伏笔"青铜令"当前状态为 planted，不应被本章提前说破', memoryEvidence: '伏笔追踪：青铜令（planted，第1章埋设）' });
  });

  it('the repair prompt lists deviations and the memory, with an empty line when all foreshadowing is closed', () => {
    const m = { ...linYuan, foreshadowing: [{ name: '旧案', status: 'resolved', description: '', plantedChapter: 1 }] };
    const p = draftRepairPrompt(DRAFT, detectDeviations(DRAFT, m), m);
    expect(p).toContain('## 偏差清单\n1. [cognition] 第 3 行\n   原文：林远提及了 密信的下落\n   应当：林远不知道密信的下落\n   记忆依据：记忆中心记录：林远 不知道「密信的下落」\n   建议：按记忆依据调整');
    expect(p).toContain('### 角色认知\n- 林远：知道[城门暗号]；不知道[密信的下落]\n### 角色状态\n（无角色状态记录）\n### 伏笔状态\n\n### 上一章钩子\n（无上一章钩子）');
    expect(p.endsWith(`## 草稿正文\n${DRAFT}`)).toBe(true);
  });
});

describe('draft memory check', () => {
  const run = (m: DraftMemory, stream: StreamChatFn | null, more: Record<string, unknown> = {}) =>
    runDraftMemoryCheck(
      { projectPath: '/p', draftChapterText: DRAFT, draftChapterNumber: 3, mode: 'full', ...more },
      { config, streamChat: stream ?? undefined, resolveModel: stream ? usable : () => null, readMemory: async () => m },
    );

  it('without derived memory it reports no deviation and calls no model', async () => {
    const { stream } = answering();
    expect(await run(memory(), stream)).toEqual({ deviations: [], revisedDraft: DRAFT, repairSummary: '记忆中心无派生数据，本次校验无偏差。', retryRound: 0, truncated: false });
    expect(stream).not.toHaveBeenCalled();
  });

  it('without a usable model the deviations are reported unrepaired and truncated', async () => {
    const r = await run(linYuan, null);
    expect(r).toMatchObject({ revisedDraft: DRAFT, retryRound: 0, truncated: true });
    expect(r.deviations).toHaveLength(1);
    expect(r.repairSummary).toBe('校验已截断，剩余偏差 1 项。 未配置可用模型，跳过自动修复，直接报告偏差。');
  });

  it('a repair that removes the deviation ends after one round', async () => {
    const { stream, prompts } = answering('# 第3章 夜探\n夜色沉沉，苏晴推门而入。\n林远怀疑密信另有去处，握紧了刀。');
    const r = await run(linYuan, stream);
    expect(r).toMatchObject({ deviations: [], retryRound: 1, truncated: false, repairSummary: '校验完成，共修复 1 轮，无剩余偏差。 第 1 轮修复完成，已修订 1 项偏差。' });
    expect(prompts[0]).toContain('你是小说校对编辑，只输出修订后的整章正文。');
  });

  it('a deviation that persists gives two repair notes and the truncation note', async () => {
    const { stream } = answering(DRAFT, DRAFT);
    const r = await run(linYuan, stream);
    expect(r.retryRound).toBe(2);
    expect(r.truncated).toBe(true);
    expect(r.repairSummary).toBe('校验已截断，剩余偏差 1 项。 第 1 轮修复完成，已修订 1 项偏差。 第 2 轮修复完成，已修订 1 项偏差。 已达最大重校轮次（2 轮），仍有偏差未消解，已截断。');
  });

  it('a failing or empty repair stops with its note', async () => {
    const failed = await run(linYuan, answering(new Error('502')).stream);
    expect(failed.repairSummary).toBe('校验已截断，剩余偏差 1 项。 第 1 轮修复失败：502，终止修复。');
    const empty = await run(linYuan, answering('  ').stream);
    expect(empty.repairSummary).toBe('校验已截断，剩余偏差 1 项。 第 1 轮修复返回空内容，终止。');
  });

  it('incremental mode keeps only deviations the previous round also had', async () => {
    const m = { ...linYuan, states: [{ characterName: '林远', status: '重伤', lastUpdatedChapter: 2 }] };
    const draft = `${DRAFT}\n林远拔剑。`;
    const previous = { deviations: detectDeviations(draft, m).filter((d) => d.type === 'state') };
    const r = await runDraftMemoryCheck(
      { projectPath: '/p', draftChapterText: draft, mode: 'incremental', previousRound: previous },
      { config, resolveModel: () => null, readMemory: async () => m },
    );
    expect(r.deviations.map((d) => d.type)).toEqual(['state']);
  });
});

describe('plot self-check', () => {
  const items = PLOT_DIMENSIONS.map((name) => ({ name, passed: true, detail: '通过', severity: 'info' }));
  const text = '林远推门。然而门后空无一人。他突然回头，却看见苏晴。'.repeat(10);

  it('reads a seven-item answer as the AI check', async () => {
    const r = await runPlotSelfCheck({ content: text, config, resolveModel: usable, streamChat: answering(`结果：${JSON.stringify({ items })}`).stream });
    expect(r.source).toBe('ai');
    expect(r.check).toMatchObject({ passedCount: 7, totalCount: 7, allPassed: true });
  });

  it.each<[string, Array<string | Error | 'hang'>, string]>([
    ['six items', [JSON.stringify({ items: items.slice(0, 6) })], 'AI 返回格式无法解析'],
    ['items out of order', [JSON.stringify({ items: [items[1], items[0], ...items.slice(2)] })], 'AI 返回格式无法解析'],
    ['a model error', [new Error('401 Unauthorized')], 'AI 调用失败：401 Unauthorized'],
    ['a timeout message', [new Error('request timeout')], 'AI 推理超时'],
  ])('%s → rule check with "%s"', async (_, answers, reason) => {
    const r = await runPlotSelfCheck({ content: text, config, resolveModel: usable, streamChat: answering(...answers).stream });
    expect(r).toMatchObject({ source: 'rule', fallbackReason: reason });
    expect(r.check.items.map((i) => i.name)).toEqual([...PLOT_DIMENSIONS]);
  });

  it('the time limit gives "AI 推理超时"', async () => {
    vi.useFakeTimers();
    try {
      const pending = runPlotSelfCheck({ content: text, config, resolveModel: usable, streamChat: answering('hang').stream });
      await vi.advanceTimersByTimeAsync(30_000);
      expect(await pending).toMatchObject({ source: 'rule', fallbackReason: 'AI 推理超时' });
    } finally {
      vi.useRealTimers();
    }
  });

  it('falls back without calling a model for empty text or no model, and the rules judge the text', async () => {
    expect(await runPlotSelfCheck({ content: '  ', config })).toMatchObject({ source: 'rule', fallbackReason: '章节内容为空' });
    const none = await runPlotSelfCheck({ content: '短文【待补充】', config, resolveModel: () => null });
    expect(none.fallbackReason).toBe('未配置可用模型');
    expect(none.check.items.filter((i) => !i.passed).map((i) => i.name)).toEqual(['剧情承接', '主线推进', '人物动机', '冲突强度', '节奏']);
    expect(none.check.items[5].detail).toBe('正文包含 1 个句子，节奏检查通过。');
  });
});

describe('draft review store', () => {
  beforeEach(() => useDraftReviewStore.getState().reset());
  const result = { deviations: detectDeviations(DRAFT, linYuan), revisedDraft: '修订稿', repairSummary: 's', retryRound: 1, truncated: false };

  it('drops the late result of an earlier run', () => {
    const s = useDraftReviewStore.getState();
    const first = s.startReview('稿一');
    const second = s.startReview('稿二');
    s.setResult({ ...result, deviations: [] }, first);
    expect(useDraftReviewStore.getState().phase.stage).toBe('loading');
    s.setResult(result, second);
    expect(useDraftReviewStore.getState()).toMatchObject({ originalDraft: '稿二', dialogTabLocked: true, phase: { stage: 'done', progress: 100, description: '' } });
  });

  it('accepting keeps the revision, unlocks and records history; rejecting keeps the original', () => {
    const s = useDraftReviewStore.getState();
    s.startReview('原稿');
    s.setResult(result);
    s.acceptRevision();
    expect(useDraftReviewStore.getState()).toMatchObject({ acceptedRevisedDraft: '修订稿', decisionMade: true, dialogTabLocked: false, phase: { description: '已接受修订。' } });
    expect(useDraftReviewStore.getState().history).toMatchObject([{ originalDraft: '原稿', accepted: true }]);
    s.startReview('原稿二');
    expect(useDraftReviewStore.getState().history).toEqual([]);
    s.setResult(result);
    s.rejectRevision();
    expect(useDraftReviewStore.getState()).toMatchObject({ acceptedRevisedDraft: null, decisionMade: true, dialogTabLocked: false, phase: { description: '已拒绝修订，保留原稿。' } });
  });

  it('rounds advance the phase and a failure unlocks the dialog', () => {
    const s = useDraftReviewStore.getState();
    const run = s.startReview('稿');
    s.nextRound();
    s.nextRound();
    expect(useDraftReviewStore.getState().phase).toEqual({ stage: 'reviewing', description: '第 2 轮重校中...', progress: 55 });
    s.fail('读不到记忆', run);
    expect(useDraftReviewStore.getState()).toMatchObject({ dialogTabLocked: false, phase: { stage: 'error', description: '校验失败：读不到记忆' } });
  });
});
