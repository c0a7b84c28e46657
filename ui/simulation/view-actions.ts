// The view's actions that are not a run: showing a saved result, continuing it, and the interview
// chat (sending, saving with its overwrite question, continuing a saved interview, deleting one).
import type { LlmConfig } from '../llm';
import {
  deleteInterview as deleteInterviewFile,
  deserializeAgentSnapshot,
  listSimulationResults,
  saveInterview as saveInterviewFile,
  serializeAgentSnapshot,
  type AgentSnapshot,
  type InterviewMessage,
  type SavedInterview,
  type SimulationResultRecord,
} from '../context/story-framework';
import { interviewAgent } from './interview';
import type { SimDeps } from './model-calls';
import type { DebugTrace, Rumor, SimulationAgent, SimulationState, StoryDraft, TimelineEvent } from './records';
import { normalizeReport } from './report';
import { simulationController } from './run-controller';
import { useSimulationStore } from './simulation-store';
import { projectState } from '../project/project-scope';

const store = () => useSimulationStore.getState();

type InterviewRun = { agents: Map<string, SimulationAgent>; state: Pick<SimulationState, 'activeAgents' | 'timelineEvents'> };

/** The run state the interviews read: agents and engine state of the run or result on screen; it
 * belongs to the open novel and goes with it. */
const interview = projectState('simulation interview', () => ({ run: null as InterviewRun | null }));

export function clearInterviewRunState(): void {
  interview().run = null;
}

function restoreFromSnapshot(snapshot: unknown): Map<string, SimulationAgent> {
  const restored = deserializeAgentSnapshot(snapshot);
  const agents = restored.state.activeAgents.size > 0 ? restored.state.activeAgents : new Map(restored.agents.map((a) => [a.characterId, a]));
  interview().run = { agents, state: { activeAgents: agents, timelineEvents: restored.state.timelineEvents } };
  return agents;
}

/** Shows a saved result: report, draft, timeline, rumours, traces and its agents. */
export function showResult(result: SimulationResultRecord, options: { timelineTab?: (tab: string) => void } = {}): void {
  const s = store();
  // The playback history lives in memory only and belongs to the run that made it: another
  // result must not be played back with that run's rounds.
  if (s.selectedResultId !== result.id) s.clearHistory();
  s.setCurrentReport(normalizeReport(result.report) as never);
  s.setCurrentDraft((result.draft as StoryDraft | null) ?? null);
  s.setTimelineEvents(result.timelineEvents as TimelineEvent[]);
  s.setCurrentRumors(result.rumors as Rumor[]);
  s.setDebugTraces(result.debugTraces as DebugTrace[]);
  let agents = new Map<string, SimulationAgent>();
  try {
    if (result.agentSnapshot) agents = restoreFromSnapshot(result.agentSnapshot);
  } catch (e) {
    console.warn('反序列化历史结果失败:', e);
  }
  s.setCurrentAgents(agents);
  s.setSelectedResultId(result.id);
  if (result.status !== 'complete') options.timelineTab?.('时间线');
  s.setPhase('report-viewing');
}

/** 继续推演: the run starts again at the round after the last recorded event. */
export async function continueResult(result: SimulationResultRecord, projectPath: string | null, llmConfig: LlmConfig): Promise<void> {
  const resume = result.resume as { nextNodeIndex: number; nextRound: number; timelineEvents: TimelineEvent[] } | null;
  if (!resume) return;
  const s = store();
  s.setTimelineEvents(result.timelineEvents as TimelineEvent[]);
  s.setDebugTraces(result.debugTraces as DebugTrace[]);
  s.setCurrentRumors(result.rumors as Rumor[]);
  s.setCurrentReport(null);
  s.setCurrentDraft(null);
  try {
    if (result.agentSnapshot) s.setCurrentAgents(restoreFromSnapshot(result.agentSnapshot));
  } catch (e) {
    console.warn('反序列化历史结果失败:', e);
  }
  simulationController.pending = { resume, snapshot: result.agentSnapshot, traces: result.debugTraces as DebugTrace[], rumors: result.rumors as Rumor[] };
  s.setSelectedResultId(result.id);
  await simulationController.run(projectPath, llmConfig);
}

function timedError(text: string, seconds: number): void {
  store().setError(text);
  setTimeout(() => {
    if (store().error === text) store().setError(null);
  }, seconds * 1000);
}
function timedInfo(text: string, seconds: number): void {
  store().setInfoMessage(text);
  setTimeout(() => {
    if (store().infoMessage === text) store().setInfoMessage(null);
  }, seconds * 1000);
}

/** Makes the agents of the result on screen available to the interview, if none are. */
function ensureRunState(): boolean {
  const s = store();
  if (s.currentAgents.size > 0) {
    interview().run = { agents: s.currentAgents, state: { activeAgents: s.currentAgents, timelineEvents: s.timelineEvents } };
    return true;
  }
  if ((interview().run?.agents.size ?? 0) > 0) return true;
  const shown = s.savedResults.find((r) => r.id === s.selectedResultId);
  if (shown?.agentSnapshot) {
    try {
      restoreFromSnapshot(shown.agentSnapshot);
    } catch (e) {
      store().setInterviewError(`恢复角色状态失败：${e instanceof Error ? e.message : String(e)}`);
      return false;
    }
  }
  if ((interview().run?.agents.size ?? 0) === 0) {
    store().setInterviewError('没有可用的角色状态，无法进行采访。请先完成一次推演。');
    return false;
  }
  return true;
}

export function chooseInterviewCharacter(id: string, name: string): void {
  const s = store();
  s.clearAgentChat();
  s.setActiveChatAgent({ id, name });
}

let sending = false;
export const isSending = () => sending;

