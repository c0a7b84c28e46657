// The agent run with the Codex app-server as the main agent: one ephemeral thread per run, the
// run's tools offered as dynamic tools and answered here, everything native refused, and the same
// record, checkpoint, contract and required-tool rules as the HTTP executor.
import {
  applyUserMemory,
  codexServiceTier,
  codexTimeoutMinutes,
  compressMessagesToBudget,
  mergeUsageSum,
  withWritingWakeLock,
  type ChatMessage,
  type LlmUsage,
} from '../llm';
import {
  buildCodexTurnInput,
  codexInstructionSourcesError,
  codexMessageText,
  codexNativeBoundaryError,
  codexReasoningEffort,
  getCodexClient,
  restrictedCodexConfig,
  type CodexAppServerClient,
  type JsonRpcMessage,
} from '../llm/transports/codex-app-server';
import type { AgentRunConfig } from './register-tools';
import {
  AgentRunState,
  CANCELLED_MESSAGE,
  contextBudget,
  insertTaskContract,
  logDiagnostic,
  placeTaskContract,
  RequiredToolsNotCalledError,
  type AgentCallbacks,
  type AgentRunRecord,
  type AgentRunner,
} from './run-state';
import { toolsToDynamicTools, type ToolRegistry } from './tool-registry';

export const CODEX_CONTEXT_OVERFLOW_MESSAGE = '模型上下文不足：当前对话即使压缩后仍放不下系统提示与最新请求。';

const DEVELOPER_INSTRUCTIONS = [
  'You are the KAVI main agent.',
  'Use only client-provided dynamic tools.',
  'Never use native shell, file changes, MCP, plugins, skills, apps, browser, web search, image generation, or subagents.',
  'Project data is available only through KAVI tools. Do not guess file contents.',
].join('\n');

type Json = Record<string, unknown>;

function isObject(v: unknown): v is Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function toUsage(raw: unknown): LlmUsage | undefined {
  if (!isObject(raw)) return undefined;
  const num = (...keys: string[]) => {
    for (const k of keys) if (typeof raw[k] === 'number') return raw[k] as number;
    return undefined;
  };
  const u: LlmUsage = {};
  const input = num('inputTokens', 'input_tokens');
  const output = num('outputTokens', 'output_tokens');
  const total = num('totalTokens', 'total_tokens');
  const cached = num('cachedInputTokens', 'cached_input_tokens');
  if (input !== undefined) u.inputTokens = input;
  if (output !== undefined) u.outputTokens = output;
  if (total !== undefined) u.totalTokens = total;
  if (cached !== undefined) u.cachedInputTokens = cached;
  return u;
}

interface Turn {
  id: string | null;
  text: string;
  sawDelta: Set<string>;
  completedItems: Set<string>;
  phases: Map<string, string>;
  resolve: (end: { status: string; error?: string }) => void;
}

export class CodexMainAgentExecutor implements AgentRunner {
  constructor(private readonly client: () => CodexAppServerClient = getCodexClient) {}

  run(config: AgentRunConfig, registry: ToolRegistry, messages: ChatMessage[], callbacks: AgentCallbacks, signal?: AbortSignal): Promise<AgentRunRecord> {
    return withWritingWakeLock(true, () => this.runCodex(config, registry, messages, callbacks, signal));
  }

