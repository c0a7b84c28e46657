// One writing-chat turn from the composer to the finished reply: route the request, gather the
// context, run the pre-turn chain, assemble the prompt and the tools, run the agent with streaming,
// and close the reply with its trace, the chapter check, the plan confirmation of a Plan Execute
// turn, habit learning and the desktop notification. Every callback of a run first checks that
// its run is still the conversation's current one, so a stopped or replaced run changes nothing.
import {
  buildCacheBlocks,
  defaultContextTokenBudget,
  maxContextSizeOf,
  type ChatContentPart,
  type ChatMessage as LlmMessage,
  type LlmConfig,
  type LlmUsage,
  type StreamChatOptions,
} from '../../../llm';
import { RequiredToolFallbackError, type AgentCallbacks, type AgentRunRecord } from '../../../agent';
import type { AgentRunner } from '../../../agent/agent-executor';
import { explainModelError } from '../../../llm/model-error-text';
import type { AgentRunConfig } from '../../../agent/register-tools';
import { ToolRegistry, type AgentTool, type ToolEvent } from '../../../agent/tool-registry';
import { requiredToolsForTurn } from '../../../agent/run-state';
import { chapterNumberFromHistory, resolveTargetChapterNumber } from '../../../project/chapter-naming';
import { findMentionedSkills } from '../../../project/skills/task-routes';
import { closeOpenStages, closeRunningToolCalls, mergeStageEvent, mergeToolEvent, mergeToolEventIntoStages, type StageEvent, type StageRecord, type ToolCallRecord } from '../agent-records';
import { useChatStore, type ChatMessage, type ReferenceToken, type ReplyReference } from '../chat-store';
import { buildSessionSummary, historyForSummary, measureContextUsage, rescaleContextUsage } from '../context-usage';
import { chapterTextWithTitle, extractChapterText, readReferencesFromToolCalls } from '../reply-text';
import { recordTurnUsage, runRequestDiagnostics } from '../request-usage';
import { withDeAiTaskPrefix } from '../../rewrite/de-ai-text';
import type { PostWriteChecks } from '../../chapter-workflow/post-write';
import { goldenThreeBlock } from '../../chapter-workflow/prompts';
import { failureWithoutDraft } from '../../chapter-workflow/workflow-events';
import { chatRunAbortRegistry } from '../panel-model';
import { extractChapterPlan, isPlanContinuation, planCancelledPatch, planFollowUp, PLAN_OPEN, type PlanAnswer } from './chapter-plan';
import { checkChapterResult, STOPPED_TEXT, stubSavedChapters, type StubDeps } from './follow-ups';
import { conversationTitle } from './conversation-title';
import type { HabitLearner } from './habit-learning';
import { buildContextTraceInfo, runPreTurnChain, type ChainDeps, type ChainResult, type ContextPack, type ContextTraceInfo } from './pre-turn-chain';
import { buildChatSystemPrompt, workflowModeInfo } from './protocols';
import { CHAPTER_ROUTE_INTENTS, intentInstructionBlock, isWritingIntent, routeTask, splitOutlineProtocol, type TaskRoute } from './route-task';
import { normalizeWorkflowMode, selectedSkillsPrompt, skillStageLine, type TurnSkill, type WorkflowMode } from './select-skills';
import { useTurnStore } from './turn-store';

export const THREE_RUNS_MESSAGE = '普通 AI 会话最多同时运行 3 个任务，请等待任一任务结束后再发送。';
export { STOPPED_TEXT };

/** The failure line of a reply: the Chinese sentence first, the call's own text after it. */
function failureText(message: string): string {
  const explained = explainModelError(message);
  return explained ? `${explained.lead}\n\n详细信息：${explained.detail}` : failureWithoutDraft(message);
}
const NO_REPLY = 'Agent未返回内容。';
const READ_AND_LIST_TOOLS = ['read_chapter', 'read_outline', 'read_memory', 'read_deduction', 'read_chat_history', 'read_outline_history', 'search_chapters', 'list_chapters', 'list_outlines', 'list_memories', 'list_deductions'];
const HUB_READ_TOOLS = ['read_chapter', 'read_outline', 'read_memory', 'read_deduction', 'search_chapters'];

// --- run tokens ------------------------------------------------------------------------------------

export class ChatRunTokens {
  private readonly counters = new Map<string, number>();
  start(conversationId: string): number {
    const n = (this.counters.get(conversationId) ?? 0) + 1;
    this.counters.set(conversationId, n);
    return n;
  }
  isActive(conversationId: string, token: number): boolean {
    return this.counters.get(conversationId) === token;
  }
  has(conversationId: string): boolean {
    return this.counters.has(conversationId);
  }
  current(conversationId: string): number | undefined {
    return this.counters.get(conversationId);
  }
  /** Runs the action and retires the token, only while the token is still the current one. */
  finish(conversationId: string, token: number, action: () => void): boolean {
    if (!this.isActive(conversationId, token)) return false;
    action();
    this.counters.set(conversationId, token + 1);
    return true;
  }
  stop(conversationId: string, token: number, action: () => void): boolean {
    return this.finish(conversationId, token, action);
  }
}

// --- what the turn depends on ------------------------------------------------------------------------

/** The Context Hub's preparation of a turn (the project's context engine fills this in). */
export interface ContextPreparation {
  contextPack: ContextPack;
  stableCore: string;
  sessionSummary: string;
  dynamicContext: string;
  stableTokens?: number;
  summaryTokens?: number;
  dynamicTokens?: number;
  stats?: unknown;
  dependencyFingerprint?: string;
  /** The saved snapshot's reference, or a promise of it while it is written. */
  snapshot?: unknown;
  /** Reads that go through the hub; the read tools are registered again with it. */
  readFile?: (path: string) => Promise<string>;
  /** Saves the snapshot again with the run's usage added to its statistics; resolves to its new reference. */
  saveUsageSnapshot?: (stats: Record<string, unknown>) => Promise<unknown>;
}

