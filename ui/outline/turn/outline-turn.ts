// One turn of the outline agent, from the writer's (or the workflow's) message to a reply that is
// cleaned, checked against its protocol, repaired, stored and offered for saving. Every step after
// an await first asks whether the run is still the conversation's current one: a stopped or
// superseded turn leaves the newer state alone. Only the writer's stop is a stop; any other error,
// whatever its text says, fails the reply with the "大纲生成失败" notice.
import { isReasoningOnlyError } from '../../llm/call-helpers';
import { computeOutlineStageBudget } from '../../llm/budget';
import { thinkingFloorTokens } from '../../llm/providers';
import { buildLayeredSystemContent } from '../../llm/traces';
import type { ChatMessage as LlmMessage, LlmConfig, LlmUsage, TextPart } from '../../llm/types';
import { ToolRegistry } from '../../agent/tool-registry';
import type { AgentRunRecord } from '../../agent/run-state';
import type { ToolEvent } from '../../agent/tool-registry';
import { applyReasoningDepth } from '../../project/workspace-settings';
import { closeRunningToolCalls, mergeToolEvent, type ToolCallRecord } from '../../chat/agent-records';
import { buildSessionSummary, measureContextUsage } from '../../chat/context-usage';
import { outlineRunAbortRegistry } from '../../chat/panel-model';
import { buildOutlineAgentSystemPrompt } from '../agent-prompt';
import { decideContextRefresh, formatReferenceBlock, referenceLines, shapeOutlineHistory, type ContextDecision, type HistoryMessage, type HistoryPolicy } from '../context-policy';
import { REPAIR_FAILURE_NOTICE } from '../markdown-repair';
import type { OutlineConversation, OutlineMessage, OutlineReferenceToken } from '../outline-chat-types';
import { useOutlineChatStore } from '../outline-chat-store';
import { conversationHistory, messageModelText, splitForRegeneration, type HistoryEntry } from '../outline-history';
import { findOutlineModule } from '../outline-modules';
import { buildOutlineGenerationRequest } from '../outline-requests';
import { resumeMultiAgentBranch, runBiographyBranch, runMultiAgentBranch, type BranchCalls } from './generation-branch';
import { turnRunRecord } from './run-records';
import type { MultiAgentRun } from '../multi-agent-record';
import { agentContextSections, type ResumeablePlan } from '../multi-agent';
import { detectRequestModule } from '../modules';
import { buildOutlineDiscussStageRules, buildOutlinePlanStageRules, intentPhaseRules } from '../protocol-prompts';
import { DEFAULT_MODULE } from '../protocols';
import { parseNextStep } from '../next-step';
import { requirementFieldsFor } from '../requirement-fields';
import type { NovelGenerationRequest } from '../requirements';
import { explainModelError, modelFailureText } from '../../llm/model-error-text';
import {
  EMPTY_REPLY_TEXT,
  failedReplyText,
  filterOutlineGeneratedContent,
  GENERATION_FAILED_TITLE,
  isOutlineStop,
  isTruncationMessage,
  REASONING_ONLY_TEXT,
  runWithReasoningRetry,
  truncationNotice,
  type AgentCallResult,
} from '../turn-outcome';
import { phaseAfterProtocol, readReplyProtocols, type ReplyProtocols } from '../turn-protocols';
import { placeholderSources, readToolSources, replySources } from '../turn-sources';
import { moduleSkillNames, OutlineWorkflow, type OutlineModuleContext, type OutlineTurnOptions, type RoutingEnv, type TurnResult } from '../workflow-routing';
import { phaseAfterTurn, type OutlineWorkflowPhase } from '../workflow-phase';
import { latestOutlineDiscussProtocol } from '../protocols';
import { needsWebResearch } from '../web-research';
import type { OutlinePreparation, OutlineSkill, OutlineTurnDeps } from './turn-deps';
import { outlineComposer, useOutlineTurnStore } from './turn-store';

export const NO_MODEL_TEXT = '请先在设置中配置并选择一个可用的 AI 模型，或在下方模型选择器中选择模型后再试。';
export const NO_TOOLS_TEXT = '当前模型不支持 AI 大纲工具调用，请在下方模型选择器中更换支持工具调用的模型。';
export const RESUME_NO_MODEL_TEXT = '请先在设置中配置并选择一个可用的 AI 模型。';
export const RESUME_FAILED_TEXT = '续传失败，请稍后重试。';
export const WRITE_TOOLS = ['write_chapter', 'write_memory', 'write_outline_node'] as const;
const OUTLINE_SKILL_KINDS = ['outline', 'setting', 'character', 'worldbuilding', 'faction', 'foreshadowing', 'map', 'topic'];
const TITLE_CHARS = 50;
const NOT_SENT: TurnResult = { started: false, sent: false };
const STALE: TurnResult = { started: true, sent: false };

const store = () => useOutlineChatStore.getState();
const conversationOf = (id: string): OutlineConversation | undefined => store().conversations.find((c) => c.id === id);

function defaultUuid(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 12)}`;
}

/** A run that stopped being the conversation's current one while the turn awaited something. */
class StaleTurnError extends Error {
  constructor() {
    super('stale');
    this.name = 'StaleTurnError';
  }
}

/** The workflow of the panel, publishing each conversation's phase for the header chip. */
export class TurnWorkflow extends OutlineWorkflow {
  override move(conversationId: string, to: OutlineWorkflowPhase): void {
    super.move(conversationId, to);
    useOutlineTurnStore.getState().setPhase(conversationId, this.phase(conversationId));
  }
  override set(conversationId: string, phase: OutlineWorkflowPhase): void {
    super.set(conversationId, phase);
    useOutlineTurnStore.getState().setPhase(conversationId, phase);
  }
  override reset(): void {
    super.reset();
    useOutlineTurnStore.getState().reset();
  }
}

/** The chosen and the project's skills for one call, and the names that were asked for but not found. */
export interface CallSkills {
  userSkills: Array<OutlineSkill & { priority: number; tags: string[] }>;
  chosen: OutlineSkill[];
  missing: string[];
}

/** The project's outline skills (all enabled ones when none is of an outline kind), preferred ones first. */
export function skillsForCall(all: readonly OutlineSkill[], preferred: readonly string[]): CallSkills {
  const outlineKinds = all.filter((s) => (s.kind ?? []).some((k) => OUTLINE_SKILL_KINDS.includes(k)));
  const pool = outlineKinds.length > 0 ? outlineKinds : [...all];
  const matches = (s: OutlineSkill, name: string) => s.name === name || s.id === name;
  const chosen: OutlineSkill[] = [];
  const missing: string[] = [];
  for (const name of preferred) {
    const found = all.find((s) => matches(s, name));
    if (found) {
      if (!chosen.includes(found)) chosen.push(found);
    } else missing.push(name);
  }
  const rest = pool.filter((s) => !chosen.includes(s));
  const userSkills = [
    ...chosen.map((s) => ({ ...s, priority: 1, tags: [...(s.tags ?? []), '本次优先'] })),
    ...rest.map((s) => ({ ...s, priority: s.priority ?? 50, tags: [...(s.tags ?? [])] })),
  ];
  return { userSkills, chosen, missing };
}

function skillDescriptionBlock(skills: readonly OutlineSkill[]): string {
  const blocks = skills.map((s, i) =>
    [`### ${i + 1}. ${s.name}`, ...(s.kind?.length ? [`类型：${s.kind.join(', ')}`] : []), ...(s.description?.trim() ? [`说明：${s.description}`] : []), '规则：', s.content].join('\n'),
  );
  return ['## 本次启用 Skill', '以下 Skill 只用于本次任务的内部写作决策和输出约束。不要在最终回复中解释 Skill、列出 Skill 分析过程，除非用户明确要求。', ...blocks].join('\n\n');
}

