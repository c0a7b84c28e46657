import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import {
  agentContextSlice,
  mergeBlocks,
  parseAgentPlan,
  planOutlineAgentsStatic,
  readAgentResult,
  resumeOutlineMultiAgentWorkflow,
  runOutlineMultiAgentWorkflow,
  validateAgentTaskGraph,
  type AgentResult,
  type OutlineAgentTask,
  type SchedulerEvent,
} from './multi-agent';
import { applySchedulerEvent, cardText, finishRunRecord, maskSecrets, startRunRecord } from './multi-agent-record';
import { MultiAgentRunCard } from './MultiAgentRunCard';

const task = (id: string, over: Partial<OutlineAgentTask> = {}): OutlineAgentTask => ({
  id,
  name: `${id} Agent`,
  kind: 'outline',
  dimension: id,
  skillNames: [],
  taskPrompt: `做${id}`,
  dependencies: [],
  priority: 1,
  finalReview: false,
  writeToolsEnabled: false,
  ...over,
});

const structured = (id: string, extra: Record<string, unknown> = {}) =>
  JSON.stringify({
    agent_id: id,
    agent_name: `${id} Agent`,
    stage: 'outline',
    used_skills: [],
    confidence: 0.8,
    summary: `${id} 结论`,
    content_markdown: `## ${id}`,
    constraints: [],
    writeback_items: [],
    risks: [],
    questions: [],
    ...extra,
  });

describe('task graph validation', () => {
  it.each<[string, OutlineAgentTask[], string[]]>([
    ['an empty graph', [], ['任务图不能为空']],
    ['six tasks', ['a', 'b', 'c', 'd', 'e', 'f'].map((id) => task(id)), ['任务数量不能超过 5']],
    ['a duplicate id', [task('a'), task('a')], ['Agent ID 重复：a']],
    ['a blank id', [task(' ')], ['Agent ID 不能为空']],
    ['a self dependency', [task('a', { dependencies: ['a'] })], ['Agent 不能依赖自身：a']],
    ['an unknown dependency', [task('a', { dependencies: ['x'] })], ['依赖不存在：a -> x']],
    ['a cycle', [task('a', { dependencies: ['b'] }), task('b', { dependencies: ['c'] }), task('c', { dependencies: ['a'] })], ['任务依赖存在循环']],
    ['a sound chain', [task('a'), task('b', { dependencies: ['a'] })], []],
  ])('%s', (_, tasks, errors) => {
    expect(validateAgentTaskGraph(tasks).errors).toEqual(errors);
  });
});

