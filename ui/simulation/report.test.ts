import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeFiles } from '../project/test-support/fake-files';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import type { ChatMessage } from '../llm';
import { countWords, displayRecommendation, draftUserPrompt, eventLogLine, exportSimulationReport, exportStoryDraft, generateStoryDraft, parseReportAnswer, type FullReport } from './report';
import { storyFramework, storyNode } from './test-kit';
import type { StreamChatFn } from '../agent/agent-executor';

const base = { frameworkId: 'fw-1', mode: 'hybrid', createdAt: '2030-01-01T00:00:00.000Z' };

describe('reading a report answer', () => {
  it('keeps an answer without JSON as the recommendation, and says so when it is empty', () => {
    expect(parseReportAnswer('  这条走向更好。 ', base)).toMatchObject({ characterAnalyses: [], branches: [], recommendation: '这条走向更好。' });
    expect(parseReportAnswer('   ', base).recommendation).toBe('模型未返回可解析的推演报告');
    expect(parseReportAnswer('{ 坏掉的', base).recommendation).toBe('{ 坏掉的');
  });

  it.each([
    ['高', 'high'],
    ['HIGH ', 'high'],
    ['低', 'low'],
    ['medium', 'medium'],
    ['很可能', 'medium'],
  ])('probability %s reads as %s', (given, expected) => {
    const r = parseReportAnswer(JSON.stringify({ branches: [{ title: 't', probability: given }] }), base);
    expect(r.branches[0].probability).toBe(expected);
  });

  it.each([
    [130, 100],
    [-4, 0],
    [72.6, 73],
    ['x', 0],
    ['88', 88],
  ])('consistency score %s reads as %s', (given, expected) => {
    const r = parseReportAnswer(JSON.stringify({ characterAnalyses: [{ name: '林砚', consistencyScore: given }] }), base);
    expect(r.characterAnalyses[0].consistencyScore).toBe(expected);
  });

  it.each([
    [true, true],
    ['是', true],
    ['推荐', true],
    [1, true],
    [0, false],
    ['false', false],
  ])('recommended flag %s reads as %s', (given, expected) => {
    expect(parseReportAnswer(JSON.stringify({ branches: [{ recommendation: given }] }), base).branches[0].recommendation).toBe(expected);
  });

  it.each([
    [{ summary: '先稳后攻' }, '先稳后攻'],
    [['先稳', { text: '后攻' }], '先稳；后攻'],
    ['{"content":"夜袭为上"}', '夜袭为上'],
    ['', '模型未提供综合推荐建议'],
    [42, '模型未提供综合推荐建议'],
    [{ a: '甲', b: ['乙', '丙'] }, '甲；乙、丙'],
  ])('recommendation %j reads as %s', (given, expected) => {
    expect(parseReportAnswer(JSON.stringify({ recommendation: given }), base).recommendation).toBe(expected);
  });

  it('reads a fenced answer and one with prose around it', () => {
    expect(parseReportAnswer('```json\n{"recommendation":"走A"}\n```', base).recommendation).toBe('走A');
    expect(parseReportAnswer('分析如下：{"recommendation":"走B"} 以上。', base).recommendation).toBe('走B');
  });

  it('cleans a shown recommendation once more', () => {
    expect(displayRecommendation('{"summary":"稳"}')).toBe('稳');
    expect(displayRecommendation('["一","二"]')).toBe('一；二');
    expect(displayRecommendation({ other: 1 })).toBe('模型未提供规范格式的综合推荐建议');
    expect(displayRecommendation('纯文本')).toBe('纯文本');
  });
});

describe('the event log', () => {
  it('describes acts with and without a target, and events without their node', () => {
    const n = storyNode(0, ['林砚'], { title: '夜袭' });
    expect(eventLogLine({ type: 'node-start', timestamp: 't' })).toBe('[t] 节点开始（节点信息缺失）');
    expect(eventLogLine({ type: 'agent-action', timestamp: 't', node: n, round: 1, action: { type: 'speak', content: '走', target: '阿九', visibility: 'all' }, stateChanges: ['警觉', '愤怒'] } as never)).toBe(
      '[t] 角色行为：未知角色（节点「夜袭」第 2 轮）对 阿九 说：「走」；状态变更：警觉，愤怒',
    );
    expect(eventLogLine({ type: 'info', timestamp: 't' })).toBe('[t] 未知事件');
  });
});