function withSkillBlock(content: string | TextPart[], block: string): string | TextPart[] {
  if (!block) return content;
  if (typeof content === 'string') return `${content}\n\n${block}`;
  return [...content, { type: 'text', text: `\n\n${block}` }];
}

const historyOf = (messages: readonly OutlineMessage[]): HistoryMessage[] => conversationHistory(messages).map((e: HistoryEntry) => ({ ...e }));
const systemText = (content: string | TextPart[]) => (typeof content === 'string' ? content : content.map((p) => p.text).join(''));

/** What one agent call needs, fixed for the turn. */
interface CallPlan {
  conversationId: string;
  assistantId: string;
  projectPath: string;
  llm: LlmConfig;
  messages: LlmMessage[];
  systemContent: string | TextPart[];
  disabledTools: string[];
  preferredSkills: string[];
  outputTokens: number;
  preparation: OutlinePreparation | null;
  showToolProcess: boolean;
  signal: AbortSignal;
  current: () => boolean;
  /** A sub-agent, planner or writer call: its text is not streamed into the reply. */
  silent?: boolean;
  /** A sub-agent's system content around its kind's slice of the context pack; absent without a pack. */
  subAgentSystem?: (slice: string, rules: string) => TextPart[];
  /** The task-graph planner's system content: the compact prompt and its rules, no project context. */
  plannerSystem?: (rules: string) => string;
}

/** What the calls of a turn gathered, kept for the reply and for a failure. */
interface CallState {
  streamed: string;
  reasoning: string;
  toolCalls: ToolCallRecord[];
  heldToolCalls: ToolCallRecord[];
  truncatedMessage: string | null;
  record: AgentRunRecord | null;
  /** Every call's record, the silent ones of a branch included: what the turn cost at the provider. */
  runs: AgentRunRecord[];
  lastUsage?: LlmUsage;
  missingSkills: string[];
}

export class OutlineTurnRunner {
  readonly workflow: TurnWorkflow;
  private refreshNext = false;
  private readonly routingEnv: RoutingEnv;

  constructor(private readonly deps: OutlineTurnDeps) {
    const runner = this;
    this.routingEnv = {
      get mode() {
        return runner.deps.settings().mode;
      },
      activeConversationId: () => store().activeConversationId,
      send: (text, references, options) => this.send(text, references, options),
      info: (text) => this.deps.notify('info', text, { dedupeKey: `outline-info:${text}` }),
      isRunning: (id) => store().runStates[id]?.status === 'running',
      canStartRun: (id) => store().canStartConversationRun(id),
      composerReferences: () => outlineComposer()?.references() ?? [],
      clearComposerReferences: () => outlineComposer()?.clearReferences(),
      focusComposer: () => outlineComposer()?.focus(),
      markDecision: (conversationId, messageId, field, mark) => {
        store().updateMessage(conversationId, messageId, { [field]: mark });
        void store().saveToDisk();
      },
      latestDiscussProtocol: (id) => latestOutlineDiscussProtocol(conversationOf(id)?.messages ?? []),
    };
    this.workflow = new TurnWorkflow(this.routingEnv);
  }

  private now(): number {
    return (this.deps.now ?? Date.now)();
  }

  private uuid(): string {
    return (this.deps.uuid ?? defaultUuid)();
  }

  /** The panel's one-shot "refresh the context" flag, used by the next turn. */
  requestRefresh(): void {
    this.refreshNext = true;
  }

  private patch(conversationId: string, messageId: string, patch: Partial<OutlineMessage>): void {
    const message = conversationOf(conversationId)?.messages.find((m) => m.id === messageId);
    if (!message) return;
    const timing = message.generationTiming as { startedAt?: number; finishedAt?: number } | undefined;
    const next = patch.isAgentRunning === false && timing && !timing.finishedAt ? { ...patch, generationTiming: { ...timing, finishedAt: this.now() } } : patch;
    store().updateMessage(conversationId, messageId, next);
  }

  private message(conversationId: string, messageId: string): OutlineMessage | undefined {
    return conversationOf(conversationId)?.messages.find((m) => m.id === messageId);
  }

  private appendAssistant(conversationId: string, content: string): void {
    store().addMessage(conversationId, { id: this.uuid(), role: 'assistant', content });
  }

  /** Steps 3–4 of a turn: the configuration, or the message that says why there is none. */
  private modelFor(analysisStage: boolean): { llm: LlmConfig } | { refusal: string } {
    const s = this.deps.settings();
    if (!s.llm || !s.usable || !s.llm.model) return { refusal: NO_MODEL_TEXT };
    if (!this.deps.supportsTools(s.llm)) return { refusal: NO_TOOLS_TEXT };
    const llm = analysisStage ? s.llm : (applyReasoningDepth(s.llm as LlmConfig & { reasoning?: Record<string, unknown> }, s.reasoningDepth) as LlmConfig);
    return { llm };
  }

  // --- the turn ----------------------------------------------------------------------------------

