import { describe, expect, it } from 'vitest';
import { reasoningOnlyMessage, type LlmConfig, type StreamChatOptions } from '../../llm';
import { runGenerationCall, type StreamChatFn } from './generation-call';

const config: LlmConfig = { provider: 'openai', apiKey: 'k', model: 'm', reasoning: { mode: 'high' } };

/** A model whose answers come from a list; it records the reasoning mode of each request. */
function model(...answers: Array<{ text?: string; reasoning?: string; error?: Error }>) {
  const modes: Array<string | undefined> = [];
  const stream: StreamChatFn = async (_c, _m, cb, _signal, options?: StreamChatOptions) => {
    modes.push(options?.reasoning?.mode);
    const a = answers.shift()!;
    if (a.reasoning) cb.onReasoningToken?.(a.reasoning);
    if (a.error) return cb.onError(a.error);
    if (a.text) cb.onToken(a.text);
    cb.onDone();
  };
  return { stream, modes };
}

describe('a stage call', () => {
  it.each([
    ['the model reports a reasoning-only answer', { error: new Error(reasoningOnlyMessage(4000)) }],
    ['the model thought but wrote nothing', { reasoning: '让我想想……', text: '' }],
    ['the whole answer is leaked English reasoning', { text: 'Let me think about how to structure this chapter. First I will consider the pacing.' }],
  ])('%s → asked once more with reasoning off', async (_, first) => {
    const m = model(first, { text: '  # 第1章 雪夜\n正文。  ' });
    expect(await runGenerationCall({ config, prompt: '写' }, m.stream)).toBe('# 第1章 雪夜\n正文。');
    expect(m.modes).toEqual([undefined, 'off']);
  });

  it('does not retry when reasoning is already off, and passes other errors on', async () => {
    const off = model({ error: new Error(reasoningOnlyMessage(10)) });
    await expect(runGenerationCall({ config: { ...config, reasoning: { mode: 'off' } }, prompt: '写' }, off.stream)).rejects.toThrow('模型只输出了');
    expect(off.modes).toHaveLength(1);
    const failing = model({ error: new Error('502 Bad Gateway') });
    await expect(runGenerationCall({ config, prompt: '写' }, failing.stream)).rejects.toThrow('502 Bad Gateway');
  });

  it('an abort fails the call with the stop text', async () => {
    const controller = new AbortController();
    const stream: StreamChatFn = async (_c, _m, cb) => {
      cb.onToken('半句');
      controller.abort();
      cb.onDone();
    };
    await expect(runGenerationCall({ config, prompt: '写', signal: controller.signal }, stream)).rejects.toThrow('已停止生成');
  });
});