describe('plans', () => {
  it('groups preferred skills by kind in the fixed order with falling priority', () => {
    const plan = planOutlineAgentsStatic({ preferredSkills: ['suspense-x', 'story-arc', 'male-hot', 'character-web', 'maps'], taskPrompt: '写一部长篇仙侠完整大纲' });
    expect(plan.map((t) => [t.id, t.priority, t.skillNames])).toEqual([
      ['outline-agent', 5, ['story-arc']],
      ['topic-agent', 4, ['male-hot']],
      ['character-agent', 3, ['character-web']],
      ['setting-agent', 2, ['maps']],
      ['foreshadowing-agent', 1, ['suspense-x']],
    ]);
    expect(plan.every((t) => t.writeToolsEnabled === false)).toBe(true);
  });

  it('gives a small local edit one agent, and no skills no plan', () => {
    expect(planOutlineAgentsStatic({ preferredSkills: ['a', 'b', 'c'], taskPrompt: '把第三章标题改短一点' }).map((t) => [t.dimension, t.skillNames])).toEqual([['局部调整', ['a', 'b']]]);
    expect(planOutlineAgentsStatic({ preferredSkills: [], taskPrompt: '写完整大纲' })).toEqual([]);
  });

  it.each<[string, string, string]>([
    ['prose', '好的，我来规划', '规划器未返回 JSON 对象'],
    ['no tasks', '{"plan": []}', '规划 JSON 缺少 tasks 数组'],
    ['a task without a prompt', '{"tasks":[{"id":"a","name":"甲","dimension":"主线"}]}', '第 1 个任务缺少 id、name、dimension 或 taskPrompt'],
    ['an unknown skill', '{"tasks":[{"id":"a","name":"甲","dimension":"主线","taskPrompt":"x","skillNames":["nope"]}]}', '规划使用了不存在的 Skill：nope'],
    ['an empty list', '```json\n[]\n```', '任务图不能为空'],
  ])('refuses a plan with %s', (_, reply, error) => {
    expect(parseAgentPlan(reply, ['known'], '写完整大纲')).toEqual({ ok: false, error });
  });

  it('reads snake_case tasks, kinds from dimensions and default priorities', () => {
    const reply = '```json\n{"tasks":[{"id":"a","agent_name":"人物","work_dimension":"人物关系","task_prompt":"x","skill_names":["known"]},{"id":"b","name":"审校","dimension":"终审","taskPrompt":"y","depends_on":["a"],"final_review":"true","priority":9}]}\n```';
    const got = parseAgentPlan(reply, ['known'], '写完整大纲');
    expect(got.ok && got.plan.map((t) => [t.id, t.kind, t.priority, t.dependencies, t.finalReview])).toEqual([
      ['a', 'character', 2, [], false],
      ['b', 'outline', 9, ['a'], true],
    ]);
  });
});

describe('reading a sub-agent reply', () => {
  const t = task('outline', { dimension: '主线' });
  it('accepts the template’s empty lists as a structured result', () => {
    const got = readAgentResult(structured('outline'), t);
    expect(got.ok && [got.result.confidence, got.result.summary, got.result.risks]).toEqual([0.8, 'outline 结论', []]);
  });

  it.each<[string, string, string]>([
    ['plain Markdown', '## 主线\n第一卷入门\n第二卷', '子 Agent 未按结构化 JSON 协议输出，已按 Markdown 内容容错接入：结构化输出必须是 JSON 对象。'],
    ['broken JSON', '{"agent_id": "x", ', '子 Agent 未按结构化 JSON 协议输出，已按 Markdown 内容容错接入：结构化输出 JSON 解析失败'],
    ['a null field', structured('o', { summary: null }), '子 Agent 未按结构化 JSON 协议输出，已按 Markdown 内容容错接入：子 Agent 输出缺少必要字段：summary'],
  ])('takes %s as a Markdown result at 0.55', (_, reply, risk) => {
    const got = readAgentResult(reply, t);
    expect(got.ok).toBe(true);
    if (!got.ok) return;
    expect(got.result.confidence).toBe(0.55);
    expect(got.result.stage).toBe('主线');
    expect(got.result.risks[0].startsWith(risk)).toBe(true);
  });

  it('uses the first two lines as the summary and fails an empty reply', () => {
    const got = readAgentResult('## 主线\n\n第一卷入门\n第二卷', t);
    expect(got.ok && got.result.summary).toBe('主线；第一卷入门');
    expect(readAgentResult('  ', t)).toEqual({ ok: false, error: '子 Agent 未返回内容：outline Agent。请重试结构化输出。' });
  });
});

/** Sub-agents whose replies the test releases one by one. */
function controlled() {
  const pending = new Map<string, { resolve: (s: string) => void; reject: (e: Error) => void; prompt: string }>();
  let running = 0;
  let peak = 0;
  const starts: string[] = [];
  const runSubAgent = vi.fn((t: OutlineAgentTask, prompt: string) => {
    running++;
    peak = Math.max(peak, running);
    starts.push(t.id);
    return new Promise<string>((resolve, reject) => {
      pending.set(t.id, {
        prompt,
        resolve: (s) => {
          running--;
          pending.delete(t.id);
          resolve(s);
        },
        reject: (e) => {
          running--;
          pending.delete(t.id);
          reject(e);
        },
      });
    });
  });
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return { pending, runSubAgent, starts, peak: () => peak, tick };
}

