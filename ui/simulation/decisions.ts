// One agent's turn: the model is asked what the character does, the answer is read as one act
// (prose becomes a silent observation), the act's observers and impacts are worked out, and the
// observers' memories change. The model's text is kept as data only; nothing renders it as markup.
import type { AgentRunConfig } from '../agent/register-tools';
import { ModelDoesNotSupportToolsError } from '../agent/run-state';
import { modelSupportsTools } from '../agent/tool-registry';
import type { LlmConfig } from '../llm';
import { cloneAgent } from './agents';
import { buildAgentTools } from './agent-tools';
import { recordEvent } from './blackboard';
import { reactionPrompt, scenePrompt, systemPrompt, type SceneInput } from './decision-prompts';
import { collectStream, runnerOf, type SimDeps } from './model-calls';
import type { AgentAction, Blackboard, EventImpact, ExtractionResult, SimEvent, SimulationAgent, SimulationState, StoryNode, TimelineEvent, Visibility } from './records';
import { counterId, isoNow, type SimContext } from './sim-context';

export interface ParsedAction {
  action: AgentAction;
  motivation: string;
  plotPush: string;
  visibility: Visibility;
}

export interface Decision {
  parsed: ParsedAction;
  tlEvent: TimelineEvent;
  simEvent: SimEvent;
}

export interface DecisionInput {
  agent: SimulationAgent;
  node: StoryNode;
  state: SimulationState;
  llmConfig: LlmConfig;
  extraction: Pick<ExtractionResult, 'worldRules'>;
  nodeLog: readonly string[];
  injectedEvent?: string;
  board: Blackboard;
  signal?: AbortSignal;
  modeHint?: string;
  ctx: SimContext;
  deps?: SimDeps;
}

const TYPES = ['evaluate', 'pushPlot', 'observe', 'react', 'speak', 'ally', 'confront', 'conceal', 'investigate'];
const SILENT = '沉默地观察周围';

