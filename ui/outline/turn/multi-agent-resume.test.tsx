import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { AgentResult, OutlineAgentTask } from '../multi-agent';
import { applyMergePhase, applySchedulerEvent, finishRunRecord, startRunRecord, type MultiAgentRun } from '../multi-agent-record';
import { useOutlineChatStore } from '../outline-chat-store';
import type { OutlineMessage } from '../outline-chat-types';
import { OutlineMessageView, type OutlineMessageHandlers } from '../OutlineMessageView';
import { RESUME_FAILED_TEXT, RESUME_NO_MODEL_TEXT } from './outline-turn';
import { errorNotices, harness, lastReply, resetTurnState, runOf, until } from './test-support/turn-harness';

const task = (id: string, name: string): OutlineAgentTask => ({
  id,
  name,
  kind: 'outline',
  dimension: name,
  skillNames: [],
  taskPrompt: `负责${name}`,
  dependencies: [],
  priority: 1,
  finalReview: false,
  writeToolsEnabled: false,
});
const result = (t: OutlineAgentTask): AgentResult => ({
  agentId: t.id,
  agentName: t.name,
  stage: 'outline',
  usedSkills: [],
  confidence: 0.8,
  summary: `${t.name}已完成`,
  contentMarkdown: `## ${t.name}\n${t.name}正文`,
  constraints: [],
  writebackItems: [],
  risks: [],
  questions: [],
});

const PLAN = [task('world', '世界观'), task('cast', '人物'), task('plot', '主线')];
const SINGLE_REPLY = '# 大纲\n单 Agent 正文';

/** A wizard reply whose 人物 agent failed twice and whose merge failed: the single agent wrote it. */
function fallbackRecord(): MultiAgentRun {
  const [world, cast, plot] = PLAN;
  let run = startRunRecord(PLAN, 3);
  run = applySchedulerEvent(run, { type: 'completed', id: world.id, result: result(world) }, 1);
  run = applySchedulerEvent(run, { type: 'failed', id: cast.id, error: '服务繁忙 api_key=sk-live-123' }, 2);
  run = applySchedulerEvent(run, { type: 'completed', id: plot.id, result: result(plot) }, 3);
  run = applyMergePhase(run, 'error', '上下文过长', 4);
  return finishRunRecord(
    run,
    {
      mode: 'single-agent-fallback',
      finalText: SINGLE_REPLY,
      successfulAgents: [result(world), result(plot)],
      failedAgents: [{ id: cast.id, name: cast.name, error: '服务繁忙 api_key=sk-live-123' }],
      fallbackReason: '合并 Agent 失败：上下文过长',
      failureDetails: ['人物：服务繁忙 api_key=sk-live-123', '合并 Agent：上下文过长'],
      resumeablePlan: { plan: PLAN, completedResults: [result(world), result(plot)], failedAgentIds: [cast.id] },
    },
    5,
  );
}

let conv = '';
const REPLY_ID = 'reply-1';
beforeEach(() => {
  conv = resetTurnState();
  const s = useOutlineChatStore.getState();
  s.addMessage(conv, { id: 'user-1', role: 'user', content: '按向导生成完整大纲' });
  s.addMessage(conv, { id: REPLY_ID, role: 'assistant', content: SINGLE_REPLY, multiAgentRun: fallbackRecord() as unknown as Record<string, unknown> });
});
afterEach(cleanup);

const record = () => lastReply(conv)?.multiAgentRun as unknown as MultiAgentRun;
const settle = () => new Promise((r) => setTimeout(r, 5));

function LiveReply({ handlers }: { handlers: OutlineMessageHandlers }) {
  const message = useOutlineChatStore((s) => s.conversations.find((c) => c.id === conv)?.messages.find((m) => m.id === REPLY_ID)) as OutlineMessage;
  const running = useOutlineChatStore((s) => s.runStates[conv]?.status === 'running');
  return <OutlineMessageView conversationId={conv} message={message} running={running} mode="standard" cardsDisabledReason={running ? '当前会话正在生成' : null} handlers={handlers} />;
}

const noop = () => undefined;
const handlersWith = (resume: (id: string) => unknown): OutlineMessageHandlers => ({
  saveAsOutline: noop,
  regenerate: noop,
  confirmToolWrite: noop,
  rejectToolWrite: noop,
  chooseIntentOption: noop,
  continueGeneration: noop,
  submitPlanAnswers: noop,
  confirmPlan: noop,
  cancelPlan: noop,
  submitDiscussAnswers: noop,
  confirmDiscussion: noop,
  chooseNextStep: noop,
  resumeMultiAgentRun: resume,
  focusComposer: noop,
});

