// The turn's first stage: admit the request (a text, an open project, a model that calls tools, a
// retry of a reply that still failed), route it to an intent, take a run slot, put the writer's
// message and the empty reply on screen, and aim the route at its target chapter.
import { chapterNumberFromHistory, resolveTargetChapterNumber } from '../../../project/chapter-naming';
import { useChatStore, type ChatMessage } from '../chat-store';
import { chatRunAbortRegistry } from '../../../chat/panel-model';
import { isPlanContinuation } from './chapter-plan';
import { conversationTitle } from './conversation-title';
import { CHAPTER_ROUTE_INTENTS, routeTask, STORY_SIMULATION_INTENTS } from './route-task';
import { normalizeWorkflowMode } from './select-skills';
import { newMessageId, type OpenTurn, type TurnEnv, type TurnRecord, type TurnRequest, type TurnTrace } from './turn-record';
import { useTurnStore } from './turn-store';

export const THREE_RUNS_MESSAGE = '普通 AI 会话最多同时运行 3 个任务，请等待任一任务结束后再发送。';
export const SIMULATION_OPENED_TEXT = '已为你打开剧情推演室并预填配置，请在推演室中继续操作。';

const chat = () => useChatStore.getState();

/** The turn record of an admissible request; null when it is refused (the composer or a notice says why). */
export async function admitTurn(env: TurnEnv, request: TurnRequest): Promise<TurnRecord | null> {
  const turn = useTurnStore.getState();
  const settings = env.deps.settings();
  const { options } = request;
  const trimmed = request.text.trim();
  const shown = request.shownText?.trim() || trimmed;
  const continuation = isPlanContinuation(trimmed);
  const mode = normalizeWorkflowMode(options.workflowMode ?? settings.workflowMode);
  const planExecuteActive = options.planExecuteActive ?? (mode !== 'fast' && settings.planExecuteEnabled && !continuation);

  turn.setComposerWarning('');
  turn.setSaveStatus('');
  if (!trimmed) return refuse('请输入提示词');
  if (!settings.projectPath) return refuse('请先打开一个项目');
  const setup = settings.supportsTools && settings.schedulingModel ? await env.deps.agentSetup(settings.schedulingModel) : null;
  if (!setup || !settings.schedulingModel) return refuse(settings.supportsTools ? 'Agent配置仍在加载，请稍后重试' : 'Agent 调度模型不支持工具调用，请更换小说设置中的默认模型');

  const convId = request.conversationId ?? chat().activeConversationId ?? chat().createConversation();
  const conversation = chat().conversations.find((c) => c.id === convId);

  const retryId = options.retryAssistantMessageId;
  let retriedUserId: string | undefined;
  if (retryId) {
    if (chat().runStates[convId]?.status === 'running') {
      env.deps.toast?.('info', '该会话正在强制重试，请勿重复点击', { dedupeKey: `required-workflow-retry-running:${convId}` });
      return null;
    }
    const all = chat().messages.filter((m) => m.conversationId === convId);
    const at = all.findIndex((m) => m.id === retryId);
    const failed = all[at];
    if (!failed || failed.role !== 'assistant' || failed.isAgentRunning || !failed.content.includes('出错：')) {
      env.deps.toast?.('info', '原失败消息已失效，无法强制重试', { dedupeKey: `required-workflow-retry-stale:${convId}:${retryId}` });
      return null;
    }
    retriedUserId = [...all.slice(0, at)].reverse().find((m) => m.role === 'user')?.id;
  }

  const maxHistory = chat().maxHistoryMessages || 20;
  const history = chat()
    .messages.filter((m) => m.conversationId === convId && (m.role === 'user' || m.role === 'assistant') && m.id !== retryId && m.id !== retriedUserId && !m.discarded && !m.isAgentRunning)
    .slice(-maxHistory);

  return {
    request,
    settings,
    setup,
    projectPath: settings.projectPath,
    llm: settings.schedulingModel,
    trimmed,
    shown,
    continuation,
    mode,
    planExecuteActive,
    convId,
    conversation,
    retryId,
    retriedUserId,
    history,
    route: null,
  };

  function refuse(warning: string): null {
    turn.setComposerWarning(warning);
    return null;
  }
}

/** Routes a novel's request; a plan's continuation keeps the conversation's remembered chapter route. */
export function routeTurn(env: TurnEnv, turn: TurnRecord): void {
  if (!turn.settings.novelMode) return;
  let route = routeTask(turn.trimmed);
  const remembered = env.rememberedRoutes.get(turn.convId);
  if (turn.continuation && remembered) route = remembered;
  else if (CHAPTER_ROUTE_INTENTS.includes(route.intent)) env.rememberedRoutes.set(turn.convId, route);
  turn.route = route;
}

