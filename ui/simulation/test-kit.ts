// What the simulation's tests and benchmark share: a seeded or scripted context, agents built
// from a few names, and a model scripted by agent name and that agent's call count, answering the
// decision, reaction and director requests by what each request holds.
import { uniformFloat64 } from 'pure-rand/distribution/uniformFloat64';
import { xoroshiro128plus } from 'pure-rand/generator/xoroshiro128plus';
import type { StreamChatFn } from '../agent/agent-executor';
import type { ChatMessage } from '../llm';
import { buildAgents } from './agents';
import type { ExtractedCharacter, StoryFramework, StoryNode } from './records';
import type { SimContext } from './sim-context';

/** A seeded generator and a clock that moves one millisecond per reading. */
export function seededContext(seed: number, start = Date.UTC(2030, 0, 1)): SimContext {
  const rng = xoroshiro128plus(seed);
  let t = start;
  return { random: () => uniformFloat64(rng), now: () => t++ };
}

/** Draws taken from a list in order (then the last one again), and a fixed clock. */
export function scriptedContext(draws: number[], at = Date.UTC(2030, 0, 1)): SimContext & { taken: () => number } {
  let i = 0;
  return {
    random: () => (i < draws.length ? draws[i++] : (i++, draws[draws.length - 1] ?? 0.99)),
    now: () => at,
    taken: () => i,
  };
}

export const character = (name: string, extra: Partial<ExtractedCharacter> = {}): ExtractedCharacter => ({ id: name, name, profile: `${name}的档案`, aura: null, cognition: null, soul: '', skillContent: '', ...extra });

export function storyNode(index: number, involved: string[], extra: Partial<StoryNode> = {}): StoryNode {
  return { index, phase: '起承转合'[index % 4], title: `节点${index}`, coreConflict: '冲突', involvedCharacters: involved, goal: `目标${index}`, causeFromPrev: '', expectedOutcome: '', ...extra };
}

export function storyFramework(nodes: StoryNode[], extra: Partial<StoryFramework> = {}): StoryFramework {
  return { id: 'fw-1', title: '长夜', createdAt: '2030-01-01T00:00:00.000Z', sourceChapters: 0, targetWords: 10000, simulationMode: 'event-driven', premise: '城破', nodes, ...extra };
}

export function agentsOf(names: string[], framework: StoryFramework) {
  return buildAgents({ characters: names.map((n) => character(n)) }, framework);
}

export type RequestKind = 'decide' | 'react' | 'director' | 'other';

export interface ScriptCall {
  kind: RequestKind;
  agent: string;
  /** This agent's calls of this kind so far, from 0. */
  turn: number;
  messages: ChatMessage[];
  tools: boolean;
}

const AGENT = /你正在扮演小说中的真实角色「([^」]+)」/;

export function classify(messages: ChatMessage[]): { kind: RequestKind; agent: string } {
  const system = String(messages[0]?.content ?? '');
  const user = String(messages.find((m) => m.role === 'user')?.content ?? '');
  if (system.startsWith('你是一位资深的小说导演')) return { kind: 'director', agent: '' };
  const m = AGENT.exec(system);
  if (!m) return { kind: 'other', agent: '' };
  return { kind: user.includes('【刚才发生的事情】') ? 'react' : 'decide', agent: m[1] };
}

/**
 * A model that answers each request with the script's text (or throws the script's error). A
 * reply of `{ tools: [...] }` answers with tool calls instead, the way a provider streams them.
 */
export function scriptedModel(script: (call: ScriptCall) => string | Error | { tools: Array<{ name: string; args: Record<string, unknown> }> }): StreamChatFn & { calls: ScriptCall[] } {
  const turns = new Map<string, number>();
  const calls: ScriptCall[] = [];
  const fn = (async (_config, messages, callbacks, _signal, options) => {
    const { kind, agent } = classify(messages);
    const key = `${kind}:${agent}`;
    // A tool round feeds the same decision back: only the first request of a decision counts a turn.
    const continuing = messages.some((m) => m.role === 'tool');
    const turn = continuing ? (turns.get(key) ?? 1) - 1 : (turns.get(key) ?? 0);
    if (!continuing) turns.set(key, turn + 1);
    const call: ScriptCall = { kind, agent, turn, messages, tools: Array.isArray(options?.tools) && options.tools.length > 0 };
    calls.push(call);
    const answer = script(call);
    if (answer instanceof Error) {
      callbacks.onError(answer);
      return;
    }
    if (typeof answer === 'object') {
      answer.tools.forEach((t, index) => callbacks.onToolCallDelta?.({ index, id: `call_${index}`, name: t.name, arguments: JSON.stringify(t.args) }));
      callbacks.onDone();
      return;
    }
    callbacks.onToken(answer);
    callbacks.onDone();
  }) as StreamChatFn & { calls: ScriptCall[] };
  fn.calls = calls;
  return fn;
}

export const act = (type: string, content: string, extra: Record<string, unknown> = {}) => JSON.stringify({ type, content, ...extra });