  async send(text: string, references: OutlineReferenceToken[] = [], options: OutlineTurnOptions = {}): Promise<TurnResult> {
    const trimmed = text.trim();
    const settings = this.deps.settings();
    const projectPath = settings.projectPath;
    if (!trimmed || !projectPath) return NOT_SENT;
    let convId = options.conversationId ?? store().activeConversationId;
    if (convId && !conversationOf(convId)) convId = null;
    if (convId && store().runStates[convId]?.status === 'running') return NOT_SENT;
    if (!convId) convId = store().createConversation();
    const conversationId = convId;

    let sendText = trimmed;
    if (trimmed.includes('本次只写第 1 批') && this.deps.chapterBatchContinuation) {
      sendText = (await this.deps.chapterBatchContinuation(conversationId, trimmed).catch(() => null)) ?? trimmed;
    }

    const mode = settings.mode;
    const generationTurn = options.intentPhase === 'generation';
    const planTurn = options.planPhase === 'element_check';
    const discussDecision = mode === 'discuss' && !generationTurn;
    const analysisStage = options.intentPhase === 'intent_analysis' || planTurn || discussDecision;
    const model = this.modelFor(analysisStage);
    if ('refusal' in model) {
      this.appendAssistant(conversationId, model.refusal);
      return NOT_SENT;
    }
    const { llm } = model;

    const runId = this.uuid();
    if (!store().startConversationRun(conversationId, runId)) return NOT_SENT;
    const controller = new AbortController();
    outlineRunAbortRegistry.register(conversationId, controller);
    const current = () => {
      const r = store().runStates[conversationId];
      return r?.status === 'running' && r.runId === runId;
    };
    const guard = () => {
      if (!current()) throw new StaleTurnError();
    };

    const state: CallState = { streamed: '', reasoning: '', toolCalls: [], heldToolCalls: [], truncatedMessage: null, record: null, runs: [], missingSkills: [] };
    let assistantId = '';
    let scheduled: { text: string; references: OutlineReferenceToken[]; skills: string[] } | null = null;
    try {
      if (discussDecision) this.workflow.move(conversationId, 'collecting_requirements');
      if (options.clearDraft !== false && store().activeConversationId === conversationId) outlineComposer()?.clearDraft();

      const conversation = conversationOf(conversationId)!;
      const history = historyOf(conversation.messages);
      const hasPriorAnswer = conversation.messages.some((m) => m.role === 'assistant' && m.content.trim() !== '');
      const multiAgent = !!options.enableMultiAgent && mode !== 'fast' && mode !== 'discuss';
      const remembered = this.workflow.moduleContext(conversationId);
      const moduleTitle = options.planModule || remembered?.title || DEFAULT_MODULE;
      const forceRefresh = !!options.forceRefresh || this.takeRefresh();

      const decision = decideContextRefresh({
        hasPriorAnswer,
        referenceCount: references.length,
        text: sendText,
        multiAgent,
        forceRefresh,
        systemGenerated: !!options.systemGenerated,
        mode,
        intentPhase: options.intentPhase ?? null,
        planPhase: planTurn,
        discussPhase: discussDecision,
      });
      let policy = shapeOutlineHistory(history, decision, conversation.contextSummary?.text ?? null, false);

      const internal = options.userMessageVisibility === 'internal';
      const wizardRequest = options.novelGenerationRequest as NovelGenerationRequest | undefined;
      const display = options.userDisplayText?.trim() || wizardRequest?.summary || sendText;
      const user: OutlineMessage = {
        id: this.uuid(),
        role: 'user',
        content: display,
        ...(options.userDisplayText?.trim() || internal ? { modelContent: sendText } : {}),
        ...(internal ? { visibility: 'internal' as const } : {}),
        ...(wizardRequest ? { novelGenerationRequest: wizardRequest } : {}),
        ...(references.length ? { attachedReferences: references } : {}),
      };
      const placeholder = placeholderSources(decision.sourceLabel, decision.reason, policy.sources, references);
      assistantId = this.uuid();
      store().addMessage(conversationId, user);
      store().addMessage(conversationId, {
        id: assistantId,
        role: 'assistant',
        content: '',
        sources: placeholder,
        agentToolCalls: [],
        showThinkingProcess: policy.showThinkingProcess,
        isAgentRunning: true,
        ...(options.intentPhase ? { intentPhase: options.intentPhase } : {}),
        ...(planTurn ? { outlinePlanPhase: 'element_check' } : {}),
        ...(discussDecision ? { outlineDiscussPhase: 'decision' } : {}),
        generationTiming: { startedAt: this.now() },
      });
      store().clearStreamingContent(conversationId);
      useOutlineTurnStore.getState().followNewest();

      const budget = computeOutlineStageBudget({
        maxContextSize: llm.maxContextSize,
        stage: analysisStage ? 'analysis' : 'generation',
        maxOutputTokens: llm.maxOutputTokens,
        thinkingFloorTokens: thinkingFloorTokens(llm.reasoning ?? { mode: 'auto' }),
      });

      const preparation = await this.prepare(conversationId, assistantId, {
        projectPath,
        task: sendText,
        intent: generationTurn ? 'generate' : 'question',
        references,
        history,
        summary: forceRefresh ? null : conversation.contextSummary ?? null,
        tokenBudget: budget.contextTokenBudget,
        maxContextSize: budget.windowTokens,
        forceRefresh,
        snapshotFailure: 'AI 大纲上下文快照保存失败，继续生成：',
        prepareFailure: 'AI 大纲上下文中控准备失败，继续使用原有流程：',
        current,
      });
      guard();
      if (preparation && decision.mode === 'reuse') policy = shapeOutlineHistory(history, decision, preparation.sessionSummary || null, true);

      let research: { markdown: string; sources: string[] } | null = null;
      if (this.deps.webResearch && needsWebResearch(sendText)) research = await this.deps.webResearch(sendText).catch(() => null);
      guard();

      const soul = this.deps.loadSoul ? await this.deps.loadSoul(projectPath).catch(() => '') : '';
      guard();
      const promptInput = {
        projectName: settings.projectName ?? undefined,
        mode,
        planModule: planTurn ? moduleTitle : undefined,
        discussModule: discussDecision ? moduleTitle : undefined,
      };
      const strategy = `## 本轮上下文策略\n${decision.instruction}\n${policy.instruction}`;
      const phaseRules = this.phaseRules(options.intentPhase, planTurn, discussDecision, moduleTitle);
      const systemContent = this.systemContent(promptInput, soul, research?.markdown ?? '', strategy, phaseRules, preparation);
      const messages = this.messagesFor(systemContent, policy, formatReferenceBlock(sendText, references));

      const preferredSkills = options.preferredSkillNames ?? remembered?.skillNames ?? [];
      const plan: CallPlan = {
        conversationId,
        assistantId,
        projectPath,
        llm,
        messages,
        systemContent,
        disabledTools: [...WRITE_TOOLS, ...decision.disabledTools],
        preferredSkills,
        outputTokens: budget.outputTokens,
        preparation,
        showToolProcess: policy.showToolProcess,
        signal: controller.signal,
        current,
        subAgentSystem: multiAgent ? this.subAgentSystem(promptInput, research?.markdown ?? '', strategy, preparation) : undefined,
        plannerSystem: multiAgent ? (rules) => `${buildOutlineAgentSystemPrompt(promptInput).trim()}\n\n${rules}` : undefined,
      };

      // Multi-agent runs and character biographies have their own generation; any other turn is one
      // agent call, streamed to the writer like any other.
      const branch = multiAgent ? 'multi-agent' : generationTurn && mode !== 'fast' && moduleTitle.includes('人物小传') ? 'biographies' : null;
      const result = branch ? await this.generateBranch(branch, plan, state, sendText) : await this.callWithRetry(plan, state);
      if (!current() && !controller.signal.aborted) {
        // Superseded while the model answered: its text is kept, nothing else of the turn runs.
        const kept = filterOutlineGeneratedContent(result.text).content;
        this.patch(conversationId, assistantId, { ...(kept ? { content: kept } : {}), isAgentRunning: false });
        void store().saveToDisk();
        return STALE;
      }
      guard();
      let reply = result.text;
      const truncated = state.truncatedMessage !== null;
      if (truncated) reply = `${reply}${truncationNotice(state.truncatedMessage!)}`;
      if (!reply.trim()) reply = EMPTY_REPLY_TEXT;

      const cleaned = filterOutlineGeneratedContent(reply);
      if (cleaned.reasoningOnly) throw new Error(REASONING_ONLY_TEXT);
      const finalText = cleaned.content || EMPTY_REPLY_TEXT;

      await this.saveUsage(plan, state, 'AI 大纲供应商缓存用量快照保存失败，继续保留本地缓存统计：');
      guard();
      this.recordUsage(conversationId, budget.windowTokens, systemText(systemContent), preparation, policy, messages[messages.length - 1], state.lastUsage ?? state.record?.lastRequestUsage);

      const sources = replySources(placeholder, research?.sources ?? [], readToolSources(state.toolCalls.length ? state.toolCalls : state.heldToolCalls), state.missingSkills);
      const protocols = await this.readProtocols(finalText, { intentPhase: options.intentPhase, planTurn, discussDecisionTurn: discussDecision }, remembered?.title ?? '', moduleTitle, {
        shouldRepair: (p) => !truncated && ((generationTurn && !p.intentFound) || !!options.novelGenerationRequest),
        llm,
        signal: controller.signal,
      });
      guard();

      this.patch(conversationId, assistantId, {
        content: protocols.content,
        reasoning_content: state.reasoning || undefined,
        sources,
        showThinkingProcess: policy.showThinkingProcess,
        agentToolCalls: this.keptToolCalls(state, policy.showToolProcess),
        isAgentRunning: false,
        nextStepRecommendation: protocols.nextStep ?? undefined,
        intentProtocolError: protocols.intentError,
        outlinePlanProtocol: protocols.planProtocol,
        outlinePlanError: protocols.planError,
        outlineDiscussProtocol: protocols.discussProtocol,
        outlineDiscussError: protocols.discussError,
      });
      if (!current()) {
        void store().saveToDisk();
        return STALE;
      }

      if (planTurn || discussDecision) this.workflow.set(conversationId, phaseAfterProtocol(this.workflow.phase(conversationId), protocols));

      if (protocols.intentResult && !protocols.intentError) {
        const result = protocols.intentResult;
        this.patch(conversationId, assistantId, { intentClarityResult: result });
        const context = this.rememberIntent(conversationId, result);
        if (options.intentPhase === 'intent_analysis') {
          if (result.clarity === 'clear') {
            this.workflow.move(conversationId, 'sufficiency_check');
            scheduled = {
              text: buildOutlineGenerationRequest(context.title, context.hint, result.detectedScope, context.outputMode, context.originalRequest),
              references: context.references,
              skills: context.skillNames,
            };
          } else this.workflow.move(conversationId, 'waiting_user_input');
        }
      }

      const exchange = [...history, { role: 'user' as const, content: sendText }, { role: 'assistant' as const, content: protocols.content }];
      store().setConversationContextSummary(conversationId, buildSessionSummary({ messages: exchange, dependencyFingerprint: preparation?.dependencyFingerprint }));
      if (!options.systemGenerated) this.deps.learnUserMemory?.({ message: sendText, llm, projectPath, conversationId });

      if (!protocols.intentFound && !protocols.intentError && !truncated && !planTurn && !discussDecision) this.deps.detectSave?.(conversationId, protocols.content, current);

      this.retitle(conversationId);
      this.workflow.set(conversationId, phaseAfterTurn(this.workflow.phase(conversationId)));
      store().finishConversationRun(conversationId, store().activeConversationId, runId);
      store().clearStreamingContent(conversationId);
      useOutlineTurnStore.getState().setStatus(conversationId, '');
      void store().saveToDisk();
    } catch (err) {
      this.failTurn(conversationId, assistantId, runId, err, controller.signal, state, current);
      return { started: true, sent: false };
    } finally {
      outlineRunAbortRegistry.remove(conversationId, controller);
    }

    if (scheduled) {
      const next = scheduled;
      void this.send(next.text, next.references, {
        conversationId,
        clearDraft: false,
        intentPhase: 'generation',
        systemGenerated: true,
        userMessageVisibility: 'internal',
        preferredSkillNames: next.skills,
      });
    }
    return { started: true, sent: true };
  }