describe('running the sub-agents', () => {
  it('never runs more than three, starts by priority then plan order, and lets a failed dependency’s dependent run', async () => {
    const c = controlled();
    const plan = [task('a', { priority: 1 }), task('b', { priority: 3 }), task('c', { priority: 3 }), task('d', { priority: 2 }), task('e', { priority: 1, dependencies: ['b'] })];
    const merge = vi.fn(async (results: readonly AgentResult[]) => `合并 ${results.map((r) => r.agentId).join(',')}`);
    const outcome = runOutlineMultiAgentWorkflow({ plan, userTask: '写大纲', runSubAgent: c.runSubAgent, mergeResults: merge, maxConcurrency: 9 });
    await c.tick();
    expect(c.starts).toEqual(['b', 'c', 'd']);
    c.pending.get('b')!.reject(new Error('超时'));
    await c.tick();
    c.pending.get('b')!.reject(new Error('又超时'));
    await c.tick();
    expect(c.starts).toEqual(['b', 'c', 'd', 'b', 'a']);
    for (const id of ['c', 'd', 'a']) c.pending.get(id)!.resolve(structured(id));
    await c.tick();
    expect(c.pending.get('e')!.prompt).toContain('## 缺失依赖风险\n- b：又超时');
    c.pending.get('e')!.resolve(structured('e'));
    const done = await outcome;
    expect(c.peak()).toBe(3);
    expect(done.mode).toBe('multi-agent');
    expect(done.finalText).toBe('合并 a,c,d,e');
    expect(done.failedAgents).toEqual([{ id: 'b', name: 'b Agent', error: '又超时' }]);
  });

  it('passes a dependency’s conclusion downstream', async () => {
    const prompts: string[] = [];
    await runOutlineMultiAgentWorkflow({
      plan: [task('a', { dimension: '主线' }), task('b', { dependencies: ['a'] })],
      userTask: 'x',
      runSubAgent: async (t, p) => (prompts.push(p), structured(t.id, { constraints: ['不写穿越'] })),
      mergeResults: async () => 'ok',
    });
    expect(prompts[1]).toContain('## 上游依赖结论\n### 主线\n结论：a 结论\n约束：不写穿越\n## a');
  });

  it('falls back on a merge failure and keeps a resumable plan; resume reruns only the failed task', async () => {
    const plan = [task('a'), task('b'), task('c')];
    const fallback = vi.fn(async () => '单 Agent 正文');
    const first = await runOutlineMultiAgentWorkflow({
      plan,
      userTask: 'x',
      runSubAgent: async (t) => {
        if (t.id === 'a') return structured('a');
        throw new Error(`${t.id} 失败`);
      },
      mergeResults: async () => {
        throw new Error('上下文过长');
      },
      runSingleAgentFallback: fallback,
    });
    expect(first.mode).toBe('single-agent-fallback');
    expect(first.finalText).toBe('单 Agent 正文');
    expect(first.fallbackReason).toBe('合并 Agent 失败：上下文过长');
    expect(first.failureDetails).toEqual(['b Agent：b 失败', 'c Agent：c 失败', '合并 Agent：上下文过长']);
    expect(first.resumeablePlan?.failedAgentIds).toEqual(['b', 'c']);

    const ran: string[] = [];
    const resumed = await resumeOutlineMultiAgentWorkflow({
      plan,
      userTask: 'x',
      completedResults: first.resumeablePlan!.completedResults,
      failedAgentIds: first.resumeablePlan!.failedAgentIds,
      runSubAgent: async (t) => (ran.push(t.id), structured(t.id)),
      mergeResults: async (results) => results.map((r) => r.agentId).join('+'),
      runSingleAgentFallback: fallback,
    });
    expect(ran.sort()).toEqual(['b', 'c']);
    expect(resumed).toMatchObject({ mode: 'multi-agent', finalText: 'a+b+c' });
    expect(fallback).toHaveBeenCalledTimes(1);
  });

  it('ends a resume without results instead of falling back', async () => {
    const fallback = vi.fn(async () => 'x');
    const out = await resumeOutlineMultiAgentWorkflow({
      plan: [task('a')],
      userTask: 'x',
      completedResults: [],
      failedAgentIds: ['a'],
      runSubAgent: async () => '',
      mergeResults: async () => 'never',
      runSingleAgentFallback: fallback,
    });
    expect(out).toMatchObject({ finalText: '', fallbackReason: '续传后仍无成功结果。' });
    expect(fallback).not.toHaveBeenCalled();
  });

  it('falls back with the planning error when no skills and no usable planner leave an empty graph', async () => {
    const planned = parseAgentPlan('抱歉', [], '写完整大纲');
    const plan = planned.ok ? planned.plan : planOutlineAgentsStatic({ preferredSkills: [], taskPrompt: '写完整大纲' });
    const fallback = vi.fn(async (reason: string) => reason);
    const out = await runOutlineMultiAgentWorkflow({ plan, userTask: '写完整大纲', runSubAgent: vi.fn(), mergeResults: vi.fn(), runSingleAgentFallback: fallback });
    expect(out.fallbackReason).toBe('多 Agent 规划失败：任务图不能为空');
    expect(out.finalText).toBe('多 Agent 规划失败：任务图不能为空');
  });
});