describe('the run card under a multi-agent reply', () => {
  it('shows the failed sub-agent with its secret masked, and resuming runs only that task once', async () => {
    const h = harness();
    render(<LiveReply handlers={handlersWith((id) => h.turn.resume(id))} />);
    expect(screen.getByText('多 Agent 生成失败，已自动切换为普通生成。')).toBeTruthy();
    fireEvent.click(screen.getByText('查看详情'));
    const region = screen.getByRole('region', { name: '多 Agent 失败诊断详情' });
    expect(region.textContent).toContain('完成 2/3，失败 1');
    expect(region.textContent).toContain('人物 · 失败');
    expect(region.textContent).toContain('api_key=***');
    expect(region.textContent).not.toContain('sk-live');

    const resume = screen.getByText('继续未完成的任务');
    fireEvent.click(resume);
    fireEvent.click(resume);
    const sub = await until(() => h.calls[0]);
    expect(String(sub.messages.at(-1)?.content)).toContain('负责人物');
    const tools = (sub.config as unknown as { tools: Array<{ name: string }> }).tools.map((t) => t.name);
    expect(tools).not.toContain('write_chapter');
    // while it runs the card follows the live record: no second resume is offered
    await waitFor(() => expect(screen.queryByText('继续未完成的任务')).toBeNull());
    expect(record().agents.find((a) => a.id === 'cast')?.status).toBe('running');
    sub.finish('## 人物\n林风，少年剑客');

    const merge = await until(() => h.calls[1]);
    const mergeInput = String(merge.messages.at(-1)?.content);
    for (const part of ['## 世界观', '## 人物', '## 主线', '林风，少年剑客']) expect(mergeInput).toContain(part);
    merge.stream('# 合并大纲\n');
    merge.finish('# 合并大纲\n世界观、人物、主线齐备');
    await until(() => runOf(conv)?.status !== 'running');
    await settle();

    expect(h.calls).toHaveLength(2);
    expect(lastReply(conv)?.content).toBe('# 合并大纲\n世界观、人物、主线齐备');
    expect(record().status).toBe('done');
    expect(record().resumeablePlan).toBeUndefined();
    expect(record().agents.map((a) => a.status)).toEqual(['done', 'done', 'done']);
    expect(screen.queryByText('继续未完成的任务')).toBeNull();
    expect(screen.getByText('完成：3/3')).toBeTruthy();
    expect(errorNotices(h.notify)).toHaveLength(0);
  });
});

describe('resuming a run that cannot finish', () => {
  it('without a usable model says so and leaves the reply and its record alone', async () => {
    const h = harness({ usable: false });
    await h.turn.resume(REPLY_ID);
    expect(h.calls).toHaveLength(0);
    expect(errorNotices(h.notify).map((c) => c[1])).toEqual([RESUME_NO_MODEL_TEXT]);
    expect(record().resumeablePlan?.failedAgentIds).toEqual(['cast']);
    expect(lastReply(conv)?.content).toBe(SINGLE_REPLY);
  });

  it('whose merge fails keeps the single-agent reply, the reason and the resumable plan', async () => {
    const h = harness();
    const done = h.turn.resume(REPLY_ID);
    (await until(() => h.calls[0])).finish('人物设定');
    const merge = await until(() => h.calls[1]);
    merge.stream('# 合并到一半');
    expect(lastReply(conv)?.content).toBe('# 合并到一半');
    merge.fail(new Error('服务繁忙'));
    await done;
    expect(lastReply(conv)?.content).toBe(SINGLE_REPLY);
    expect(record().status).toBe('fallback');
    expect(record().fallbackReason).toBe('合并 Agent 失败：服务繁忙');
    expect(record().resumeablePlan?.completedResults.map((r) => r.agentId)).toEqual(['world', 'cast', 'plot']);
    expect(runOf(conv)?.status).not.toBe('running');
    expect(useOutlineChatStore.getState().streamingContents[conv] ?? '').toBe('');
  });

  it('stopped by the writer restores the reply and its record without a failure notice', async () => {
    const h = harness();
    const done = h.turn.resume(REPLY_ID);
    await until(() => h.calls[0]);
    expect(record().status).toBe('running');
    h.turn.stop();
    await done;
    expect(lastReply(conv)?.content).toBe(SINGLE_REPLY);
    expect(record().resumeablePlan?.failedAgentIds).toEqual(['cast']);
    expect(lastReply(conv)?.isAgentRunning).toBe(false);
    expect(errorNotices(h.notify).filter((c) => c[1] === RESUME_FAILED_TEXT)).toHaveLength(0);
  });

  it('whose failed sub-agent fails again still merges the others', async () => {
    const h = harness();
    const done = h.turn.resume(REPLY_ID);
    const sub = await until(() => h.calls[0]);
    sub.fail(new Error('服务繁忙'));
    const retry = await until(() => h.calls[1]);
    retry.fail(new Error('服务繁忙'));
    const merge = await until(() => h.calls[2]);
    merge.finish('# 合并大纲\n缺人物');
    await done;
    expect(lastReply(conv)?.content).toBe('# 合并大纲\n缺人物');
    expect(record().status).toBe('done');
    expect(record().agents.find((a) => a.id === 'cast')?.status).toBe('error');
    expect(errorNotices(h.notify)).toHaveLength(0);
  });
});
