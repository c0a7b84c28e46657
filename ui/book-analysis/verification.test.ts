import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import type { LlmConfig } from '../llm';
import type { StageCache } from './analysis-cache';

type Answer = string | Error | Promise<string>;
const model = vi.hoisted(() => ({ answer: (_prompt: string): Answer => '', prompts: [] as string[], systems: [] as string[], stages: [] as unknown[] }));
vi.mock('./analysis-model', () => ({
  askAnalysisModel: vi.fn(async (_c: unknown, messages: Array<{ content: Array<{ text: string }> }>, request?: { stage?: string }) => {
    model.stages.push(request?.stage);
    model.systems.push(messages[0].content[0].text);
    const prompt = messages[1].content[0].text;
    model.prompts.push(prompt);
    const a = model.answer(prompt);
    if (a instanceof Error) throw a;
    return a;
  }),
}));

import { readAuditAnswer, renderVerificationMarkdown, runVerification, verifyInBackground, type VerificationReport } from './verification';

const P = '/书/长夜';
const B = `${P}/book-analysis/book-t1`;
const LLM: LlmConfig = { provider: 'openai', apiKey: 'k', model: 'm' };
let bridge: FakeBridge;

function memoryCache(): StageCache & { store: Map<string, unknown> } {
  const store = new Map<string, unknown>();
  return {
    store,
    createKey: async (ctx) => JSON.stringify([ctx.stage, ctx.materials]),
    read: async (_ctx, key) => store.get(key) ?? null,
    write: async (_ctx, key, value) => void store.set(key, value),
  };
}
const noCache: StageCache = { createKey: async () => null, read: async () => null, write: async () => undefined };

const full = (kinds = ['apply', 'boundary']) =>
  JSON.stringify({
    triple: [
      { key: 'crossDomain', status: 'pass', detail: '两处佐证', evidenceCount: 2 },
      { key: 'predictive', status: 'warn', detail: '勉强', evidenceCount: 1 },
      { key: 'unique', status: 'pass', detail: '具体', evidenceCount: 0 },
    ],
    pressure: kinds.map((kind) => ({ kind, prompt: `${kind} 场景`, verdict: 'pass', reason: '自洽' })),
  });

function putCharacter(i: number, importance: number) {
  const id = `c${String(i).padStart(11, '0')}`;
  bridge.put(`${B}/characters/${id}.json`, JSON.stringify({ id, name: `角色${i}`, importance, aliases: [], corpus: '', representativeQuotes: [], goals: [], fears: [] }));
}

const written = (skill: string) => JSON.parse(bridge.text(`${B}/verification/${skill}-verification.json`) ?? 'null') as VerificationReport | null;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  model.answer = () => full();
  model.prompts = [];
  model.systems = [];
  model.stages = [];
  bridge.put(`${B}/metadata.json`, JSON.stringify({ title: '仙剑' }));
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

