// One turn of the outline agent, from the writer's (or the workflow's) message to a reply that is
// cleaned, checked against its protocol, repaired, stored and offered for saving, as a list of
// stages over one turn record: admit, begin the run, open the reply, gather the context, call the
// model, settle the reply, then the follow-ups. `send`, `regenerate` and `resume` each compose
// them and say how their failures end. Every stage after an await first asks whether the run is
// still the conversation's current one: a stopped or superseded turn leaves the newer state alone.
import { latestOutlineDiscussProtocol } from '../protocols';
import { storeDecisionMark } from '../decision-marks';
import type { OutlineMessage, OutlineReferenceToken } from '../outline-chat-types';
import type { OutlineTurnOptions, RoutingEnv, TurnResult } from '../workflow-routing';
import { outlineRunAbortRegistry } from '../../chat/panel-model';
import { admitRegeneration, admitResume, admitSend, beginRun, endRun } from './stage-admit';
import { callTurn, readSkills } from './stage-call';
import { composeCall, loadSoul, prepareHub, researchFor, reuseHubSummary } from './stage-context';
import { failTurn } from './stage-fail';
import { finishRun, keepSummary, learnFromWriter, moveWorkflow, retitle, settlePhase, type ScheduledTurn } from './stage-follow-ups';
import { openSendReply } from './stage-open';
import { addRegeneratedReply, askAnalysisAgain, openRegeneration } from './stage-regenerate';
import { keepSupersededText, settleReply } from './stage-reply';
import { closeResume, failResume, reopenResumed, settleResume } from './stage-resume';
import { offerSave } from './stage-save';
import type { OutlineTurnDeps } from './turn-deps';
import { conversationOf, store, type TurnEnv } from './turn-record';
import { outlineComposer, useOutlineTurnStore } from './turn-store';
import { TurnWorkflow } from './turn-workflow';

export { NO_MODEL_TEXT, NO_TOOLS_TEXT, RESUME_NO_MODEL_TEXT } from './stage-admit';
export { RESUME_FAILED_TEXT } from './stage-resume';
export { TurnWorkflow } from './turn-workflow';

const NOT_SENT: TurnResult = { started: false, sent: false };
const UNSENT: TurnResult = { started: true, sent: false };
const SENT: TurnResult = { started: true, sent: true };

