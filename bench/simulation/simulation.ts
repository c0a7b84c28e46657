// The simulation engine's own time per act, with the model answering at once from a script and
// the time spent inside the model and embedding stubs taken out: a large run (20 agents, 8 nodes,
// 8 rounds) against a small one (4 agents, 2 nodes, 2 rounds). Nothing the engine does per act may
// grow with the run, so the ratio must stay within 1.5. Also prints the heap after the large run
// and the size of its saved result.
import { median } from '../bench-kit';
import { figure, sized } from '../figure.mjs';
import { serializeAgentSnapshot } from '../../ui/context/story-framework';
import { runSimulation } from '../../ui/simulation/engine';
import type { DebugTrace } from '../../ui/simulation/records';
import { agentsOf, classify, seededContext, storyFramework, storyNode } from '../../ui/simulation/test-kit';
import type { StreamChatFn } from '../../ui/agent/agent-executor';

const gc = (globalThis as { gc?: () => void }).gc;
const NAMES = '林砚阿九老周苏晴白鹿青禾墨染韩松柳烟陆离沈舟顾北江月叶寒秦川萧瑟温言楚歌许诺唐棠'.match(/.{2}/g)!;

interface Measured {
  engineMs: number;
  acts: number;
  resultBytes: number;
  /** The run's events, state, rumours and traces, held while the heap is measured. */
  kept: unknown;
}

async function run(agentCount: number, nodeCount: number, rounds: number, seed: number, sizeResult = false): Promise<Measured> {
  const names = NAMES.slice(0, agentCount);
  const nodes = Array.from({ length: nodeCount }, (_, i) => storyNode(i, names, { expectedOutcome: '城门在黎明前被打开' }));
  const framework = storyFramework(nodes, { simulationMode: 'event-driven' });
  const agents = agentsOf(names, framework);
  let stubMs = 0;
  let turn = 0;
  const streamChat: StreamChatFn = async (_config, messages, callbacks) => {
    const t = performance.now();
    const { kind, agent } = classify(messages);
    const i = turn++;
    const target = names[(names.indexOf(agent) + 1) % names.length];
    const reply =
      kind === 'react'
        ? JSON.stringify({ type: 'react', content: `${agent}回应了。`, visibility: 'target_only' })
        : JSON.stringify(
            i % 3 === 0
              ? { type: 'speak', content: `${agent}对${target}低声说了第${i}句话。`, target, visibility: 'target_only', motivation: '试探' }
              : i % 3 === 1
                ? { type: 'observe', content: `${agent}观察着城门。` }
                : { type: 'ally', content: `${agent}向${target}示好。`, target, visibility: 'all' },
          );
    callbacks.onToken(reply);
    callbacks.onDone();
    stubMs += performance.now() - t;
  };
  // The completion test always answers "not yet", so every round of every node is played.
  const fetchEmbedding = async (text: string) => {
    const t = performance.now();
    const v = text.includes('黎明') ? [1, 0] : [0, 1];
    stubMs += performance.now() - t;
    return v;
  };
  const traces: DebugTrace[] = [];
  gc?.();
  // event-driven plays round(max × 0.8) rounds: 10 → 8, 3 → 2.
  const maxRoundsPerNode = rounds === 8 ? 10 : rounds === 2 ? 3 : rounds;
  const start = performance.now();
  const result = await runSimulation(
    { agents, framework, mode: 'event-driven', wordBudget: 10000, llmConfig: { provider: 'openai', model: 'bench-model', apiKey: 'x' } as never, maxRoundsPerNode },
    { worldRules: '灯灭则城门不可开。' },
    { onDebugTrace: (t) => traces.push(t) },
    undefined,
    seededContext(seed),
    { streamChat, fetchEmbedding, embeddingConfig: { enabled: true, endpoint: 'http://embed.invalid/v1', model: 'e' }, log: () => undefined },
  );
  const engineMs = performance.now() - start - stubMs;
  const acts = result.events.filter((e) => e.type === 'agent-action').length;
  if (!sizeResult) return { engineMs, acts, resultBytes: 0, kept: { result, traces } };
  const saved = JSON.stringify(
    {
      report: { frameworkId: framework.id },
      draft: null,
      timelineEvents: result.state.timelineEvents,
      agentSnapshot: serializeAgentSnapshot(result.state, agents),
      rumors: result.rumors,
      debugTraces: traces.map((t) => ({ ...t, activeAgents: undefined })),
      status: 'complete',
      partialReason: null,
      resume: null,
    },
    null,
    2,
  );
  return { engineMs, acts, resultBytes: Buffer.byteLength(saved), kept: { result, traces } };
}

const ROUNDS = sized(5, 1);
// The large shape: 20 characters × 8 scenes × 8 acts, or a little one in a smoke run.
const LARGE = sized([20, 8, 8] as const, [6, 3, 3] as const);
const small: number[] = [];
const large: number[] = [];
let last: Measured | null = null;
// Warm-up of both shapes before anything is timed.
for (let k = 0; k < sized(20, 2); k++) await run(4, 2, 2, k);
await run(...LARGE, 1);
for (let i = 0; i < ROUNDS; i++) {
  // A small run holds a few dozen acts: twenty of them make one sample.
  let ms = 0;
  let acts = 0;
  for (let k = 0; k < sized(20, 2); k++) {
    const s = await run(4, 2, 2, 100 * i + k);
    ms += s.engineMs;
    acts += s.acts;
  }
  small.push(ms / acts);
  const l = await run(...LARGE, 10 + i, i === ROUNDS - 1);
  large.push(l.engineMs / l.acts);
  last = l;
}
gc?.();
const heapMb = process.memoryUsage().heapUsed / 2 ** 20;
const s = median(small);
const l = median(large);
console.log(`simulation engine, per act (model excluded): small 4×2×2 ${s.toFixed(3)} ms, large 20×8×8 ${l.toFixed(3)} ms over ${last!.acts} acts`);
console.log(`ratio large/small: ${(l / s).toFixed(2)} (target ≤ 1.5)`);
figure('simulation engine per act, large/small', l / s, 'the same engine on a 4×2×2 run', '<= 1.5');
console.log(`heap after the large run, its events, state and traces still held${gc ? '' : ' (no --expose-gc: before collection)'}: ${heapMb.toFixed(1)} MB (target ≤ 150 MB)`);
void last!.kept;
console.log(`saved result of the large run: ${(last!.resultBytes / 2 ** 20).toFixed(2)} MB (${last!.resultBytes} bytes)`);