/**
 * A story-simulation request runs no agent: the writer's message and the finished answer saying
 * where to go on are added (a retry's failed reply takes the answer), the composer is cleared, and
 * the simulation room opens prefilled with the request. True when the turn was taken so.
 */
export async function divertToSimulation(env: TurnEnv, turn: TurnRecord): Promise<boolean> {
  const intent = turn.route?.intent;
  const open = env.deps.openStorySimulation;
  if (!intent || !STORY_SIMULATION_INTENTS.includes(intent) || !open) return false;
  const { convId, retryId, shown, request } = turn;
  const at = env.now();
  if (retryId) {
    env.patchMessage(retryId, { content: SIMULATION_OPENED_TEXT, reasoning_content: undefined, agentToolCalls: [], agentStages: [], isAgentRunning: false, discarded: false, replyFailed: undefined, replyStopped: undefined });
  } else {
    const references = request.references;
    const user: ChatMessage = { id: newMessageId('user', at), role: 'user', content: shown, timestamp: at, conversationId: convId, attachedReferences: references.length ? references : undefined };
    const assistant: ChatMessage = { id: newMessageId('assistant', at), role: 'assistant', content: SIMULATION_OPENED_TEXT, timestamp: at, conversationId: convId };
    useChatStore.setState((s) => {
      const firstUser = !s.messages.some((m) => m.conversationId === convId && m.role === 'user');
      return {
        messages: [...s.messages, user, assistant],
        conversations: s.conversations.map((c) => (c.id === convId ? { ...c, updatedAt: at, ...(firstUser ? { title: conversationTitle(shown, references) } : {}) } : c)),
      };
    });
    if (!request.explicitConversation) {
      chat().setConversationInputDraft(convId, '');
      useTurnStore.getState().clearComposer(convId);
    }
  }
  const hasFramework = ((await env.deps.boundFrameworkTitle?.().catch(() => null)) ?? null) !== null;
  await open({ intent, userInput: turn.trimmed, hasFramework });
  return true;
}

/**
 * Takes a run slot and shows the turn: the writer's message and an empty running reply (a retry
 * reuses its failed reply), the composer cleared, streaming started. Null when three runs are busy.
 */
export function openTurn(env: TurnEnv, turn: TurnRecord): OpenTurn | null {
  const { convId, retryId, shown, request } = turn;
  const runId = (env.deps.uuid ?? (() => crypto.randomUUID()))();
  if (!chat().startConversationRun(convId, runId)) {
    useTurnStore.getState().setComposerWarning(THREE_RUNS_MESSAGE);
    if (retryId) env.deps.toast?.('info', THREE_RUNS_MESSAGE);
    return null;
  }

  const startedAt = env.now();
  let assistantId: string;
  if (retryId) {
    assistantId = retryId;
    env.patchMessage(retryId, {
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
      // The earlier failure's marks go with its text, or the new reply is never offered for saving.
      replyFailed: undefined,
      replyStopped: undefined,
      generationTiming: { startedAt },
    });
  } else {
    assistantId = newMessageId('assistant', startedAt);
    const references = request.references;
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
  if (!request.explicitConversation && !retryId) {
    chat().setConversationInputDraft(convId, '');
    useTurnStore.getState().clearComposer(convId);
  }
  chat().startStreaming(convId);
  const token = env.tokens.start(convId);
  const controller = new AbortController();
  chatRunAbortRegistry.register(convId, controller);
  const trace: TurnTrace = { id: assistantId, startedAt, toolCalls: [], status: 'running' };
  const lastGenerated = turn.settings.novelMode ? chapterNumberFromHistory(turn.history.filter((m) => m.role === 'assistant').map((m) => m.content)) : undefined;
  return Object.assign(turn, {
    runId,
    startedAt,
    assistantId,
    token,
    controller,
    active: () => env.tokens.isActive(convId, token) && !controller.signal.aborted,
    trace,
    lastGenerated,
  });
}

/** Aims the route at the chapter the request means (the selected file and the last reply count); a failure keeps the route. */
export async function aimTurn(env: TurnEnv, turn: OpenTurn): Promise<void> {
  const route = turn.route;
  if (!turn.settings.novelMode || !route) return;
  try {
    const n = await (env.deps.resolveTargetChapter ?? resolveTargetChapterNumber)({
      projectPath: turn.projectPath,
      userRequest: turn.trimmed,
      routeIntent: route.intent,
      routeChapterNumber: route.chapterNumber,
      selectedFile: turn.settings.selectedFile,
      lastGeneratedChapterNumber: turn.lastGenerated,
    });
    if (n && n > 0) turn.route = { ...route, chapterNumber: n, extractedParams: { ...route.extractedParams, chapterNumber: String(n) } };
  } catch (err) {
    console.error('解析目标章节失败:', err);
  }
}