  private takeRefresh(): boolean {
    const on = this.refreshNext;
    this.refreshNext = false;
    return on;
  }

  private rememberIntent(conversationId: string, result: NonNullable<ReplyProtocols['intentResult']>): OutlineModuleContext {
    const before = this.workflow.moduleContext(conversationId);
    let context: OutlineModuleContext;
    if (before?.title) context = { ...before, result };
    else {
      const known = findOutlineModule(result.module);
      const title = known?.title ?? (result.module || DEFAULT_MODULE);
      const hint = known?.requestHint ?? before?.hint ?? '';
      context = {
        title,
        hint,
        outputMode: known?.outputMode ?? 'single',
        originalRequest: before?.originalRequest ?? '',
        references: before?.references ?? [],
        skillNames: moduleSkillNames(title, hint),
        result,
      };
    }
    this.workflow.remember(conversationId, context);
    return context;
  }

  private retitle(conversationId: string): void {
    const conversation = conversationOf(conversationId);
    const first = conversation?.messages.find((m) => m.role === 'user' && m.visibility !== 'internal' && m.content.trim());
    if (!conversation || !first) return;
    const title = Array.from(first.content.trim()).slice(0, TITLE_CHARS).join('');
    if (title === conversation.title) return;
    useOutlineChatStore.setState((s) => ({ conversations: s.conversations.map((c) => (c.id === conversationId ? { ...c, title } : c)) }));
  }

  private phaseRules(intentPhase: OutlineTurnOptions['intentPhase'], planTurn: boolean, discussDecision: boolean, module: string): string {
    return [intentPhaseRules(intentPhase), planTurn ? buildOutlinePlanStageRules(module, requirementFieldsFor(module)) : '', discussDecision ? buildOutlineDiscussStageRules(module) : '']
      .filter((r) => r.trim() !== '')
      .join('\n\n');
  }

  private systemContent(
    promptInput: Parameters<typeof buildOutlineAgentSystemPrompt>[0],
    soul: string,
    research: string,
    strategy: string,
    phaseRules: string,
    preparation: OutlinePreparation | null,
  ): string | TextPart[] {
    if (preparation) {
      const compact = buildOutlineAgentSystemPrompt(promptInput);
      const extra = [research ? `## 本轮联网资料\n${research}` : '', strategy, phaseRules];
      return buildLayeredSystemContent(compact, { stableCore: preparation.stableCore, sessionSummary: preparation.sessionSummary, dynamicContext: preparation.dynamicContext }, extra).filter((p) => p.text !== '');
    }
    const full = `${buildOutlineAgentSystemPrompt({ ...promptInput, soulDoc: soul, webResearchContext: research })}\n\n${strategy}`;
    return phaseRules ? `${full}\n\n${phaseRules}` : full;
  }

  /**
   * A sub-agent sees only its kind's part of the pack in place of the whole stable core and dynamic
   * context, as a cacheable block right after the compact prompt; without a pack it keeps the turn's
   * system content.
   */
  private subAgentSystem(
    promptInput: Parameters<typeof buildOutlineAgentSystemPrompt>[0],
    research: string,
    strategy: string,
    preparation: OutlinePreparation | null,
  ): CallPlan['subAgentSystem'] {
    if (!preparation?.contextPack) return undefined;
    const compact = buildOutlineAgentSystemPrompt(promptInput).trim();
    const summary = preparation.sessionSummary.trim();
    return (slice, rules) => {
      const rest = [summary ? `## 当前会话摘要\n${summary}` : '', research ? `## 本轮联网资料\n${research}` : '', strategy, rules].filter((t) => t.trim() !== '');
      const parts: TextPart[] = [{ type: 'text', text: `${compact}\n\n` }];
      if (slice.trim()) parts.push({ type: 'text', text: `## 子 Agent 局部上下文\n${slice}`, cacheControl: true });
      parts.push({ type: 'text', text: `\n\n${rest.join('\n\n')}` });
      return parts;
    };
  }

  private messagesFor(systemContent: string | TextPart[], policy: HistoryPolicy, userText: string): LlmMessage[] {
    return [
      { role: 'system', content: systemContent },
      ...policy.messages.map((m) => ({ role: m.role as 'user' | 'assistant', content: m.content })),
      { role: 'user', content: userText },
    ];
  }

  private async prepare(
    conversationId: string,
    assistantId: string,
    r: {
      projectPath: string;
      task: string;
      intent: 'generate' | 'question';
      references: OutlineReferenceToken[];
      history: HistoryMessage[];
      summary: { text: string; dependencyFingerprint?: string } | null;
      tokenBudget: number;
      maxContextSize: number;
      forceRefresh: boolean;
      snapshotFailure: string;
      prepareFailure: string;
      current: () => boolean;
    },
  ): Promise<(OutlinePreparation & { snapshotRef?: { id: string; surface: string } | null }) | null> {
    if (!this.deps.prepareContext) return null;
    let preparation: OutlinePreparation | null = null;
    try {
      preparation = await this.deps.prepareContext({
        projectPath: r.projectPath,
        sessionId: conversationId,
        task: r.task,
        intent: r.intent,
        references: referenceLines(r.references),
        history: r.history,
        existingSummary: r.summary ? { text: r.summary.text, dependencyFingerprint: r.summary.dependencyFingerprint } : null,
        tokenBudget: r.tokenBudget,
        maxContextSize: r.maxContextSize,
        forceRefresh: r.forceRefresh,
      });
    } catch (err) {
      console.warn(r.prepareFailure, err);
      return null;
    }
    // A run stopped or superseded while the hub prepared keeps no snapshot: its reply no longer
    // belongs to this turn.
    if (!preparation || !r.current()) return null;
    let snapshotRef: { id: string; surface: string } | null = null;
    try {
      snapshotRef = await preparation.saveSnapshot(assistantId);
      if (snapshotRef && r.current()) this.patch(conversationId, assistantId, { contextHubSnapshot: snapshotRef });
    } catch (err) {
      console.warn(r.snapshotFailure, err);
    }
    return { ...preparation, snapshotRef };
  }

