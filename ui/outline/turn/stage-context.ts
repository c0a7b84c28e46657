// What a turn tells the model: the Context Hub's preparation (its snapshot kept on the reply), web
// research when the text asks for it, the soul document, and from them the system content, the
// messages and the plan every agent call of the turn starts from. A hub, snapshot or soul that
// fails leaves the turn on the full prompt; none of them fails the turn.
import { buildLayeredSystemContent } from '../../llm/traces';
import type { ChatMessage as LlmMessage, TextPart } from '../../llm/types';
import { buildOutlineAgentSystemPrompt, type OutlineSystemPromptInput } from '../agent-prompt';
import { buildOutlinePlanStageRules, buildOutlineDiscussStageRules, intentPhaseRules } from '../protocol-prompts';
import { requirementFieldsFor } from '../requirement-fields';
import { needsWebResearch } from '../web-research';
import { formatReferenceBlock, referenceLines, shapeOutlineHistory, type HistoryPolicy } from './context-policy';
import { protocolPhases, WRITE_TOOLS, type CallPlan, type OutlineTurn, type Prepared, type TurnContext, type TurnEnv, type TurnOrigin } from './turn-record';

/** The console lines of a hub, snapshot or usage snapshot that failed, by where the turn came from. */
export const FALLBACK_LOGS: Readonly<Record<TurnOrigin, { prepare: string; snapshot: string; usage: string }>> = {
  send: {
    prepare: 'AI 大纲上下文中控准备失败，继续使用原有流程：',
    snapshot: 'AI 大纲上下文快照保存失败，继续生成：',
    usage: 'AI 大纲供应商缓存用量快照保存失败，继续保留本地缓存统计：',
  },
  regenerate: {
    prepare: 'AI 大纲重新生成上下文中控准备失败，继续使用原有流程：',
    snapshot: 'AI 大纲重新生成上下文快照保存失败，继续生成：',
    usage: 'AI 大纲重新生成供应商缓存用量快照保存失败，继续保留本地缓存统计：',
  },
  resume: {
    prepare: 'AI 大纲续传上下文中控准备失败，继续使用原有流程：',
    snapshot: 'AI 大纲续传上下文快照保存失败，继续生成：',
    usage: 'AI 大纲续传供应商缓存用量快照保存失败，继续保留本地缓存统计：',
  },
};

/** The hub's preparation with its snapshot being saved under the reply; null without a hub or when it failed. */
export async function prepareHub(env: TurnEnv, turn: OutlineTurn): Promise<Prepared | null> {
  const prepared = await prepareAndSnapshot(env, turn);
  turn.run.guard();
  return prepared;
}

async function prepareAndSnapshot(env: TurnEnv, turn: OutlineTurn): Promise<Prepared | null> {
  if (!env.deps.prepareContext) return null;
  const { conversationId, assistantId, current } = turn.run;
  const logs = FALLBACK_LOGS[turn.origin];
  let preparation;
  try {
    preparation = await env.deps.prepareContext({
      projectPath: turn.projectPath,
      sessionId: conversationId,
      task: turn.hub.task,
      intent: turn.hub.intent,
      references: referenceLines(turn.references),
      history: turn.history,
      existingSummary: turn.hub.summary ? { text: turn.hub.summary.text, dependencyFingerprint: turn.hub.summary.dependencyFingerprint } : null,
      tokenBudget: turn.budget.contextTokenBudget,
      maxContextSize: turn.budget.windowTokens,
      forceRefresh: turn.hub.forceRefresh,
    });
  } catch (err) {
    console.warn(logs.prepare, err);
    return null;
  }
  // A run stopped or superseded while the hub prepared keeps no snapshot: its reply no longer
  // belongs to this turn.
  if (preparation?.afterRequest) turn.run.ended.push(preparation.afterRequest);
  if (!preparation || !current()) return null;
  // The snapshot is written beside the model request, not before it: on a long novel the write
  // would hold the request back. The reply takes its reference once written, while the run is current.
  const snapshot = (async () => preparation.saveSnapshot(assistantId))().then(
    (ref) => {
      if (ref && current()) env.patch(conversationId, assistantId, { contextHubSnapshot: ref });
      return ref;
    },
    (err: unknown) => {
      console.warn(logs.snapshot, err);
      return null;
    },
  );
  return { ...preparation, snapshot };
}

/** A follow-up that reuses the conversation takes the hub's session summary into the system content. */
export function reuseHubSummary(turn: OutlineTurn, preparation: Prepared | null): void {
  if (preparation && turn.decision.mode === 'reuse') turn.policy = shapeOutlineHistory(turn.history, turn.decision, preparation.sessionSummary || null, true);
}