  private async runCodex(config: AgentRunConfig, registry: ToolRegistry, messages: ChatMessage[], callbacks: AgentCallbacks, signal?: AbortSignal) {
    const llm = config.llmConfig;
    const state = new AgentRunState(config, registry, messages, callbacks, signal, config.tools.length > 0, String(llm.provider));
    state.record.usageAggregationScope = 'provider_thread';
    state.record.providerRequestCountAvailable = false;
    const maxRounds = Math.max(1, config.maxRounds || 15);
    const client = this.client();
    let failure: Error | null = null;
    let turn: Turn | null = null;
    let threadId = '';
    let lastUsage: LlmUsage | undefined;
    let totalUsage: LlmUsage | undefined;
    const cleanups: Array<() => void> = [];

    const fail = (error: Error) => {
      if (failure) return;
      failure = error;
      if (turn) {
        if (turn.id && threadId) void client.interrupt(threadId, turn.id);
        turn.resolve({ status: 'interrupted' });
      }
    };
    const end = (error?: Error, clearCheckpoint = false) => {
      for (const c of cleanups.splice(0)) c();
      return state.finish({ error, clearCheckpoint });
    };
    const fallbackEnds = async () => {
      const fb = await state.runFallback();
      if (fb.status === 'unavailable') return null;
      if (fb.status === 'error') return end(fb.error, true);
      state.record.finalText = fb.finalText;
      return end(undefined, true);
    };

    // Not awaited: the checkpoint is only written (never read back before the run ends, which waits
    // for its writes), and its atomic write's flush to disk would hold back the first request.
    void state.saveCheckpoint();
    if (config.forceRequiredToolsImmediately && state.required.length > 0) {
      const ended = await fallbackEnds();
      if (ended) return ended;
    }

    let prepared = placeTaskContract(insertTaskContract(messages, state.contract), state.contract);
    const memory = applyUserMemory(prepared, config.requestOverrides ?? {});
    prepared = memory.messages;
    state.record.userMemoryDecision = memory.decision;
    callbacks.onUserMemoryDecision?.(memory.decision);
    try {
      prepared = compressMessagesToBudget(prepared, contextBudget(llm));
    } catch {
      return end(new Error(CODEX_CONTEXT_OVERFLOW_MESSAGE));
    }

    const minutes = codexTimeoutMinutes(llm.codexCliTimeoutMinutes);
    const timer = setTimeout(() => fail(new Error(`Codex app-server 超时（${minutes} 分钟）`)), minutes * 60_000);
    cleanups.push(() => clearTimeout(timer));
    const onAbort = () => fail(new Error(CANCELLED_MESSAGE));
    if (signal) {
      signal.addEventListener('abort', onAbort, { once: true });
      cleanups.push(() => signal.removeEventListener('abort', onAbort));
    }
    if (signal?.aborted) return end(new Error(CANCELLED_MESSAGE));

    const model = (config.modelId || llm.model || '').trim() || null;
    const tier = codexServiceTier(llm.codexSpeedMode);
    let cwd = '';
    try {
      await client.ensureStarted();
      cwd = client.workingFolder;
      const system = prepared.filter((m) => m.role === 'system').map(codexMessageText).filter((t) => t.trim());
      const params: Json = {
        model,
        cwd,
        approvalPolicy: 'never',
        sandbox: 'read-only',
        ephemeral: true,
        baseInstructions: system.length ? system.join('\n\n') : config.systemPrompt,
        developerInstructions: DEVELOPER_INSTRUCTIONS,
        dynamicTools: toolsToDynamicTools(config.tools),
        config: restrictedCodexConfig(),
      };
      if (tier) params.serviceTier = tier;
      const answer = await client.call<Json>('thread/start', params);
      const refused = codexInstructionSourcesError(answer);
      if (refused) throw refused;
      const thread = isObject(answer?.thread) ? answer.thread : answer;
      threadId = String((isObject(thread) && (thread.id ?? thread.threadId)) ?? '');
      if (!threadId) throw new Error('Codex app-server 未返回线程');
    } catch (err) {
      return end(failure ?? (err instanceof Error ? err : new Error(String(err))));
    }
    if (failure) return end(failure);

    const onDynamicToolCall = async (params: Json) => {
      const callId = String(params.callId ?? `codex_call_${Date.now()}`);
      const tool = String(params.tool ?? '');
      logDiagnostic('[agent]', 'codex.dynamic_tool_call', { callId, tool });
      let args: unknown = params.arguments;
      if (typeof args === 'string') {
        try {
          args = JSON.parse(args || '{}');
        } catch {
          args = null;
        }
      }
      if (!isObject(args)) {
        const text = `错误: 工具 ${tool} 的参数必须是 JSON 对象`;
        state.failCall(callId, tool, {}, text);
        return { contentItems: [{ type: 'inputText', text }], success: false };
      }
      const outcome = await state.executeCall(callId, tool, args);
      if (outcome.finalContent && turn?.id) void client.interrupt(threadId, turn.id);
      return { contentItems: [{ type: 'inputText', text: outcome.modelText }], success: outcome.success };
    };

    const onEnvelope = (msg: JsonRpcMessage) => {
      const refused = codexNativeBoundaryError(msg, true);
      if (refused) return fail(refused);
      const p = isObject(msg.params) ? msg.params : {};
      const item = isObject(p.item) ? p.item : {};
      const itemId = String(item.id ?? p.itemId ?? '');
      switch (msg.method) {
        case 'item/started':
          if (item.type === 'agentMessage' && turn) turn.phases.set(itemId, String(item.phase ?? ''));
          break;
        case 'item/agentMessage/delta': {
          if (!turn) break;
          const id = String(p.itemId ?? '');
          if (turn.phases.get(id) === 'commentary') break;
          turn.sawDelta.add(id);
          turn.text += String(p.delta ?? '');
          break;
        }
        case 'item/reasoning/summaryTextDelta':
        case 'item/reasoning/textDelta':
          callbacks.onReasoningToken?.(String(p.delta ?? ''));
          break;
        case 'thread/tokenUsage/updated': {
          const usage = isObject(p.tokenUsage) ? p.tokenUsage : {};
          lastUsage = toUsage(usage.last) ?? lastUsage;
          totalUsage = toUsage(usage.total) ?? totalUsage;
          if (lastUsage) callbacks.onUsage?.(lastUsage);
          break;
        }
        case 'item/completed':
          if (turn && item.type === 'agentMessage' && (item.phase ?? turn.phases.get(itemId)) !== 'commentary') {
            const text = typeof item.text === 'string' ? item.text : '';
            if (text && !turn.sawDelta.has(itemId) && !turn.completedItems.has(itemId)) {
              turn.completedItems.add(itemId);
              turn.text += text;
            }
          }
          break;
        case 'turn/completed': {
          const t = isObject(p.turn) ? p.turn : {};
          const err = isObject(t.error) ? t.error : {};
          turn?.resolve({ status: String(t.status ?? 'completed'), error: typeof err.message === 'string' ? err.message : undefined });
          break;
        }
        case 'error':
          if (p.willRetry === true) break;
          fail(new Error((isObject(p.error) && typeof p.error.message === 'string' && p.error.message) || 'Codex app-server 错误'));
          break;
        default:
          break;
      }
    };
    cleanups.push(client.registerThread(threadId, { onEnvelope, onDynamicToolCall }));

    let input: unknown[] = buildCodexTurnInput(prepared);
    const effort = codexReasoningEffort({ reasoning: config.requestOverrides?.reasoning ?? llm.reasoning });
    for (let round = 1; round <= maxRounds; round++) {
      if (failure) return end(failure);
      if (signal?.aborted) return end(new Error(CANCELLED_MESSAGE));
      state.setRound(round);
      const ended = new Promise<{ status: string; error?: string }>((resolve) => {
        turn = { id: null, text: '', sawDelta: new Set(), completedItems: new Set(), phases: new Map(), resolve };
      });
      const current = turn as unknown as Turn;
      try {
        const params: Json = {
          threadId,
          input,
          cwd,
          approvalPolicy: 'never',
          sandboxPolicy: { type: 'readOnly', networkAccess: false },
          model,
          effort,
        };
        if (tier) params.serviceTier = tier;
        const started = await client.call<Json>('turn/start', params);
        const t = isObject(started?.turn) ? started.turn : started;
        current.id = isObject(t) && t.id !== undefined ? String(t.id) : null;
        if (failure && current.id) void client.interrupt(threadId, current.id);
      } catch (err) {
        return end(failure ?? (err instanceof Error ? err : new Error(String(err))));
      }
      const outcome = await ended;
      turn = null;
      state.record.lastRequestUsage = lastUsage;
      state.record.usage = totalUsage ?? (lastUsage ? mergeUsageSum(undefined, lastUsage) : undefined);
      if (state.finalContent && !failure) {
        state.record.finalText = state.finalContent;
        return end(undefined, true);
      }
      if (failure) return end(failure);
      if (outcome.status === 'failed') return end(new Error(outcome.error || 'Codex app-server turn 失败'));
      if (outcome.status === 'interrupted') return end(new Error(CANCELLED_MESSAGE));
      if (state.missing.length === 0) {
        state.record.finalText = current.text;
        if (current.text) callbacks.onText?.(current.text);
        return end(undefined, true);
      }
      const fb = await fallbackEnds();
      if (fb) return fb;
      if (round === maxRounds) return end(new RequiredToolsNotCalledError(state.missing), true);
      input = [{ type: 'text', text: state.reminder(), text_elements: [] }];
    }
    if (state.missing.length > 0) {
      const fb = await fallbackEnds();
      if (fb) return fb;
      return end(new RequiredToolsNotCalledError(state.missing), true);
    }
    return end(new Error(`Agent 已达到最大调用轮次（${maxRounds}），请尝试减少引用内容或拆分任务`));
  }
}
