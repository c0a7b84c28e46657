// Small helpers every caller of the model-call layer uses: stop handling, error classes, usage merging.
import { isResourceIdInvalid } from '../lib/shell-resource-error';
import { effectiveReasoning } from './providers';
import { USAGE_FIELDS, type LlmConfig, type LlmUsage, type StreamChatOptions } from './types';

export const DEFAULT_LLM_REQUEST_TIMEOUT_MS = 1_800_000;
export const OUTPUT_TRUNCATED_ERROR_MARKER = '输出被截断';
export const STOP_MESSAGE = '已停止生成';
/** The name the writing features use. */
export const stopGenerationMessage = STOP_MESSAGE;

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return typeof error === 'string' ? error : '';
}

function isErrorLike(error: unknown): error is { message: string; name?: string } {
  return error instanceof Error || (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string');
}

export function isOutputTruncatedError(error: unknown): boolean {
  return isErrorLike(error) && messageOf(error).includes(OUTPUT_TRUNCATED_ERROR_MARKER);
}

export function isReasoningOnlyError(error: unknown): boolean {
  return isErrorLike(error) && /模型只输出了[\s\S]*思考内容[\s\S]*没有输出正文/.test(messageOf(error));
}

export function isStopLike(error: unknown, signal?: AbortSignal | null): boolean {
  if (signal?.aborted) return true;
  if (isResourceIdInvalid(error)) return true;
  if (!isErrorLike(error)) return false;
  const msg = messageOf(error);
  if (msg === STOP_MESSAGE || (error as { name?: string }).name === 'AbortError') return true;
  const lower = msg.toLowerCase();
  return lower.includes('request cancelled') || lower.includes('request canceled') || lower.includes('aborted');
}

export function throwIfStopped(signal?: AbortSignal | null): void {
  if (signal?.aborted) throw new Error(STOP_MESSAGE);
}

export function rethrowIfStopped(error: unknown, signal?: AbortSignal | null): void {
  if (isStopLike(error, signal)) throw new Error(STOP_MESSAGE);
}

/** The name the writing features use. */
export const rethrowIfAborted = rethrowIfStopped;

function mergeUsage(a: LlmUsage | null | undefined, b: LlmUsage | null | undefined, pick: (x: number, y: number) => number): LlmUsage | undefined {
  if (!a && !b) return undefined;
  if (!a) return { ...b };
  if (!b) return { ...a };
  const out: LlmUsage = {};
  for (const f of USAGE_FIELDS) {
    const x = a[f];
    const y = b[f];
    if (x !== undefined && y !== undefined) out[f] = pick(x, y);
    else if (x !== undefined) out[f] = x;
    else if (y !== undefined) out[f] = y;
  }
  return out;
}

export function mergeUsageMax(a: LlmUsage | null | undefined, b: LlmUsage | null | undefined): LlmUsage | undefined {
  return mergeUsage(a, b, Math.max);
}

export function mergeUsageSum(a: LlmUsage | null | undefined, b: LlmUsage | null | undefined): LlmUsage | undefined {
  return mergeUsage(a, b, (x, y) => x + y);
}

export function isReasoningOff(config: LlmConfig, options?: StreamChatOptions): boolean {
  return effectiveReasoning(config, options).mode === 'off';
}

export function withReasoningOff(options?: StreamChatOptions): StreamChatOptions {
  return { ...(options ?? {}), reasoning: { mode: 'off' } };
}