  /** The run's provider usage kept with the context snapshot; a failure keeps the local figures. */
  private async saveUsage(plan: CallPlan, state: CallState, failureLog: string): Promise<void> {
    const record = turnRunRecord(state.runs);
    if (!plan.preparation?.saveUsageSnapshot || !record || (!record.usage && !record.requestTraces?.length)) return;
    try {
      const ref = await plan.preparation.saveUsageSnapshot(plan.assistantId, record);
      if (ref && plan.current()) this.patch(plan.conversationId, plan.assistantId, { contextHubSnapshot: ref });
    } catch (err) {
      console.warn(failureLog, err);
    }
  }

  private recordUsage(conversationId: string, windowTokens: number, rules: string, preparation: OutlinePreparation | null, policy: HistoryPolicy, input: LlmMessage, usage?: LlmUsage): void {
    const usageRecord = measureContextUsage(
      {
        windowTokens,
        rulesText: rules,
        stableTokens: preparation?.stableTokens,
        summaryTokens: preparation?.summaryTokens,
        dynamicTokens: preparation?.dynamicTokens,
        historyTexts: policy.messages.map((m) => m.content),
        currentInput: typeof input.content === 'string' ? input.content : '',
        measuredInputTokens: usage?.inputTokens,
      },
      this.now(),
    );
    store().setConversationContextUsage(conversationId, usageRecord);
  }

  private keptToolCalls(state: CallState, shown: boolean): ToolCallRecord[] {
    const all = state.toolCalls.length ? state.toolCalls : state.heldToolCalls;
    const keep = shown || all.some((c) => c.status === 'approval_required' || c.status === 'error');
    return keep ? closeRunningToolCalls(all, 'done', this.now()) : [];
  }

  private async readProtocols(
    text: string,
    kind: { intentPhase?: 'intent_analysis' | 'generation'; planTurn: boolean; discussDecisionTurn: boolean },
    rememberedTitle: string,
    module: string,
    how: { shouldRepair: (p: ReplyProtocols) => boolean; llm: LlmConfig; signal: AbortSignal; alwaysOfferNextStep?: boolean },
  ): Promise<ReplyProtocols & { content: string }> {
    const fields = requirementFieldsFor(module);
    let protocols = readReplyProtocols(text, kind, rememberedTitle, fields);
    // A regenerated reply may always fall back to the recommended next steps.
    if (how.alwaysOfferNextStep && !protocols.intentError && !kind.discussDecisionTurn) {
      const next = parseNextStep(text, { allowFallback: true, completedModule: '当前模块' });
      protocols = { ...protocols, nextStep: next.recommendation, textWithoutNextStep: next.cleanText };
    }
    let content = protocols.textWithoutNextStep || EMPTY_REPLY_TEXT;
    if (!this.deps.repairMarkdown || !how.shouldRepair(protocols)) return { ...protocols, content };
    content = await this.deps.repairMarkdown(content, how.llm, () => this.operationNotice(REPAIR_FAILURE_NOTICE), how.signal);
    if (protocols.intentFound) return { ...protocols, content };
    const again = readReplyProtocols(content, kind, rememberedTitle, fields);
    return { ...protocols, intentFound: again.intentFound, intentResult: again.intentResult, intentError: again.intentError, nextStep: again.intentError ? null : protocols.nextStep, content };
  }

  /** Operation notices surface only when they report a failure. */
  private operationNotice(text: string): void {
    if (!['失败', '错误', '不支持', '无法'].some((w) => text.includes(w))) return;
    this.deps.notify('error', text, { title: '大纲操作失败', persistent: true, dedupeKey: `outline-op:${text}` });
  }

  // --- the agent call ------------------------------------------------------------------------------

  private async generateBranch(
    branch: 'multi-agent' | 'biographies' | { resume: MultiAgentRun & { resumeablePlan: ResumeablePlan } },
    plan: CallPlan,
    state: CallState,
    userText: string,
  ): Promise<AgentCallResult> {
    const { conversationId, assistantId } = plan;
    const lastTwo = plan.messages.slice(1, -1).slice(-2);
    const systemOf = (rules: string): string | TextPart[] =>
      typeof plan.systemContent === 'string' ? `${plan.systemContent}\n\n${rules}` : [...plan.systemContent, { type: 'text', text: rules } as TextPart];
    const freshState = (): CallState => ({ streamed: '', reasoning: '', toolCalls: [], heldToolCalls: [], truncatedMessage: null, record: null, runs: [], missingSkills: [] });
    const silentCall = async (system: string | TextPart[], user: string, skills: readonly string[]): Promise<string> => {
      const sub = freshState();
      try {
        const r = await this.callWithRetry({ ...plan, silent: true, systemContent: system, messages: [{ role: 'system', content: system } as LlmMessage, ...lastTwo, { role: 'user', content: user }], preferredSkills: [...skills], disabledTools: [...WRITE_TOOLS, ...plan.disabledTools] }, sub);
        if (sub.truncatedMessage) state.truncatedMessage = sub.truncatedMessage;
        return r.text;
      } finally {
        state.runs.push(...sub.runs);
      }
    };
    const calls: BranchCalls = {
      silent: (rules, user, skills, slice) =>
        silentCall(slice !== undefined && plan.subAgentSystem ? plan.subAgentSystem(slice, rules) : systemOf(rules), user, skills),
      planner: (rules, user) => silentCall(plan.plannerSystem ? plan.plannerSystem(rules) : systemOf(rules), user, []),
      streamed: async (user, skills) => (await this.callWithRetry({ ...plan, messages: [...plan.messages.slice(0, -1), { role: 'user', content: user }], preferredSkills: [...skills] }, state)).text,
      single: async () => (await this.callWithRetry(plan, state)).text,
      setRecord: (run) => {
        if (plan.current()) this.patch(conversationId, assistantId, { multiAgentRun: run as unknown as Record<string, unknown> });
      },
      setContent: (text) => {
        if (!plan.current()) return;
        store().setStreamingContent(conversationId, text);
        this.patch(conversationId, assistantId, { content: text });
      },
      setStatus: (text) => {
        if (plan.current()) useOutlineTurnStore.getState().setStatus(conversationId, text);
      },
      setCharacterResults: (results) => this.patch(conversationId, assistantId, { characterMultiAgentResults: results.map((r) => r.content) }),
      availableSkills: async () => (this.deps.loadSkills ? await this.deps.loadSkills(plan.projectPath).catch(() => []) : []).map((s) => ({ name: s.name, description: s.description, stages: s.stages, kind: Array.isArray(s.kind) ? s.kind.join('、') : (s.kind as string | undefined) })),
      now: () => this.now(),
    };
    const conversation = conversationOf(conversationId);
    const pack = plan.subAgentSystem ? plan.preparation?.contextPack : undefined;
    const input = {
      userText,
      preferredSkills: plan.preferredSkills,
      projectContext: conversation?.contextSummary?.text ?? '',
      existingModules: [] as string[],
      contextSections: pack ? agentContextSections(pack) : undefined,
    };
    const text =
      branch === 'multi-agent' ? await runMultiAgentBranch(calls, input) : branch === 'biographies' ? await runBiographyBranch(calls, input) : await resumeMultiAgentBranch(calls, input, branch.resume);
    if (!plan.current()) throw new StaleTurnError();
    return { text, reasoning: state.reasoning, truncated: state.truncatedMessage !== null };
  }

