import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useOutlineChatStore } from '../outline-chat-store';
import { REASONING_ONLY_TEXT, STOPPED_SUFFIX } from '../turn-outcome';
import { REPEATED_INTENT_ERROR } from '../turn-protocols';
import { NO_MODEL_TEXT, NO_TOOLS_TEXT } from './outline-turn';
import { useOutlineTurnStore } from './turn-store';
import { block, errorNotices, harness, lastReply, LLM, messagesOf, resetTurnState, runOf, until } from './turn-test-support';

let conv = '';
const THINKING = 'Let me think about the structure of this outline. I need to plan the chapters first.\n\nI should consider the pacing.';
beforeEach(() => {
  conv = resetTurnState();
});

const toolNames = (call: { config: { tools: Array<{ name: string }> } }) => call.config.tools.map((t) => t.name);

describe('starting a turn', () => {
  it('refuses to send while the conversation runs, changing nothing', async () => {
    const h = harness();
    const first = h.turn.send('帮我想想开篇');
    await until(() => h.calls[0]);
    const before = messagesOf(conv).length;
    expect(await h.turn.send('再问一句')).toEqual({ started: false, sent: false });
    expect(messagesOf(conv)).toHaveLength(before);
    expect(h.calls).toHaveLength(1);
    h.calls[0].finish('好的');
    expect(await first).toEqual({ started: true, sent: true });
  });

  it.each([
    ['a model without tool calls', { llm: { ...LLM, model: 'no-tools-model' } }, NO_TOOLS_TEXT],
    ['no usable model', { usable: false }, NO_MODEL_TEXT],
    ['no model at all', { llm: null }, NO_MODEL_TEXT],
  ])('%s answers in the conversation and starts no run', async (_n, over, text) => {
    const h = harness(over);
    expect(await h.turn.send('生成故事大纲')).toEqual({ started: false, sent: false });
    expect(h.calls).toHaveLength(0);
    expect(messagesOf(conv).map((m) => [m.role, m.content])).toEqual([['assistant', text]]);
    expect(runOf(conv)?.status).not.toBe('running');
  });

  it('never offers the write tools, and a follow-up question reads nothing again', async () => {
    const h = harness({ mode: 'fast' });
    const first = h.turn.send('帮我想想开篇');
    await until(() => h.calls[0]);
    expect(toolNames(h.calls[0])).toContain('read_outline');
    h.calls[0].finish('开篇可以从雨夜写起。');
    await first;
    const second = h.turn.send('那主角呢？');
    await until(() => h.calls[1]);
    const names = toolNames(h.calls[1]);
    for (const t of ['write_chapter', 'write_memory', 'write_outline_node', 'read_outline', 'read_chapter', 'apply_skill']) expect(names).not.toContain(t);
    expect(lastReply(conv)?.sources).toContain('上下文: 已复用上次上下文');
    h.calls[1].finish('主角是少年剑客。');
    await second;
    expect(toolNames(h.calls[0]).filter((n) => n.startsWith('write_'))).toEqual([]);
  });

  it('shows the typed text and sends the system-written one, and titles the conversation after the first visible message', async () => {
    const h = harness();
    const done = h.turn.send('请生成故事大纲（系统写的长请求）', [], { userDisplayText: '生成故事大纲', systemGenerated: true });
    await until(() => h.calls[0]);
    const user = messagesOf(conv)[0];
    expect(user.content).toBe('生成故事大纲');
    expect(user.modelContent).toBe('请生成故事大纲（系统写的长请求）');
    expect(h.calls[0].messages.at(-1)?.content).toBe('请生成故事大纲（系统写的长请求）');
    h.calls[0].finish('# 故事大纲\n\n正文');
    await done;
    expect(useOutlineChatStore.getState().conversations[0].title).toBe('生成故事大纲');
    expect(lastReply(conv)?.generationTiming).toMatchObject({ finishedAt: expect.any(Number) });
  });
});