describe('merge blocks', () => {
  it('writes each result with its risks and write-back items and keeps the first block however long', () => {
    const base = readAgentResult(structured('a', { risks: ['冲突'], writeback_items: [{ type: '人物', name: '林风', content: '主角', target_folder: '人物小传' }] }), task('a'));
    const r = base.ok ? base.result : (null as never);
    expect(mergeBlocks([r])).toBe('## a Agent\n摘要：a 结论\n置信度：0.8\n冲突与风险：冲突\n## 写回项\n### 林风\n类型：人物\n目标：人物小传\n主角\n## a');
    const huge = { ...r, contentMarkdown: 'x'.repeat(47990) };
    expect(mergeBlocks([huge, r]).includes('## a Agent\n摘要：a 结论\n置信度：0.8\n冲突与风险：冲突\n## 写回项')).toBe(true);
    expect(mergeBlocks([huge, r]).length).toBeLessThan(49000);
  });
});

describe('masking and card texts', () => {
  it.each([
    ['{"api_key": "sk-123"}', '{"api_key": "***"}'],
    ['{"Access-Token":"abc"}', '{"Access-Token":"***"}'],
    ['Authorization: Bearer sk-abc', 'Authorization: Bearer ***'],
    ['authorization=xyz', 'authorization=***'],
    ['请求失败 bearer abc.def', '请求失败 bearer ***'],
    ['password=hunter2, 重试', 'password=***, 重试'],
    ['普通错误：超时', '普通错误：超时'],
  ])('%s', (text, masked) => {
    expect(maskSecrets(text)).toBe(masked);
  });

  it('keeps the first line and cuts long ones', () => {
    expect(cardText('\n  第一行 token: abc\n第二行')).toBe('第一行 token: ***');
    expect(cardText('字'.repeat(161))).toBe(`${'字'.repeat(157)}...`);
    expect(cardText('字'.repeat(160))).toBe('字'.repeat(160));
  });
});

