// One writing-chat turn from the composer to the finished reply, as a list of stages that each take
// the turn record and hand on what the next needs: route (admit, route, open the reply, aim at the
// chapter), prepare context, choose skills and tools (the prompt composed between them), run,
// finish, and confirm the plan of a Plan Execute turn. `send` says which failures end the turn.
import { closeOpenStages, closeRunningToolCalls, type StageRecord, type ToolCallRecord } from '../../../chat/agent-records';
import { useChatStore, type ChatMessage, type ReferenceToken } from '../chat-store';
import { chatRunAbortRegistry } from '../../../chat/panel-model';
import { STOPPED_TEXT } from './follow-ups';
import type { TaskRoute } from './route-task';
import { composeTurnPrompt, prepareTurnContext } from './stage-context';
import { failTurn, finishTurn, reportFailure } from './stage-finish';
import { confirmPlan } from './stage-plan';
import { admitTurn, aimTurn, divertToSimulation, openTurn, routeTurn } from './stage-route';
import { runTurnAgent } from './stage-run';
import { chainDepsAhead, chooseSkills, chooseTools } from './stage-skills-tools';
import { ChatRunTokens, type MessagePatch, type OpenTurn, type SendOptions, type TurnDeps, type TurnEnv, type TurnTools } from './turn-record';

export { STOPPED_TEXT };
export { THREE_RUNS_MESSAGE } from './stage-route';
export { contextIntentFor, userContentText } from './stage-context';
export { toolsForTurn } from './stage-skills-tools';
export { isRequiredWorkflowFailure } from './stage-finish';
export {
  ChatRunTokens,
  newMessageId,
  type ContextPreparation,
  type ContextStepRequest,
  type Notifier,
  type SendOptions,
  type TurnAgentSetup,
  type TurnDeps,
  type TurnSettings,
} from './turn-record';

/**
 * What waits for the model's first answer (or the run's end, whichever comes first), once: the
 * context meter, the tools' listing ahead, then the Context Hub's stores. A meter that cannot be measured leaves it as it was.
 */
function afterTheRequest(tools: TurnTools, hubStores: (() => void) | undefined): () => void {
  let done = false;
  return () => {
    if (done) return;
    done = true;
    try {
      tools.meter();
    } catch (err) {
      console.error('上下文用量统计失败：', err);
    }
    tools.afterRequest?.();
    hubStores?.();
  };
}

export class ChatTurnRunner {
  readonly tokens = new ChatRunTokens();
  private readonly rememberedRoutes = new Map<string, TaskRoute>();
  private readonly deps: TurnDeps;
  private readonly env: TurnEnv;

  constructor(deps: TurnDeps) {
    this.deps = deps;
    this.env = {
      deps,
      tokens: this.tokens,
      rememberedRoutes: this.rememberedRoutes,
      now: () => this.now(),
      patchMessage: (id, patch) => this.patchMessage(id, patch),
      message: (id) => this.message(id),
      send: (...args) => this.send(...args),
    };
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

  private patchMessage(id: string, patch: MessagePatch): void {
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

  private message(id: string): ChatMessage | undefined {
    return useChatStore.getState().messages.find((m) => m.id === id);
  }

  /**
   * Runs one turn. Refused before it opens (the composer says why): no text, no project, no agent
   * setup, a stale retry, three runs busy. Once open, a stage that cannot help falls back inside
   * itself (target chapter, framework, Context Hub, chain, context pack); anything that throws fails
   * the reply and reports; a run stopped or replaced meanwhile ends silently.
   */
  async send(text: string, references: ReferenceToken[] = [], shownText?: string, planBlueprint?: string, conversationId?: string, options: SendOptions = {}, explicitConversation = conversationId !== undefined): Promise<void> {
    const env = this.env;
    const admitted = await admitTurn(env, { text, references, shownText, planBlueprint, conversationId, options, explicitConversation });
    if (!admitted) return;
    routeTurn(env, admitted);
    if (await divertToSimulation(env, admitted)) return;
    const turn = openTurn(env, admitted);
    if (!turn) return;
    let context: Awaited<ReturnType<typeof prepareTurnContext>> | undefined;
    let afterRequest: (() => void) | undefined;
    try {
      await aimTurn(env, turn);
      const chainDeps = chainDepsAhead(env, turn);
      context = await prepareTurnContext(env, turn);
      const skills = await chooseSkills(env, turn, context, chainDeps);
      const prompt = await composeTurnPrompt(env, turn, context, skills);
      const tools = chooseTools(env, turn, context, skills, prompt);
      afterRequest = afterTheRequest(tools, context.preparation?.afterRequest);
      const outcome = await runTurnAgent(env, turn, prompt, tools, afterRequest);
      if (!outcome) return;
      const finished = await finishTurn(env, turn, context, skills, outcome);
      if (!finished) return;
      if (finished.failed) return reportFailure(env, turn, finished.failed);
      await confirmPlan(env, turn, context, skills, finished);
    } catch (err) {
      this.failed(turn, err);
    } finally {
      (afterRequest ?? context?.preparation?.afterRequest)?.();
    }
  }

  private failed(turn: OpenTurn, err: unknown): void {
    const error = err instanceof Error ? err : new Error(String(err));
    if (failTurn(this.env, turn, error)) reportFailure(this.env, turn, error);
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
