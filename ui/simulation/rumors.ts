// Rumours: acts that only some characters saw leak to others as distorted hearsay, which hearers
// may believe, retell with more distortion, or investigate. Every draw comes from the run's
// context, so a seeded run spreads the same rumours.
import { recordRumor, heardRumors } from './blackboard';
import type { Blackboard, Rumor, TimelineEvent } from './records';
import { counterId, isoNow, randomBase36, randomInt, shuffle, type SimContext } from './sim-context';

export const RUMOR_CHANCE = 0.2;

export function maybeCreateRumor(event: TimelineEvent, board: Blackboard, activeIds: readonly string[], ctx: SimContext): Rumor | null {
  if (activeIds.length === 0 || event.observableBy.length >= activeIds.length) return null;
  if (ctx.random() >= RUMOR_CHANCE) return null;
  const excluded = new Set([event.actorId, event.targetId, ...event.observableBy]);
  const candidates = activeIds.filter((id) => !excluded.has(id));
  if (candidates.length === 0) return null;
  const c = candidates.length;
  const count = randomInt(ctx, Math.min(2, c), Math.min(4, c));
  const hearers = shuffle(candidates, ctx).slice(0, count);
  const rumor: Rumor = {
    id: counterId(ctx, 'rumor'),
    content: `据说${event.content}`,
    distortion: 0.3 + ctx.random() * 0.4,
    generation: 0,
    round: event.round,
    nodeIndex: event.nodeIndex,
    sourceId: event.actorId || null,
    observableBy: hearers,
    believedBy: [],
    verifiedBy: [],
    timestamp: isoNow(ctx),
  };
  recordRumor(board, rumor);
  return rumor;
}

export function beliefChance(distortion: number, spreaderCredibility: number, sentimentTowardSpreader: number): number {
  const p = (1 - distortion) * 0.6 + (spreaderCredibility - 0.5) * 0.4 + sentimentTowardSpreader / 200;
  return Math.min(0.9, Math.max(0.1, p));
}

export function spreadRumor(board: Blackboard, rumorId: string, spreaderId: string, targetId: string, message: string, ctx: SimContext): { newRumor: Rumor | null; targetBelieved: boolean } {
  const source = board.rumors.find((r) => r.id === rumorId);
  const spreader = board.allAgents.get(spreaderId);
  const target = board.allAgents.get(targetId);
  if (!source || !spreader || !target || !heardRumors(board, spreaderId).some((r) => r.id === rumorId)) return { newRumor: null, targetBelieved: false };
  const copy: Rumor = {
    id: `rumor-${Math.trunc(ctx.now())}-${randomBase36(ctx, 6)}`,
    content: message.trim() ? message : source.content,
    distortion: Math.min(1, source.distortion + 0.1 + ctx.random() * 0.2),
    generation: source.generation + 1,
    parentId: source.id,
    spreadBy: spreaderId,
    spreadRound: source.round + 1,
    round: source.round + 1,
    nodeIndex: source.nodeIndex,
    sourceId: source.sourceId,
    observableBy: [targetId],
    believedBy: [],
    verifiedBy: [],
    timestamp: isoNow(ctx),
  };
  recordRumor(board, copy);
  const p = beliefChance(copy.distortion, spreader.memory.rumorCredibility, target.memory.sentiments.get(spreaderId) ?? 0);
  const believed = ctx.random() < p;
  if (believed) copy.believedBy.push(targetId);
  return { newRumor: copy, targetBelieved: believed };
}

const SPLIT = /[\s，。？！、]+/;
const tokens = (text: string) => text.split(SPLIT).filter(Boolean);

export function findRumorByDescription(board: Blackboard, agentId: string, description: string): Rumor | null {
  const heard = heardRumors(board, agentId);
  const direct = heard.find((r) => r.content.includes(description) || description.includes(r.content));
  if (direct) return direct;
  const wanted = [...new Set(tokens(description))];
  let best: Rumor | null = null;
  let bestScore = 0;
  for (const r of heard) {
    const own = tokens(r.content);
    const have = new Set(own);
    const shared = wanted.filter((t) => have.has(t)).length;
    const score = shared / Math.max(wanted.length, own.length, 1);
    if (score > bestScore) {
      best = r;
      bestScore = score;
    }
  }
  return best && bestScore >= 0.2 ? best : null;
}

export type Verdict = 'confirmed' | 'partial' | 'debunked';

export function investigationVerdict(distortion: number, ctx: SimContext): Verdict {
  const r = ctx.random();
  if (distortion < 0.3) return r < 0.9 ? 'confirmed' : 'partial';
  if (distortion <= 0.6) return r < 0.4 ? 'confirmed' : r < 0.7 ? 'partial' : 'debunked';
  return r < 0.2 ? 'confirmed' : r < 0.5 ? 'partial' : 'debunked';
}

const HEARSAY = ['听说', '据说', '传言', '有消息称', '据传'];

export function applyInvestigation(board: Blackboard, agentId: string, rumorId: string, verdict: Verdict): string {
  const rumor = board.rumors.find((r) => r.id === rumorId);
  if (!rumor) return '错误：找不到指定的传闻';
  const agent = board.allAgents.get(agentId);
  if (!agent) return '错误：找不到指定的角色';
  if (!rumor.verifiedBy.includes(agentId)) rumor.verifiedBy.push(agentId);
  const prefix = HEARSAY.find((p) => rumor.content.startsWith(p));
  const core = prefix ? rumor.content.slice(prefix.length) : rumor.content;
  if (verdict === 'confirmed') {
    agent.memory.knownSecrets.add(core);
    if (!rumor.believedBy.includes(agentId)) rumor.believedBy.push(agentId);
    return `经过调查，确认属实：${core}`;
  }
  if (verdict === 'debunked') {
    const heard = board.visibleRumorsByAgent.get(agentId);
    if (heard) board.visibleRumorsByAgent.set(agentId, heard.filter((r) => r.id !== rumorId));
    agent.memory.observedEvents.push(rumorId);
    return `经过调查，证实为假：${core}`;
  }
  agent.memory.knownSecrets.add(`（部分属实）${core}`);
  agent.memory.observedEvents.push(rumorId);
  return `经过调查，部分属实：${core}`;
}
