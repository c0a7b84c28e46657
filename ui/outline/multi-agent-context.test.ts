// Each sub-agent of a multi-agent outline turn is told its own kind's part of the Context Hub's
// pack, not the whole context and not another kind's part; the planner plans on the compact prompt
// alone, the merge keeps the turn's full context, and a hub result without a pack leaves every call
// as it was.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { emptyContextPack, type ContextPack } from '../context/context-pack';
import type { AgentResult, OutlineAgentTask } from './multi-agent';
import { applySchedulerEvent, finishRunRecord, startRunRecord } from './multi-agent-record';
import { useOutlineChatStore } from './outline-chat-store';
import { harness, lastReply, resetTurnState, until, type ScriptedCall } from './turn/test-support/turn-harness';

const PACK: ContextPack = {
  ...emptyContextPack('写完整大纲'),
  soulDoc: '灵魂：少年意气',
  outline: '主线：林风逆袭',
  canonRules: '规则：灵力不可凭空产生',
  relatedSettings: '设定：青云宗',
  timeline: '时间线：三年之约',
  characterStates: '状态：林风重伤',
  cognitionStates: '认知：林风不知师父身份',
  characterAuras: '气质：冷峻',
  foreshadowingStates: '伏笔：玉佩未揭晓',
  mustAvoid: '避免：主角降智',
  recentSummaries: ['摘要一', '摘要二', '摘要三', '摘要四'],
};

/** Marker texts by the kind whose slice holds them and no other slice of the two kinds here does. */
const ONLY_CHARACTER = ['状态：林风重伤', '认知：林风不知师父身份', '气质：冷峻'];
const ONLY_FORESHADOWING = ['伏笔：玉佩未揭晓', '时间线：三年之约', '避免：主角降智'];
const BOTH = ['写完整大纲', '灵魂：少年意气', '主线：林风逆袭', '摘要二\n摘要三\n摘要四'];
const NEITHER = ['规则：灵力不可凭空产生', '设定：青云宗', '摘要一'];

const preparation = (over: Record<string, unknown> = {}) => ({
  stableCore: '整包稳定核心',
  sessionSummary: '之前谈过开篇',
  dynamicContext: '整包动态上下文',
  saveSnapshot: vi.fn(async (id: string) => ({ id, surface: 'ai-outline' })),
  ...over,
});

type Part = { text: string; cacheControl?: boolean };
const systemOf = (c: ScriptedCall): Part[] => {
  const content = c.messages[0].content;
  return typeof content === 'string' ? [{ text: content }] : (content as Part[]);
};
const textOf = (c: ScriptedCall) => systemOf(c).map((p) => p.text).join('');
const callOf = (calls: ScriptedCall[], agent: string) => calls.find((c) => String(c.messages.at(-1)?.content).startsWith(`你是${agent}。`));

let conv = '';
beforeEach(() => {
  conv = resetTurnState();
});