describe('reasoning-only replies', () => {
  it('retries once with reasoning off, then fails with the reasoning-only text and one notice', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].finish(THINKING);
    await until(() => h.calls[1]);
    expect(h.calls[1].config.llmConfig.reasoning?.mode).toBe('off');
    expect(useOutlineTurnStore.getState().status[conv]).toContain('正在关闭 reasoning 重试');
    h.calls[1].finish(THINKING);
    expect(await done).toEqual({ started: true, sent: false });
    expect(h.calls).toHaveLength(2);
    expect(lastReply(conv)?.content).toBe(`生成失败：${REASONING_ONLY_TEXT}`);
    expect(errorNotices(h.notify)).toHaveLength(1);
    expect(errorNotices(h.notify)[0][2]).toMatchObject({ title: '大纲生成失败', persistent: true });
    expect(runOf(conv)?.status).toBe('failed');
    expect(useOutlineTurnStore.getState().status[conv]).toBeUndefined();
  });

  it('takes the content of the retry when the model answers the second time', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].finish(THINKING);
    await until(() => h.calls[1]);
    h.calls[1].finish('# 总纲\n\n少年离乡。');
    expect(await done).toEqual({ started: true, sent: true });
    expect(lastReply(conv)?.content).toBe('# 总纲\n\n少年离乡。');
    expect(errorNotices(h.notify)).toHaveLength(0);
  });

  it('does not retry a model whose reasoning is already off', async () => {
    const h = harness({ mode: 'fast', llm: { ...LLM, reasoning: { mode: 'off' } } });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].finish(THINKING);
    await done;
    expect(h.calls).toHaveLength(1);
    expect(lastReply(conv)?.content).toBe(`生成失败：${REASONING_ONLY_TEXT}`);
  });
});

describe('stops and failures', () => {
  it('a stop mid-stream keeps the streamed text with the stop line and shows no notice', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].stream('# 总纲\n\n第一卷');
    h.turn.stop();
    await done;
    // A late token of the stopped run changes nothing.
    h.calls[0].callbacks.onTextToken?.('迟到的字');
    expect(lastReply(conv)?.content).toBe(`# 总纲\n\n第一卷\n\n---\n\n${STOPPED_SUFFIX}`);
    expect(lastReply(conv)?.isAgentRunning).toBe(false);
    expect(errorNotices(h.notify)).toHaveLength(0);
    expect(runOf(conv)?.status).toBe('idle');
    expect(useOutlineChatStore.getState().streamingContents[conv]).toBeUndefined();
  });

  it.each([
    ['an error that merely says "aborted"', 'connection aborted'],
    ['a plain provider error', '401 Unauthorized'],
  ])('%s fails the reply with the notice', async (_n, message) => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].stream('# 总纲');
    h.calls[0].fail(new Error(message));
    await done;
    expect(lastReply(conv)?.content).toBe(`# 总纲\n\n---\n\n⚠️ 生成中断：${message}`);
    expect(errorNotices(h.notify).map((c) => c[1])).toEqual([message]);
    expect(runOf(conv)).toMatchObject({ status: 'failed', error: message });
  });

  it('a failure before any text says so in the reply', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].fail(new Error('网络不可用'));
    await done;
    expect(lastReply(conv)?.content).toBe('生成失败：网络不可用');
  });

  it('a truncated reply keeps its text with the notice and offers no save dialog', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].stream('# 总纲\n\n第一卷 少年离乡');
    h.calls[0].fail(new Error('输出被截断：达到最大输出 token'));
    expect(await done).toEqual({ started: true, sent: true });
    const content = lastReply(conv)?.content ?? '';
    expect(content.startsWith('# 总纲\n\n第一卷 少年离乡\n\n---\n\n⚠️ **注意**：输出被截断：达到最大输出 token')).toBe(true);
    expect(content).toContain('您可以在新消息中输入"继续"');
    expect(h.detectSave).not.toHaveBeenCalled();
    expect(errorNotices(h.notify)).toHaveLength(0);
  });

  it('a finished generation reply is offered for saving, an empty one reads as no content', async () => {
    const h = harness({ mode: 'fast' });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].finish('# 总纲\n\n正文');
    await done;
    expect(h.detectSave).toHaveBeenCalledWith(conv, '# 总纲\n\n正文', expect.any(Function));
    const again = h.turn.send('再来');
    await until(() => h.calls[1]);
    h.calls[1].finish('');
    await again;
    expect(lastReply(conv)?.content).toBe('AI大纲未返回内容。');
  });
});

