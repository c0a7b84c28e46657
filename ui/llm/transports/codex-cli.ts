// The "codex-cli" provider: one ephemeral thread and one turn on the shared Codex app-server per
// call, with only the answer text, reasoning and usage taken from it.
import { asError, type AgentCallbacks, type AgentConfig, type AgentMessage, type AgentUsage } from './claude-codex-shared';
import {
  buildCodexTurnInput,
  codexInstructionSourcesError,
  codexMessageText,
  codexNativeBoundaryError,
  codexReasoningEffort,
  getCodexClient,
  restrictedCodexConfig,
  type JsonRpcMessage,
} from './codex-app-server';
import { clampCodexMinutes, codexServiceTier } from '../codex-settings';

export const CODEX_CANCELLED_MESSAGE = '操作已取消';
const DEFAULT_BASE_INSTRUCTIONS = "You are KAVI's text generation model.";
const DEVELOPER_INSTRUCTIONS =
  'Only produce the requested text. Never use native tools, shell, file changes, MCP, plugins, skills, apps, browser, or subagents.';

function usageNumber(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function codexUsage(last: Record<string, unknown>): AgentUsage {
  return {
    inputTokens: usageNumber(last.inputTokens),
    outputTokens: usageNumber(last.outputTokens),
    totalTokens: usageNumber(last.totalTokens),
    cachedInputTokens: usageNumber(last.cachedInputTokens),
    cacheWriteInputTokens: usageNumber(last.cacheWriteInputTokens),
  };
}

/**
 * One call through the Codex app-server. Resolves when the call is over; a stop is reported as
 * the error "操作已取消" (the turn on the server is interrupted). The options are not used:
 * reasoning comes from the configuration.
 */
export async function streamCodexCli(
  config: AgentConfig,
  messages: AgentMessage[],
  callbacks: AgentCallbacks,
  signal?: AbortSignal,
  _options?: unknown,
): Promise<void> {
  const client = getCodexClient();
  const minutes = clampCodexMinutes(config.codexCliTimeoutMinutes);
  const serviceTier = codexServiceTier(config.codexSpeedMode);
  const model = (config.model ?? '').trim() || null;

  let threadId: string | null = null;
  let turnId: string | null = null;
  let finished = false;
  /** The server said the turn is over; there is nothing left to interrupt. */
  let turnOver = false;
  let failure: Error | null = null;
  let unregister: (() => void) | null = null;
  let endTurn!: () => void;
  let failTurn!: (e: Error) => void;
  const ended = new Promise<void>((resolve, reject) => {
    endTurn = resolve;
    failTurn = reject;
  });
  ended.catch(() => undefined);

  const interruptTurn = () => {
    if (threadId && turnId && !turnOver) void client.interrupt(threadId, turnId);
  };
  const fail = (err: Error, interrupt: boolean) => {
    if (finished) return;
    finished = true;
    failure = err;
    if (interrupt) interruptTurn();
    failTurn(err);
  };
  const succeed = () => {
    if (finished) return;
    finished = true;
    endTurn();
  };
  /** Waits for a step, but gives up as soon as the call has failed (stop, time limit, exit). */
  const step = <T>(p: Promise<T>): Promise<T> => Promise.race([p, ended.then(() => p)]);

  const timer = setTimeout(() => fail(new Error(`Codex app-server 超时（${minutes} 分钟）`), true), minutes * 60_000);
  const onAbort = () => fail(new Error(CODEX_CANCELLED_MESSAGE), true);
  if (signal?.aborted) onAbort();
  else signal?.addEventListener('abort', onAbort, { once: true });

  const phases = new Map<string, unknown>();
  let sawText = false;
  const onEnvelope = (msg: JsonRpcMessage) => {
    if (finished) return;
    const refused = codexNativeBoundaryError(msg);
    if (refused) {
      fail(refused, true);
      return;
    }
    const p = (msg.params ?? {}) as Record<string, unknown>;
    const item = isObject(p.item) ? p.item : null;
    switch (msg.method) {
      case 'item/started':
        if (item?.type === 'agentMessage' && typeof item.id === 'string') phases.set(item.id, item.phase);
        break;
      case 'item/agentMessage/delta':
        if (typeof p.delta === 'string' && p.delta && phases.get(p.itemId as string) !== 'commentary') {
          sawText = true;
          callbacks.onToken(p.delta);
        }
        break;
      case 'item/reasoning/summaryTextDelta':
      case 'item/reasoning/textDelta':
        if (typeof p.delta === 'string' && p.delta) callbacks.onReasoningToken?.(p.delta);
        break;
      case 'thread/tokenUsage/updated': {
        const last = isObject(p.tokenUsage) ? p.tokenUsage.last : undefined;
        if (isObject(last)) callbacks.onUsage?.(codexUsage(last));
        break;
      }
      case 'item/completed':
        if (!sawText && item?.type === 'agentMessage' && typeof item.text === 'string' && item.text) {
          const phase = item.phase ?? (typeof item.id === 'string' ? phases.get(item.id) : undefined);
          if (phase !== 'commentary') callbacks.onToken(item.text);
        }
        break;
      case 'turn/completed': {
        turnOver = true;
        const turn = isObject(p.turn) ? p.turn : {};
        if (turn.status === 'failed') {
          const e = isObject(turn.error) && typeof turn.error.message === 'string' && turn.error.message;
          fail(new Error(e || 'Codex app-server turn 失败'), false);
        } else if (turn.status === 'interrupted') {
          fail(new Error(CODEX_CANCELLED_MESSAGE), false);
        } else {
          succeed();
        }
        break;
      }
    }
  };

  try {
    if (failure) throw failure;
    await step(client.ensureStarted());
    const system = messages
      .filter((m) => m.role === 'system')
      .map(codexMessageText)
      .join('\n\n');
    const started = await step(
      client.call<Record<string, unknown>>('thread/start', {
        model,
        cwd: client.workingFolder,
        approvalPolicy: 'never',
        sandbox: 'read-only',
        ephemeral: true,
        baseInstructions: system || DEFAULT_BASE_INSTRUCTIONS,
        developerInstructions: DEVELOPER_INSTRUCTIONS,
        config: restrictedCodexConfig(),
        ...(serviceTier ? { serviceTier } : {}),
      }),
    );
    const refused = codexInstructionSourcesError(started);
    if (refused) throw refused;
    const thread = isObject(started) && isObject(started.thread) ? started.thread : null;
    if (!thread || typeof thread.id !== 'string') throw new Error('Codex app-server thread/start 返回无效');
    threadId = thread.id;
    unregister = client.registerThread(threadId, { onEnvelope });

    const turnStart = client.call<Record<string, unknown>>('turn/start', {
      threadId,
      input: buildCodexTurnInput(messages),
      cwd: client.workingFolder,
      approvalPolicy: 'never',
      sandboxPolicy: { type: 'readOnly', networkAccess: false },
      model,
      effort: codexReasoningEffort(config),
      ...(serviceTier ? { serviceTier } : {}),
    });
    // The turn id arrives even after the call has given up; a turn nobody waits for is stopped.
    turnStart.then(
      (answer) => {
        const turn = isObject(answer) && isObject(answer.turn) ? answer.turn : null;
        if (turn && typeof turn.id === 'string') turnId = turn.id;
        if (failure) interruptTurn();
      },
      () => undefined,
    );
    await step(turnStart);
    await ended;
    callbacks.onDone();
  } catch (err) {
    const e = failure ?? asError(err);
    if (!finished) {
      finished = true;
      failure = e;
    }
    callbacks.onError(e);
  } finally {
    clearTimeout(timer);
    unregister?.();
    signal?.removeEventListener('abort', onAbort);
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}
