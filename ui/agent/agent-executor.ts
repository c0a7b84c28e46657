// One agent run over an HTTP model provider: the model is called with the tools as functions,
// the calls it asks for are executed and their results fed back, until it answers, a finalizing
// tool delivers the content, or the run fails. Codex configurations go to the Codex executor.
import {
  compressMessagesToBudget,
  isOutputTruncatedError,
  isReasoningOff,
  isReasoningOnlyError,
  mergeUsageMax,
  mergeUsageSum,
  RequestTraceLog,
  streamChat as defaultStreamChat,
  withReasoningOff,
  withWritingWakeLock,
  type ChatMessage,
  type LlmConfig,
  type LlmUsage,
  type StreamChatCallbacks,
  type StreamChatOptions,
  type ToolCall,
  type UserMemoryDecision,
} from '../llm';
import type { AgentRunConfig } from './register-tools';
import {
  AgentRunState,
  CANCELLED_MESSAGE,
  contextBudget,
  insertTaskContract,
  logDiagnostic,
  ModelDoesNotSupportToolsError,
  placeTaskContract,
  RequiredToolsNotCalledError,
  type AgentCallbacks,
  type AgentRunRecord,
  type AgentRunner,
} from './run-state';
import { toolsToFunctionSchemas, type ToolRegistry } from './tool-registry';

export const CONTEXT_OVERFLOW_MESSAGE =
  '模型上下文不足：当前对话即使压缩后仍放不下系统提示与最新请求。请缩短输入，或在设置中调高该模型的上下文窗口。';

const TOOLS_UNSUPPORTED =
  /function[\s_.-]*call|tool_choice|tools?\s+(?:is|are)\s+not\s+supported|does\s+not\s+support\s+(?:function|tools?)|unsupported\s+(?:function|tools?|tool_choice)|不支持\s*(?:工具|function\s*call|FunctionCall)/i;

export type StreamChatFn = (
  config: LlmConfig,
  messages: ChatMessage[],
  callbacks: StreamChatCallbacks,
  signal?: AbortSignal,
  options?: StreamChatOptions,
) => Promise<void>;

// Kept beside the run state, which both executors share, so the Codex executor needs nothing from this file.
export { contextBudget, type AgentRunner };

interface Attempt {
  text: string;
  reasoning: string;
  calls: Map<number, { id: string; name: string; args: string }>;
  usage?: LlmUsage;
  error?: Error;
}

function errorOf(err: unknown): Error {
  return err instanceof Error ? err : new Error(String(err));
}

export class AgentExecutor implements AgentRunner {
  private readonly streamChat: StreamChatFn;
  private readonly codex: () => Promise<AgentRunner>;

  constructor(deps: { streamChat?: StreamChatFn; codexExecutor?: () => Promise<AgentRunner> } = {}) {
    this.streamChat = deps.streamChat ?? defaultStreamChat;
    this.codex = deps.codexExecutor ?? (async () => new (await import('./codex-executor')).CodexMainAgentExecutor());
  }

  async run(config: AgentRunConfig, registry: ToolRegistry, messages: ChatMessage[], callbacks: AgentCallbacks, signal?: AbortSignal): Promise<AgentRunRecord> {
    if (config.llmConfig.provider === 'codex-cli') return (await this.codex()).run(config, registry, messages, callbacks, signal);
    return withWritingWakeLock(true, () => this.runHttp(config, registry, messages, callbacks, signal));
  }