describe('auditing characters', () => {
  it('a book with 25 characters audits the 20 most important and says 5 were skipped', async () => {
    for (let i = 1; i <= 25; i++) putCharacter(i, i % 10);
    const report = await runVerification('characters', B, LLM, { stageCache: noCache });
    expect(report.units.length).toBe(20);
    expect(report).toMatchObject({ schemaVersion: 1, skill: 'characters', bookId: 'book-t1', bookPath: B, costBounded: true, skippedUnitCount: 5 });
    const audited = new Set(report.units.map((u) => u.name));
    // The five of importance 1 and 0 are the ones left out.
    expect(['角色1', '角色11', '角色21', '角色10', '角色20'].filter((n) => audited.has(n))).toEqual([]);
    expect(audited.has('角色2')).toBe(true);
    expect(report.summary).toEqual({ total: 20, passed: 0, warn: 20, fail: 0 });
    expect(written('characters')).toEqual(report);
    expect(bridge.text(`${B}/verification/characters-verification.md`)).toContain('（通过 0 / 降级 20 / 未通过 0） · 因数量上限跳过 5 个');
    expect(model.systems.every((s) => s === '你是严格的拆书质量审计员，只输出要求的 JSON。')).toBe(true);
    // The audit's requests count towards the task's usage under their own stage.
    expect(new Set(model.stages)).toEqual(new Set(['verification']));
  });

  it('the prompt quotes the profile and says when there is no corpus', async () => {
    bridge.put(`${B}/characters/aaaaaaaaaaaa.json`, JSON.stringify({ id: 'aaaaaaaaaaaa', name: '赵灵儿', aliases: ['灵儿'], category: 'protagonist', importance: 9, appearanceCount: 4, personality: '温柔', goals: ['救人', '封印'], representativeQuotes: [{ chapterId: 'ch-0001', text: '逍遥哥哥' }, { chapterId: 'ch-0002', text: '我不怕' }], corpus: '' }));
    await runVerification('characters', B, LLM, { stageCache: noCache });
    const lines = model.prompts[0].split('\n');
    expect(lines[0]).toBe('你是拆书质量审计员。请审计下面这个从小说中提取的角色档案的「可复用性」。');
    for (const line of ['角色：赵灵儿', '姓名：赵灵儿（别名：灵儿）', '分类：protagonist · 重要度：9 · 出场 4 次', '性格：温柔', '动机：未提取', '目标：救人；封印', '恐惧：未提取', '代表台词：逍遥哥哥 / 我不怕', '（无原文语料，crossDomain 无法核对请判 fail）', '角色单元的相邻单元是同书其他角色（confusion 场景用「容易认错/混淆的两个角色」构造）。', '只输出一个 JSON 对象（不要围栏、不要解释）：']) {
      expect(lines).toContain(line);
    }
  });

  it.each([
    [
      'only crossDomain and unique',
      { triple: [{ key: 'crossDomain', status: 'pass', detail: 'a', evidenceCount: 2 }, { key: 'unique', status: 'pass', detail: 'b', evidenceCount: 1 }], pressure: [] },
      ['pass', 'fail', 'pass'],
    ],
    ['a status outside the three', { triple: [{ key: 'crossDomain', status: 'ok', detail: 'a', evidenceCount: 2 }, { key: 'predictive', status: 'pass', detail: 'b', evidenceCount: 2 }, { key: 'unique', status: 'warn', detail: 'c', evidenceCount: -1 }], pressure: [] }, ['fail', 'pass', 'warn']],
    ['an unreadable answer', '我觉得还行', ['fail', 'fail', 'fail']],
  ])('%s: missing judgements fail with the fixed note and the unit does not pass', async (_n, answer, statuses) => {
    putCharacter(1, 5);
    model.answer = () => (typeof answer === 'string' ? answer : JSON.stringify(answer));
    const [unit] = (await runVerification('characters', B, LLM, { stageCache: noCache })).units;
    const byKey = Object.fromEntries(unit.triple.map((t) => [t.key, t]));
    expect([byKey.crossDomain.status, byKey.predictive.status, byKey.unique.status]).toEqual(statuses);
    for (const t of unit.triple.filter((x) => !JSON.stringify(answer).includes(`"${x.key}"`))) expect(t).toMatchObject({ detail: 'AI 未返回有效判定', evidenceCount: 0 });
    expect(unit.passed).toBe(false);
  });

  it('a character answer with a confusion test keeps only apply and boundary, numbered from 0', async () => {
    putCharacter(1, 5);
    model.answer = () => '```json\n' + full(['confusion', 'apply', 'boundary', 'apply']) + '\n```';
    const [unit] = (await runVerification('characters', B, LLM, { stageCache: noCache })).units;
    expect(unit.pressureTests.map((p) => [p.id, p.kind])).toEqual([
      ['c00000000001-p0', 'apply'],
      ['c00000000001-p1', 'boundary'],
    ]);
  });

  it('a failed request leaves the unit failed and the audit goes on', async () => {
    putCharacter(1, 5);
    putCharacter(2, 4);
    model.answer = (p) => (p.includes('角色：角色1') ? new Error('网络错误') : full());
    const report = await runVerification('characters', B, LLM, { stageCache: noCache });
    expect(report.units.map((u) => u.passed)).toEqual([false, true]);
    expect(console.warn).toHaveBeenCalledWith('[verify] 单元校验调用失败（角色1）：', expect.any(Error));
  });
});

