// What both agent executors share for one run: the record of tool calls, the evidence ledger that
// keeps repeated and long results small for the model, the task checkpoint, the task contract, and
// the rule that a chapter request must go through its required tool.
import { invoke } from '../platform';
import { maxContextSizeOf, type ChatContentPart, type ChatMessage, type LlmConfig, type LlmRequestTrace, type LlmUsage, type UserMemoryDecision } from '../llm';
import { createDirectory, writeFileAtomic } from '../project/fs';
import { isToolErrorResult, toolPermission, type ActivityEvent, type AgentTool, type ToolArgs, type ToolEvent, type ToolRegistry } from './tool-registry';
import type { AgentRunConfig } from './register-tools';

export const CANCELLED_MESSAGE = '操作已取消';
export const TOOL_TIMEOUT_MESSAGE = '工具执行超时';
export const DEFAULT_TOOL_TIMEOUT_MS = 30_000;
export const DEFAULT_TOOL_RESULT_LIMIT = 10_000;
const GOAL_LIMIT = 1800;

export type ToolCallStatus = 'running' | 'done' | 'error' | 'approval_required' | 'cancelled';

export interface ToolCallRecord {
  id: string;
  name: string;
  params: ToolArgs;
  result: string;
  status: ToolCallStatus;
  startedAt: number;
  finishedAt?: number;
  preview?: string;
}

export interface RequiredToolDiagnostics {
  requiredTools: string[];
  satisfiedTools: string[];
  missingTools: string[];
  fallbackAttempted: boolean;
  fallbackTool?: string;
  fallbackStatus?: 'success' | 'error' | 'unavailable';
  fallbackError?: string;
  provider: string;
  model: string;
  reasoningMode: string;
  roundsUsed: number;
  finishReasons: string[];
  observedToolCalls: Array<{ round: number; index: number; name: string }>;
}

export interface AgentRunRecord {
  toolCalls: ToolCallRecord[];
  roundsUsed: number;
  finalText: string;
  usage?: LlmUsage;
  lastRequestUsage?: LlmUsage;
  requestTraces?: LlmRequestTrace[];
  requestUsageTotals?: Record<string, number | undefined>;
  omittedRequestTraceCount?: number;
  userMemoryDecision?: UserMemoryDecision | null;
  requiredToolDiagnostics?: RequiredToolDiagnostics;
  usageAggregationScope?: 'provider_thread';
  providerRequestCountAvailable?: boolean;
}

export interface AgentCallbacks {
  /** The final text of the run, once. */
  onText?: (text: string) => void;
  /** Each piece of a round's text as the model streams it, for a reply that grows while it is written. */
  onTextToken?: (text: string) => void;
  onReasoningToken?: (text: string) => void;
  onToolCall?: (record: ToolCallRecord) => void;
  onToolResult?: (record: ToolCallRecord) => void;
  onToolError?: (record: ToolCallRecord) => void;
  onToolEvent?: (event: ToolEvent) => void;
  onActivityEvent?: (event: ActivityEvent) => void;
  onFinalContent?: (content: string) => void;
  onUsage?: (usage: LlmUsage) => void;
  onUserMemoryDecision?: (decision: UserMemoryDecision | null) => void;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
  onDone?: (record: AgentRunRecord) => void;
  onError?: (error: Error, record: AgentRunRecord) => void;
}

/** One agent run, whichever executor carries it out. */
export interface AgentRunner {
  run(config: AgentRunConfig, registry: ToolRegistry, messages: ChatMessage[], callbacks: AgentCallbacks, signal?: AbortSignal): Promise<AgentRunRecord>;
}

/** The tokens a run's messages may fill: three quarters of the model's window, leaving room for the answer. */
export function contextBudget(config: LlmConfig): number {
  return Math.max(1, Math.floor(0.75 * maxContextSizeOf(config)));
}

// --- errors ------------------------------------------------------------------------------------

export class RequiredToolsNotCalledError extends Error {
  readonly missingTools: string[];
  constructor(missingTools: string[]) {
    super(`章节写作未调用必选工具（${missingTools.join('、')}），已拒绝未走工作流的终稿。请重试并调用 run_chapter_workflow。`);
    this.name = 'RequiredToolsNotCalledError';
    this.missingTools = missingTools;
  }
}

