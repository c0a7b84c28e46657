// The engine that plays a framework node by node: the characters of a node act in rounds, a
// random event may strike after a round, a completion test ends the node once it has reached its
// expected outcome, and an optional director rates the node and may plant an event for the next.
// Everything is reported as it happens, so a run can be shown live, cancelled and resumed. It runs
// on the page's main thread with one model call at a time, so the blackboard needs no locking.
import { ModelDoesNotSupportToolsError } from '../agent/run-state';
import type { LlmConfig } from '../llm';
import { cloneAgent } from './agents';
import { createBlackboard, recordEvent, summarizeEvent, visibleEvents } from './blackboard';
import { decideAgentAction, decideAgentActionWithTools, reactToAction, type Decision, type DecisionInput } from './decisions';
import { narrateAction } from './decision-prompts';
import { redactText } from '../llm';
import { embedOf, isAbortError, redactedLog, type SimDeps } from './model-calls';
import type {
  Blackboard,
  DebugTrace,
  EventPool,
  ExtractionResult,
  PooledEvent,
  ResumePoint,
  RoundPlan,
  Rumor,
  SimEvent,
  SimulationAgent,
  SimulationMode,
  SimulationState,
  Stage,
  StoryFramework,
  StoryNode,
  TimelineEvent,
} from './records';
import { STAGES } from './records';
import { maybeCreateRumor } from './rumors';
import { counterId, randomBase36, shuffle, isoNow, type SimContext } from './sim-context';
import { evaluateNodeWithDirector } from './director';

export interface ModeConfig {
  roundsMultiplier: number;
  randomEventChance: number;
  subsetRatio: number;
  hint: string;
}

export const MODE_CONFIG: Record<SimulationMode, ModeConfig> = {
  'event-driven': {
    roundsMultiplier: 0.8,
    randomEventChance: 0.1,
    subsetRatio: 1,
    hint: '你倾向于推动事态发展（pushPlot），以达成节点目标为首要任务。谨慎使用观察行为，优先采取主动行动推动剧情。',
  },
  'free-emergence': {
    roundsMultiplier: 1.5,
    randomEventChance: 0.25,
    subsetRatio: 0.7,
    hint: '你倾向于自由表达和互动（evaluate/speak/observe），关注自身情感和与他人关系的变化。剧情会在角色互动中自然涌现，不必急于达成节点目标。',
  },
  'decision-tree': {
    roundsMultiplier: 1.0,
    randomEventChance: 0.15,
    subsetRatio: 0.5,
    hint: '你倾向于做出关键决策和对抗（confront/decide/react）。每个行为都应体现你在面对选择时的权衡与取舍，重点关注决策的因果链。',
  },
  hybrid: {
    roundsMultiplier: 1.2,
    randomEventChance: 0.2,
    subsetRatio: 0.85,
    hint: '你可以灵活选择行为类型：有时推动剧情，有时观察评价，有时与他人对话。根据当前情境和角色性格自然选择最合适的行为。',
  },
};

export function modeOf(mode: string | undefined, framework?: Pick<StoryFramework, 'simulationMode'>): SimulationMode {
  const m = mode || framework?.simulationMode || 'hybrid';
  return m in MODE_CONFIG ? (m as SimulationMode) : 'hybrid';
}

export function roundsPerNode(wordBudget: number | undefined, maxRoundsPerNode: number | undefined, mode: SimulationMode): number {
  const base = typeof wordBudget === 'number' && Number.isFinite(wordBudget) && wordBudget > 0 ? Math.max(2, Math.floor(wordBudget / 10000)) : 3;
  const chosen = maxRoundsPerNode && maxRoundsPerNode > 0 ? maxRoundsPerNode : base;
  return Math.max(1, Math.round(Math.max(1, chosen) * MODE_CONFIG[mode].roundsMultiplier));
}

export interface RunOptions {
  agents: SimulationAgent[];
  framework: StoryFramework;
  mode?: SimulationMode;
  wordBudget?: number;
  llmConfig: LlmConfig;
  injectionEvent?: string;
  maxRoundsPerNode?: number;
  dynamicEventPool?: EventPool | string[];
  resume?: ResumePoint | null;
  directorEnabled?: boolean;
}