describe('style and story units', () => {
  it('auditing the style of a book without a style profile returns an empty report and writes nothing', async () => {
    const report = await runVerification('style', B, LLM, { stageCache: noCache });
    expect(report).toMatchObject({ units: [], summary: { total: 0, passed: 0, warn: 0, fail: 0 }, costBounded: false });
    expect(model.prompts).toEqual([]);
    expect(bridge.exists(`${B}/verification`)).toBe(false);
  });

  it('the style prompt quotes the layers, the constitution and the samples', async () => {
    bridge.put(`${B}/style-profile.json`, JSON.stringify({ schemaVersion: 2, integratedDna: '短句为主', layers: { languageDna: '口语', structurePatterns: '' }, constitution: ['1. 不写长句'], samples: ['雪落。', { text: '刀出。' }] }));
    model.answer = () => full(['apply', 'boundary', 'confusion']);
    const report = await runVerification('style', B, LLM, { stageCache: noCache });
    expect(report.units.map((u) => [u.id, u.name, u.pressureTests.length])).toEqual([['style', '作品文风', 3]]);
    const p = model.prompts[0];
    expect(p).toContain('作品：《仙剑》');
    expect(p).toContain('整合文档：\n短句为主\n\nL1 语言 DNA：\n口语\n\n风格宪法：\n1. 不写长句');
    expect(p).not.toContain('L2 章节结构');
    expect(p).toContain('样本1：雪落。\n\n样本2：刀出。');
  });

  it('a style profile without layers is described by its older fields', async () => {
    bridge.put(`${B}/style-profile.json`, JSON.stringify({ narrativeDensity: '高', vocabularyPreferences: ['古风', '短词'], avoidPatterns: [] }));
    await runVerification('style', B, LLM, { stageCache: noCache });
    expect(model.prompts[0]).toContain('叙事密度：高\n描写比重：无');
    expect(model.prompts[0]).toContain('词汇偏好：古风；短词\n禁用写法：无\n风格宪法：');
  });

  it('the story unit is named after its main line and digested chapter by chapter', async () => {
    bridge.put(
      `${B}/story-map.json`,
      JSON.stringify({
        schemaVersion: 1,
        bookTitle: '仙剑奇侠',
        mainLineLabel: '寻母',
        mainSummary: '少年离乡',
        chapters: [{ order: 1, title: '离家', summary: '出发', mainEvents: [{ label: '辞别', beats: ['告别', '上路'], spinoff: '玉佩' }], branches: [{ kind: 'odd', label: '旧友', triggeredBy: '', events: [{ label: '重逢' }] }] }],
      }),
    );
    model.answer = () => full(['apply', 'boundary', 'confusion']);
    const report = await runVerification('story', B, LLM, { stageCache: noCache });
    expect(report.units[0].name).toBe('寻母导图');
    expect(model.prompts[0]).toContain('作品：《仙剑奇侠》');
    expect(model.prompts[0]).toContain('主线：寻母\n主线概括：少年离乡\n第 1 章 离家：出发\n  主线1：辞别（告别；上路） → 悬念：玉佩\n  [支线] 旧友 ← 触发于：未标注（重逢）');
  });

  it('a story map that cannot be read rejects the run', async () => {
    bridge.put(`${B}/story-map.json`, '{"chapters":[');
    await expect(runVerification('story', B, LLM, { stageCache: noCache })).rejects.toThrow('故事导图文件无法读取');
  });
});