  private async callWithRetry(plan: CallPlan, state: CallState): Promise<AgentCallResult> {
    const skills = this.deps.loadSkills ? await this.deps.loadSkills(plan.projectPath).catch(() => [] as OutlineSkill[]) : [];
    if (!plan.current()) throw new StaleTurnError();
    const picked = skillsForCall(skills, plan.preferredSkills);
    state.missingSkills = picked.missing;
    const reasoningOff = plan.llm.reasoning?.mode === 'off';
    return runWithReasoningRetry({
      reasoningOff,
      signal: plan.signal,
      call: ({ reasoningOff: off }) => this.callOnce(plan, state, picked, off),
      onRetry: (status) => {
        if (!plan.current()) return;
        if (plan.silent) return;
        state.streamed = '';
        store().setStreamingContent(plan.conversationId, '');
        this.patch(plan.conversationId, plan.assistantId, { content: '' });
        useOutlineTurnStore.getState().setStatus(plan.conversationId, status);
      },
    });
  }

  private async callOnce(plan: CallPlan, state: CallState, skills: CallSkills, reasoningOff: boolean): Promise<AgentCallResult> {
    const { conversationId, assistantId, current } = plan;
    const llm: LlmConfig = reasoningOff ? { ...plan.llm, reasoning: { ...(plan.llm.reasoning ?? {}), mode: 'off' } } : plan.llm;
    const registry = new ToolRegistry();
    const systemContent = withSkillBlock(plan.systemContent, skills.chosen.length ? skillDescriptionBlock(skills.chosen) : '');
    const messages: LlmMessage[] = [{ ...plan.messages[0], content: systemContent }, ...plan.messages.slice(1)];
    const config = this.deps.buildAgentConfig(undefined, systemText(systemContent), registry, {
      wikiPath: `${plan.projectPath.replace(/\/+$/, '')}/wiki`,
      projectPath: plan.projectPath,
      llmConfig: llm,
      disabledTools: [...plan.disabledTools, ...(plan.preferredSkills.length ? ['apply_skill'] : [])],
      readTextFile: plan.preparation?.readFile,
      getUserSkills: () => skills.userSkills.map((s) => ({ id: s.id, name: s.name, content: s.content })),
      getChatConversations: this.deps.chatConversations,
      getOutlineConversations: this.deps.outlineConversations,
      getSearchApiConfig: this.deps.searchApiConfig as never,
      requestOverrides: { max_tokens: plan.outputTokens, userMemorySurface: 'ai-outline', userMemoryProjectKey: plan.projectPath, userMemorySessionKey: conversationId },
    });
    let text = '';
    let reasoning = '';
    let failure: Error | null = null;
    state.truncatedMessage = null;
    const onTool = (event: ToolEvent) => {
      if (!current()) return;
      if (plan.showToolProcess) {
        state.toolCalls = mergeToolEvent(state.toolCalls, event as never);
        this.patch(conversationId, assistantId, { agentToolCalls: state.toolCalls });
      } else state.heldToolCalls = mergeToolEvent(state.heldToolCalls, event as never);
    };
    const record = await this.deps.runner.run(
      config,
      registry,
      messages,
      {
        onTextToken: (tok) => {
          if (!current()) return;
          text += tok;
          if (plan.silent) return;
          state.streamed = text;
          store().setStreamingContent(conversationId, text);
          this.patch(conversationId, assistantId, { content: text });
        },
        onText: (final) => {
          if (!current() || !final) return;
          text = final;
          if (plan.silent) return;
          state.streamed = final;
          store().setStreamingContent(conversationId, final);
          this.patch(conversationId, assistantId, { content: final });
        },
        onReasoningToken: (tok) => {
          if (!current()) return;
          reasoning += tok;
          this.patch(conversationId, assistantId, { reasoning_content: `${state.reasoning}${reasoning}` });
        },
        onToolEvent: onTool,
        onUsage: (usage) => {
          if (current()) state.lastUsage = usage;
        },
        onError: (err) => {
          failure = err;
        },
      },
      plan.signal,
    );
    state.record = record;
    state.runs.push(record);
    state.reasoning = [state.reasoning, reasoning].filter((r) => r.trim() !== '').join('\n\n');
    if (plan.signal.aborted) throw failure ?? new Error('aborted');
    const failed = failure as Error | null;
    if (failed) {
      if (isTruncationMessage(failed.message)) state.truncatedMessage = failed.message;
      else if (isReasoningOnlyError(failed)) throw failed;
      else throw failed;
    }
    return { text: text || record.finalText || '', reasoning, truncated: state.truncatedMessage !== null };
  }

  // --- failure -------------------------------------------------------------------------------------

  private failTurn(conversationId: string, assistantId: string, runId: string, err: unknown, signal: AbortSignal, state: CallState, current: () => boolean): void {
    const error = err instanceof Error ? err : new Error(String(err));
    const stale = error instanceof StaleTurnError;
    const stopped = isOutlineStop(err, signal);
    const message = assistantId ? this.message(conversationId, assistantId) : undefined;
    if (message && (stopped || !stale)) {
      const reasoningOnly = error.message === REASONING_ONLY_TEXT;
      const calls = state.toolCalls.length ? state.toolCalls : ((message.agentToolCalls as ToolCallRecord[] | undefined) ?? []);
      this.patch(conversationId, assistantId, {
        content: failedReplyText({ stopped, message: error.message, streamed: state.streamed, currentContent: message.content }),
        reasoning_content: state.reasoning || (message.reasoning_content as string | undefined),
        ...(reasoningOnly && state.reasoning ? { showThinkingProcess: true } : {}),
        agentToolCalls: closeRunningToolCalls(calls, stopped ? 'cancelled' : 'error', this.now(), stopped ? undefined : error.message),
        isAgentRunning: false,
      });
    } else if (message?.isAgentRunning) {
      this.patch(conversationId, assistantId, { isAgentRunning: false });
    } else if (!message && !stale && !stopped) {
      this.appendAssistant(conversationId, `生成失败：${modelFailureText(error.message || '未知错误')}`);
    }
    if (current()) {
      store().clearStreamingContent(conversationId);
      this.workflow.set(conversationId, 'idle');
      store().failConversationRun(conversationId, error.message, runId);
      if (!stopped) {
        const explained = explainModelError(error.message || '');
        this.deps.notify('error', explained?.lead ?? (error.message || '未知错误'), { title: GENERATION_FAILED_TITLE, persistent: true, detail: explained?.detail, dedupeKey: `outline-fail:${conversationId}:${assistantId}` });
      }
    }
    this.workflow.set(conversationId, phaseAfterTurn(this.workflow.phase(conversationId)));
    useOutlineTurnStore.getState().setStatus(conversationId, '');
    void store().saveToDisk();
  }

  // --- stop ------------------------------------------------------------------------------------------

  /** Stops the active conversation's run; the turn itself then closes its reply as stopped. */
  stop(): void {
    const convId = store().activeConversationId;
    if (!convId) return;
    const run = store().runStates[convId];
    if (run?.status !== 'running' || !run.runId) return;
    outlineRunAbortRegistry.abort(convId);
    store().clearStreamingContent(convId);
    store().stopConversationRun(convId, run.runId);
    useOutlineTurnStore.getState().setStatus(convId, '');
  }

  // --- regeneration ----------------------------------------------------------------------------------

  /** The open conversation of an open novel when no run of it goes: what regenerating and resuming act on. */
  private idleConversation() {
    const conversationId = store().activeConversationId;
    const settings = this.deps.settings();
    const projectPath = settings.projectPath;
    if (!conversationId || !projectPath) return null;
    if (store().runStates[conversationId]?.status === 'running') return null;
    return { conversationId, settings, projectPath, conversation: conversationOf(conversationId) };
  }