export interface RunCallbacks {
  onEvent?: (event: SimEvent) => void;
  onProgress?: (percent: number, label: string) => void;
  onComplete?: (events: SimEvent[]) => void;
  onError?: (error: Error) => void;
  onTimelineEvent?: (event: TimelineEvent) => void;
  onDebugTrace?: (trace: DebugTrace) => void;
}

/** How a run ended: a failed run answers its message and never reaches onComplete. */
export interface RunResult {
  events: SimEvent[];
  outcome: 'complete' | 'cancelled' | 'failed';
  message?: string;
  /** The engine state at the end, for an agent snapshot of the run. */
  state: SimulationState;
  /** Every rumour of the run, in order of creation. */
  rumors: Rumor[];
}

// --- completion test ---------------------------------------------------------------------------

export function cosine(a: readonly number[] | null, b: readonly number[] | null): number {
  if (!a || !b || a.length === 0 || a.length !== b.length) return 0;
  let dot = 0;
  let na = 0;
  let nb = 0;
  for (let i = 0; i < a.length; i++) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return na === 0 || nb === 0 ? 0 : dot / (Math.sqrt(na) * Math.sqrt(nb));
}

export function heuristicComplete(events: readonly TimelineEvent[], g: number, r: number): boolean {
  return r >= g - 1 || events.filter((e) => e.actionType === 'pushPlot').length >= 2 || events.length >= 6;
}

/**
 * Whether a node has reached its expected outcome. The vectors come from the project's embedding
 * settings through the embedding client; without them, or on any failure, the heuristic decides.
 */
export async function isNodeComplete(node: StoryNode, events: readonly TimelineEvent[], g: number, r: number, deps?: SimDeps): Promise<boolean> {
  if (r >= g - 1) return true;
  const expected = node.expectedOutcome.trim();
  if (!expected) return heuristicComplete(events, g, r);
  if (events.length === 0) return false;
  const config = deps?.embeddingConfig;
  if (!config || config.enabled !== true || !config.model || !(config.endpoint ?? '').trim()) return heuristicComplete(events, g, r);
  try {
    const embed = embedOf(deps);
    const a = await embed(expected, config);
    const b = await embed(events.map((e) => `${e.actorName}：${e.content}`).join('\n'), config);
    if (!a || !b) throw new Error('未取得向量');
    return cosine(a, b) >= 0.75;
  } catch (err) {
    redactedLog(deps, [config.apiKey])('[simulation] embedding 判定失败，降级为启发式判定：', err);
    return heuristicComplete(events, g, r);
  }
}

// --- random events -----------------------------------------------------------------------------

export const FIXED_RANDOM_EVENTS = [
  '一阵异样的风声掠过，似乎预示着某种变故即将到来。',
  '远处传来模糊的响动，所有角色都感到了一丝不安。',
  '天色骤变，云层翻涌，仿佛有什么大事正在酝酿。',
  '一个不起眼的线索被发现，可能改变所有人的判断。',
  '时间流逝比预想的更快，紧迫感在角色间蔓延。',
  '一个意外来客出现在众人视野中。',
  '一段被遗忘的记忆突然浮现，影响着某个角色的判断。',
  '环境的微妙变化让角色们重新审视当前局势。',
];

export function stageOf(i: number, n: number): Stage {
  if (i === 0) return 'setup';
  if (i === n - 1) return 'resolution';
  if (i >= Math.floor(0.75 * n)) return 'climax';
  return 'rising';
}

export function emptyPool(): EventPool {
  return { byStage: { setup: [], rising: [], climax: [], resolution: [] }, all: [] };
}

function isStaged(pool: unknown): pool is EventPool {
  return !!pool && typeof pool === 'object' && !Array.isArray(pool) && Array.isArray((pool as EventPool).all);
}

export function poolFromTexts(texts: readonly string[], ctx: SimContext, idOf: () => string): EventPool {
  const pool = emptyPool();
  texts.forEach((text, i) => {
    const e: PooledEvent = { id: idOf(), text, stage: stageOf(i, texts.length) };
    pool.byStage[e.stage].push(e);
    pool.all.push(e);
  });
  void ctx;
  return pool;
}

export class RandomEventPicker {
  private readonly pool: EventPool | null;
  private readonly used = new Set<string>();

  constructor(
    source: EventPool | string[] | undefined,
    private readonly ctx: SimContext,
    idOf: () => string,
  ) {
    this.pool = isStaged(source) ? source : Array.isArray(source) && source.length > 0 ? poolFromTexts(source, ctx, idOf) : null;
  }

