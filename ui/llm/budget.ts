// How one call's context window is split between the prompt, the answer and reserved scaffolding,
// and how large a document may be when it goes into one prompt.
import { i18n } from '../lib/i18n';
import { clampContextSize, clampOutputTokens, DEFAULT_CONTEXT_SIZE } from './context-size';

export const RESPONSE_SHARE = 0.15;
export const ANALYSIS_OUTPUT_SHARE = 0.04;
const DEFAULT_CONTEXT_SHARE = 0.65;
const DEFAULT_CONTEXT_FLOOR = 4_000;
const WINDOW_SHARE = 0.9;
const CHAPTER_OUTPUT_FLOOR = 15_360;

export const CONTEXT_BUDGET_ERROR_MESSAGE = '模型上下文不足：无法同时容纳系统提示、当前用户请求和最小输出空间。';

export class LlmContextBudgetError extends Error {
  constructor(message = CONTEXT_BUDGET_ERROR_MESSAGE) {
    super(message);
    this.name = 'LlmContextBudgetError';
  }
}

export interface LlmBudgetRequest {
  maxContextSize?: number;
  desiredOutputTokens?: number;
  scaffoldReserveTokens?: number;
  minimumOutputTokens?: number;
  maxOutputTokensCap?: number;
  thinkingFloorTokens?: number;
  minimumContextTokens?: number;
  requestedContextTokens?: number;
}

export interface LlmBudget {
  windowTokens: number;
  outputTokens: number;
  contextTokenBudget: number;
  scaffoldReserveTokens: number;
  inputTokenBudget: number;
}

function whole(x: unknown, fallback = 0): number {
  return typeof x === 'number' && Number.isFinite(x) && x > 0 ? Math.floor(x) : fallback;
}

export function maxContextSizeOf(config: { maxContextSize?: unknown }): number {
  return clampContextSize(config.maxContextSize);
}

export function maxOutputTokensOf(config: { maxOutputTokens?: unknown }): number {
  return clampOutputTokens(config.maxOutputTokens);
}

export function charsPerToken(language?: string): number {
  const lang = (language ?? i18n.language ?? 'zh').toLowerCase();
  return lang.startsWith('zh') || lang.startsWith('ja') || lang.startsWith('ko') ? 1 : 4;
}

export function contextCharBudget(maxContextSize: number, cpt?: number): { maxCtx: number; responseReserve: number } {
  const size = maxContextSize > 0 ? maxContextSize : DEFAULT_CONTEXT_SIZE;
  const per = cpt === undefined ? charsPerToken() : cpt > 0 ? cpt : 4;
  const maxCtx = Math.max(1, Math.floor(size * per));
  return { maxCtx, responseReserve: Math.floor(maxCtx * RESPONSE_SHARE) };
}

export function defaultContextTokenBudget(args: { maxContextSize?: number; contextTokenBudget?: number }): number {
  const size = args.maxContextSize && args.maxContextSize > 0 ? args.maxContextSize : DEFAULT_CONTEXT_SIZE;
  const n = Math.max(DEFAULT_CONTEXT_FLOOR, Math.floor(size * DEFAULT_CONTEXT_SHARE));
  const cap = args.contextTokenBudget;
  return typeof cap === 'number' && cap > 0 ? Math.min(cap, n) : n;
}

export function computeLlmBudget(req: LlmBudgetRequest): LlmBudget {
  const context = whole(req.maxContextSize, clampContextSize(undefined));
  const window = Math.max(1, Math.floor(context * WINDOW_SHARE));
  const scaffold = whole(req.scaffoldReserveTokens);
  const minOut = Math.max(512, whole(req.minimumOutputTokens, 512));
  const cap = whole(req.maxOutputTokensCap, Number.MAX_SAFE_INTEGER);
  const desired = Math.max(minOut, whole(req.desiredOutputTokens, minOut));
  const thinking = Math.min(whole(req.thinkingFloorTokens), cap);
  const wanted = Math.max(desired, thinking);
  const minContext = whole(req.minimumContextTokens);
  const available = window - scaffold;
  if (available < minOut) throw new LlmContextBudgetError();
  const ceiling = Math.max(minOut, Math.min(cap, available - minContext));
  const output = Math.min(wanted, ceiling);
  const room = Math.max(0, available - output);
  const requested = whole(req.requestedContextTokens);
  return {
    windowTokens: window,
    outputTokens: output,
    contextTokenBudget: requested > 0 ? Math.min(requested, room) : room,
    scaffoldReserveTokens: scaffold,
    inputTokenBudget: window - output,
  };
}

export interface StageBudgetArgs {
  maxContextSize?: number;
  contextTokenBudget?: number;
  stage?: string;
  maxOutputTokens?: number;
  thinkingFloorTokens?: number;
}

export function computeChapterStageBudget(args: StageBudgetArgs): LlmBudget {
  const c = clampContextSize(args.maxContextSize);
  const desired =
    args.stage === 'analysis'
      ? Math.floor(c * ANALYSIS_OUTPUT_SHARE)
      : Math.max(CHAPTER_OUTPUT_FLOOR, Math.floor(c * RESPONSE_SHARE));
  return computeLlmBudget({
    maxContextSize: c,
    desiredOutputTokens: desired,
    requestedContextTokens: defaultContextTokenBudget({ maxContextSize: c, contextTokenBudget: args.contextTokenBudget }),
    scaffoldReserveTokens: 8_000,
    minimumContextTokens: 2_000,
    maxOutputTokensCap: args.maxOutputTokens,
    thinkingFloorTokens: args.thinkingFloorTokens,
  });
}

export function computeOutlineStageBudget(args: StageBudgetArgs): LlmBudget {
  const c = clampContextSize(args.maxContextSize);
  const share = args.stage === 'analysis' ? ANALYSIS_OUTPUT_SHARE : RESPONSE_SHARE;
  return computeLlmBudget({
    maxContextSize: c,
    desiredOutputTokens: Math.floor(c * share),
    requestedContextTokens: defaultContextTokenBudget({ maxContextSize: c, contextTokenBudget: args.contextTokenBudget }),
    scaffoldReserveTokens: 8_192,
    minimumContextTokens: 4_000,
    maxOutputTokensCap: args.maxOutputTokens,
    thinkingFloorTokens: args.thinkingFloorTokens,
  });
}

export function documentCharBudget(maxContextSize: number, fixedChars: number, cpt?: number): number {
  const { maxCtx, responseReserve } = contextCharBudget(maxContextSize, cpt);
  const reserve = Math.max(responseReserve, Math.floor(maxCtx * RESPONSE_SHARE));
  const fixed = Math.max(fixedChars, Math.floor(maxCtx * 0.08));
  const free = maxCtx - reserve - fixed;
  const upper = Math.min(300_000, Math.max(8_000, Math.floor(maxCtx * 0.6)));
  const lower = Math.min(8_000, Math.max(1_000, Math.floor(free)));
  return Math.max(lower, Math.min(upper, Math.floor(free)));
}

/** Names the writing, memory and outline features use for the same functions. */
export const getContextTokenBudget = (maxContextSize?: number, contextTokenBudget?: number) =>
  defaultContextTokenBudget({ maxContextSize, contextTokenBudget });
export const getBodyCharBudget = (maxContextSize: number, fixedPromptChars: number) =>
  documentCharBudget(maxContextSize, fixedPromptChars);
