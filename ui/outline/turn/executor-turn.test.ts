// The turn over the real agent executor, with only the provider's stream scripted: what the
// executor reports for a finished answer, a thinking-only answer, a truncated answer and a stop must
// be what the turn expects of it.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { AgentExecutor, type StreamChatFn } from '../../agent/agent-executor';
import type { StreamChatCallbacks } from '../../llm/types';
import { STOPPED_SUFFIX } from './turn-outcome';
import { errorNotices, harness, lastReply, resetTurnState, runOf, until } from './test-support/turn-harness';

let conv = '';
beforeEach(() => {
  conv = resetTurnState();
});

type Script = (callbacks: StreamChatCallbacks, signal?: AbortSignal) => Promise<void> | void;

function executor(scripts: Script[]) {
  const calls: Array<{ reasoning?: string }> = [];
  const streamChat: StreamChatFn = async (_config, _messages, callbacks, signal, options) => {
    calls.push({ reasoning: (options?.reasoning as { mode?: string } | undefined)?.mode ?? _config.reasoning?.mode });
    const script = scripts[calls.length - 1] ?? ((cb: StreamChatCallbacks) => cb.onDone?.());
    await script(callbacks, signal);
  };
  return { runner: new AgentExecutor({ streamChat }), calls };
}

const THINKING = 'Let me think about the structure of this outline. I need to plan the chapters first.\n\nI should consider the pacing.';

describe('the outline turn over the agent executor', () => {
  it('a finished answer becomes the reply', async () => {
    const { runner } = executor([(cb) => (cb.onToken('# 总纲\n\n'), cb.onToken('少年离乡。'), cb.onDone?.())]);
    const h = harness({ mode: 'fast' }, { runner });
    expect(await h.turn.send('写个总纲')).toEqual({ started: true, sent: true });
    expect(lastReply(conv)?.content).toBe('# 总纲\n\n少年离乡。');
    expect(runOf(conv)?.status).toBe('idle');
  });

  it('a thinking-only answer is asked again with reasoning off', async () => {
    const { runner, calls } = executor([(cb) => (cb.onToken(THINKING), cb.onDone?.()), (cb) => (cb.onToken('# 总纲\n\n正文'), cb.onDone?.())]);
    const h = harness({ mode: 'fast' }, { runner });
    await h.turn.send('写个总纲');
    expect(calls.map((c) => c.reasoning)).toEqual([undefined, 'off']);
    expect(lastReply(conv)?.content).toBe('# 总纲\n\n正文');
  });

  it('a truncated answer keeps its text with the notice', async () => {
    const { runner } = executor([(cb) => (cb.onToken('# 总纲\n\n第一卷'), cb.onError?.(new Error('输出被截断：已达到最大输出 token')))]);
    const h = harness({ mode: 'fast' }, { runner });
    expect(await h.turn.send('写个总纲')).toEqual({ started: true, sent: true });
    expect(lastReply(conv)?.content).toContain('# 总纲\n\n第一卷\n\n---\n\n⚠️ **注意**：输出被截断');
    expect(errorNotices(h.notify)).toHaveLength(0);
  });

  it('a stop while the provider streams keeps the text and reports nothing', async () => {
    let release: () => void = () => undefined;
    const { runner } = executor([
      (cb, signal) =>
        new Promise<void>((resolve) => {
          cb.onToken('# 总纲\n\n开头');
          release = resolve;
          signal?.addEventListener('abort', () => {
            cb.onError?.(new Error('The operation was aborted.'));
            resolve();
          });
        }),
    ]);
    const h = harness({ mode: 'fast' }, { runner });
    const done = h.turn.send('写个总纲');
    await until(() => lastReply(conv)?.content === '# 总纲\n\n开头');
    h.turn.stop();
    await done;
    release();
    expect(lastReply(conv)?.content).toBe(`# 总纲\n\n开头\n\n---\n\n${STOPPED_SUFFIX}`);
    expect(errorNotices(h.notify)).toHaveLength(0);
  });

  it('a provider error saying "connection aborted" is a failure, not a stop', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { runner } = executor([(cb) => (cb.onToken('# 总纲'), cb.onError?.(new Error('connection aborted')))]);
    const h = harness({ mode: 'fast' }, { runner });
    await h.turn.send('写个总纲');
    expect(lastReply(conv)?.content).toContain('⚠️ 生成中断：');
    expect(errorNotices(h.notify)).toHaveLength(1);
    expect(runOf(conv)?.status).toBe('failed');
    warn.mockRestore();
  });
});