function defaultUuid(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 12)}`;
}

/** The soul document's read, started now and awaited later; a turn that ends first leaves its failure unheard. */
function soonSoul(env: TurnEnv, turn: Parameters<typeof loadSoul>[1]): Promise<string> {
  const soul = loadSoul(env, turn);
  soul.catch(() => undefined);
  return soul;
}

export class OutlineTurnRunner {
  readonly workflow: TurnWorkflow;
  private refreshNext = false;
  private readonly env: TurnEnv;

  constructor(private readonly deps: OutlineTurnDeps) {
    const runner = this;
    const routingEnv: RoutingEnv = {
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
      // The decided card is saved at once, so it stays decided when the window closes right after.
      markDecision: (conversationId, messageId, field, mark) => {
        storeDecisionMark(conversationId, messageId, field, mark);
        void store().saveToDisk();
      },
      latestDiscussProtocol: (id) => latestOutlineDiscussProtocol(conversationOf(id)?.messages ?? []),
    };
    this.workflow = new TurnWorkflow(routingEnv);
    this.env = {
      deps,
      workflow: this.workflow,
      now: () => (deps.now ?? Date.now)(),
      uuid: () => (deps.uuid ?? defaultUuid)(),
      patch: (conversationId, messageId, patch) => this.patch(conversationId, messageId, patch),
      message: (conversationId, messageId) => conversationOf(conversationId)?.messages.find((m) => m.id === messageId),
      appendAssistant: (conversationId, content) => store().addMessage(conversationId, { id: this.env.uuid(), role: 'assistant', content }),
      send: (text, references, options) => this.send(text, references, options),
      takeRefresh: () => {
        const on = this.refreshNext;
        this.refreshNext = false;
        return on;
      },
    };
  }

  /** The panel's one-shot "refresh the context" flag, used by the next turn. */
  requestRefresh(): void {
    this.refreshNext = true;
  }

  private patch(conversationId: string, messageId: string, patch: Partial<OutlineMessage>): void {
    const message = conversationOf(conversationId)?.messages.find((m) => m.id === messageId);
    if (!message) return;
    const timing = message.generationTiming as { startedAt?: number; finishedAt?: number } | undefined;
    const next = patch.isAgentRunning === false && timing && !timing.finishedAt ? { ...patch, generationTiming: { ...timing, finishedAt: this.env.now() } } : patch;
    store().updateMessage(conversationId, messageId, next);
  }

  /**
   * Sends one turn. Refused before its run starts (nothing sent): no text or novel, a running
   * conversation, no usable model. Once the run holds, anything that throws fails the reply; a
   * reply the run no longer owns is kept as it stands. An intent found clear sends its generation
   * turn after this run has finished.
   */
  async send(text: string, references: OutlineReferenceToken[] = [], options: OutlineTurnOptions = {}): Promise<TurnResult> {
    const env = this.env;
    const admitted = await admitSend(env, text, references, options);
    if (!admitted) return NOT_SENT;
    const run = beginRun(env, admitted.conversationId);
    if (!run) return NOT_SENT;
    let scheduled: ScheduledTurn | null = null;
    try {
      const turn = openSendReply(env, admitted, run);
      // The soul document and the skills are read while the hub prepares: each is a trip to the
      // back end the request waits for.
      const soul = soonSoul(env, turn);
      const skills = readSkills(env, turn.projectPath);
      const preparation = await prepareHub(env, turn);
      reuseHubSummary(turn, preparation);
      const research = await researchFor(env, turn);
      const context = { preparation, research, soul: await soul };
      const plan = { ...composeCall(turn, context), skills };
      const result = await callTurn(env, turn, plan);
      if (keepSupersededText(env, turn, result)) return UNSENT;
      const reply = await settleReply(env, turn, plan, context, result);
      if (!reply) return UNSENT;
      scheduled = moveWorkflow(env, turn, reply);
      keepSummary(turn, preparation, reply.content);
      learnFromWriter(env, turn);
      offerSave(env, turn, reply);
      retitle(turn.conversationId);
      settlePhase(env, turn.conversationId);
      finishRun(turn);
    } catch (err) {
      failTurn(env, run, err);
      return UNSENT;
    } finally {
      endRun(run);
    }
    if (scheduled) {
      const { text: next, references: nextReferences, skills } = scheduled;
      void this.send(next, nextReferences, { conversationId: admitted.conversationId, clearDraft: false, intentPhase: 'generation', systemGenerated: true, userMessageVisibility: 'internal', preferredSkillNames: skills });
    }
    return SENT;
  }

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

  /** Runs a reply's request again in place of the reply (an intent analysis is asked again instead). */
  async regenerate(index: number): Promise<void> {
    const env = this.env;
    const admitted = admitRegeneration(env, index);
    if (!admitted || (await askAnalysisAgain(env, admitted))) return;
    const run = beginRun(env, admitted.conversationId);
    if (!run) return;
    try {
      const turn = openRegeneration(env, admitted, run);
      const soul = soonSoul(env, turn);
      const preparation = await prepareHub(env, turn);
      addRegeneratedReply(env, turn, preparation);
      const context = { preparation, research: null, soul: await soul };
      const plan = composeCall(turn, context);
      // A regenerated reply the run no longer owns is closed by the failure below, not kept.
      const reply = await settleReply(env, turn, plan, context, await callTurn(env, turn, plan));
      if (!reply) return;
      keepSummary(turn, preparation, reply.content);
      offerSave(env, turn, reply);
      finishRun(turn);
    } catch (err) {
      failTurn(env, run, err);
    } finally {
      endRun(run);
    }
  }

  /**
   * The run card's "继续未完成的任务". The run starts before anything is awaited, so a second click
   * finds the conversation busy and sends nothing.
   */
  async resume(messageId: string): Promise<void> {
    const env = this.env;
    const admitted = admitResume(env, messageId);
    if (!admitted) return;
    const run = beginRun(env, admitted.conversationId);
    if (!run) return;
    try {
      const turn = reopenResumed(env, admitted, run);
      const soul = soonSoul(env, turn);
      const preparation = await prepareHub(env, turn);
      const plan = composeCall(turn, { preparation, research: null, soul: await soul });
      const result = await callTurn(env, turn, plan);
      await settleResume(env, turn, plan, preparation, result);
    } catch (err) {
      failResume(env, run, admitted, err);
    } finally {
      endRun(run);
      closeResume(admitted.conversationId);
    }
  }
}