describe('runs, cache and cancellation', () => {
  it('a newer run for the same book and skill suppresses the older one\'s write', async () => {
    putCharacter(1, 5);
    let releaseOld!: (text: string) => void;
    model.answer = () => new Promise<string>((resolve) => (releaseOld = resolve));
    const older = runVerification('characters', B, LLM, { stageCache: noCache });
    await vi.waitFor(() => expect(model.prompts.length).toBe(1));
    model.answer = () => full();
    const newer = await runVerification('characters', B, LLM, { stageCache: noCache });
    releaseOld('不是 JSON');
    const old = await older;
    expect(old.units[0].passed).toBe(false);
    expect(written('characters')).toEqual(newer);
    expect(written('characters')?.units[0].passed).toBe(true);
  });

  it('a complete answer is kept in the stage cache and serves the next run; an incomplete one is asked again', async () => {
    putCharacter(1, 5);
    const cache = memoryCache();
    await runVerification('characters', B, LLM, { stageCache: cache });
    expect(cache.store.size).toBe(1);
    await runVerification('characters', B, LLM, { stageCache: cache });
    expect(model.prompts.length).toBe(1);
    await runVerification('characters', B, LLM, { stageCache: cache, forceRefresh: true });
    expect(model.prompts.length).toBe(2);
    const [key] = cache.store.keys();
    cache.store.set(key, JSON.stringify({ triple: [], pressure: [] }));
    await runVerification('characters', B, LLM, { stageCache: cache });
    expect(model.prompts.length).toBe(3);
  });

  it('an answer missing a pressure test is not cached', async () => {
    putCharacter(1, 5);
    const cache = memoryCache();
    model.answer = () => full(['apply']);
    await runVerification('characters', B, LLM, { stageCache: cache });
    expect(cache.store.size).toBe(0);
  });

  it('a cancelled audit rejects with 用户取消验证 and writes nothing; in the background it is only logged', async () => {
    putCharacter(1, 5);
    const abort = new AbortController();
    model.answer = () => {
      abort.abort();
      return '';
    };
    await expect(runVerification('characters', B, LLM, { stageCache: noCache, signal: abort.signal })).rejects.toThrow('用户取消验证');
    expect(written('characters')).toBeNull();
    verifyInBackground(B, 'characters', LLM, { stageCache: noCache, signal: abort.signal });
    await vi.waitFor(() => expect(console.warn).toHaveBeenCalledWith('[verify] characters 审计未完成（不影响拆书结果）：', expect.objectContaining({ message: '用户取消验证' })));
  });
});

describe('the Markdown report', () => {
  it('lists each unit\'s checks with their result, keeps tables whole and shows the stress tests', () => {
    const answer = readAuditAnswer(full());
    const md = renderVerificationMarkdown({
      schemaVersion: 1,
      skill: 'story',
      bookId: 'b',
      bookPath: B,
      verifiedAt: 0,
      costBounded: false,
      skippedUnitCount: 0,
      units: [
        { id: 'story', name: '主线导图', passed: false, triple: [{ ...answer.triple[0], status: 'fail', detail: 'a | b\nc' }], pressureTests: [{ id: 'story-p0', kind: 'apply', prompt: '换书', verdict: 'warn', reason: '节奏不同' }] },
      ],
      summary: { total: 1, passed: 0, warn: 0, fail: 1 },
    });
    const lines = md.split('\n');
    expect(lines[0]).toBe('# 拆书故事导图质量审计报告');
    expect(lines[2]).toMatch(/^> 校验时间：.+ · 单元 1 个（通过 0 \/ 降级 0 \/ 未通过 1）$/);
    expect(lines).toContain('## 主线导图（未通过）');
    expect(lines).toContain('| 跨域佐证 | 未通过 | 2 | a ｜ b c |');
    expect(lines).toContain('- [warn] 换书 —— 节奏不同');
  });
});