/** Web research when the writer's text asks for it; a failure counts as none. */
export async function researchFor(env: TurnEnv, turn: OutlineTurn): Promise<TurnContext['research']> {
  const research = env.deps.webResearch && needsWebResearch(turn.userText) ? await env.deps.webResearch(turn.userText).catch(() => null) : null;
  turn.run.guard();
  return research;
}

/** The project's soul document; a failure counts as none. */
export async function loadSoul(env: TurnEnv, turn: OutlineTurn): Promise<string> {
  const soul = env.deps.loadSoul ? await env.deps.loadSoul(turn.projectPath).catch(() => '') : '';
  turn.run.guard();
  return soul;
}

function phaseRules(turn: OutlineTurn): string {
  const phases = protocolPhases(turn);
  const module = turn.moduleTitle;
  return [
    intentPhaseRules(phases.intentPhase),
    phases.planTurn ? buildOutlinePlanStageRules(module, requirementFieldsFor(module)) : '',
    phases.discussDecisionTurn ? buildOutlineDiscussStageRules(module) : '',
  ]
    .filter((r) => r.trim() !== '')
    .join('\n\n');
}

function systemContent(promptInput: OutlineSystemPromptInput, soul: string, research: string, strategy: string, rules: string, preparation: Prepared | null): string | TextPart[] {
  if (preparation) {
    const compact = buildOutlineAgentSystemPrompt(promptInput);
    const extra = [research ? `## 本轮联网资料\n${research}` : '', strategy, rules];
    return buildLayeredSystemContent(compact, { stableCore: preparation.stableCore, sessionSummary: preparation.sessionSummary, dynamicContext: preparation.dynamicContext }, extra).filter((p) => p.text !== '');
  }
  const full = `${buildOutlineAgentSystemPrompt({ ...promptInput, soulDoc: soul, webResearchContext: research })}\n\n${strategy}`;
  return rules ? `${full}\n\n${rules}` : full;
}

/**
 * A sub-agent sees only its kind's part of the pack in place of the whole stable core and dynamic
 * context, as a cacheable block right after the compact prompt; without a pack it keeps the turn's
 * system content.
 */
function subAgentSystem(promptInput: OutlineSystemPromptInput, research: string, strategy: string, preparation: Prepared | null): CallPlan['subAgentSystem'] {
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

function messagesFor(system: string | TextPart[], policy: HistoryPolicy, userText: string): LlmMessage[] {
  return [{ role: 'system', content: system }, ...policy.messages.map((m) => ({ role: m.role as 'user' | 'assistant', content: m.content })), { role: 'user', content: userText }];
}

/** The system content, the messages and the call plan of the turn. */
export function composeCall(turn: OutlineTurn, context: TurnContext): CallPlan {
  const { preparation } = context;
  const research = context.research?.markdown ?? '';
  const phases = protocolPhases(turn);
  const promptInput: OutlineSystemPromptInput = {
    projectName: turn.settings.projectName ?? undefined,
    mode: turn.settings.mode,
    planModule: phases.planTurn ? turn.moduleTitle : undefined,
    discussModule: phases.discussDecisionTurn ? turn.moduleTitle : undefined,
  };
  const strategy = `## 本轮上下文策略\n${turn.decision.instruction}\n${turn.policy.instruction}`;
  const system = systemContent(promptInput, context.soul, research, strategy, phaseRules(turn), preparation);
  return {
    conversationId: turn.conversationId,
    assistantId: turn.run.assistantId,
    projectPath: turn.projectPath,
    llm: turn.llm,
    messages: messagesFor(system, turn.policy, formatReferenceBlock(turn.userText, turn.references)),
    systemContent: system,
    // Only a sent turn's follow-up question answers from the conversation without reading again.
    disabledTools: [...WRITE_TOOLS, ...(turn.origin === 'send' ? turn.decision.disabledTools : [])],
    preferredSkills: turn.preferredSkills,
    outputTokens: turn.budget.outputTokens,
    preparation,
    showToolProcess: turn.showsTools,
    signal: turn.run.controller.signal,
    current: turn.run.current,
    subAgentSystem: turn.multiAgent ? subAgentSystem(promptInput, research, strategy, preparation) : undefined,
    plannerSystem: turn.multiAgent ? (rules) => `${buildOutlineAgentSystemPrompt(promptInput).trim()}\n\n${rules}` : undefined,
  };
}