export class RequiredToolFallbackError extends Error {
  readonly toolName: string;
  constructor(toolName: string, detail: string) {
    super(`必选工作流执行失败（${toolName}）：${detail}`);
    this.name = 'RequiredToolFallbackError';
    this.toolName = toolName;
  }
}

export class ModelDoesNotSupportToolsError extends Error {
  constructor() {
    super('当前模型不支持工具调用');
    this.name = 'ModelDoesNotSupportToolsError';
  }
}

const CHAPTER_INTENTS = new Set(['write_chapter', 'continue_chapter', 'rewrite_chapter', 'polish_chapter']);

export function requiredToolsForTurn(options: {
  novelMode?: boolean;
  planExecuteActive?: boolean;
  intent?: string | null;
  mode?: string | null;
  enabledToolNames?: string[] | null;
}): string[] {
  if (!options.novelMode || options.planExecuteActive) return [];
  if (!options.intent || !CHAPTER_INTENTS.has(options.intent)) return [];
  if ((options.mode ?? 'strict') === 'fast') return [];
  if (options.enabledToolNames && !options.enabledToolNames.includes('run_chapter_workflow')) return [];
  return ['run_chapter_workflow'];
}

// --- evidence ledger ---------------------------------------------------------------------------

export function fnv1aHex(text: string): string {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value && typeof value === 'object') {
    const keys = Object.keys(value as object).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson((value as Record<string, unknown>)[k])}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

export function compactToolResult(name: string, result: string, limit = DEFAULT_TOOL_RESULT_LIMIT): string {
  if (name === 'run_chapter_workflow' || result.length <= limit) return result;
  const r = Math.max(200, limit);
  const header = `工具 ${name} 返回内容较长，已压缩给模型使用。原始长度：${result.length} 字。`;
  const a = Math.max(120, r - header.length - 80);
  const head = Math.floor(0.6 * a);
  const tail = Math.max(60, a - head);
  return [header, '', '## 开头片段', result.slice(0, head).trim(), '', '## 结尾片段', result.slice(result.length - tail).trim()].join('\n');
}

export class ToolEvidenceLedger {
  private readonly entries = new Map<string, { id: string; hash: string }>();
  private seq = 0;

  constructor(private readonly limit = DEFAULT_TOOL_RESULT_LIMIT) {}

  format(name: string, args: ToolArgs, result: string): string {
    const key = `${name}:${canonicalJson(args)}`;
    const hash = fnv1aHex(result);
    const prior = this.entries.get(key);
    if (prior && prior.hash === hash) return `工具证据引用：${prior.id}。本次结果与先前相同，不再重复注入全文。`;
    const id = `evidence-${String(++this.seq).padStart(3, '0')}`;
    this.entries.set(key, { id, hash });
    return `工具证据 ID：${id}\n${compactToolResult(name, result, this.limit)}`;
  }
}

// --- task contract -----------------------------------------------------------------------------

export function taskContractText(goal: string): string {
  return `## 任务契约\n初始任务目标：${goal.slice(0, GOAL_LIMIT)}\n执行过程中不得因历史裁剪丢失该目标；当前用户新要求优先。`;
}

function textOf(content: ChatMessage['content']): string {
  if (typeof content === 'string') return content;
  return content.map((p) => (p.type === 'text' ? p.text : '')).join('');
}

export function insertTaskContract(messages: ChatMessage[], contract: string): ChatMessage[] {
  if (messages.some((m) => m.role === 'system' && textOf(m.content) === contract)) return messages;
  const at = messages.findIndex((m) => m.role !== 'system');
  const out = [...messages];
  out.splice(at < 0 ? out.length : at, 0, { role: 'system', content: contract });
  return out;
}

const marked = (p: ChatContentPart) => p.type === 'text' && p.cacheControl === true;
const partsOf = (c: ChatMessage['content']): ChatContentPart[] => (typeof c === 'string' ? [{ type: 'text', text: c }] : c.map((p) => ({ ...p })));