export async function sendInterviewQuestion(input: string, llmConfig: LlmConfig, deps?: SimDeps, now: () => number = Date.now): Promise<void> {
  const question = input.trim();
  const chosen = store().activeChatAgent;
  if (!question || sending || !chosen) return;
  if (!ensureRunState()) return;
  const run = interview().run!;
  const agent = run.agents.get(chosen.id) ?? [...run.agents.values()].find((a) => a.name === chosen.name);
  if (!agent) {
    store().setInterviewError(`找不到角色：${chosen.name}`);
    return;
  }
  const before = [...store().agentChatMessages];
  const ms = Math.trunc(now());
  const streamId = `msg_${ms}_stream`;
  const at = new Date(ms).toISOString();
  store().addAgentChatMessage({ id: `msg_${ms}_user`, role: 'user', content: question, timestamp: at });
  store().addAgentChatMessage({ id: streamId, role: 'agent', content: '', timestamp: at, agentId: agent.characterId, agentName: agent.name });
  sending = true;
  try {
    await interviewAgent(
      {
        llmConfig,
        agent,
        simulationState: run.state,
        userPrompt: question,
        session: { agentId: agent.characterId, agentName: agent.name, messages: before },
        onToken: (t) => {
          const list = store().agentChatMessages;
          const last = list[list.length - 1];
          if (last?.id === streamId) store().setAgentChatMessages([...list.slice(0, -1), { ...last, content: last.content + t }]);
        },
      },
      deps,
    );
  } catch (e) {
    store().setInterviewError(e instanceof Error ? e.message : String(e));
  } finally {
    sending = false;
  }
}

function currentSnapshot(): AgentSnapshot | undefined {
  const run = interview().run;
  if (!run || run.agents.size === 0) return undefined;
  return serializeAgentSnapshot({ currentRound: 0, timelineEvents: run.state.timelineEvents, activeAgents: run.agents, worldState: {} }, [...run.agents.values()]);
}

/** 保存采访对话; continuing a saved interview asks whether to overwrite it. */
export async function saveCurrentInterview(projectPath: string | null, ask: (text: string) => Promise<boolean>): Promise<string | null> {
  const s = store();
  const chosen = s.activeChatAgent;
  if (!chosen || !projectPath || s.agentChatMessages.length === 0) return null;
  let existingId: string | null = null;
  if (s.continuingInterviewId) {
    const overwrite = await ask('覆盖原采访对话？\n\n确定 = 覆盖原采访\n取消 = 另存为新采访');
    if (overwrite) existingId = s.continuingInterviewId;
  }
  try {
    const id = await saveInterviewFile(
      projectPath,
      { agentId: chosen.id, agentName: chosen.name, messages: s.agentChatMessages },
      { frameworkId: s.currentFramework?.id, frameworkTitle: s.currentFramework?.title, agentSnapshot: currentSnapshot(), existingId },
    );
    store().setContinuingInterviewId(null);
    timedInfo(`采访对话已保存（${s.agentChatMessages.length}条消息）`, 3);
    return id;
  } catch (e) {
    timedError(e instanceof Error && e.message ? e.message : '保存失败', 5);
    return null;
  }
}

/** 继续对话 on a saved interview. */
export async function continueInterview(projectPath: string | null, interview: SavedInterview): Promise<boolean> {
  try {
    let agents: SimulationAgent[] = [];
    let snapshot: unknown = interview.agentSnapshot ?? null;
    if (snapshot) agents = deserializeAgentSnapshot(snapshot).agents;
    if (agents.length === 0 && projectPath && interview.frameworkId) {
      const results = await listSimulationResults(projectPath, interview.frameworkId);
      const withAgent = results.find((r) => r.agentSnapshot && deserializeAgentSnapshot(r.agentSnapshot).agents.some((a) => a.name === interview.agentName));
      if (withAgent) {
        snapshot = withAgent.agentSnapshot;
        agents = deserializeAgentSnapshot(snapshot).agents;
      }
    }
    if (agents.length === 0) {
      timedError('无法恢复角色状态，仅支持只读查看', 3);
      return false;
    }
    const agent = agents.find((a) => a.name === interview.agentName);
    if (!agent) {
      timedError(`未找到角色「${interview.agentName}」的 agent 数据`, 3);
      return false;
    }
    try {
      restoreFromSnapshot(snapshot);
    } catch (e) {
      console.warn('恢复 agent 状态失败:', e);
    }
    const s = store();
    s.setAgentChatMessages([...interview.session.messages] as InterviewMessage[]);
    s.setActiveChatAgent({ id: agent.characterId, name: agent.name });
    s.setContinuingInterviewId(interview.id);
    s.setShowInterviewHistory(false);
    s.setViewingInterview(null);
    timedInfo('已恢复采访，可继续对话', 2);
    return true;
  } catch (e) {
    timedError(e instanceof Error && e.message ? e.message : '恢复失败', 3);
    return false;
  }
}

export async function deleteSavedInterview(projectPath: string | null, interview: SavedInterview, ask: (text: string) => Promise<boolean>): Promise<boolean> {
  if (!projectPath) return false;
  if (!(await ask(`确定要删除与「${interview.agentName}」的采访对话吗？此操作不可恢复。`))) return false;
  try {
    await deleteInterviewFile(projectPath, interview.id);
    const s = store();
    s.setSavedInterviews(s.savedInterviews.filter((i) => i.id !== interview.id));
    if (s.viewingInterview?.id === interview.id) s.setViewingInterview(null);
    timedInfo('采访已删除', 2);
    return true;
  } catch (e) {
    timedError(e instanceof Error && e.message ? e.message : '删除失败', 3);
    return false;
  }
}
