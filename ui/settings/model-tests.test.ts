import { describe, expect, it, vi } from 'vitest';
import type { ChatMessage, LlmConfig, StreamChatCallbacks, StreamChatOptions } from '../llm/types';
import { runModelProbe, testConnection, testFunction, type StreamChatFn } from './model-tests';

const config: LlmConfig = { provider: 'custom', apiKey: 'k', model: 'm1', customEndpoint: 'http://h/v1' };

/** A model that answers with the given pieces, or reports the given error. */
function model(reply: string[] | Error) {
  const seen: Array<{ messages: ChatMessage[]; options?: StreamChatOptions; signal?: AbortSignal }> = [];
  const call: StreamChatFn = async (_c, messages, cb: StreamChatCallbacks, signal, options) => {
    seen.push({ messages, options, signal });
    if (reply instanceof Error) cb.onError(reply);
    else reply.forEach((t) => cb.onToken(t));
    cb.onDone();
  };
  return { call, seen };
}

describe('testFunction', () => {
  it.each([
    ['the token alone', ['VIRELLE_TEST_OK'], true],
    ['the token inside a longer reply', ['Sure! ', 'VIRELLE_', 'TEST_OK', ' done'], true],
    ['the token spelt out with blanks', ['VIRELLE TEST OK'], false],
    ['an empty reply', ['  '], false],
  ])('%s', async (_n, reply, ok) => {
    const m = model(reply);
    const r = await testFunction(config, m.call);
    expect(r.ok).toBe(ok);
    expect(r.message).toBe(
      ok
        ? 'Functional test passed. The model returned the expected token.'
        : `Model responded, but did not follow the functional test prompt. Response: ${reply.join('').trim() || '(empty)'}`,
    );
    expect(m.seen[0].messages[1].content).toBe('Output exactly this token and nothing else: VIRELLE_TEST_OK');
    expect(m.seen[0].options).toEqual({ max_tokens: 512, reasoning: { mode: 'off' } });
  });

  it('reports a model error in its result', async () => {
    expect(await testFunction(config, model(new Error('HTTP 401 bad key')).call)).toEqual({ ok: false, message: 'HTTP 401 bad key' });
  });
});

describe('testConnection', () => {
  it.each([
    [['pong'], true, /^Connected in \d+ ms\. Response: pong$/],
    [[''], false, /^Model connected but returned empty content\.$/],
  ])('%j', async (reply, ok, message) => {
    const r = await testConnection(config, model(reply).call);
    expect(r.ok).toBe(ok);
    expect(r.message).toMatch(message);
  });

  it('shows at most 80 characters of the reply', async () => {
    const r = await testConnection(config, model(['x'.repeat(200)]).call);
    expect(r.message.endsWith(` Response: ${'x'.repeat(80)}`)).toBe(true);
  });
});

describe('runModelProbe', () => {
  it('asks with a 30 s signal at temperature 0 and answers the trimmed reply', async () => {
    const m = model(['  好 ']);
    expect(await runModelProbe(config, '测试', m.call)).toEqual({ model: 'm1', content: '好' });
    expect(m.seen[0].options).toEqual({ temperature: 0, max_tokens: 80 });
    expect(m.seen[0].signal?.aborted).toBe(false);
  });

  it.each([
    ['a model error humanised', new Error('Failed to fetch'), /^无法连接模型接口/],
    ['an empty reply', [''], /^模型已连接，但没有返回可用内容。$/],
  ])('%s', async (_n, reply, message) => {
    await expect(runModelProbe(config, 'p', model(reply as string[] | Error).call)).rejects.toThrow(message);
  });

  it('needs a model for an ordinary provider', async () => {
    const call = vi.fn();
    await expect(runModelProbe({ ...config, model: ' ' }, 'p', call)).rejects.toThrow('请先填写模型名称后再测试。');
    expect(call).not.toHaveBeenCalled();
  });
});