function lastIndex<T>(list: T[], test: (x: T) => boolean): number {
  for (let i = list.length - 1; i >= 0; i--) if (test(list[i])) return i;
  return -1;
}

/**
 * The contract placed for a request. With cached prompt prefixes the contract (and whatever follows
 * the last cache mark of the system messages) moves into the last user message, so that a new
 * goal does not invalidate the cached prefix.
 */
export function placeTaskContract(messages: ChatMessage[], contract: string): ChatMessage[] {
  const anyMark = messages.some((m) => Array.isArray(m.content) && m.content.some(marked));
  const lastUser = lastIndex(messages, (m) => m.role === 'user');
  if (!anyMark || lastUser < 0) return insertTaskContract(messages, contract);

  const tail: ChatContentPart[] = [];
  const out: ChatMessage[] = [];
  let userAt = -1;
  messages.forEach((m, i) => {
    if (m.role === 'system' && textOf(m.content) === contract) return;
    if (i === lastUser) userAt = out.length;
    if (m.role === 'system' && Array.isArray(m.content)) {
      const parts = m.content.map((p) => ({ ...p }));
      const last = lastIndex(parts, marked);
      if (last >= 0) {
        tail.push(...parts.slice(last + 1));
        out.push({ ...m, content: parts.slice(0, last + 1) });
        return;
      }
    }
    out.push(m);
  });
  const marks = out.reduce((n, m) => n + (Array.isArray(m.content) ? m.content.filter(marked).length : 0), 0);
  if (marks < 3) {
    const t = lastIndex(tail, (p) => p.type === 'text' && p.text.trim() !== '');
    if (t >= 0) tail[t] = { ...(tail[t] as Extract<ChatContentPart, { type: 'text' }>), cacheControl: true };
  }
  tail.push({ type: 'text', text: `\n\n${contract}` });

  const user = out[userAt];
  const parts = partsOf(user.content);
  const lastMark = lastIndex(parts, marked);
  const head = lastMark >= 0 ? [...parts.slice(0, lastMark + 1), { type: 'text' as const, text: '\n\n' }] : [];
  const rest = parts.slice(lastMark + 1);
  out[userAt] = { ...user, content: [...head, ...tail, { type: 'text', text: '\n\n' }, { type: 'text', text: '## 当前用户请求\n' }, ...rest] };

  const before = lastIndex(out.slice(0, userAt), (m) => (m.role === 'user' || m.role === 'assistant') && !m.tool_calls?.length);
  if (before >= 0) {
    const bp = partsOf(out[before].content);
    const t = lastIndex(bp, (p) => p.type === 'text' && p.text.trim() !== '');
    if (t >= 0) {
      bp[t] = { ...(bp[t] as Extract<ChatContentPart, { type: 'text' }>), cacheControl: true };
      out[before] = { ...out[before], content: bp };
    }
  }
  return out;
}

// --- diagnostics -------------------------------------------------------------------------------

export function logDiagnostic(tag: string, stage: string, details: unknown): void {
  const message = `${tag} ${stage} ${JSON.stringify(details)}`;
  console.debug(message);
  invoke('log_diagnostic', { message }).catch(() => undefined);
}

// --- one run -----------------------------------------------------------------------------------

function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function randomBase36(n: number): string {
  let out = '';
  while (out.length < n) out += Math.random().toString(36).slice(2);
  return out.slice(0, n);
}

export function lastUserText(messages: ChatMessage[]): string {
  const m = [...messages].reverse().find((x) => x.role === 'user');
  return m ? textOf(m.content).trim() : '';
}

export interface ToolCallOutcome {
  record: ToolCallRecord;
  /** What the model is given for this call. */
  modelText: string;
  success: boolean;
  finalContent: string;
}

export class AgentRunState {
  readonly record: AgentRunRecord;
  readonly ledger: ToolEvidenceLedger;
  readonly goal: string;
  readonly contract: string;
  readonly required: string[];
  readonly satisfied = new Set<string>();
  finalContent = '';
  fallbackAttempted = false;
  private readonly checkpoint: {
    taskId: string;
    taskGoal: string;
    completedStages: string[];
    currentStage: string;
    usedSkills: string[];
    usedTools: string[];
    searches: string[];
    createdAt: number;
    updatedAt: number;
  };
  private checkpointChain: Promise<void> = Promise.resolve();