describe('protocols of the standard workflow', () => {
  it('a generation reply carrying intent_clarity shows the repeated-analysis error and starts nothing more', async () => {
    const h = harness();
    const done = h.turn.send('生成故事大纲', [], { intentPhase: 'generation' });
    await until(() => h.calls[0]);
    h.calls[0].finish(`# 故事大纲\n${block('intent_clarity', { clarity: 'clear', module: '故事大纲', detectedScope: '全书' })}`);
    await done;
    await new Promise((r) => setTimeout(r, 5));
    expect(lastReply(conv)?.intentProtocolError).toBe(REPEATED_INTENT_ERROR);
    expect(h.calls).toHaveLength(1);
    expect(h.detectSave).not.toHaveBeenCalled();
  });

  it('"clear" schedules exactly one internal generation turn after the run has finished', async () => {
    const h = harness();
    const phases: string[] = [];
    const unsubscribe = useOutlineTurnStore.subscribe((s) => {
      const p = s.phases[conv];
      if (p && p !== phases.at(-1)) phases.push(p);
    });
    h.turn.workflow.move(conv, 'intent_analysis');
    const done = h.turn.send('生成故事大纲', [], { intentPhase: 'intent_analysis' });
    await until(() => h.calls[0]);
    h.calls[0].finish(block('intent_clarity', { clarity: 'clear', module: '故事大纲', analysis: '够了', detectedScope: '全书总纲' }));
    expect(await done).toEqual({ started: true, sent: true });
    await until(() => h.calls[1]);
    expect(lastReply(conv)?.intentPhase).toBe('generation');
    const request = messagesOf(conv).filter((m) => m.role === 'user')[1];
    expect(request.visibility).toBe('internal');
    expect(request.modelContent).toContain('全书总纲');
    expect(messagesOf(conv)[1].intentClarityResult).toMatchObject({ clarity: 'clear', module: '故事大纲' });
    // The analysis moved on to the sufficiency check, and the end of its turn set the phase back.
    expect(phases).toEqual(['intent_analysis', 'sufficiency_check', 'idle']);
    h.calls[1].finish('# 故事大纲\n\n正文');
    await until(() => runOf(conv)?.status === 'idle');
    await new Promise((r) => setTimeout(r, 5));
    expect(h.calls).toHaveLength(2);
    expect(useOutlineTurnStore.getState().phases[conv]).toBe('idle');
    unsubscribe();
  });

  it('an intent turn without its block shows the format error and schedules nothing', async () => {
    const h = harness();
    const done = h.turn.send('生成故事大纲', [], { intentPhase: 'intent_analysis' });
    await until(() => h.calls[0]);
    h.calls[0].finish('我觉得可以直接写。');
    await done;
    await new Promise((r) => setTimeout(r, 5));
    expect(lastReply(conv)?.intentProtocolError).toBe('意图分析格式无效，尚未开始生成：模型未返回 intent_clarity 协议块');
    expect(lastReply(conv)?.nextStepRecommendation).toBeUndefined();
    expect(h.calls).toHaveLength(1);
  });
});

describe('regenerating a reply', () => {
  it('replaces the reply with a new run of the same request and sends the negative signal', async () => {
    const negativeFeedback = vi.fn();
    const h = harness({ mode: 'fast' }, { negativeFeedback });
    const done = h.turn.send('写个总纲');
    await until(() => h.calls[0]);
    h.calls[0].finish('# 总纲\n\n旧版本');
    await done;
    const index = messagesOf(conv).findIndex((m) => m.role === 'assistant');
    const again = h.turn.regenerate(index);
    await until(() => h.calls[1]);
    expect(h.calls[1].messages.at(-1)?.content).toBe('写个总纲');
    h.calls[1].finish('# 总纲\n\n新版本');
    await again;
    expect(negativeFeedback).toHaveBeenCalledTimes(1);
    expect(messagesOf(conv).map((m) => m.content)).toEqual(['写个总纲', '# 总纲\n\n新版本']);
    expect(runOf(conv)?.status).toBe('idle');
  });
});