  pick(s: number, n: number): string {
    if (this.pool) {
      const stage = stageOf(s, n);
      let free = this.pool.byStage[stage].filter((e) => !this.used.has(e.id));
      if (free.length === 0) free = this.pool.all.filter((e) => !this.used.has(e.id));
      if (free.length > 0) {
        const e = free[Math.min(free.length - 1, Math.floor(this.ctx.random() * free.length))];
        this.used.add(e.id);
        return e.text;
      }
    }
    return FIXED_RANDOM_EVENTS[Math.min(FIXED_RANDOM_EVENTS.length - 1, Math.floor(this.ctx.random() * FIXED_RANDOM_EVENTS.length))];
  }
}

// --- round plans and traces ----------------------------------------------------------------------

export function planRound(candidates: readonly SimulationAgent[], active: Map<string, SimulationAgent>, mode: SimulationMode, round: number, nodeIndex: number, ctx: SimContext): RoundPlan {
  const present = candidates.filter((c) => active.has(c.characterId));
  if (present.length === 0) return { round, nodeIndex, strategy: 'none', turns: [] };
  const ratio = MODE_CONFIG[mode].subsetRatio;
  const turn = (a: SimulationAgent, reason: string) => ({ agentId: a.characterId, agentName: a.name, round, nodeIndex, role: 'actor' as const, reason });
  if (ratio >= 1) return { round, nodeIndex, strategy: 'all-agents', turns: present.map((a) => turn(a, '模式要求全部角色参与')) };
  const count = Math.max(1, Math.ceil(present.length * ratio));
  return { round, nodeIndex, strategy: 'subset', turns: shuffle(present, ctx).slice(0, count).map((a) => turn(a, '模式选择部分角色参与')) };
}

function buildTrace(type: DebugTrace['type'], node: StoryNode, round: number, plan: RoundPlan | undefined, candidates: readonly SimulationAgent[], board: Blackboard, ctx: SimContext, latest?: TimelineEvent): DebugTrace {
  const ms = Math.trunc(ctx.now());
  return {
    id: `debug-${type}-${node.index}-${round}-${ms}`,
    type,
    nodeIndex: node.index,
    nodeTitle: node.title,
    round,
    ...(plan ? { strategy: plan.strategy } : {}),
    candidateAgents: candidates.map((a) => ({ agentId: a.characterId, agentName: a.name })),
    selectedAgents: (plan?.turns ?? []).map((t) => ({ agentId: t.agentId, agentName: t.agentName, reason: t.reason })),
    blackboard: {
      allAgentCount: board.allAgents.size,
      activeAgentCount: board.activeAgents.size,
      totalEventCount: board.events.length,
      publicEventCount: board.publicEvents.length,
      rumorCount: board.rumors.length,
    },
    visibilityByAgent: [...board.allAgents.values()].map((a) => {
      const seen = visibleEvents(board, a.characterId);
      return { agentId: a.characterId, agentName: a.name, visibleEventCount: seen.length, recentEvents: seen.slice(-3).map(summarizeEvent) };
    }),
    ...(latest ? { latestEvent: summarizeEvent(latest) } : {}),
    rumors: [...board.rumors],
    activeAgents: board.activeAgents,
    timestamp: new Date(ms).toISOString(),
  };
}

// --- the run -------------------------------------------------------------------------------------

class Stop extends Error {}