describe('drafts', () => {
  const report: FullReport = { ...base, characterAnalyses: [{ characterId: 'a', name: '林砚', behaviors: [{ node: '其他', action: '潜行', motivation: '复仇' }], stateChanges: [], consistencyScore: 80 }], branches: [], recommendation: '' };
  const branch = { title: '夜袭成功', summary: 's', keyEvents: [], probability: 'high' as const, pros: '', cons: '', recommendation: true };

  it('asks for about 2500 characters per chapter for 4 nodes and 10000 words, with all behaviours when none matches the node', () => {
    const fw = storyFramework([0, 1, 2, 3].map((i) => storyNode(i, ['林砚'])), { targetWords: 10000 });
    const prompt = draftUserPrompt(fw, report, branch, 1);
    expect(prompt).toContain('2. 本章目标字数约 2500 字。');
    expect(prompt).toContain('  - 行为：潜行（动机：复仇）');
    expect(prompt).toContain('关键事件：（无）');
  });

  it('counts non-white-space characters and draws one chapter per node', async () => {
    expect(countWords(' 一 二\n三\t')).toBe(3);
    const seen: ChatMessage[][] = [];
    const stream: StreamChatFn = async (_c, messages, cb) => {
      seen.push(messages);
      cb.onToken(`  第${seen.length}段 正文\n`);
      cb.onDone();
    };
    const fw = storyFramework([storyNode(0, []), storyNode(1, [])]);
    const draft = await generateStoryDraft({ framework: fw, report, selectedBranch: branch, llmConfig: {} as never, now: () => 0 }, { streamChat: stream });
    expect(draft.chapters.map((c) => [c.title, c.content, c.correspondingNode])).toEqual([
      ['节点0', '第1段 正文', 0],
      ['节点1', '第2段 正文', 1],
    ]);
    expect(draft.totalWords).toBe(10);
    expect(draft.branchId).toBe('夜袭成功');
    expect(String(seen[1][1].content)).toContain('（无相关角色的行为分析数据）');
  });
});

describe('exports', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeFiles();
    bridge.mkdirs('/books/长夜');
  });

  it('names the file from the title with / and : made safe and cut to 30 characters', async () => {
    const title = `a/b:c${'长'.repeat(40)}`;
    const fw = storyFramework([storyNode(0, [])], { title });
    const path = await exportSimulationReport('/books/长夜', fw, { ...base, characterAnalyses: [], branches: [], recommendation: '稳' }, [], () => Date.UTC(2030, 0, 2, 3, 4, 5));
    const name = path.slice(path.lastIndexOf('/') + 1);
    expect(path.startsWith('/books/长夜/.kavi/simulations/exports/')).toBe(true);
    expect(name).toBe(`推演报告_a_b_c${'长'.repeat(25)}_2030-01-02T03-04-05-000Z.md`);
    expect(bridge.text(path)).toContain('## 综合推荐\n\n稳');
    const draftPath = await exportStoryDraft('/books/长夜', fw, { branchId: 'b', frameworkId: 'fw-1', chapters: [{ title: '一', content: '正文', correspondingNode: 0, rawContent: '正文' }], totalWords: 2, createdAt: '' }, () => 0);
    expect(bridge.text(draftPath)).toContain('> 实际字数：2');
  });

  it('cleans line breaks and NUL of a title from the model out of the file name', async () => {
    const fw = storyFramework([storyNode(0, [])], { title: '长夜\n第一部\u0000' });
    const path = await exportSimulationReport('/books/长夜', fw, { ...base, characterAnalyses: [], branches: [], recommendation: '稳' }, [], () => Date.UTC(2030, 0, 2, 3, 4, 5));
    expect(path.slice(path.lastIndexOf('/') + 1)).toBe('推演报告_长夜 第一部_2030-01-02T03-04-05-000Z.md');
  });
});