describe('the context a sub-agent of a multi-agent turn is given', () => {
  it('each sub-agent gets its kind\'s slice of the pack as a cached block, and neither the whole context nor the other kind\'s part', async () => {
    const h = harness({ mode: 'standard' }, { prepareContext: async () => preparation({ contextPack: PACK }) });
    const sent = h.turn.send('写完整大纲', [], { conversationId: conv, intentPhase: 'generation', enableMultiAgent: true, preferredSkillNames: ['character-design', 'foreshadow-setup'] });
    const planner = await until(() => h.calls[0]);
    // the planner plans from the compact prompt and its own line; its user prompt carries the project summary
    expect(textOf(planner).trimEnd().endsWith('你只负责规划大纲子 Agent 任务图，不执行大纲生成，不调用工具，只输出 JSON。')).toBe(true);
    for (const t of ['整包稳定核心', '整包动态上下文', '之前谈过开篇', ...ONLY_CHARACTER, ...BOTH.slice(1)]) expect(textOf(planner)).not.toContain(t);
    expect(String(planner.messages.at(-1)?.content)).toMatch(/^你是 AI 大纲多 Agent 动态规划器。/);
    planner.finish('没有 JSON');
    await until(() => h.calls.length >= 3 && h.calls);
    const character = callOf(h.calls, '角色 Agent')!;
    const foreshadowing = callOf(h.calls, '伏笔 Agent')!;
    expect(character && foreshadowing).toBeTruthy();

    for (const [call, own, other, heading] of [
      [character, ONLY_CHARACTER, ONLY_FORESHADOWING, '## 角色当前状态'],
      [foreshadowing, ONLY_FORESHADOWING, ONLY_CHARACTER, '## 伏笔状态'],
    ] as const) {
      const cached = systemOf(call).filter((p) => p.cacheControl);
      expect(cached).toHaveLength(1);
      expect(cached[0].text.startsWith('## 子 Agent 局部上下文\n## 本轮任务\n写完整大纲')).toBe(true);
      expect(cached[0].text).toContain(heading);
      const all = textOf(call);
      for (const t of [...own, ...BOTH]) expect(all).toContain(t);
      for (const t of [...other, ...NEITHER, '整包稳定核心', '整包动态上下文']) expect(all).not.toContain(t);
      expect(all).toContain('## 当前会话摘要\n之前谈过开篇');
      expect(all.trimEnd().endsWith('必须输出符合 AI 大纲子 Agent JSON 协议的 JSON，不要输出额外说明。')).toBe(true);
    }

    character.finish('## 角色\n林风');
    foreshadowing.finish('## 伏笔\n玉佩');
    const merge = await until(() => h.calls[3]);
    expect(textOf(merge)).toContain('整包稳定核心');
    merge.finish('# 大纲\n\n合并正文');
    await sent;
    expect(lastReply(conv)?.multiAgentRun).toMatchObject({ mode: 'multi-agent', status: 'done' });
  });

  it('a hub result without a pack leaves a sub-agent with the turn\'s whole context', async () => {
    const h = harness({ mode: 'standard' }, { prepareContext: async () => preparation() });
    const sent = h.turn.send('写完整大纲', [], { conversationId: conv, intentPhase: 'generation', enableMultiAgent: true, preferredSkillNames: ['character-design'] });
    (await until(() => h.calls[0])).finish('没有 JSON');
    const sub = await until(() => h.calls[1]);
    expect(String(sub.messages.at(-1)?.content)).toContain('你是角色 Agent。');
    expect(textOf(sub)).toContain('## 项目稳定核心\n整包稳定核心');
    expect(textOf(sub)).not.toContain('## 子 Agent 局部上下文');
    sub.finish('## 角色\n林风');
    (await until(() => h.calls[2])).finish('# 大纲');
    await sent;
  });

  it('resuming a run gives the rerun sub-agent its own kind\'s slice', async () => {
    const task = (id: string, name: string, kind: OutlineAgentTask['kind']): OutlineAgentTask => ({
      id, name, kind, dimension: name, skillNames: [], taskPrompt: `负责${name}`, dependencies: [], priority: 1, finalReview: false, writeToolsEnabled: false,
    });
    const plan = [task('plot', '主线', 'outline'), task('cast', '人物', 'character')];
    const done: AgentResult = { agentId: 'plot', agentName: '主线', stage: 'outline', usedSkills: [], confidence: 0.8, summary: '主线已完成', contentMarkdown: '主线正文', constraints: [], writebackItems: [], risks: [], questions: [] };
    let run = startRunRecord(plan, 3);
    run = applySchedulerEvent(run, { type: 'completed', id: 'plot', result: done }, 1);
    run = applySchedulerEvent(run, { type: 'failed', id: 'cast', error: '服务繁忙' }, 2);
    run = finishRunRecord(run, {
      mode: 'single-agent-fallback', finalText: '单 Agent 正文', successfulAgents: [done], failedAgents: [{ id: 'cast', name: '人物', error: '服务繁忙' }],
      failureDetails: [], resumeablePlan: { plan, completedResults: [done], failedAgentIds: ['cast'] },
    }, 3);
    const s = useOutlineChatStore.getState();
    s.addMessage(conv, { id: 'u1', role: 'user', content: '写完整大纲' });
    s.addMessage(conv, { id: 'r1', role: 'assistant', content: '单 Agent 正文', multiAgentRun: run as unknown as Record<string, unknown> });

    const h = harness({ mode: 'standard' }, { prepareContext: async () => preparation({ contextPack: PACK }) });
    const resumed = h.turn.resume('r1');
    const sub = await until(() => h.calls[0]);
    expect(String(sub.messages.at(-1)?.content)).toContain('你是人物。');
    const all = textOf(sub);
    for (const t of ONLY_CHARACTER) expect(all).toContain(t);
    for (const t of [...ONLY_FORESHADOWING, '整包稳定核心']) expect(all).not.toContain(t);
    sub.finish('## 人物\n林风');
    (await until(() => h.calls[1])).finish('# 大纲\n\n合并正文');
    await resumed;
    expect(lastReply(conv)?.content).toContain('合并正文');
  });
});
