// How an outline agent turn ends: a reply cleaned of the model's reasoning, one retry with reasoning
// switched off when the model only thought, the truncation notice, and the text a failed or
// stopped turn leaves in the conversation. Only the writer's stop counts as a stop: a network error
// that happens to say "aborted" is a failure the writer is told about.
import { isReasoningOnlyError } from '../../llm/call-helpers';
import { modelFailureText } from '../../llm/model-error-text';
import { stripModelReasoning } from '../../llm/reasoning-text';
import { FAILED_REPLY_PREFIX, filterOutlineGeneratedContent } from '../reply-text';

export const REASONING_ONLY_TEXT = '模型只输出了思考内容，没有输出正文。已关闭 reasoning 重试一次，仍未返回可用的大纲内容。';
export const EMPTY_REPLY_TEXT = 'AI大纲未返回内容。';
export const RETRY_STATUS = '模型仅返回思考过程，正在关闭 reasoning 重试...';
export const STOPPED_SUFFIX = '⚠️ 生成已停止，以上为已生成的内容。';
export const GENERATION_FAILED_TITLE = '大纲生成失败';

const TRUNCATION_MARKERS = ['输出被截断', '最大输出 token'];

export function isTruncationMessage(message: string): boolean {
  return TRUNCATION_MARKERS.some((m) => message.includes(m));
}

export function truncationNotice(message: string): string {
  return `\n\n---\n\n⚠️ **注意**：${message}\n\n您可以在新消息中输入"继续"来让模型补全剩余内容，或点击保存尝试保存已生成的内容。`;
}

/** The writer pressed stop while the reasoning-off retry ran. */
export class OutlineStopError extends Error {
  constructor() {
    super('aborted');
    this.name = 'OutlineStopError';
  }
}

/** A stop is the writer's abort, never an error text that merely mentions "aborted". */
export function isOutlineStop(error: unknown, signal?: AbortSignal | null): boolean {
  return !!signal?.aborted || error instanceof OutlineStopError;
}

export interface AgentCallResult {
  text: string;
  reasoning: string;
  truncated?: boolean;
}

export interface ReasoningRetryInput {
  /** Reasoning is already off for this model: a retry would change nothing. */
  reasoningOff: boolean;
  call: (options: { reasoningOff: boolean }) => Promise<AgentCallResult>;
  /** Before the retry: clear the streamed content and show the retry status. */
  onRetry: (status: string) => void;
  signal?: AbortSignal | null;
}

/**
 * One call, and when the model answered only with its thinking, one more with reasoning off. The
 * reasoning text of the first call is kept on the result; a second reasoning-only answer fails.
 */
export async function runWithReasoningRetry(input: ReasoningRetryInput): Promise<AgentCallResult> {
  let first: AgentCallResult;
  try {
    first = await input.call({ reasoningOff: input.reasoningOff });
  } catch (e) {
    if (isReasoningOnlyError(e)) throw new Error(REASONING_ONLY_TEXT);
    throw e;
  }
  const cleaned = filterOutlineGeneratedContent(first.text);
  if (cleaned.content) return { ...first, text: cleaned.content };
  if (!cleaned.reasoningOnly && first.text.trim() === '' && first.reasoning.trim() === '') return { ...first, text: '' };
  if (input.reasoningOff) throw new Error(REASONING_ONLY_TEXT);
  input.onRetry(RETRY_STATUS);
  let second: AgentCallResult;
  try {
    second = await input.call({ reasoningOff: true });
  } catch (e) {
    if (input.signal?.aborted) throw new OutlineStopError();
    if (isReasoningOnlyError(e)) throw new Error(REASONING_ONLY_TEXT);
    throw e;
  }
  if (input.signal?.aborted) throw new OutlineStopError();
  const again = filterOutlineGeneratedContent(second.text);
  if (!again.content) throw new Error(REASONING_ONLY_TEXT);
  const reasoning = [first.reasoning, second.reasoning].filter((r) => r.trim() !== '').join('\n\n');
  return { ...second, text: again.content, reasoning };
}

export interface FailedReplyInput {
  stopped: boolean;
  message: string;
  /** The last streamed text; its reasoning is removed here. */
  streamed: string;
  currentContent?: string;
}

/** What a failed or stopped turn leaves as the reply. */
export function failedReplyText({ stopped, message, streamed, currentContent = '' }: FailedReplyInput): string {
  const partial = stripModelReasoning(streamed.trim()).trim();
  const reason = modelFailureText(message.trim() || '未知错误');
  if (partial) return `${partial}\n\n---\n\n${stopped ? STOPPED_SUFFIX : `⚠️ 生成中断：${reason}`}`;
  if (stopped) return stripModelReasoning(currentContent.trim()).trim() || '已停止生成。';
  return `${FAILED_REPLY_PREFIX}${reason}`;
}