  async regenerate(index: number): Promise<void> {
    const idle = this.idleConversation();
    if (!idle) return;
    const { conversationId, settings, projectPath, conversation } = idle;
    const reply = conversation?.messages[index];
    if (!conversation || !reply || reply.role !== 'assistant') return;
    this.deps.negativeFeedback?.();
    const mode = settings.mode;
    const replyPhase = reply.intentPhase as 'intent_analysis' | 'generation' | undefined;
    const discussDecision = reply.outlineDiscussPhase === 'decision';
    const planTurn = reply.outlinePlanPhase === 'element_check';
    const analysisStage = replyPhase === 'intent_analysis' || planTurn || discussDecision;
    const model = this.modelFor(analysisStage);
    if ('refusal' in model) {
      this.appendAssistant(conversationId, model.refusal);
      return;
    }
    const { llm } = model;

    let userIndex = -1;
    for (let i = index - 1; i >= 0; i--) {
      if (conversation.messages[i].role === 'user') {
        userIndex = i;
        break;
      }
    }
    const userMessage = userIndex >= 0 ? conversation.messages[userIndex] : undefined;
    const userText = userMessage ? messageModelText(userMessage) : '';
    const analysisReply = replyPhase === 'intent_analysis' || (!replyPhase && !!reply.intentClarityResult && !!detectRequestModule(userText));
    if (analysisReply && userMessage && mode !== 'fast' && mode !== 'discuss') {
      const module = detectRequestModule(userText)?.module ?? (reply.intentClarityResult as { module?: string } | undefined)?.module ?? DEFAULT_MODULE;
      const known = findOutlineModule(module);
      const references = (userMessage.attachedReferences as OutlineReferenceToken[] | undefined) ?? [];
      this.workflow.remember(conversationId, {
        title: module,
        hint: userText,
        outputMode: known?.outputMode ?? 'single',
        originalRequest: userText,
        references,
        skillNames: moduleSkillNames(module, userText),
      });
      this.truncate(conversationId, userIndex);
      this.workflow.set(conversationId, 'intent_analysis');
      const shown = userMessage.content !== userText ? userMessage.content : undefined;
      await this.send(userText, references, {
        conversationId,
        intentPhase: 'intent_analysis',
        clearDraft: false,
        ...(shown ? { userDisplayText: shown } : {}),
        ...(userMessage.visibility === 'internal' ? { userMessageVisibility: 'internal' as const, systemGenerated: true } : {}),
      });
      return;
    }

    const runId = this.uuid();
    if (!store().startConversationRun(conversationId, runId)) return;
    const controller = new AbortController();
    outlineRunAbortRegistry.register(conversationId, controller);
    const current = () => {
      const r = store().runStates[conversationId];
      return r?.status === 'running' && r.runId === runId;
    };
    const guard = () => {
      if (!current()) throw new StaleTurnError();
    };
    const state: CallState = { streamed: '', reasoning: '', toolCalls: [], heldToolCalls: [], truncatedMessage: null, record: null, runs: [], missingSkills: [] };
    let assistantId = '';
    try {
      this.truncate(conversationId, index);
      const before = conversationOf(conversationId)!.messages;
      const split = splitForRegeneration(before);
      const history = historyOf(split.history);
      const remembered = this.workflow.moduleContext(conversationId);
      const moduleTitle = remembered?.title || DEFAULT_MODULE;
      const budget = computeOutlineStageBudget({
        maxContextSize: llm.maxContextSize,
        stage: analysisStage ? 'analysis' : 'generation',
        maxOutputTokens: llm.maxOutputTokens,
        thinkingFloorTokens: thinkingFloorTokens(llm.reasoning ?? { mode: 'auto' }),
      });
      assistantId = this.uuid();
      const preparation = await this.prepare(conversationId, assistantId, {
        projectPath,
        task: split.request,
        intent: 'generate',
        references: [],
        history,
        summary: null,
        tokenBudget: budget.contextTokenBudget,
        maxContextSize: budget.windowTokens,
        forceRefresh: false,
        snapshotFailure: 'AI 大纲重新生成上下文快照保存失败，继续生成：',
        prepareFailure: 'AI 大纲重新生成上下文中控准备失败，继续使用原有流程：',
        current,
      });
      guard();
      store().addMessage(conversationId, {
        id: assistantId,
        role: 'assistant',
        content: '',
        sources: [],
        agentToolCalls: [],
        isAgentRunning: true,
        ...(replyPhase ? { intentPhase: replyPhase } : {}),
        ...(discussDecision ? { outlineDiscussPhase: 'decision' } : {}),
        ...(preparation?.snapshotRef ? { contextHubSnapshot: preparation.snapshotRef } : {}),
        generationTiming: { startedAt: this.now() },
      });
      store().clearStreamingContent(conversationId);
      useOutlineTurnStore.getState().followNewest();

      const decision: ContextDecision = decideContextRefresh({ hasPriorAnswer: false, referenceCount: 0, text: split.request, mode, intentPhase: replyPhase ?? null });
      const policy = shapeOutlineHistory(history, decision, null, false);
      const soul = this.deps.loadSoul ? await this.deps.loadSoul(projectPath).catch(() => '') : '';
      guard();
      const systemContent = this.systemContent(
        { projectName: settings.projectName ?? undefined, mode, discussModule: discussDecision ? moduleTitle : undefined },
        soul,
        '',
        `## 本轮上下文策略\n${decision.instruction}\n${policy.instruction}`,
        this.phaseRules(replyPhase, false, discussDecision, moduleTitle),
        preparation,
      );
      const messages = this.messagesFor(systemContent, policy, split.request);
      const plan: CallPlan = {
        conversationId,
        assistantId,
        projectPath,
        llm,
        messages,
        systemContent,
        disabledTools: [...WRITE_TOOLS],
        preferredSkills: remembered?.skillNames.length ? remembered.skillNames : moduleSkillNames(moduleTitle, split.request),
        outputTokens: budget.outputTokens,
        preparation,
        showToolProcess: true,
        signal: controller.signal,
        current,
      };
      const result = await this.callWithRetry(plan, state);
      guard();
      let replyText = result.text;
      const truncated = state.truncatedMessage !== null;
      if (truncated) replyText = `${replyText}${truncationNotice(state.truncatedMessage!)}`;
      const cleaned = filterOutlineGeneratedContent(replyText || EMPTY_REPLY_TEXT);
      if (cleaned.reasoningOnly) throw new Error(REASONING_ONLY_TEXT);
      const finalText = cleaned.content || EMPTY_REPLY_TEXT;
      await this.saveUsage(plan, state, 'AI 大纲重新生成供应商缓存用量快照保存失败，继续保留本地缓存统计：');
      guard();
      this.recordUsage(conversationId, budget.windowTokens, systemText(systemContent), preparation, policy, messages[messages.length - 1], state.lastUsage ?? state.record?.lastRequestUsage);

      const protocols = await this.readProtocols(finalText, { intentPhase: replyPhase, planTurn: false, discussDecisionTurn: discussDecision }, '', moduleTitle, {
        shouldRepair: (p) => !truncated && split.structuredGeneration && !p.intentFound,
        llm,
        signal: controller.signal,
        alwaysOfferNextStep: true,
      });
      guard();
      this.patch(conversationId, assistantId, {
        content: protocols.content,
        reasoning_content: state.reasoning || undefined,
        sources: replySources([], [], readToolSources(state.toolCalls), state.missingSkills),
        agentToolCalls: this.keptToolCalls(state, true),
        isAgentRunning: false,
        nextStepRecommendation: protocols.intentError ? undefined : protocols.nextStep ?? undefined,
        intentProtocolError: protocols.intentError,
        outlineDiscussProtocol: protocols.discussProtocol,
        outlineDiscussError: protocols.discussError,
      });
      if (!current()) {
        void store().saveToDisk();
        return;
      }
      const exchange = [...history, { role: 'user' as const, content: split.request }, { role: 'assistant' as const, content: protocols.content }];
      store().setConversationContextSummary(conversationId, buildSessionSummary({ messages: exchange, dependencyFingerprint: preparation?.dependencyFingerprint }));
      if (!protocols.intentFound && !protocols.intentError && !discussDecision && !truncated) this.deps.detectSave?.(conversationId, protocols.content, current);
      store().finishConversationRun(conversationId, store().activeConversationId, runId);
      store().clearStreamingContent(conversationId);
      useOutlineTurnStore.getState().setStatus(conversationId, '');
      void store().saveToDisk();
    } catch (err) {
      this.failTurn(conversationId, assistantId, runId, err, controller.signal, state, current);
    } finally {
      outlineRunAbortRegistry.remove(conversationId, controller);
    }
  }

