// The shared memory of one run: every agent, the agents of the current node, every recorded event
// and rumour, and per agent what it saw and heard. Agents read only their own slices of it.
import type { Blackboard, EventSummary, Rumor, SimulationAgent, TimelineEvent } from './records';

export function createBlackboard(allAgents: Map<string, SimulationAgent>): Blackboard {
  return {
    allAgents,
    activeAgents: new Map(),
    events: [],
    publicEvents: [],
    visibleEventsByAgent: new Map(),
    rumors: [],
    visibleRumorsByAgent: new Map(),
    roundPlans: [],
  };
}

export function recordEvent(board: Blackboard, event: TimelineEvent): void {
  board.events.push(event);
  for (const id of event.observableBy) {
    const list = board.visibleEventsByAgent.get(id);
    if (list) list.push(event);
    else board.visibleEventsByAgent.set(id, [event]);
  }
  if (board.activeAgents.size > 0 && event.observableBy.length >= board.activeAgents.size) {
    const seen = new Set(event.observableBy);
    let all = true;
    for (const id of board.activeAgents.keys()) if (!seen.has(id)) all = false;
    if (all) board.publicEvents.push(event);
  }
}

export function recordRumor(board: Blackboard, rumor: Rumor): void {
  board.rumors.push(rumor);
  for (const id of rumor.observableBy) {
    const list = board.visibleRumorsByAgent.get(id);
    if (list) list.push(rumor);
    else board.visibleRumorsByAgent.set(id, [rumor]);
  }
}

export const visibleEvents = (board: Blackboard, agentId: string): TimelineEvent[] => board.visibleEventsByAgent.get(agentId) ?? [];
export const heardRumors = (board: Blackboard, agentId: string): Rumor[] => board.visibleRumorsByAgent.get(agentId) ?? [];

/** "第{round+1}轮 {tag} {actor}{ → target} [{type}]：{content}", as an agent remembers an event. */
export function eventLine(e: TimelineEvent): string {
  const tag = e.observableBy.length > 2 ? '[公开]' : e.observableBy.length === 2 ? '[私聊]' : '[内心]';
  const target = e.targetName ? ` → ${e.targetName}` : '';
  return `第${e.round + 1}轮 ${tag} ${e.actorName}${target} [${e.actionType}]：${e.content}`;
}

// An event's summary never changes, and every debug trace lists the last few events of every
// agent: one summary per event keeps a trace's cost from growing with the number of traces.
const summaries = new WeakMap<TimelineEvent, EventSummary>();

export function summarizeEvent(e: TimelineEvent): EventSummary {
  let s = summaries.get(e);
  if (!s) {
    s = { id: e.id, actorName: e.actorName, actionType: e.actionType, content: e.content, round: e.round, nodeIndex: e.nodeIndex };
    summaries.set(e, s);
  }
  return s;
}