describe('the run record and card', () => {
  const plan = [task('a'), task('b')];
  const events: SchedulerEvent[] = [
    { type: 'running', id: 'a', attempt: 1 },
    { type: 'running', id: 'b', attempt: 1 },
    { type: 'completed', id: 'a', result: readAgentResult(structured('a'), plan[0]).ok ? (readAgentResult(structured('a'), plan[0]) as { result: AgentResult }).result : (null as never) },
    { type: 'retrying', id: 'b', attempt: 2, error: 'x' },
    { type: 'failed', id: 'b', error: 'Authorization: Bearer sk-live' },
  ];
  const record = events.reduce((r, e) => applySchedulerEvent(r, e, 1), startRunRecord(plan, 3));

  it('shows agents, counts and masked errors while running', () => {
    render(<MultiAgentRunCard run={record} />);
    expect(screen.getByText('完成：1/2')).toBeTruthy();
    expect(screen.getByText('失败：1')).toBeTruthy();
    expect(screen.getByText('Authorization: Bearer ***')).toBeTruthy();
    expect(screen.queryByText(/sk-live/)).toBeNull();
  });

  it('says a provider refusal in Chinese and keeps the masked answer as its detail', () => {
    const refused = applySchedulerEvent(record, { type: 'failed', id: 'b', error: 'HTTP 401: Unauthorized — {"error":{"api_key":"sk-live-123456"}}' }, 2);
    render(<MultiAgentRunCard run={refused} />);
    const row = screen.getByText(/API Key 无效或已过期/);
    expect(row.getAttribute('title')).toContain('HTTP 401');
    expect(row.getAttribute('title')).not.toContain('sk-live-123456');
    expect(screen.queryByText(/Unauthorized/)).toBeNull();
  });

  it('after a fallback offers resume and the folded diagnosis', () => {
    const outcome = {
      mode: 'single-agent-fallback' as const,
      finalText: '',
      successfulAgents: [(events[2] as { result: AgentResult }).result],
      failedAgents: [{ id: 'b', name: 'b Agent', error: 'x' }],
      fallbackReason: '合并 Agent 失败：y',
      failureDetails: ['b Agent：x', 'b Agent：x'],
      resumeablePlan: { plan, completedResults: [], failedAgentIds: ['b'] },
    };
    const finished = finishRunRecord(record, outcome, 2);
    expect(finished.merge.status).toBe('skipped');
    const onResume = vi.fn();
    render(<MultiAgentRunCard run={finished} onResume={onResume} />);
    expect(screen.getByText('多 Agent 生成失败，已自动切换为普通生成。')).toBeTruthy();
    fireEvent.click(screen.getByText('继续未完成的任务'));
    expect(onResume).toHaveBeenCalled();
    fireEvent.click(screen.getByText('查看详情'));
    const region = screen.getByRole('region', { name: '多 Agent 失败诊断详情' });
    expect(region.textContent).toContain('完成 1/2，失败 1');
    expect(region.textContent?.match(/b Agent：x/g)).toHaveLength(1);
  });
});

describe('context slices', () => {
  const pack = { 本轮任务: '写卷纲', 作品灵魂: '', 主线大纲: '主线', 角色当前状态: '林风重伤', 伏笔状态: '玉佩未收', 最近摘要: '第三章' };

  it.each([
    ['character', '## 本轮任务\n写卷纲\n\n## 主线大纲\n主线\n\n## 角色当前状态\n林风重伤\n\n## 最近摘要\n第三章'],
    ['foreshadowing', '## 本轮任务\n写卷纲\n\n## 主线大纲\n主线\n\n## 伏笔状态\n玉佩未收\n\n## 最近摘要\n第三章'],
    ['topic', '## 本轮任务\n写卷纲\n\n## 主线大纲\n主线'],
  ] as const)('a %s agent sees only its sections', (kind, text) => {
    expect(agentContextSlice(kind, pack)).toBe(text);
  });

  it('keeps head and tail of an over-long slice around the mark', () => {
    const out = agentContextSlice('outline', { 本轮任务: '头'.repeat(6000), 伏笔状态: '尾'.repeat(6000) });
    expect(out.length).toBe(8000);
    expect(out.startsWith('## 本轮任务\n头')).toBe(true);
    expect(out.endsWith('尾')).toBe(true);
    expect(out).toContain('\n\n[局部上下文已压缩]\n\n');
  });
});