export interface ContextStepRequest {
  projectPath: string;
  surface: 'ai-chat';
  sessionId: string;
  task: string;
  intent: 'review' | 'lint' | 'question' | 'generate';
  chapterNumber?: number;
  references: string[];
  history: Array<{ role: string; content: string }>;
  contextSummary?: unknown;
  maxContextSize: number;
  assistantMessageId: string;
}

export interface TurnSettings {
  projectPath: string | null;
  projectName: string | null;
  novelMode: boolean;
  ingestMode: boolean;
  workflowMode: WorkflowMode;
  planExecuteEnabled: boolean;
  chatEditModeEnabled: boolean;
  writingWebSearchEnabled: boolean;
  selectedFile: string | null;
  schedulingModel: LlmConfig | null;
  supportsTools: boolean;
}

export interface TurnAgentSetup {
  /** Registers every tool of the configuration into the registry (the chat's disabled tools already left out). */
  registerTools: (registry: ToolRegistry, extra: { getPlanBlueprint: () => string | null; getSelectedSkillsPrompt: () => string | null; systemPrompt: string; readTextFile?: (path: string) => Promise<string> }) => void;
  availableSkills: TurnSkill[];
  /** The conversation's de-AI skill, or a warning when it could not be read. */
  deAiSkill?: (conversationId: string) => Promise<{ content: string | null; warning?: string }>;
}

export interface Notifier {
  isDesktop: () => boolean;
  ensurePermission: () => Promise<boolean>;
  send: (title: string, body: string) => void;
}

export interface TurnDeps {
  runner: AgentRunner;
  settings: () => TurnSettings;
  /** The title of the story framework bound to the project, null when none is bound. */
  boundFrameworkTitle?: () => Promise<string | null>;
  agentSetup: () => Promise<TurnAgentSetup | null>;
  prepareContext?: (request: ContextStepRequest) => Promise<ContextPreparation | null>;
  /** The context engine's pack for a turn that the Context Hub did not prepare. */
  buildNovelContextPack?: (request: { projectPath: string; userMessage: string; chapterNumber?: number; categories?: string[] }) => Promise<ContextPack>;
  renderContextPack?: (pack: ContextPack, tokenBudget: number) => string | Promise<string>;
  /** The chain's classification and rendering, fresh for each turn. */
  chainDeps?: () => ChainDeps;
  resolveTargetChapter?: typeof resolveTargetChapterNumber;
  stubDeps?: StubDeps;
  kzQuaiText?: () => string;
  toast?: (kind: 'success' | 'error' | 'info', message: string, options?: { title?: string; persistent?: boolean; dedupeKey?: string; detail?: string; action?: { label: string; onClick: () => void } }) => void;
  notifier?: Notifier;
  habitLearner?: HabitLearner | null;
  /** Starts the plot self-check and the memory check of a finished chapter reply; they run detached. */
  postWriteChecks?: (request: PostWriteChecks) => void;
  onAfterDone?: () => void;
  now?: () => number;
  uuid?: () => string;
}

export interface SendOptions {
  forceRequiredToolsImmediately?: boolean;
  retryAssistantMessageId?: string;
  workflowMode?: string;
  planExecuteActive?: boolean;
}

