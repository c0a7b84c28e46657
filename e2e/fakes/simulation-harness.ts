// The page-side driver of the simulation spec: bundled on the fly and loaded into a page served by
// kavi-serve, it runs extraction, framework generation and a run of the simulation engine over
// the real bridge and the real model-call layer, saves the framework and the result under the
// project's ".kavi/simulations" and lists them back.
import {
  listSimulationResults,
  listStoryFrameworks,
  saveSimulationResult,
  saveStoryFramework,
  serializeAgentSnapshot,
} from '../../ui/context/story-framework';
import type { LlmConfig } from '../../ui/llm';
import { buildAgents } from '../../ui/simulation/agents';
import { runSimulation } from '../../ui/simulation/engine';
import { extractFullDimensionContent } from '../../ui/simulation/extraction';
import { generateStoryFramework } from '../../ui/simulation/framework-generation';
import type { DebugTrace } from '../../ui/simulation/records';
import { defaultSimContext } from '../../ui/simulation/sim-context';

export interface SimulationOutcome {
  characters: string[];
  chapters: number[];
  worldRules: string;
  frameworkId: string;
  nodeTitles: string[];
  listedFrameworks: string[];
  outcome: string;
  acts: Array<{ actor: string; type: string; content: string; node: number }>;
  progress: string[];
  resultId: string;
  listedResults: Array<{ id: string; status: string; events: number }>;
}

export async function runSimulationCore(llmConfig: LlmConfig, projectPath: string): Promise<SimulationOutcome> {
  const progress: string[] = [];
  const extraction = await extractFullDimensionContent(projectPath, { sourceChapters: 3, llmConfig, onProgress: (p, label) => progress.push(`${p}:${label}`) });
  const framework = await generateStoryFramework({ extraction, mode: 'event-driven', targetWords: 10000, userIdea: '城门夜开', llmConfig });
  await saveStoryFramework(projectPath, framework);
  const traces: DebugTrace[] = [];
  const agents = buildAgents(extraction, framework);
  const box = document.createElement('pre');
  box.id = 'simulation-output';
  document.body.append(box);
  const result = await runSimulation(
    { agents, framework, mode: 'event-driven', wordBudget: 10000, llmConfig, maxRoundsPerNode: 1 },
    extraction,
    {
      onTimelineEvent: (e) => {
        // Model text is shown as text only.
        box.textContent += `${e.actorName}：${e.content}\n`;
      },
      onDebugTrace: (t) => traces.push({ ...t, activeAgents: undefined }),
      onProgress: (p, label) => progress.push(`${p}:${label}`),
    },
    undefined,
    // Draws that never pass a chance: no random event or rumour joins the run, so its timeline is
    // the same on every run (Math.random let one in about one run in five).
    { ...defaultSimContext(), random: () => 0.99 },
  );
  const report = { frameworkId: framework.id, mode: framework.simulationMode, createdAt: new Date().toISOString(), recommendation: '', branches: [], characterAnalyses: [] };
  const resultId = await saveSimulationResult(projectPath, framework.id, report, null, result.state.timelineEvents, serializeAgentSnapshot(result.state, agents), result.rumors, traces, {
    status: result.outcome === 'complete' ? 'complete' : 'partial',
  });
  const listed = await listSimulationResults(projectPath, framework.id);
  return {
    characters: extraction.characters.map((c) => c.name),
    chapters: extraction.chapterContents.map((c) => c.chapterNumber),
    worldRules: extraction.worldRules,
    frameworkId: framework.id,
    nodeTitles: framework.nodes.map((n) => n.title),
    listedFrameworks: (await listStoryFrameworks(projectPath)).map((f) => f.id),
    outcome: result.outcome,
    acts: result.events.filter((e) => e.type === 'agent-action').map((e) => ({ actor: e.timelineEvent!.actorName, type: e.timelineEvent!.actionType, content: e.timelineEvent!.content, node: e.timelineEvent!.nodeIndex })),
    progress,
    resultId,
    listedResults: listed.map((r) => ({ id: r.id, status: r.status, events: r.timelineEvents.length })),
  };
}