  constructor(
    readonly config: AgentRunConfig,
    readonly registry: ToolRegistry,
    messages: ChatMessage[],
    readonly callbacks: AgentCallbacks,
    readonly signal: AbortSignal | undefined,
    toolsOffered: boolean,
    provider: string,
  ) {
    this.goal = config.taskGoal?.trim() || lastUserText(messages) || '未命名任务';
    this.contract = taskContractText(this.goal);
    this.ledger = new ToolEvidenceLedger(config.toolResultContextLimit ?? DEFAULT_TOOL_RESULT_LIMIT);
    const offered = new Set(config.tools.map((t) => t.name));
    const names = [...new Set((config.requiredToolsOnce ?? []).map((n) => n.trim()).filter(Boolean))];
    this.required = toolsOffered ? names.filter((n) => offered.has(n)) : [];
    this.record = { toolCalls: [], roundsUsed: 0, finalText: '' };
    if (this.required.length > 0) {
      this.record.requiredToolDiagnostics = {
        requiredTools: [...this.required],
        satisfiedTools: [],
        missingTools: [...this.required],
        fallbackAttempted: false,
        provider,
        model: config.modelId || config.llmConfig.model,
        reasoningMode: String(config.requestOverrides?.reasoning?.mode ?? config.llmConfig.reasoning?.mode ?? 'auto'),
        roundsUsed: 0,
        finishReasons: [],
        observedToolCalls: [],
      };
    }
    const now = Date.now();
    this.checkpoint = {
      taskId: `task_${now}_${randomBase36(6)}`,
      taskGoal: this.goal,
      completedStages: [],
      currentStage: 'agent_round_1',
      usedSkills: [],
      usedTools: [],
      searches: [],
      createdAt: now,
      updatedAt: now,
    };
  }

  get missing(): string[] {
    return this.required.filter((n) => !this.satisfied.has(n));
  }

  private syncDiagnostics(): void {
    const d = this.record.requiredToolDiagnostics;
    if (!d) return;
    d.satisfiedTools = this.required.filter((n) => this.satisfied.has(n));
    d.missingTools = this.missing;
    d.roundsUsed = this.record.roundsUsed;
  }

  noteFinishReason(reason: string): void {
    const d = this.record.requiredToolDiagnostics;
    if (d && reason && d.finishReasons[d.finishReasons.length - 1] !== reason) d.finishReasons.push(reason);
  }

  noteObservedToolCall(round: number, index: number, name: string): void {
    this.record.requiredToolDiagnostics?.observedToolCalls.push({ round, index, name });
  }

  // The checkpoint: written in order within the run. Each write is the one atomic write, which
  // makes its missing folders itself, so nothing is created in front of the request; only when it
  // fails (the folder removed behind our back, or a back end that does not make folders) is the
  // folder made and the write tried once more. A write that still fails is logged and the run goes
  // on: nothing reads the checkpoint back before the run ends.
  private writeCheckpoint(value: unknown): Promise<void> {
    const project = this.config.projectPath;
    if (!project) return Promise.resolve();
    const folder = `${project.replace(/\\/g, '/').replace(/\/+$/, '')}/.kz`;
    const text = JSON.stringify(value, null, 2);
    this.checkpointChain = this.checkpointChain.then(async () => {
      const file = `${folder}/breakpoint.json`;
      try {
        await writeFileAtomic(file, text);
      } catch {
        try {
          await createDirectory(folder);
          await writeFileAtomic(file, text);
        } catch (err) {
          console.warn('[agent] 任务断点写入失败', err);
          logDiagnostic('[agent]', 'agent.checkpoint.write_failed', { file, error: String(err) });
        }
      }
    });
    return this.checkpointChain;
  }

  saveCheckpoint(): Promise<void> {
    this.checkpoint.updatedAt = Date.now();
    return this.writeCheckpoint(this.checkpoint);
  }

