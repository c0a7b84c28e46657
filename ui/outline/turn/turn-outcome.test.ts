import { describe, expect, it, vi } from 'vitest';
import {
  EMPTY_REPLY_TEXT,
  OutlineStopError,
  REASONING_ONLY_TEXT,
  failedReplyText,
  isOutlineStop,
  isTruncationMessage,
  runWithReasoningRetry,
  truncationNotice,
} from './turn-outcome';

const THINKING = 'Let me think about the structure of this outline. I need to plan the chapters first.\n\nI should consider the pacing.';

describe('runWithReasoningRetry', () => {
  it('returns a usable first reply without a retry', async () => {
    const call = vi.fn(async () => ({ text: '# 总纲', reasoning: '' }));
    const onRetry = vi.fn();
    await expect(runWithReasoningRetry({ reasoningOff: false, call, onRetry })).resolves.toMatchObject({ text: '# 总纲' });
    expect(call).toHaveBeenCalledTimes(1);
    expect(onRetry).not.toHaveBeenCalled();
  });

  it('retries once with reasoning off, keeping the first call\'s reasoning', async () => {
    const call = vi.fn().mockResolvedValueOnce({ text: THINKING, reasoning: '想法一' }).mockResolvedValueOnce({ text: '# 总纲', reasoning: '' });
    const onRetry = vi.fn();
    const result = await runWithReasoningRetry({ reasoningOff: false, call, onRetry });
    expect(result).toMatchObject({ text: '# 总纲', reasoning: '想法一' });
    expect(call.mock.calls.map((c) => c[0])).toEqual([{ reasoningOff: false }, { reasoningOff: true }]);
    expect(onRetry).toHaveBeenCalledWith('模型仅返回思考过程，正在关闭 reasoning 重试...');
  });

  it.each([
    ['reasoning twice', [{ text: THINKING, reasoning: '' }, { text: THINKING, reasoning: '' }], false, 2],
    ['reasoning then empty', [{ text: '', reasoning: '想' }, { text: '', reasoning: '' }], false, 2],
    ['reasoning with reasoning already off', [{ text: THINKING, reasoning: '' }], true, 1],
  ])('fails with the reasoning-only text: %s', async (_n, replies, reasoningOff, calls) => {
    const call = vi.fn();
    for (const r of replies) call.mockResolvedValueOnce(r);
    await expect(runWithReasoningRetry({ reasoningOff, call, onRetry: vi.fn() })).rejects.toThrow(REASONING_ONLY_TEXT);
    expect(call).toHaveBeenCalledTimes(calls);
  });

  it('turns a provider reasoning-only error into the outline text, and a stop during the retry into a stop', async () => {
    const providerError = new Error('模型只输出了 1,200 字符的思考内容，但没有输出正文。');
    await expect(runWithReasoningRetry({ reasoningOff: false, call: vi.fn().mockRejectedValue(providerError), onRetry: vi.fn() })).rejects.toThrow(REASONING_ONLY_TEXT);

    const controller = new AbortController();
    const call = vi.fn().mockResolvedValueOnce({ text: THINKING, reasoning: '' }).mockImplementationOnce(async () => {
      controller.abort();
      throw new Error('network');
    });
    const stop = runWithReasoningRetry({ reasoningOff: false, call, onRetry: vi.fn(), signal: controller.signal });
    await expect(stop).rejects.toBeInstanceOf(OutlineStopError);
  });

  it('gives an empty reply back empty, for the turn to report', async () => {
    await expect(runWithReasoningRetry({ reasoningOff: false, call: async () => ({ text: ' ', reasoning: '' }), onRetry: vi.fn() })).resolves.toMatchObject({ text: '' });
    expect(EMPTY_REPLY_TEXT).toBe('AI大纲未返回内容。');
  });
});

describe('how a turn ends', () => {
  it('counts only the writer\'s abort as a stop, not an error text saying "aborted"', () => {
    const controller = new AbortController();
    expect(isOutlineStop(new Error('connection aborted'), controller.signal)).toBe(false);
    expect(isOutlineStop(new OutlineStopError(), null)).toBe(true);
    controller.abort();
    expect(isOutlineStop(new Error('anything'), controller.signal)).toBe(true);
  });

  it.each([
    [{ stopped: true, message: 'aborted', streamed: '# 总纲\n\n一半' }, '# 总纲\n\n一半\n\n---\n\n⚠️ 生成已停止，以上为已生成的内容。'],
    [{ stopped: false, message: 'connection aborted', streamed: '# 总纲' }, '# 总纲\n\n---\n\n⚠️ 生成中断：connection aborted'],
    [{ stopped: true, message: '', streamed: '' }, '已停止生成。'],
    [{ stopped: false, message: '', streamed: THINKING }, '生成失败：未知错误'],
    [
      { stopped: false, message: 'HTTP 500: Internal Server Error — {"error":{"message":"boom"}}', streamed: '' },
      '生成失败：模型服务暂时不可用，请稍后重试（HTTP 500）。\n\n详细信息：HTTP 500: Internal Server Error — {"error":{"message":"boom"}}',
    ],
    [
      { stopped: false, message: 'HTTP 401: Unauthorized — {"error":"bad key"}', streamed: '# 总纲' },
      '# 总纲\n\n---\n\n⚠️ 生成中断：模型接口拒绝了请求：API Key 无效或已过期，请在设置中检查密钥（HTTP 401）。\n\n详细信息：HTTP 401: Unauthorized — {"error":"bad key"}',
    ],
  ])('reply after %j', (input, text) => {
    expect(failedReplyText(input)).toBe(text);
  });

  it('recognises truncation and words its notice', () => {
    expect(isTruncationMessage('输出被截断：模型已达到最大输出 token 上限')).toBe(true);
    expect(isTruncationMessage('网络错误')).toBe(false);
    expect(truncationNotice('输出被截断')).toBe('\n\n---\n\n⚠️ **注意**：输出被截断\n\n您可以在新消息中输入"继续"来让模型补全剩余内容，或点击保存尝试保存已生成的内容。');
  });
});