function rand6(): string {
  let s = '';
  while (s.length < 6) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

export const newMessageId = (role: 'user' | 'assistant', now = Date.now()) => `${role}_${now}_${rand6()}`;

function referenceLine(r: ReferenceToken, i: number): string {
  let line = `${i + 1}. 类型：${r.category}；标题：${r.title}`;
  if (r.path) line += `；路径：${r.path}`;
  if (r.skillId) line += `；技能ID：${r.skillId}`;
  if (r.conversationId) line += `；会话ID：${r.conversationId}`;
  return line;
}

export function userContentText(text: string, references: ReferenceToken[]): string {
  if (references.length === 0) return text;
  return [
    text,
    '',
    '## 本条消息附带的 @ 引用',
    '用户希望你参考下列内容。请不要臆测引用正文；如需具体内容，请使用可用工具按路径、标题、技能ID或会话ID读取。',
    ...references.map(referenceLine),
  ].join('\n');
}

export function contextIntentFor(route: TaskRoute | null, conversation: { deAiMode?: boolean; selectedDeAiSkillId?: string | null } | undefined): ContextStepRequest['intent'] {
  if (conversation?.deAiMode || conversation?.selectedDeAiSkillId || route?.intent === 'review_chapter') return 'review';
  if (route?.intent === 'lint_chapter') return 'lint';
  if (!route || route.intent === 'general_chat' || route.intent.endsWith('_query') || route.intent === 'search_plot') return 'question';
  return 'generate';
}

/** The tools of the run after the plan phase, a light chat and the chain's choice have had their say. */
export function toolsForTurn(tools: AgentTool[], rules: { planPhase: boolean; lightChat: boolean; enabledToolNames?: string[] | null }): AgentTool[] {
  let out = tools;
  if (rules.planPhase) out = out.filter((t) => t.name !== 'run_chapter_workflow' && t.category !== 'write');
  if (rules.lightChat) out = out.filter((t) => !READ_AND_LIST_TOOLS.includes(t.name));
  if (rules.enabledToolNames) out = out.filter((t) => rules.enabledToolNames!.includes(t.name));
  return out;
}

/** A failure that the "强制重试" action can answer: the required chapter workflow did not run. */
export function isRequiredWorkflowFailure(err: unknown): boolean {
  if (err instanceof RequiredToolFallbackError) return err.toolName === 'run_chapter_workflow';
  if (err instanceof Error && err.name === 'RequiredToolFallbackError') return err.message.includes('run_chapter_workflow');
  return false;
}

const cut = (text: string, n: number) => (Array.from(text).length > n ? `${Array.from(text).slice(0, n).join('')}…` : text);

// --- the turn ----------------------------------------------------------------------------------------

export class ChatTurnRunner {
  readonly tokens = new ChatRunTokens();
  private readonly rememberedRoutes = new Map<string, TaskRoute>();
  private readonly deps: TurnDeps;

  constructor(deps: TurnDeps) {
    this.deps = deps;
  }

  private now(): number {
    return (this.deps.now ?? Date.now)();
  }

  rememberedRoute(conversationId: string): TaskRoute | undefined {
    return this.rememberedRoutes.get(conversationId);
  }

  rememberRoute(conversationId: string, route: TaskRoute): void {
    this.rememberedRoutes.set(conversationId, route);
  }

  private patchMessage(id: string, patch: Partial<ChatMessage> | ((m: ChatMessage) => Partial<ChatMessage>)): void {
    useChatStore.setState((s) => ({
      messages: s.messages.map((m) => {
        if (m.id !== id) return m;
        const p = typeof patch === 'function' ? patch(m) : patch;
        const next = { ...m, ...p };
        const timing = m.generationTiming as { startedAt?: number; finishedAt?: number } | undefined;
        if (m.isAgentRunning && p.isAgentRunning === false && timing && !timing.finishedAt) next.generationTiming = { ...timing, finishedAt: this.now() };
        return next;
      }),
    }));
  }

  /** The detached checks of a chapter reply; the plot self-check lands in the reply's trace. */
  private startDraftChecks(projectPath: string, content: string, chapterNumber: number, llm: PostWriteChecks['config'], contextPack: ContextPack | null, conversationId: string, messageId: string): void {
    if (!this.deps.postWriteChecks) return;
    try {
      this.deps.postWriteChecks({
        projectPath,
        content,
        chapterNumber,
        config: llm,
        contextPack: contextPack as PostWriteChecks['contextPack'],
        target: { conversationId, messageId },
        onPlotCheck: (outcome) =>
          this.patchMessage(messageId, (m) => {
            const trace = m.contextTrace as { contextInfo?: ContextTraceInfo } | undefined;
            if (!trace?.contextInfo) return {};
            return { contextTrace: { ...trace, contextInfo: { ...trace.contextInfo, postWriteCheck: outcome.check, postWriteCheckMeta: { source: outcome.source, fallbackReason: outcome.fallbackReason } } } };
          }),
      });
    } catch (err) {
      console.error('[Stage D] 执行失败:', err);
    }
  }

  private message(id: string): ChatMessage | undefined {
    return useChatStore.getState().messages.find((m) => m.id === id);
  }

  async send(text: string, references: ReferenceToken[] = [], shownText?: string, planBlueprint?: string, conversationId?: string, options: SendOptions = {}, explicitConversation = conversationId !== undefined): Promise<void> {
    const turn = useTurnStore.getState();
    const chat = () => useChatStore.getState();
    const settings = this.deps.settings();
    const trimmed = text.trim();
    const shown = shownText?.trim() || trimmed;
    const continuation = isPlanContinuation(trimmed);
    const mode = normalizeWorkflowMode(options.workflowMode ?? settings.workflowMode);
    const planExecuteActive = options.planExecuteActive ?? (mode !== 'fast' && settings.planExecuteEnabled && !continuation);

    // 3.1
    turn.setComposerWarning('');
    turn.setSaveStatus('');
    if (!trimmed) return turn.setComposerWarning('请输入提示词');
    if (!settings.projectPath) return turn.setComposerWarning('请先打开一个项目');
    const setup = settings.supportsTools && settings.schedulingModel ? await this.deps.agentSetup() : null;
    if (!setup || !settings.schedulingModel) return turn.setComposerWarning(settings.supportsTools ? 'Agent配置仍在加载，请稍后重试' : 'Agent 调度模型不支持工具调用，请更换小说设置中的默认模型');
    const projectPath = settings.projectPath;
    const llm = settings.schedulingModel;

    // 3.2
    const convId = conversationId ?? chat().activeConversationId ?? chat().createConversation();
    const conversation = chat().conversations.find((c) => c.id === convId);

    // 3.3
    const retryId = options.retryAssistantMessageId;
    let retriedUserId: string | undefined;
    if (retryId) {
      if (chat().runStates[convId]?.status === 'running') {
        this.deps.toast?.('info', '该会话正在强制重试，请勿重复点击', { dedupeKey: `required-workflow-retry-running:${convId}` });
        return;
      }
      const all = chat().messages.filter((m) => m.conversationId === convId);
      const at = all.findIndex((m) => m.id === retryId);
      const failed = all[at];
      if (!failed || failed.role !== 'assistant' || failed.isAgentRunning || !failed.content.includes('出错：')) {
        this.deps.toast?.('info', '原失败消息已失效，无法强制重试', { dedupeKey: `required-workflow-retry-stale:${convId}:${retryId}` });
        return;
      }
      retriedUserId = [...all.slice(0, at)].reverse().find((m) => m.role === 'user')?.id;
    }

    // 3.4
    const maxHistory = chat().maxHistoryMessages || 20;
    const history = chat()
      .messages.filter((m) => m.conversationId === convId && (m.role === 'user' || m.role === 'assistant') && m.id !== retryId && m.id !== retriedUserId && !m.discarded && !m.isAgentRunning)
      .slice(-maxHistory);

    // 3.5
    let route: TaskRoute | null = null;
    if (settings.novelMode) {
      route = routeTask(trimmed);
      const remembered = this.rememberedRoutes.get(convId);
      if (continuation && remembered) route = remembered;
      else if (CHAPTER_ROUTE_INTENTS.includes(route.intent)) this.rememberedRoutes.set(convId, route);
    }

    // 3.7 (story-simulation intents run as ordinary turns until the simulation room can take them)
    const runId = (this.deps.uuid ?? (() => crypto.randomUUID()))();
    if (!chat().startConversationRun(convId, runId)) {
      turn.setComposerWarning(THREE_RUNS_MESSAGE);
      if (retryId) this.deps.toast?.('info', THREE_RUNS_MESSAGE);
      return;
    }

    // 3.8
    const startedAt = this.now();
    let assistantId: string;
    if (retryId) {
      assistantId = retryId;
      this.patchMessage(retryId, {
        content: '',
        reasoning_content: undefined,
        agentToolCalls: [],
        agentStages: [],
        references: [],
        contextTrace: undefined,
        contextHubSnapshot: undefined,
        chapterRef: undefined,
        isAgentRunning: true,
        discarded: false,
        generationTiming: { startedAt },
      });
    } else {
      assistantId = newMessageId('assistant', startedAt);
      const user: ChatMessage = { id: newMessageId('user', startedAt), role: 'user', content: shown, timestamp: startedAt, conversationId: convId, attachedReferences: references.length ? references : undefined };
      const assistant: ChatMessage = { id: assistantId, role: 'assistant', content: '', timestamp: startedAt, conversationId: convId, isAgentRunning: true, generationTiming: { startedAt } };
      useChatStore.setState((s) => {
        const firstUser = !s.messages.some((m) => m.conversationId === convId && m.role === 'user');
        return {
          messages: [...s.messages, user, assistant],
          conversations: s.conversations.map((c) => (c.id === convId ? { ...c, updatedAt: startedAt, ...(firstUser ? { title: conversationTitle(shown, references) } : {}) } : c)),
        };
      });
    }
    if (!explicitConversation && !retryId) {
      chat().setConversationInputDraft(convId, '');
      turn.clearComposer(convId);
    }
    chat().startStreaming(convId);
    const token = this.tokens.start(convId);
    const controller = new AbortController();
    chatRunAbortRegistry.register(convId, controller);
    const active = () => this.tokens.isActive(convId, token) && !controller.signal.aborted;
    const trace: { id: string; startedAt: number; toolCalls: unknown[]; status: string; finishedAt?: number; errorMessage?: string; contextInfo?: ContextTraceInfo } = {
      id: assistantId,
      startedAt,
      toolCalls: [],
      status: 'running',
    };
    const lastGenerated = settings.novelMode ? chapterNumberFromHistory(history.filter((m) => m.role === 'assistant').map((m) => m.content)) : undefined;

    let streamed = '';
    let reasoning = '';
    let showingFinal = false;
    let failure: Error | null = null;
    let preparation: ContextPreparation | null = null;
    let chain: ChainResult | null = null;
    let planPhase = planExecuteActive;
    let record: AgentRunRecord | null = null;
    let lastUsage: LlmUsage | undefined;

    try {
      // 3.9
      const skillRefs = references.filter((r) => r.category === 'skill' || r.skillId).map((r) => ({ skillId: r.skillId, title: r.title }));
      const picked = findMentionedSkills(setup.availableSkills, trimmed, skillRefs);

      // 3.10
      if (settings.novelMode && route) {
        try {
          const n = await (this.deps.resolveTargetChapter ?? resolveTargetChapterNumber)({
            projectPath,
            userRequest: trimmed,
            routeIntent: route.intent,
            routeChapterNumber: route.chapterNumber,
            selectedFile: settings.selectedFile,
            lastGeneratedChapterNumber: lastGenerated,
          });
          if (n && n > 0) route = { ...route, chapterNumber: n, extractedParams: { ...route.extractedParams, chapterNumber: String(n) } };
        } catch (err) {
          console.error('解析目标章节失败:', err);
        }
      }
      let boundFrameworkTitle: string | null = null;
      try {
        boundFrameworkTitle = (await this.deps.boundFrameworkTitle?.()) ?? null;
      } catch (err) {
        console.warn('[chat] 读取故事框架绑定失败:', err);
      }
      const outlineProtocol = !!route && isWritingIntent(route.intent) && mode === 'fast' && !planExecuteActive;
      const basePrompt = buildChatSystemPrompt({
        novelMode: settings.novelMode,
        projectName: settings.projectName,
        ingestMode: settings.ingestMode,
        planPhase: planExecuteActive && mode !== 'fast',
        workflowMode: mode,
        planExecuteEnabled: planExecuteActive,
        outlineProtocol,
        outlineProtocolChapter: route?.chapterNumber,
        writingWebSearchEnabled: settings.writingWebSearchEnabled,
        chatEditModeEnabled: settings.chatEditModeEnabled,
        boundFrameworkTitle,
      });

      // 3.11
      const lightChat = mode === 'fast' && route?.intent === 'general_chat';

      // 3.12
      if (settings.novelMode && route && !lightChat && this.deps.prepareContext) {
        try {
          preparation = await this.deps.prepareContext({
            projectPath,
            surface: 'ai-chat',
            sessionId: convId,
            task: trimmed,
            intent: contextIntentFor(route, conversation),
            chapterNumber: route.chapterNumber,
            references: references.map(referenceLine),
            history: history.map((m) => ({ role: m.role, content: m.content })),
            contextSummary: conversation?.contextSummary,
            maxContextSize: maxContextSizeOf(llm),
            assistantMessageId: assistantId,
          });
          if (preparation?.snapshot !== undefined) {
            void Promise.resolve(preparation.snapshot).then((snapshot) => {
              if (snapshot !== undefined && this.message(assistantId)) this.patchMessage(assistantId, { contextHubSnapshot: snapshot });
            });
          }
        } catch (err) {
          console.error('上下文中控准备失败，继续使用原有流程：', err);
          preparation = null;
        }
      }

      // 3.13
      let selectedSkills: TurnSkill[] = picked;
      if (settings.novelMode && route && (mode !== 'fast' || planExecuteActive)) {
        try {
          const registry = new ToolRegistry();
          setup.registerTools(registry, { getPlanBlueprint: () => null, getSelectedSkillsPrompt: () => null, systemPrompt: basePrompt });
          chain = await runPreTurnChain({
            input: {
              userMessage: trimmed,
              projectPath,
              agentConfig: { systemPrompt: basePrompt, tools: registry.list(), llmConfig: llm },
              novelMode: true,
              taskRoute: route,
              aiWorkflowMode: mode,
              planExecuteEnabled: planExecuteActive,
              availableSkills: setup.availableSkills,
              selectedSkills: picked,
              selectedFile: settings.selectedFile,
            },
            deps: {
              ...this.deps.chainDeps?.(),
              ...(preparation ? { buildContextPack: async () => preparation!.contextPack } : this.deps.buildNovelContextPack ? { buildContextPack: this.deps.buildNovelContextPack } : {}),
              ...(this.deps.renderContextPack ? { renderContext: async (pack: ContextPack, budget: number) => ({ prompt: await this.deps.renderContextPack!(pack, budget) }) } : {}),
              soulDialogNeeded: () => false,
              keepInputRoute: true,
            },
          });
          if (chain.shouldStop && chain.stopReason === 'clarification_needed') route = null;
          else if (chain.effectiveTaskRoute ?? chain.taskRoute) route = chain.effectiveTaskRoute ?? chain.taskRoute ?? route;
          if ((chain.selectedSkills ?? []).length > 0) selectedSkills = chain.selectedSkills!;
        } catch (err) {
          console.error('Pre-plugin chain failed:', err);
          chain = null;
        }
      }
      planPhase = planExecuteActive && mode !== 'fast';
      const skillsPrompt = selectedSkillsPrompt(selectedSkills);

      // 3.14
      if (settings.novelMode) this.patchMessage(assistantId, { agentStages: this.turnStages(mode, planExecuteActive, route, selectedSkills, chain?.missingSkillNames ?? []) });

      // 3.15
      const kzQuai = route && ['write_chapter', 'continue_chapter', 'rewrite_chapter'].includes(route.intent) ? this.deps.kzQuaiText?.() ?? '' : '';

      // 3.16
      const golden = settings.novelMode && route && !lightChat ? goldenThreeBlock(trimmed, route.chapterNumber) : '';
      let novelContext = '';
      const instruction = route ? intentInstructionBlock(route).trim() : '';
      if (settings.novelMode && route && !lightChat) {
        try {
          let rendered = '';
          const budget = defaultContextTokenBudget({ maxContextSize: maxContextSizeOf(llm) });
          const pack = preparation?.contextPack ?? chain?.contextPack ?? (this.deps.buildNovelContextPack ? await this.deps.buildNovelContextPack({ projectPath, userMessage: trimmed, chapterNumber: route.chapterNumber }).catch(() => ({})) : null);
          if (pack && this.deps.renderContextPack) rendered = await this.deps.renderContextPack(pack, budget);
          novelContext = [instruction, golden, rendered.trim() ? `## 小说上下文包\n\n${rendered}` : ''].filter(Boolean).join('\n\n');
        } catch (err) {
          console.error('构建Agent小说上下文失败:', err);
          novelContext = '';
        }
      }

      // 3.17
      let deAiContent: string | null = null;
      if (setup.deAiSkill && (conversation?.deAiMode || conversation?.selectedDeAiSkillId)) {
        const loaded = await setup.deAiSkill(convId);
        deAiContent = loaded.content;
        if (loaded.warning) turn.setComposerWarning(loaded.warning);
      }

      // 3.18
      let systemContent: string | ChatContentPart[];
      let rulesText: string;
      let taskContext: ChatContentPart[] = [];
      const chainPrompt = chain?.finalSystemPrompt?.trim() ? chain.finalSystemPrompt : '';
      if (preparation) {
        const stableSource = chain?.stableSystemRulesPrompt || chain?.finalSystemRulesPrompt || basePrompt;
        const split = splitOutlineProtocol(stableSource, route?.chapterNumber);
        const chainRules = !!chain?.finalSystemRulesPrompt;
        const extras = [split.dynamicRules, chain?.dynamicSystemRulesPrompt ?? '', kzQuai ? `## KZ-QUAI 技能\n${kzQuai}` : '', chainRules ? '' : instruction, golden, chainRules ? '' : skillsPrompt].filter((x) => x.trim());
        const blocks = buildCacheBlocks(split.stableRules, { stableCore: preparation.stableCore, sessionSummary: preparation.sessionSummary, dynamicContext: preparation.dynamicContext }, extras);
        systemContent = blocks.systemContent;
        taskContext = blocks.taskContext;
        rulesText = [split.stableRules, ...extras].join('\n\n');
      } else {
        const parts = chainPrompt ? [chainPrompt] : [basePrompt, kzQuai ? `## KZ-QUAI 技能\n${kzQuai}` : '', novelContext];
        if (chainPrompt && kzQuai) parts.push(`## KZ-QUAI 技能\n${kzQuai}`);
        if (deAiContent) {
          parts.push('## 当前会话去AI味技能', deAiContent);
          if (skillsPrompt) parts.push(`## 当前会话写作技能\n${skillsPrompt}`);
        }
        systemContent = parts.filter((p) => p.trim()).join('\n');
        rulesText = systemContent;
      }

      // 3.19
      let userText = userContentText(trimmed, references);
      if (conversation?.deAiMode && !deAiContent) userText = withDeAiTaskPrefix(userText, true);
      const userContent: string | ChatContentPart[] = taskContext.length > 0 ? insertTask(userText, taskContext) : userText;

      // 3.20
      let modelHistory = preparation ? historyForSummary(history, preparation.sessionSummary, Math.min(4000, Math.floor(0.05 * maxContextSizeOf(llm)))) : history;
      const readChapterAvailable = settings.novelMode && !lightChat && (!chain?.enabledToolNames || chain.enabledToolNames.includes('read_chapter'));
      if (readChapterAvailable) modelHistory = await stubSavedChapters(projectPath, modelHistory, this.deps.stubDeps);
      const messages: LlmMessage[] = [
        { role: 'system', content: systemContent },
        ...modelHistory.map((m) => ({ role: m.role as 'user' | 'assistant', content: m.content, ...(typeof m.reasoning_content === 'string' ? { reasoning_content: m.reasoning_content } : {}) })),
        { role: 'user', content: userContent },
      ];

      // 3.21
      const registry = new ToolRegistry();
      const extra = { getPlanBlueprint: () => planBlueprint ?? null, getSelectedSkillsPrompt: () => skillsPrompt || null, systemPrompt: typeof systemContent === 'string' ? systemContent : rulesText };
      setup.registerTools(registry, extra);
      if (preparation?.readFile) {
        const throughHub = new ToolRegistry();
        setup.registerTools(throughHub, { ...extra, readTextFile: preparation.readFile });
        for (const name of HUB_READ_TOOLS) {
          const t = throughHub.get(name);
          if (t && registry.has(name)) registry.register(t);
        }
      }
      const workflow = registry.get('run_chapter_workflow');
      if (workflow) {
        registry.register({
          ...workflow,
          execute: (args, signal, context) => {
            const own = typeof args.planBlueprint === 'string' && args.planBlueprint.trim() ? args.planBlueprint : undefined;
            return workflow.execute({ ...args, workflowMode: mode, ...(planBlueprint ? { planBlueprint: own ?? planBlueprint } : {}) }, signal, context);
          },
        });
      }
      const tools = toolsForTurn(registry.list(), { planPhase, lightChat, enabledToolNames: chain?.enabledToolNames ?? null });

      // 3.22
      if (route && isWritingIntent(route.intent)) void this.deps.notifier?.ensurePermission().catch(() => false);
      const required = requiredToolsForTurn({ novelMode: settings.novelMode, planExecuteActive: planPhase, intent: route?.intent, mode, enabledToolNames: tools.map((t) => t.name) });

      // 3.23
      chat().setConversationContextUsage(
        convId,
        measureContextUsage({
          windowTokens: maxContextSizeOf(llm),
          rulesText,
          toolDefinitionsJson: JSON.stringify(tools.map((t) => ({ name: t.name, description: t.description, parameters: t.parameters }))),
          stableTokens: preparation?.stableTokens,
          summaryTokens: preparation?.summaryTokens,
          dynamicTokens: preparation?.dynamicTokens,
          historyTexts: modelHistory.map((m) => m.content),
          currentInput: userText,
        }),
      );

      // 3.24, 3.25
      const overrides: StreamChatOptions = { userMemorySurface: 'ai-chat', userMemoryProjectKey: projectPath, userMemorySessionKey: convId };
      const config: AgentRunConfig = {
        maxRounds: 15,
        tools,
        systemPrompt: typeof systemContent === 'string' ? systemContent : rulesText,
        llmConfig: llm,
        projectPath,
        requestOverrides: overrides,
        taskGoal: trimmed,
        requiredToolsOnce: required,
        forceRequiredToolsImmediately: options.forceRequiredToolsImmediately,
      };
      const callbacks: AgentCallbacks = {
        onTextToken: (tok) => {
          if (!active()) return;
          if (showingFinal) {
            showingFinal = false;
            streamed = '';
            chat().setStreamingContent('', convId);
          }
          streamed += tok;
          chat().appendStreamToken(tok, convId);
          this.patchMessage(assistantId, { content: streamed });
        },
        onText: (final) => {
          // The run's final text stands for everything streamed in its rounds (narration before tool calls included).
          if (!active() || showingFinal || !final) return;
          streamed = final;
          chat().setStreamingContent(final, convId);
          this.patchMessage(assistantId, { content: final });
        },
        onReasoningToken: (tok) => {
          if (!active()) return;
          reasoning += tok;
          // Kept on the message as it grows, so the timeline's thinking entry streams with it.
          this.patchMessage(assistantId, { reasoning_content: reasoning });
        },
        onToolEvent: (event: ToolEvent) => {
          if (!active()) return;
          if (event.name === 'web_search' && event.type === 'result') this.addWebSearch(trace, event);
          this.patchMessage(assistantId, (m) => ({
            agentToolCalls: mergeToolEvent((m.agentToolCalls as ToolCallRecord[] | undefined) ?? [], event),
            agentStages: mergeToolEventIntoStages((m.agentStages as StageRecord[] | undefined) ?? [], event),
          }));
        },
        onActivityEvent: (event) => {
          if (!active()) return;
          this.patchMessage(assistantId, (m) => ({ agentStages: mergeStageEvent((m.agentStages as StageRecord[] | undefined) ?? [], event as unknown as StageEvent) }));
        },
        onFinalContent: (content) => {
          if (!active()) return;
          const cleaned = chapterTextWithTitle(content);
          if (!cleaned) return;
          streamed = cleaned;
          showingFinal = true;
          chat().setStreamingContent(cleaned, convId);
          this.patchMessage(assistantId, { content: cleaned });
        },
        onUsage: (usage) => {
          if (!active()) return;
          lastUsage = usage;
          const current = useChatStore.getState().conversations.find((c) => c.id === convId)?.lastContextUsage;
          if (current && usage.inputTokens) chat().setConversationContextUsage(convId, rescaleContextUsage(current, usage.inputTokens));
        },
        onDone: () => {
          if (!active()) return;
          this.patchMessage(assistantId, (m) => ({ content: streamed || m.content, reasoning_content: reasoning || undefined }));
        },
        onError: (err) => {
          if (!active()) return;
          failure = err;
          this.markFailed(assistantId, err.message);
        },
      };
      record = await this.deps.runner.run(config, registry, messages, callbacks, controller.signal);
      if (!active()) return;

      // 3.26
      const usage = record.lastRequestUsage ?? lastUsage;
      if (usage?.inputTokens) {
        const current = useChatStore.getState().conversations.find((c) => c.id === convId)?.lastContextUsage;
        if (current) chat().setConversationContextUsage(convId, rescaleContextUsage(current, usage.inputTokens));
      }
      await this.saveUsageSnapshot(preparation, record, assistantId);
      if (!active()) return;
      const runText = planPhase ? this.message(assistantId)?.content || record.finalText : '';
      const failed = failure as Error | null;
      // A chapter reply that passed the chapter check; its draft checks start once the reply is final.
      let checkedChapter: string | null = null;
      this.tokens.finish(convId, token, () => {
        chat().clearStreaming(convId);
        chatRunAbortRegistry.remove(convId, controller);
        const now = this.now();
        if (failed) {
          trace.status = 'error';
          trace.errorMessage = failed.message;
          trace.finishedAt = now;
          this.patchMessage(assistantId, { contextTrace: { ...trace } });
        }
        const current = this.message(assistantId);
        const toolCalls = (current?.agentToolCalls as ToolCallRecord[] | undefined) ?? [];
        let content = current?.content || record!.finalText || '';
        if (!failed && route) {
          trace.contextInfo = {
            ...buildContextTraceInfo(route, chain, { workflowMode: mode, contextHub: preparation?.stats }),
            webSearches: trace.contextInfo?.webSearches ?? [],
            requiredToolDiagnostics: record!.requiredToolDiagnostics,
          };
          const chapter = extractChapterText(content, toolCalls);
          if (chapter) content = chapter;
          const protocol = checkChapterResult(content, now);
          trace.contextInfo.resultProtocol = protocol;
          if ((route.intent === 'write_chapter' || route.intent === 'continue_chapter') && !content.includes('chapter_plan') && protocol.valid) checkedChapter = content;
          trace.status = 'done';
          trace.finishedAt = now;
        } else if (!failed) {
          trace.status = 'done';
          trace.finishedAt = now;
        }
        if (!failed) {
          const finalContent = content || NO_REPLY;
          const chapter = extractChapterText(finalContent, toolCalls) || finalContent;
          const refs = [...((current?.references as ReplyReference[] | undefined) ?? [])];
          for (const r of readReferencesFromToolCalls(toolCalls)) if (!refs.some((x) => x.path === r.path)) refs.push(r);
          this.patchMessage(assistantId, (m) => ({
            content: chapter,
            reasoning_content: reasoning || (m.reasoning_content as string | undefined),
            agentToolCalls: closeRunningToolCalls(toolCalls, 'done', now),
            agentStages: closeOpenStages((m.agentStages as StageRecord[] | undefined) ?? [], 'done', now),
            references: refs,
            contextTrace: { ...trace },
            isAgentRunning: false,
          }));
          if (preparation) {
            const finished = useChatStore.getState().messages.filter((m) => m.conversationId === convId && !m.isAgentRunning && !m.discarded && (m.role === 'user' || m.role === 'assistant'));
            chat().setConversationContextSummary(convId, buildSessionSummary({ messages: finished, dependencyFingerprint: preparation.dependencyFingerprint }));
          }
          // Habits are learned from what the writer typed, never from texts the chat wrote for them (a confirmed plan).
          if (!continuation && !shownText) this.deps.habitLearner?.schedule({ message: trimmed, llmConfig: llm, surface: 'ai-chat', projectKey: projectPath, sessionKey: convId });
          if (checkedChapter !== null && route) this.startDraftChecks(projectPath, checkedChapter, route.chapterNumber ?? 0, llm, preparation?.contextPack ?? chain?.contextPack ?? null, convId, assistantId);
          chat().finishConversationRun(convId, chat().activeConversationId, runId);
        } else {
          chat().failConversationRun(convId, failureWithoutDraft(failed.message), runId);
        }
      });

      if (failed) {
        this.reportFailure(convId, assistantId, failed, { text: trimmed, references, shownText, planBlueprint, mode, planExecuteActive }, route);
        return;
      }
      let planFound = false;
      if (planPhase) {
        const extracted = extractChapterPlan(runText);
        const plan = extracted?.plan ?? (!route || CHAPTER_ROUTE_INTENTS.includes(route.intent) ? runText.trim() : '');
        if (plan) {
          planFound = true;
          this.sendNotification(route, true, null);
          const pack = preparation?.contextPack ?? chain?.contextPack ?? null;
          const answer = await new Promise<PlanAnswer>((resolve) =>
            useTurnStore.getState().addPendingPlan({ planContent: plan, fullContent: runText, conversationId: convId, contextPack: pack, assistantMessageId: assistantId, workflowMode: mode, resolve }),
          );
          const next = planFollowUp(answer, plan);
          if (!next) {
            const msg = this.message(assistantId);
            if (msg) this.patchMessage(assistantId, planCancelledPatch(msg, this.now()));
            return;
          }
          await this.send(next.text, [], next.shownText, next.planBlueprint, convId, { workflowMode: mode, planExecuteActive: false }, true);
          return;
        }
        console.warn('[chat] 计划阶段未找到章节计划');
      }
      this.sendNotification(route, planFound || runText.includes(PLAN_OPEN), null);
      this.deps.onAfterDone?.();
    } catch (err) {
      if (controller.signal.aborted || !this.tokens.isActive(convId, token)) return;
      const error = err instanceof Error ? err : new Error(String(err));
      this.tokens.finish(convId, token, () => {
        const text = chat().getStreamingContent(convId);
        chat().clearStreaming(convId);
        chatRunAbortRegistry.remove(convId, controller);
        if (text) this.patchMessage(assistantId, { content: text });
        trace.status = 'error';
        trace.errorMessage = error.message;
        trace.finishedAt = this.now();
        this.patchMessage(assistantId, { contextTrace: { ...trace } });
        this.markFailed(assistantId, error.message);
        chat().failConversationRun(convId, failureWithoutDraft(error.message), runId);
      });
      this.reportFailure(convId, assistantId, error, { text: trimmed, references, shownText, planBlueprint, mode, planExecuteActive }, route);
    }
  }

  private turnStages(mode: WorkflowMode, planOn: boolean, route: TaskRoute | null, skills: TurnSkill[], missing: string[]): StageRecord[] {
    const now = this.now();
    const info = workflowModeInfo(mode);
    const understanding = [
      `当前模式：${info.label}模式（${info.description}）。`,
      `执行路线：${info.routeDescription}`,
      `计划执行：${planOn ? '已开启，写正文前会先生成计划并等待确认。' : '未开启，按当前模式直接执行。'}`,
      route && route.intent !== 'general_chat' ? `识别任务：${route.intent}${route.chapterNumber ? `，目标第${route.chapterNumber}章` : ''}。` : '识别任务：普通会话或低置信度写作请求。',
    ].join('\n');
    const skillLines = skills.length
      ? skills.map(skillStageLine)
      : ['本次未启用 Skill：当前任务、模式或阶段没有匹配到可用技能。'];
    if (missing.length) skillLines.push(`缺失或已禁用：${missing.join('、')}。未强制启用。`);
    const stage = (id: string, kind: string, title: string, content: string): StageRecord => ({
      id,
      title,
      status: 'done',
      summary: content.split('\n')[0],
      events: [{ id: `${id}:${now}`, stageId: id, kind, title, content, timestamp: now }],
      startedAt: now,
      finishedAt: now,
    });
    return [stage('task_understanding', 'analysis', '当前执行路线', understanding), stage('capability_selection', 'skill_used', '本次启用 Skill', skillLines.join('\n'))];
  }

  /** The turn's provider usage kept in its context snapshot, so the reply can show what it cost. */
  private async saveUsageSnapshot(preparation: ContextPreparation | null, record: AgentRunRecord, assistantId: string): Promise<void> {
    if (!preparation?.saveUsageSnapshot || (!record.usage && !record.requestTraces?.length)) return;
    const save = preparation.saveUsageSnapshot;
    try {
      // The preparation's own snapshot lands first, so it never replaces the one with the usage.
      await Promise.resolve(preparation.snapshot).catch(() => undefined);
      const ref = await recordTurnUsage(save, record.usage, { requestDiagnostics: runRequestDiagnostics(record), memoryDecision: record.userMemoryDecision });
      if (ref && this.message(assistantId)) this.patchMessage(assistantId, { contextHubSnapshot: ref });
    } catch (err) {
      console.warn('供应商缓存用量快照保存失败，继续保留本地缓存统计：', err);
    }
  }

  private addWebSearch(trace: { contextInfo?: ContextTraceInfo }, event: ToolEvent): void {
    if (!trace.contextInfo) {
      trace.contextInfo = { intent: 'general_chat', confidence: 1, workflowMode: '', routeSource: 'default', loadedSources: [], blockedSources: [], webSearches: [], selectedSkills: [], selectedCapabilities: [], retrievalHits: [], trimmedSections: [] };
    }
    trace.contextInfo.webSearches.push({
      query: String(event.params.query ?? ''),
      provider: typeof event.params.provider === 'string' ? event.params.provider : 'web',
      status: 'ok',
      resultCount: 0,
      sources: [],
      searchedAt: event.timestamp,
    });
  }

  private markFailed(assistantId: string, message: string): void {
    const now = this.now();
    this.patchMessage(assistantId, (m) => {
      const text = extractChapterText(m.content, (m.agentToolCalls as ToolCallRecord[] | undefined) ?? []);
      return {
        agentToolCalls: closeRunningToolCalls((m.agentToolCalls as ToolCallRecord[] | undefined) ?? [], 'error', now),
        agentStages: closeOpenStages((m.agentStages as StageRecord[] | undefined) ?? [], 'error', now),
        content: text ? `${text}\n\n出错：${failureText(message)}` : `出错：${failureText(message)}`,
        isAgentRunning: false,
        replyFailed: true,
      };
    });
  }

  private reportFailure(
    convId: string,
    assistantId: string,
    error: Error,
    turn: { text: string; references: ReferenceToken[]; shownText?: string; planBlueprint?: string; mode: WorkflowMode; planExecuteActive: boolean },
    route: TaskRoute | null,
  ): void {
    const message = failureWithoutDraft(error.message || '生成失败');
    const retry = isRequiredWorkflowFailure(error);
    const explained = explainModelError(message);
    // The reply keeps the failure in place, so the notice stays only while it offers an action.
    this.deps.toast?.('error', explained?.lead ?? message, {
      title: 'AI 会话生成失败',
      persistent: retry,
      detail: explained?.detail,
      dedupeKey: `chat-run-failed:${convId}:${message}`,
      action: retry
        ? {
            label: '强制重试',
            onClick: () =>
              void this.send(turn.text, turn.references, turn.shownText, turn.planBlueprint, convId, {
                forceRequiredToolsImmediately: true,
                retryAssistantMessageId: assistantId,
                workflowMode: turn.mode,
                planExecuteActive: turn.planExecuteActive,
              }),
          }
        : undefined,
    });
    this.sendNotification(route, false, message);
  }

  private sendNotification(route: TaskRoute | null, planOnly: boolean, error: string | null): void {
    const n = this.deps.notifier;
    if (!n || !route || !isWritingIntent(route.intent) || planOnly || !n.isDesktop()) return;
    void (async () => {
      try {
        if (!(await n.ensurePermission())) return;
      } catch {
        console.warn('[system-notification] 请求权限失败');
        return;
      }
      try {
        if (error === null) n.send('章节写作完成', route.chapterNumber && route.chapterNumber > 0 ? `第 ${route.chapterNumber} 章已完成` : '章节已完成');
        else n.send('章节写作失败', cut(error || '生成失败', 120));
      } catch {
        console.warn('[system-notification] 发送失败');
      }
    })();
  }

  /** Stops the active conversation's run. */
  stop(): void {
    const chat = useChatStore.getState();
    const convId = chat.activeConversationId;
    if (!convId) return;
    chatRunAbortRegistry.abort(convId);
    const runId = chat.runStates[convId]?.runId;
    if (runId) chat.stopConversationRun(convId, runId);
    const close = () => {
      const now = this.now();
      const running = useChatStore.getState().messages.find((m) => m.conversationId === convId && m.role === 'assistant' && m.isAgentRunning);
      if (running) {
        this.patchMessage(running.id, (m) => ({
          content: m.content ? `${m.content}\n\n${STOPPED_TEXT}` : STOPPED_TEXT,
          replyStopped: true,
          agentToolCalls: closeRunningToolCalls((m.agentToolCalls as ToolCallRecord[] | undefined) ?? [], 'cancelled', now),
          agentStages: closeOpenStages((m.agentStages as StageRecord[] | undefined) ?? [], 'cancelled', now),
          isAgentRunning: false,
        }));
        useChatStore.getState().clearStreaming(convId);
        return;
      }
      const text = useChatStore.getState().streamingContents[convId];
      if (text !== undefined) {
        useChatStore.getState().finalizeStream(text ? `${text}\n\n${STOPPED_TEXT}` : STOPPED_TEXT, undefined, convId);
      }
    };
    const token = this.tokens.current(convId);
    if (token === undefined) close();
    else this.tokens.stop(convId, token, close);
  }
}

function insertTask(text: string, taskParts: ChatContentPart[]): ChatContentPart[] {
  const parts: ChatContentPart[] = [...taskParts, { type: 'text', text: '\n\n## 当前用户请求\n' }, { type: 'text', text }];
  return parts;
}