  clearCheckpoint(): Promise<void> {
    return this.writeCheckpoint(null);
  }

  setRound(n: number): void {
    this.record.roundsUsed = n;
    this.checkpoint.currentStage = `agent_round_${n}`;
  }

  private event(type: ToolEvent['type'], r: ToolCallRecord): void {
    this.callbacks.onToolEvent?.({ type, callId: r.id, name: r.name, params: r.params, result: r.result, preview: r.preview, timestamp: Date.now() });
  }

  /** Records a call that failed before it could run (bad arguments). */
  failCall(id: string, name: string, params: ToolArgs, message: string): ToolCallOutcome {
    const r: ToolCallRecord = { id, name, params, result: message, status: 'error', startedAt: Date.now(), finishedAt: Date.now() };
    this.record.toolCalls.push(r);
    this.callbacks.onToolCall?.(r);
    this.event('call_started', r);
    this.callbacks.onToolError?.(r);
    this.event('error', r);
    return this.afterCall(r, message, false, '');
  }

  private guarded(work: (signal: AbortSignal | undefined) => Promise<string>, timeoutMs: number): Promise<string> {
    return new Promise<string>((resolve, reject) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const onAbort = () => reject(new Error(CANCELLED_MESSAGE));
      const done = () => {
        if (timer) clearTimeout(timer);
        this.signal?.removeEventListener('abort', onAbort);
      };
      if (timeoutMs > 0) timer = setTimeout(() => reject(new Error(TOOL_TIMEOUT_MESSAGE)), timeoutMs);
      if (this.signal?.aborted) return onAbort();
      this.signal?.addEventListener('abort', onAbort, { once: true });
      work(this.signal).then(
        (v) => {
          done();
          resolve(typeof v === 'string' ? v : String(v ?? ''));
        },
        (e) => {
          done();
          reject(e);
        },
      );
    });
  }

  async executeCall(id: string, name: string, params: ToolArgs): Promise<ToolCallOutcome> {
    const r: ToolCallRecord = { id, name, params, result: '', status: 'running', startedAt: Date.now() };
    this.record.toolCalls.push(r);
    this.callbacks.onToolCall?.(r);
    this.event('call_started', r);
    const tool: AgentTool | undefined = this.registry.get(name);
    if (!tool) {
      r.result = `错误: 未知工具 ${name}`;
      return this.finishError(r);
    }
    let delivered = '';
    const context = {
      callId: id,
      toolName: name,
      onToolEvent: this.callbacks.onToolEvent,
      onActivityEvent: this.callbacks.onActivityEvent,
      onRequestTrace: this.callbacks.onRequestTrace,
      onFinalContent: (content: string) => {
        delivered = content;
        this.callbacks.onFinalContent?.(content);
      },
    };
    const timeout = tool.executeTimeoutMs ?? DEFAULT_TOOL_TIMEOUT_MS;
    const confirm = toolPermission(tool) === 'confirm';
    try {
      if (confirm) {
        let preview: string;
        try {
          preview = await this.guarded((s) => (tool.generatePreview ?? tool.execute)(params, s, { ...context, onFinalContent: () => undefined }), timeout);
        } catch (err) {
          if (this.signal?.aborted) throw err;
          r.result = `预览生成失败：${errorMessage(err)}`;
          return this.finishError(r);
        }
        r.status = 'approval_required';
        r.preview = preview;
        r.result = preview;
        r.finishedAt = Date.now();
        this.event('approval_required', r);
        return this.afterCall(r, `尚未执行：该操作需要用户确认。\n\n${preview}`, true, '');
      }
      const result = await this.guarded((s) => tool.execute(params, s, context), timeout);
      r.result = result;
      r.finishedAt = Date.now();
      if (isToolErrorResult(result)) return this.finishError(r);
      r.status = 'done';
      this.callbacks.onToolResult?.(r);
      this.event('result', r);
      const final = tool.finalizesRun ? delivered.trim() : '';
      if (!tool.finalizesRun || final) this.satisfied.add(name);
      return this.afterCall(r, result, true, final);
    } catch (err) {
      r.result = `错误: ${errorMessage(err)}`;
      r.finishedAt = Date.now();
      if (this.signal?.aborted) {
        r.status = 'cancelled';
        this.event('cancelled', r);
        return this.afterCall(r, r.result, false, '');
      }
      return this.finishError(r);
    }
  }

  private finishError(r: ToolCallRecord): ToolCallOutcome {
    r.status = 'error';
    r.finishedAt = r.finishedAt ?? Date.now();
    this.callbacks.onToolError?.(r);
    this.event('error', r);
    return this.afterCall(r, r.result, false, '');
  }

  private afterCall(r: ToolCallRecord, text: string, success: boolean, finalContent: string): ToolCallOutcome {
    this.checkpoint.completedStages.push(`tool:${r.name}`);
    if (!this.checkpoint.usedTools.includes(r.name)) this.checkpoint.usedTools.push(r.name);
    void this.saveCheckpoint();
    if (finalContent) this.finalContent = finalContent;
    this.syncDiagnostics();
    return { record: r, modelText: this.ledger.format(r.name, r.params, text), success, finalContent };
  }

  /** Running records become cancelled when the run is stopped. */
  cancelRunning(): void {
    for (const r of this.record.toolCalls) {
      if (r.status !== 'running') continue;
      r.status = 'cancelled';
      r.finishedAt = Date.now();
      this.event('cancelled', r);
    }
  }

  /**
   * Calls the missing required tools itself, once per run. "unavailable" when none has a way to
   * build its arguments (the run goes on); otherwise the run ends with the answer.
   */
  async runFallback(): Promise<{ status: 'success'; finalText: string } | { status: 'error'; error: Error } | { status: 'unavailable' }> {
    const d = this.record.requiredToolDiagnostics;
    const candidates = this.missing.map((n) => this.registry.get(n)).filter((t): t is AgentTool => Boolean(t?.buildRequiredToolFallbackParams));
    if (this.fallbackAttempted || candidates.length === 0) {
      if (d && !this.fallbackAttempted) d.fallbackStatus = 'unavailable';
      return { status: 'unavailable' };
    }
    this.fallbackAttempted = true;
    if (d) d.fallbackAttempted = true;
    let finalText = '';
    for (const tool of candidates) {
      if (d) d.fallbackTool = tool.name;
      const fail = (detail: string) => {
        const error = new RequiredToolFallbackError(tool.name, detail);
        if (d) {
          d.fallbackStatus = 'error';
          d.fallbackError = error.message;
        }
        return { status: 'error' as const, error };
      };
      let args: ToolArgs;
      try {
        args = tool.buildRequiredToolFallbackParams!({ taskGoal: this.goal });
      } catch (err) {
        return fail(`无法构造兜底参数：${errorMessage(err)}`);
      }
      const outcome = await this.executeCall(`required_fallback:${tool.name}:${Date.now()}`, tool.name, args);
      if (outcome.record.status !== 'done') return fail(outcome.record.result);
      if (tool.finalizesRun && !outcome.finalContent) return fail('工具执行完成，但没有交付终稿正文');
      if (!this.satisfied.has(tool.name)) return fail('工具未达到必调履约条件');
      if (outcome.finalContent) finalText = outcome.finalContent;
    }
    if (d) d.fallbackStatus = 'success';
    this.syncDiagnostics();
    return { status: 'success', finalText: finalText || this.finalContent };
  }

  reminder(): string {
    return [
      '系统约束：禁止直接输出章节终稿正文。',
      `本轮必须先调用以下工具：${this.missing.join('、')}。`,
      '请立即调用 run_chapter_workflow（可先补读必要上下文），不要把章节正文作为本轮最终回复。',
    ].join('\n');
  }

  /** Ends the run: exactly one of onDone and onError, after the checkpoint writes have settled. */
  async finish(outcome: { error?: Error; clearCheckpoint: boolean }): Promise<AgentRunRecord> {
    this.syncDiagnostics();
    if (outcome.clearCheckpoint) void this.clearCheckpoint();
    await this.checkpointChain;
    if (outcome.error) this.callbacks.onError?.(outcome.error, this.record);
    else this.callbacks.onDone?.(this.record);
    return this.record;
  }
}