  // --- resuming a multi-agent run ----------------------------------------------------------------------

  /**
   * The run card's "继续未完成的任务": the failed sub-agents of a reply that fell back run again
   * and the merge streams into the same reply. The run starts before anything is awaited, so a
   * second click finds the conversation busy and sends nothing.
   */
  async resume(messageId: string): Promise<void> {
    const idle = this.idleConversation();
    if (!idle) return;
    const { conversationId, settings, projectPath, conversation } = idle;
    const index = conversation?.messages.findIndex((m) => m.id === messageId) ?? -1;
    const reply = index >= 0 ? conversation!.messages[index] : undefined;
    const record = reply?.multiAgentRun as MultiAgentRun | undefined;
    if (!conversation || !reply || reply.role !== 'assistant' || !record?.resumeablePlan) return;
    const model = this.modelFor(false);
    if ('refusal' in model) {
      this.deps.notify('error', RESUME_NO_MODEL_TEXT, { dedupeKey: 'outline-resume-model' });
      return;
    }
    const { llm } = model;
    const runId = this.uuid();
    if (!store().startConversationRun(conversationId, runId)) return;
    const controller = new AbortController();
    outlineRunAbortRegistry.register(conversationId, controller);
    const current = () => {
      const r = store().runStates[conversationId];
      return r?.status === 'running' && r.runId === runId;
    };
    const state: CallState = { streamed: '', reasoning: '', toolCalls: [], heldToolCalls: [], truncatedMessage: null, record: null, runs: [], missingSkills: [] };
    const before = reply.content;
    const kept = { ...record, resumeablePlan: record.resumeablePlan };
    try {
      let userIndex = -1;
      for (let i = index - 1; i >= 0; i--) {
        if (conversation.messages[i].role === 'user') {
          userIndex = i;
          break;
        }
      }
      const userText = userIndex >= 0 ? messageModelText(conversation.messages[userIndex]) : '';
      const history = historyOf(conversation.messages.slice(0, Math.max(userIndex, 0)));
      const remembered = this.workflow.moduleContext(conversationId);
      const mode = settings.mode;
      const budget = computeOutlineStageBudget({
        maxContextSize: llm.maxContextSize,
        stage: 'generation',
        maxOutputTokens: llm.maxOutputTokens,
        thinkingFloorTokens: thinkingFloorTokens(llm.reasoning ?? { mode: 'auto' }),
      });
      this.patch(conversationId, messageId, { isAgentRunning: true });
      const preparation = await this.prepare(conversationId, messageId, {
        projectPath,
        task: `继续未完成的 AI 大纲多 Agent 任务：${record.resumeablePlan.failedAgentIds.join('、')}`,
        intent: 'generate',
        references: [],
        history,
        summary: conversation.contextSummary ?? null,
        tokenBudget: budget.contextTokenBudget,
        maxContextSize: budget.windowTokens,
        forceRefresh: false,
        snapshotFailure: 'AI 大纲续传上下文快照保存失败，继续生成：',
        prepareFailure: 'AI 大纲续传上下文中控准备失败，继续使用原有流程：',
        current,
      });
      if (!current()) throw new StaleTurnError();
      const decision: ContextDecision = decideContextRefresh({ hasPriorAnswer: true, referenceCount: 0, text: userText, mode, intentPhase: 'generation' });
      const policy = shapeOutlineHistory(history, decision, null, false);
      const soul = this.deps.loadSoul ? await this.deps.loadSoul(projectPath).catch(() => '') : '';
      if (!current()) throw new StaleTurnError();
      const promptInput = { projectName: settings.projectName ?? undefined, mode };
      const strategy = `## 本轮上下文策略\n${decision.instruction}\n${policy.instruction}`;
      const systemContent = this.systemContent(promptInput, soul, '', strategy, this.phaseRules('generation', false, false, remembered?.title || DEFAULT_MODULE), preparation);
      const messages = this.messagesFor(systemContent, policy, userText);
      const plan: CallPlan = {
        conversationId,
        assistantId: messageId,
        projectPath,
        llm,
        messages,
        systemContent,
        disabledTools: [...WRITE_TOOLS],
        preferredSkills: remembered?.skillNames ?? [],
        outputTokens: budget.outputTokens,
        preparation,
        showToolProcess: false,
        signal: controller.signal,
        current,
        subAgentSystem: this.subAgentSystem(promptInput, '', strategy, preparation),
      };
      const result = await this.generateBranch({ resume: kept }, plan, state, userText);
      const merged = filterOutlineGeneratedContent(result.text).content;
      // A resume that merged nothing leaves the reply as it was; the card says why.
      this.patch(conversationId, messageId, { content: merged.trim() ? merged : before, isAgentRunning: false });
      await this.saveUsage(plan, state, 'AI 大纲续传供应商缓存用量快照保存失败，继续保留本地缓存统计：');
      if (!current()) throw new StaleTurnError();
      this.recordUsage(conversationId, budget.windowTokens, systemText(systemContent), preparation, policy, messages[messages.length - 1], state.lastUsage ?? state.record?.lastRequestUsage);
      if (merged.trim()) {
        const exchange = [...history, { role: 'user' as const, content: userText }, { role: 'assistant' as const, content: merged }];
        store().setConversationContextSummary(conversationId, buildSessionSummary({ messages: exchange, dependencyFingerprint: preparation?.dependencyFingerprint }));
      }
      store().finishConversationRun(conversationId, store().activeConversationId, runId);
    } catch (err) {
      const stopped = isOutlineStop(err, controller.signal);
      const live = this.message(conversationId, messageId);
      // The reply and its resumable record come back as they were, so the writer can try again.
      if (live) this.patch(conversationId, messageId, { content: before, multiAgentRun: record as unknown as Record<string, unknown>, isAgentRunning: false });
      if (current()) {
        store().failConversationRun(conversationId, err instanceof Error ? err.message : String(err), runId);
        if (!stopped && !(err instanceof StaleTurnError)) this.deps.notify('error', RESUME_FAILED_TEXT, { title: GENERATION_FAILED_TITLE, persistent: true, dedupeKey: `outline-resume:${conversationId}:${messageId}` });
      }
    } finally {
      outlineRunAbortRegistry.remove(conversationId, controller);
      store().clearStreamingContent(conversationId);
      useOutlineTurnStore.getState().setStatus(conversationId, '');
      void store().saveToDisk();
    }
  }

  /** Keeps the conversation's messages before `index`. */
  private truncate(conversationId: string, index: number): void {
    useOutlineChatStore.setState((s) => ({ conversations: s.conversations.map((c) => (c.id === conversationId ? { ...c, messages: c.messages.slice(0, index) } : c)) }));
  }
}