export async function runSimulation(
  options: RunOptions,
  extraction: Pick<ExtractionResult, 'worldRules'>,
  callbacks: RunCallbacks,
  signal: AbortSignal | undefined,
  ctx: SimContext,
  deps?: SimDeps,
): Promise<RunResult> {
  const secrets = [options.llmConfig.apiKey as string | undefined, deps?.embeddingConfig?.apiKey];
  const log = redactedLog(deps, secrets);
  const { framework } = options;
  const mode = modeOf(options.mode, framework);
  const config = MODE_CONFIG[mode];
  const g = roundsPerNode(options.wordBudget, options.maxRoundsPerNode, mode);
  const agents = options.agents.map(cloneAgent);
  const allAgents = new Map(agents.map((a) => [a.characterId, a]));
  const board = createBlackboard(allAgents);
  const state: SimulationState = {
    currentRound: 0,
    timelineEvents: [],
    activeAgents: new Map(),
    worldState: {},
    directorEnabled: options.directorEnabled === true,
    nextNodeInjectionMap: new Map(),
  };
  const events: SimEvent[] = [];
  const nodes = framework.nodes;
  const n = nodes.length;
  const resumed = options.resume?.timelineEvents ?? [];
  const picker = new RandomEventPicker(options.dynamicEventPool, ctx, () => counterId(ctx, 'evt'));
  const aborted = () => signal?.aborted === true;
  const emit = (e: SimEvent) => {
    events.push(e);
    callbacks.onEvent?.(e);
  };
  const info = (message: string, node?: StoryNode) => emit({ type: 'info', timestamp: isoNow(ctx), message, ...(node ? { node } : {}) });
  const trace = (t: DebugTrace) => callbacks.onDebugTrace?.(t);

  try {
    for (const e of resumed) {
      recordEvent(board, e);
      state.timelineEvents.push(e);
      callbacks.onTimelineEvent?.(e);
      events.push({ type: 'info', timestamp: e.timestamp, message: `[已保存] 节点${e.nodeIndex + 1} 第${e.round + 1}轮 ${e.actorName}：${e.content}`, node: nodes.find((x) => x.index === e.nodeIndex), timelineEvent: e });
    }
    let startNode = 0;
    let startRound = 0;
    if (options.resume && n > 0) {
      startNode = Math.max(0, Math.min(n - 1, Math.trunc(options.resume.nextNodeIndex) || 0));
      startRound = Math.max(0, Math.trunc(options.resume.nextRound) || 0);
      if (startRound >= g) {
        startNode += 1;
        startRound = 0;
      }
    }
    let stopped = false;
    for (let s = startNode; s < n && !stopped; s++) {
      if (aborted()) throw new Stop();
      const node = nodes[s];
      const named = new Set(node.involvedCharacters.map((c) => c.trim()));
      let candidates = agents.filter((a) => named.has(a.name) || named.has(a.characterId));
      if (candidates.length === 0) candidates = agents;
      state.activeAgents = new Map(candidates.map((a) => [a.characterId, a]));
      board.activeAgents = state.activeAgents;
      const firstRound = s === startNode ? startRound : 0;
      if (!(s === startNode && firstRound > 0)) emit({ type: 'node-start', timestamp: isoNow(ctx), node });
      callbacks.onProgress?.(Math.round((s / n) * 100), `开始节点 ${s + 1}/${n}：${node.title}`);
      const injected = state.nextNodeInjectionMap.get(node.index) ?? (s === 0 ? options.injectionEvent : undefined);
      const nodeEvents: TimelineEvent[] = resumed.filter((e) => e.nodeIndex === node.index);
      const nodeLog: string[] = nodeEvents.map((e) => `[已保存] ${e.actorName}：${e.content}`);
      const activeIds = () => [...state.activeAgents.keys()];
      const record = (d: Decision, actorName: string) => {
        events.push(d.simEvent);
        recordEvent(board, d.tlEvent);
        maybeCreateRumor(d.tlEvent, board, activeIds(), ctx);
        callbacks.onEvent?.(d.simEvent);
        callbacks.onTimelineEvent?.(d.tlEvent);
        trace(buildTrace('event-recorded', node, state.currentRound, board.roundPlans[board.roundPlans.length - 1], candidates, board, ctx, d.tlEvent));
        nodeLog.push(narrateAction(d.parsed.action, actorName));
        nodeEvents.push(d.tlEvent);
      };

      for (let r = firstRound; r < g; r++) {
        if (aborted()) throw new Stop();
        state.currentRound = r;
        const plan = planRound(candidates, state.activeAgents, mode, r, node.index, ctx);
        board.roundPlans.push(plan);
        trace(buildTrace('round-plan', node, r, plan, candidates, board, ctx));
        for (const turn of plan.turns) {
          if (aborted()) throw new Stop();
          const agent = state.activeAgents.get(turn.agentId);
          if (!agent) continue;
          const input: DecisionInput = {
            agent,
            node,
            state,
            llmConfig: options.llmConfig,
            extraction,
            nodeLog,
            injectedEvent: r === 0 ? injected : undefined,
            board,
            signal,
            modeHint: config.hint,
            ctx,
            deps,
          };
          let decision: Decision | null = null;
          try {
            try {
              decision = await decideAgentActionWithTools(input);
            } catch (err) {
              if (!(err instanceof ModelDoesNotSupportToolsError) && (err as Error)?.name !== 'ModelDoesNotSupportToolsError') throw err;
              log(`[simulation] Agent ${agent.name} ReAct 路径不支持工具调用，降级为普通路径`);
              decision = await decideAgentAction(input);
            }
          } catch (err) {
            if (isAbortError(err, signal)) throw new Stop();
            log(`[simulation] Agent ${agent.name} 决策失败，跳过本轮：`, err);
            info(`${agent.name} 本轮无行动（API错误），继续推演`, node);
            continue;
          }
          if (!decision) {
            if (aborted()) throw new Stop();
            continue;
          }
          record(decision, agent.name);
          const target = decision.tlEvent.targetId ? state.activeAgents.get(decision.tlEvent.targetId) : undefined;
          if (target && decision.parsed.action.type !== 'react' && decision.parsed.visibility !== 'self') {
            const reaction = await reactToAction({ ...input, agent: target, actor: agent, act: decision.tlEvent, injectedEvent: undefined, modeHint: undefined });
            if (reaction) record(reaction, target.name);
          }
          if (aborted()) throw new Stop();
        }
        if (config.randomEventChance > 0 && ctx.random() < config.randomEventChance) {
          const text = picker.pick(s, n);
          const message = `【随机事件】${text}`;
          info(message, node);
          const ms = Math.trunc(ctx.now());
          const e: TimelineEvent = {
            id: `tl-rand-${ms}-${randomBase36(ctx, 4)}`,
            round: r,
            nodeIndex: node.index,
            actorId: 'system',
            actorName: '系统事件',
            actionType: 'pushPlot',
            content: message,
            observableBy: activeIds(),
            impacts: [],
            timestamp: new Date(ms).toISOString(),
          };
          state.timelineEvents.push(e);
          recordEvent(board, e);
          nodeEvents.push(e);
          callbacks.onTimelineEvent?.(e);
          trace(buildTrace('event-recorded', node, r, plan, candidates, board, ctx, e));
          nodeLog.push(`[系统事件] ${message}`);
        }
        if (aborted()) throw new Stop();
        if (await isNodeComplete(node, nodeEvents, g, r, deps)) break;
        // A node of many rounds moves the bar as its rounds end, not only when it is done.
        if (r + 1 < g) callbacks.onProgress?.(Math.round(((s + (r + 1) / g) / n) * 100), `节点 ${s + 1}/${n} 第${r + 1}/${g}轮结束：${node.title}`);
      }
      if (aborted()) throw new Stop();
      if (state.directorEnabled && s < n - 1) {
        try {
          const evaluation = await evaluateNodeWithDirector({ node, nodeTimelineEvents: nodeEvents, worldRules: extraction.worldRules, llmConfig: options.llmConfig, signal }, deps);
          if (evaluation.shouldInjectEvent && evaluation.injectEvent) state.nextNodeInjectionMap.set(nodes[s + 1].index, evaluation.injectEvent);
        } catch (err) {
          log('[simulation] 导演 Agent 评估失败，继续推演：', err);
        }
      }
      emit({ type: 'node-complete', timestamp: isoNow(ctx), node });
      callbacks.onProgress?.(Math.round(((s + 1) / n) * 100), `完成节点 ${s + 1}/${n}：${node.title}`);
      stopped = aborted();
    }
    if (aborted()) return { events, outcome: 'cancelled', state, rumors: board.rumors };
    callbacks.onComplete?.(events);
    return { events, outcome: 'complete', state, rumors: board.rumors };
  } catch (err) {
    if (err instanceof Stop || isAbortError(err, signal)) return { events, outcome: 'cancelled', state, rumors: board.rumors };
    // What the writer and the saved run see of an error never carries a key.
    const error = new Error(redactText(err instanceof Error ? err.message : String(err), secrets));
    log('[simulation] 仿真引擎致命错误：', error);
    callbacks.onError?.(error);
    if (events.length === 0) throw error;
    info(`推演过程中遇到错误：${error.message}，已返回已推演内容`);
    // A failed run answers its outcome; it never reaches onComplete, so it is never saved as complete.
    return { events, outcome: 'failed', message: error.message, state, rumors: board.rumors };
  }
}

export { STAGES };