function tryObject(text: string): Record<string, unknown> | null {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function findJson(reply: string): Record<string, unknown> | null {
  const text = reply.trim();
  const whole = tryObject(text);
  if (whole) return whole;
  const fenced = /```(?:json)?\s*\n?([\s\S]*?)```/i.exec(text);
  if (fenced) {
    const inner = tryObject(fenced[1].trim());
    if (inner) return inner;
  }
  const start = text.indexOf('{');
  const end = text.lastIndexOf('}');
  return start >= 0 && end > start ? tryObject(text.slice(start, end + 1)) : null;
}

const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

export function parseAgentReply(reply: string): ParsedAction {
  const fallbackContent = Array.from(reply.trim()).slice(0, 200).join('') || SILENT;
  const obj = findJson(reply);
  if (!obj) {
    const action: AgentAction = { type: 'observe', content: fallbackContent, visibility: 'self' };
    return { action, motivation: '', plotPush: '', visibility: 'self' };
  }
  const rawType = typeof obj.type === 'string' ? obj.type.trim().toLowerCase() : '';
  const type = TYPES.find((t) => t.toLowerCase() === rawType) ?? 'observe';
  const content = str(obj.content) || fallbackContent;
  const target = obj.target === undefined || obj.target === null || obj.target === '' ? undefined : String(obj.target);
  let visibility: Visibility;
  const quiet = type === 'evaluate' || type === 'observe' || type === 'conceal';
  if (obj.visibility === undefined || obj.visibility === null) {
    visibility = quiet ? 'self' : (type === 'speak' || type === 'ally' || type === 'confront') && target ? 'target_only' : 'all';
  } else {
    const v = String(obj.visibility).toLowerCase();
    if (v === 'all' || v === 'target_only' || v === 'self') visibility = v;
    else visibility = type === 'speak' && target ? 'target_only' : quiet ? 'self' : 'all';
  }
  const motivation = str(obj.motivation);
  const plotPush = str(obj.plot_push);
  const action: AgentAction = { type, content, ...(target !== undefined ? { target } : {}), visibility, ...(motivation ? { motivation } : {}), ...(plotPush ? { plot_push: plotPush } : {}) };
  return { action, motivation, plotPush, visibility };
}

function findActive(state: SimulationState, target: string | undefined): SimulationAgent | undefined {
  if (!target) return undefined;
  for (const a of state.activeAgents.values()) if (a.name === target || a.characterId === target) return a;
  return undefined;
}

export function impactsOf(type: string, actor: SimulationAgent, target: SimulationAgent | undefined, visibility: Visibility): EventImpact[] {
  const out: EventImpact[] = [];
  const a = actor.name;
  if (target) {
    const t = target.name;
    const id = target.characterId;
    if (type === 'ally') out.push({ characterId: id, type: 'relationship', detail: `${a}向${t}示好结盟，好感度上升` });
    else if (type === 'confront') out.push({ characterId: id, type: 'relationship', detail: `${a}与${t}对抗，好感度下降` });
    else if (type === 'speak') out.push({ characterId: id, type: 'knowledge', detail: `${t}听到了${a}说的话` });
    else if (type === 'react') out.push({ characterId: id, type: 'sentiment', detail: `${a}对${t}的行为做出了反应` });
  }
  if (type === 'investigate' || type === 'observe') out.push({ characterId: actor.characterId, type: 'knowledge', detail: `${a}获取了新信息` });
  else if (type === 'conceal') out.push({ characterId: actor.characterId, type: 'knowledge', detail: `${a}隐藏了某些信息` });
  else if (type === 'evaluate') out.push({ characterId: actor.characterId, type: 'sentiment', detail: `${a}形成了看法/评价` });
  if (visibility === 'all') out.push({ characterId: '__all__', type: 'knowledge', detail: `所有人都观察到了${a}的公开行为` });
  return out;
}

function applyMemory(state: SimulationState, event: TimelineEvent, actor: SimulationAgent): void {
  for (const id of event.observableBy) {
    const observer = state.activeAgents.get(id);
    if (!observer) continue;
    observer.memory.observedEvents.push(event.id);
    for (const impact of event.impacts) {
      if (impact.characterId !== '__all__' && impact.characterId !== id) continue;
      if (impact.type === 'knowledge') {
        if (!observer.knowledgeScope.includes(impact.detail)) observer.knowledgeScope.push(impact.detail);
      } else if (impact.type === 'relationship') {
        const rise = /上升|结盟|示好/.test(impact.detail);
        const fall = /下降|对抗|冲突/.test(impact.detail);
        if (!rise && !fall) continue;
        const before = observer.memory.sentiments.get(actor.characterId) ?? 0;
        const after = Math.max(-100, Math.min(100, before + (rise ? 10 : -10)));
        observer.memory.sentiments.set(actor.characterId, after);
        observer.relationships.set(actor.characterId, { targetId: actor.characterId, relationType: rise ? 'ally' : 'hostile', sentiment: after });
      }
    }
    if (id === actor.characterId) {
      observer.memory.recentDecisions.push(`[R${event.round + 1}] ${event.actionType}: ${Array.from(event.content).slice(0, 50).join('')}`);
      if (observer.memory.recentDecisions.length > 20) observer.memory.recentDecisions.splice(0, observer.memory.recentDecisions.length - 20);
    }
  }
  state.timelineEvents.push(event);
}

/** Observers, event, impacts, memories and the progress record of one parsed act. */
export function applyAct(parsed: ParsedAction, actor: SimulationAgent, node: StoryNode, state: SimulationState, ctx: SimContext): Decision {
  const target = findActive(state, parsed.action.target);
  const v = parsed.visibility;
  const observers = v === 'self' ? [actor.characterId] : v === 'target_only' ? (target ? [actor.characterId, target.characterId] : [actor.characterId]) : [...state.activeAgents.keys()];
  const impacts = impactsOf(parsed.action.type, actor, target, v);
  const timestamp = isoNow(ctx);
  const tlEvent: TimelineEvent = {
    id: counterId(ctx, 'evt'),
    round: state.currentRound,
    nodeIndex: node.index,
    actorId: actor.characterId,
    actorName: actor.name,
    actionType: parsed.action.type,
    content: parsed.action.content,
    ...(target ? { targetId: target.characterId, targetName: target.name } : {}),
    observableBy: [...new Set(observers)],
    impacts,
    timestamp,
  };
  applyMemory(state, tlEvent, actor);
  const stateChanges: string[] = [];
  if (parsed.motivation) stateChanges.push(`动机：${parsed.motivation}`);
  if (parsed.plotPush) stateChanges.push(`剧情推动：${parsed.plotPush}`);
  for (const i of impacts) if (i.characterId !== '__all__') stateChanges.push(i.detail);
  const simEvent: SimEvent = {
    type: 'agent-action',
    timestamp,
    agent: cloneAgent(state.activeAgents.get(actor.characterId) ?? actor),
    action: { ...parsed.action },
    round: state.currentRound,
    node,
    stateChanges,
    timelineEvent: tlEvent,
  };
  return { parsed, tlEvent, simEvent };
}

const scene = (input: DecisionInput): SceneInput => ({
  agent: input.agent,
  node: input.node,
  nodeLog: input.nodeLog,
  worldRules: input.extraction.worldRules,
  board: input.board,
  modeHint: input.modeHint,
  injectedEvent: input.injectedEvent,
});

export async function decideAgentAction(input: DecisionInput): Promise<Decision | null> {
  const { text, error } = await collectStream(
    input.deps,
    input.llmConfig,
    [
      { role: 'system', content: systemPrompt(input.agent, false) },
      { role: 'user', content: scenePrompt(scene(input), false) },
    ],
    input.signal,
  );
  if (input.signal?.aborted) return null;
  if (error) throw error;
  return applyAct(parseAgentReply(text), input.agent, input.node, input.state, input.ctx);
}

export async function decideAgentActionWithTools(input: DecisionInput): Promise<Decision | null> {
  // A model on the no-tools list goes straight to the plain path.
  if (!modelSupportsTools(input.llmConfig.model, input.llmConfig.provider)) throw new ModelDoesNotSupportToolsError();
  const registry = buildAgentTools(input.agent, input.board, { state: input.state, nodeIndex: input.node.index, ctx: input.ctx });
  const system = systemPrompt(input.agent, true);
  const config: AgentRunConfig = { maxRounds: 3, tools: registry.list(), systemPrompt: system, llmConfig: input.llmConfig };
  let collected = '';
  let reported: Error | null = null;
  let finalText = '';
  try {
    const record = await runnerOf(input.deps).run(
      config,
      registry,
      [
        { role: 'system', content: system },
        { role: 'user', content: scenePrompt(scene(input), true) },
      ],
      {
        onTextToken: (t) => {
          collected += t;
        },
        onError: (e) => {
          reported ??= e;
        },
      },
      input.signal,
    );
    finalText = record.finalText;
  } catch (e) {
    if (e instanceof ModelDoesNotSupportToolsError) throw e;
    if (!collected) throw e;
  }
  const failure = reported as Error | null;
  if (failure instanceof ModelDoesNotSupportToolsError || failure?.name === 'ModelDoesNotSupportToolsError') throw failure;
  if (input.signal?.aborted) return null;
  const text = finalText.trim() ? finalText : collected;
  // A run that failed before any text came is a failed decision, not a silent pass: the engine
  // then tells the writer this agent skipped its turn.
  if (!text.trim() && failure) throw failure;
  if (!text.trim()) return null;
  return applyAct(parseAgentReply(text), input.agent, input.node, input.state, input.ctx);
}

/** The target's immediate reaction to an act aimed at it; any failure drops it silently. */
export async function reactToAction(input: DecisionInput & { actor: SimulationAgent; act: TimelineEvent }): Promise<Decision | null> {
  try {
    const { text, error } = await collectStream(
      input.deps,
      input.llmConfig,
      [
        { role: 'system', content: systemPrompt(input.agent, false) },
        { role: 'user', content: reactionPrompt(scene(input), input.actor.name, { type: input.act.actionType, content: input.act.content }) },
      ],
      input.signal,
    );
    if (error || input.signal?.aborted) return null;
    const parsed = parseAgentReply(text);
    parsed.action.type = 'react';
    parsed.action.target = input.actor.name;
    return applyAct(parsed, input.agent, input.node, input.state, input.ctx);
  } catch {
    return null;
  }
}

export { recordEvent };