  private async runHttp(config: AgentRunConfig, registry: ToolRegistry, messages: ChatMessage[], callbacks: AgentCallbacks, signal?: AbortSignal) {
    const llmConfig: LlmConfig = config.modelId ? { ...config.llmConfig, model: config.modelId } : config.llmConfig;
    let toolsOn = llmConfig.functionCallingEnabled !== false && config.tools.length > 0;
    const state = new AgentRunState(config, registry, messages, callbacks, signal, toolsOn, String(llmConfig.provider));
    const traces = new RequestTraceLog();
    let firstDecision = true;
    const maxRounds = config.maxRounds > 0 ? config.maxRounds : 15;
    let working = insertTaskContract(messages, state.contract);
    let toolsDropped = false;

    const snapshotTraces = () => {
      const snap = traces.snapshot();
      state.record.requestTraces = snap.requests;
      state.record.requestUsageTotals = { ...snap.usageTotals };
      state.record.omittedRequestTraceCount = snap.omittedRequestCount;
    };
    const end = (error?: Error, clearCheckpoint = false) => {
      snapshotTraces();
      return state.finish({ error, clearCheckpoint });
    };
    const cancelled = () => {
      state.cancelRunning();
      return end(new Error(CANCELLED_MESSAGE));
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

    const request = async (round: number, options: StreamChatOptions, withTools: boolean): Promise<Attempt> => {
      const attempt: Attempt = { text: '', reasoning: '', calls: new Map() };
      const sent = placeTaskContract(working, state.contract);
      const opts: StreamChatOptions = { ...options };
      if (withTools) {
        opts.tools = toolsToFunctionSchemas(config.tools);
        opts.toolChoice = 'auto';
      } else {
        delete opts.tools;
        delete opts.toolChoice;
      }
      await new Promise<void>((resolve) => {
        let settled = false;
        const settle = () => {
          if (!settled) {
            settled = true;
            resolve();
          }
        };
        this.streamChat(
          llmConfig,
          sent,
          {
            onToken: (t) => {
              attempt.text += t;
              callbacks.onTextToken?.(t);
            },
            onReasoningToken: (t) => {
              attempt.reasoning += t;
              callbacks.onReasoningToken?.(t);
            },
            onToolCallDelta: (d) => {
              const slot = attempt.calls.get(d.index) ?? { id: '', name: '', args: '' };
              if (d.id) slot.id = d.id;
              if (d.name) {
                if (!slot.name) state.noteObservedToolCall(round, d.index, d.name);
                slot.name = d.name;
              }
              if (d.arguments) slot.args += d.arguments;
              attempt.calls.set(d.index, slot);
            },
            onUsage: (u) => {
              attempt.usage = mergeUsageMax(attempt.usage, u);
              callbacks.onUsage?.(u);
            },
            onFinishReason: (r) => state.noteFinishReason(r),
            onRequestTrace: (t) => {
              traces.record(t);
              callbacks.onRequestTrace?.(t);
            },
            onUserMemoryDecision: (d: UserMemoryDecision | null) => {
              if (!firstDecision) return;
              firstDecision = false;
              state.record.userMemoryDecision = d;
              callbacks.onUserMemoryDecision?.(d);
            },
            onDone: settle,
            onError: (e) => {
              attempt.error = attempt.error ?? e;
              settle();
            },
          },
          signal,
          opts,
        ).then(settle, (e) => {
          attempt.error = attempt.error ?? errorOf(e);
          settle();
        });
      });
      if (attempt.usage) {
        state.record.lastRequestUsage = attempt.usage;
        state.record.usage = mergeUsageSum(state.record.usage, attempt.usage);
      }
      if (attempt.calls.size > 0) logDiagnostic('[agent]', 'agent.round.tool_deltas', { round, count: attempt.calls.size });
      return attempt;
    };

    for (let round = 1; round <= maxRounds; round++) {
      if (signal?.aborted) return cancelled();
      state.setRound(round);
      try {
        working = compressMessagesToBudget(working, contextBudget(llmConfig));
      } catch {
        return end(new Error(CONTEXT_OVERFLOW_MESSAGE));
      }

      let options: StreamChatOptions = { ...(config.requestOverrides ?? {}) };
      let attempt = await request(round, options, toolsOn);
      if (attempt.error && toolsOn && !signal?.aborted && TOOLS_UNSUPPORTED.test(attempt.error.message)) {
        toolsOn = false;
        toolsDropped = true;
        attempt = await request(round, options, false);
        if (attempt.error) return end(new ModelDoesNotSupportToolsError());
      }
      if (attempt.error && !signal?.aborted && isReasoningOnlyError(attempt.error) && !isReasoningOff(llmConfig, options)) {
        options = withReasoningOff(options);
        attempt = await request(round, options, toolsOn);
      }
      if (attempt.error) {
        if (signal?.aborted) return cancelled();
        if (toolsDropped) return end(new ModelDoesNotSupportToolsError());
        if (isOutputTruncatedError(attempt.error) && attempt.calls.size === 0 && attempt.text) {
          state.record.finalText = attempt.text;
          callbacks.onText?.(attempt.text);
        }
        return end(attempt.error);
      }

      const calls = [...attempt.calls.entries()].sort((a, b) => a[0] - b[0]).map(([, c]) => c);
      if (calls.length === 0) {
        if (state.missing.length > 0 && toolsOn) {
          const ended = await fallbackEnds();
          if (ended) return ended;
          const assistant: ChatMessage = { role: 'assistant', content: attempt.text };
          if (attempt.reasoning.trim()) assistant.reasoning_content = attempt.reasoning;
          working = [...working, assistant, { role: 'system', content: state.reminder() }];
          if (round === maxRounds) return end(new RequiredToolsNotCalledError(state.missing), true);
          continue;
        }
        state.record.finalText = attempt.text;
        if (attempt.text) callbacks.onText?.(attempt.text);
        return end(undefined, true);
      }

      const toolCalls: ToolCall[] = calls.map((c, i) => ({
        id: c.id || `call_${round}_${i}`,
        type: 'function',
        function: { name: c.name, arguments: c.args },
      }));
      const assistant: ChatMessage = { role: 'assistant', content: attempt.text, tool_calls: toolCalls };
      if (attempt.reasoning.trim()) assistant.reasoning_content = attempt.reasoning;
      working = [...working, assistant];
      logDiagnostic('[agent]', 'agent.round.tool_assistant', {
        round,
        contentLen: attempt.text.length,
        reasoningLen: attempt.reasoning.length,
        toolNames: toolCalls.map((c) => c.function.name),
        workingMessageCount: working.length,
      });
      for (const call of toolCalls) {
        if (signal?.aborted) break;
        const outcome = await this.runCall(state, call);
        working = [...working, { role: 'tool', content: outcome.modelText, tool_call_id: call.id, name: call.function.name }];
      }
      if (state.finalContent) {
        state.record.finalText = state.finalContent;
        return end(undefined, true);
      }
      if (signal?.aborted) return cancelled();
    }
    if (state.missing.length > 0) {
      const ended = await fallbackEnds();
      if (ended) return ended;
      return end(new RequiredToolsNotCalledError(state.missing), true);
    }
    return end(new Error(`Agent 已达到最大调用轮次（${maxRounds}），请尝试减少引用内容或拆分任务`));
  }

  private runCall(state: AgentRunState, call: ToolCall) {
    const raw = call.function.arguments.trim() || '{}';
    let parsed: unknown;
    try {
      parsed = JSON.parse(raw);
    } catch (err) {
      return Promise.resolve(state.failCall(call.id, call.function.name, {}, `错误: 工具参数不是合法 JSON：${(err as Error).message}`));
    }
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
      return Promise.resolve(state.failCall(call.id, call.function.name, {}, '错误: 工具参数必须是 JSON 对象'));
    }
    return state.executeCall(call.id, call.function.name, parsed as Record<string, unknown>);
  }
}
