// What the simulation view does with a run: extraction and framework generation, the run itself
// with its live callbacks, cancel, the saving of complete and interrupted runs, and drafting. Each
// job keeps the project it started in and its own copy of what it produced: when the writer
// switches novels the job is aborted, leaves the (emptied) store alone, and its interrupted save
// still goes to the novel it ran for.
import type { LlmConfig } from '../llm';
import {
  listSimulationResults,
  saveSimulationResult,
  saveStoryFramework,
  serializeAgentSnapshot,
  deserializeAgentSnapshot,
  type AgentSnapshot,
  type SimulationResultRecord,
} from '../context/story-framework';
import { buildAgents } from './agents';
import { runSimulation, type RunResult } from './engine';
import { generateEventPool } from './event-pool';
import { extractFullDimensionContent } from './extraction';
import { generateStoryFramework } from './framework-generation';
import { isAbortError, type SimDeps } from './model-calls';
import type { DebugTrace, ExtractionResult, ResumePoint, Rumor, SimEvent, SimulationAgent, SimulationState, StoryDraft, StoryFramework, TimelineEvent } from './records';
import { generateSimulationReport, generateStoryDraft, type FullReport, type ReportBranch } from './report';
import { defaultSimContext, type SimContext } from './sim-context';
import { useSimulationStore } from './simulation-store';
import { projectScope } from '../project/project-scope';
import { interruptedReport, resumePointOf, RunCheckpoint, type CheckpointSource } from './run-checkpoint';
import { ProgressMeter, runStages, START_STAGES } from './run-progress';

export const NO_AGENTS_MESSAGE =
  '未提取到任何角色 Agent，无法推演。请检查项目快照（.novel/snapshots）中是否包含 characters 字段，或检查框架节点的 involvedCharacters 是否与提取到的角色名匹配。';

export interface ControllerDeps {
  extract: typeof extractFullDimensionContent;
  eventPool: typeof generateEventPool;
  generateFramework: typeof generateStoryFramework;
  run: typeof runSimulation;
  report: typeof generateSimulationReport;
  draft: typeof generateStoryDraft;
  saveFramework: typeof saveStoryFramework;
  saveResult: typeof saveSimulationResult;
  listResults: typeof listSimulationResults;
  buildAgents: typeof buildAgents;
  /** The run's progress kept on disk while it runs; without it nothing is kept (tests). */
  checkpoint?: (source: CheckpointSource) => Pick<RunCheckpoint, 'changed' | 'close'>;
  ctx: SimContext;
  sim?: SimDeps;
  log: (...parts: unknown[]) => void;
  /** Timed banners; tests pass a scheduler they control. */
  later: (fn: () => void, ms: number) => void;
}

export const defaultControllerDeps = (): ControllerDeps => ({
  extract: extractFullDimensionContent,
  eventPool: generateEventPool,
  generateFramework: generateStoryFramework,
  run: runSimulation,
  report: generateSimulationReport,
  draft: generateStoryDraft,
  saveFramework: saveStoryFramework,
  saveResult: saveSimulationResult,
  listResults: listSimulationResults,
  buildAgents,
  checkpoint: (source) => new RunCheckpoint(source),
  ctx: defaultSimContext(),
  log: (...parts) => console.warn(...parts),
  later: (fn, ms) => void setTimeout(fn, ms),
});

export interface PendingResume {
  resume: ResumePoint;
  snapshot: unknown;
  traces: DebugTrace[];
  rumors: Rumor[];
}

/** One job's own record: its project, its controller and what it produced so far. */
interface Job {
  projectPath: string;
  controller: AbortController;
  /** Set when the novel was switched under it: the store belongs to another novel now. */
  detached: boolean;
  framework: StoryFramework | null;
  timeline: TimelineEvent[];
  traces: DebugTrace[];
  rumors: Rumor[];
  agents: SimulationAgent[];
  currentAgents: Map<string, SimulationAgent> | null;
  worldState: Record<string, unknown>;
  /** Takes back the stop the novel's scope holds for the job. */
  release: () => void;
}

const store = () => useSimulationStore.getState();

/** Traces as a file holds them: without the in-memory agent map. */
export const storableTraces = (traces: readonly DebugTrace[]) =>
  traces.map((t) => {
    const copy = { ...t };
    delete copy.activeAgents;
    return copy;
  });

export class SimulationController {
  private job: Job | null = null;
  pending: PendingResume | null = null;

  constructor(private deps: ControllerDeps = defaultControllerDeps()) {}

  get busy(): boolean {
    return this.job !== null;
  }

  /** A run or a draft can be cancelled; extraction and framework generation from the form cannot. */
  get cancellable(): boolean {
    return this.job !== null && this.job.framework !== null;
  }

  private banner(kind: 'error' | 'info', text: string, seconds: number, job?: Job): void {
    if (job?.detached) return;
    const s = store();
    if (kind === 'error') s.setError(text);
    else s.setInfoMessage(text);
    this.deps.later(() => {
      const now = store();
      if (kind === 'error' && now.error === text) now.setError(null);
      if (kind === 'info' && now.infoMessage === text) now.setInfoMessage(null);
    }, seconds * 1000);
  }

  private newJob(projectPath: string, framework: StoryFramework | null): Job {
    const job: Job = { projectPath, controller: new AbortController(), detached: false, framework, timeline: [], traces: [], rumors: [], agents: [], currentAgents: null, worldState: {}, release: () => undefined };
    this.job = job;
    // Leaving the novel stops the job; a job that ends first takes that back.
    job.release = projectScope().add(() => {
      if (this.job === job) this.abortForProjectSwitch();
    });
    return job;
  }

  private endJob(job: Job): void {
    job.release();
    if (this.job === job) this.job = null;
  }

  /** The novel is being closed or switched: the job stops and keeps its hands off the store. */
  abortForProjectSwitch(): void {
    const job = this.job;
    if (!job) return;
    job.detached = true;
    job.controller.abort();
  }

  cancel(): void {
    const job = this.job;
    if (!job) return;
    store().setError('正在取消并保存未完成推演...');
    job.controller.abort();
  }

  /** The job's bar: what a detached job reports no longer reaches the store. */
  private meterOf(job: Job): ProgressMeter {
    return new ProgressMeter((p, label) => {
      if (!job.detached) store().setProgress(p, label);
    });
  }

  private async extractInto(projectPath: string, llmConfig: LlmConfig, job: Job, report: (percent: number, label: string) => void): Promise<ExtractionResult> {
    const s = store();
    s.setPhase('extracting');
    report(0, '正在提取内容...');
    const extraction = await this.deps.extract(projectPath, { sourceChapters: s.sourceChapters, llmConfig, onProgress: report }, this.deps.sim);
    if (job?.detached) return extraction;
    store().setExtractionResult(extraction);
    const pool = await this.deps.eventPool({ llmConfig, worldRules: extraction.worldRules, characters: extraction.characters.map((c) => c.name) }, this.deps.ctx, this.deps.sim);
    if (!job?.detached) store().setDynamicEventPool(pool);
    return extraction;
  }

  /** 开始提取并生成框架: the framework becomes current, unsaved, for the writer to confirm. */
  async start(projectPath: string | null, llmConfig: LlmConfig): Promise<void> {
    const s = store();
    if (!projectPath) {
      s.setError('请先打开一个项目');
      return;
    }
    s.setError(null);
    s.setCurrentFramework(null);
    s.setTimelineEvents([]);
    s.setDebugTraces([]);
    // No cancel here, but a novel switch still has to detach the job from the store.
    const job = this.newJob(projectPath, null);
    const meter = this.meterOf(job);
    try {
      const extraction = await this.extractInto(projectPath, llmConfig, job, meter.stage(START_STAGES.extraction));
      if (job.detached) return;
      store().setPhase('framework-generating');
      const frameworkLabel = meter.labels(START_STAGES.framework);
      frameworkLabel('正在生成故事框架...');
      const now = store();
      const framework = await this.deps.generateFramework(
        { extraction, mode: now.mode, targetWords: now.targetWords, userIdea: now.userIdea.trim() || undefined, llmConfig, onProgress: frameworkLabel },
        this.deps.sim,
        this.deps.ctx,
      );
      if (job.detached) return;
      store().setCurrentFramework(framework);
      store().setPhase('framework-confirming');
    } catch (e) {
      if (job.detached) return;
      store().setError(e instanceof Error ? e.message : String(e));
      store().setPhase('configuring');
    } finally {
      this.endJob(job);
    }
  }

  private async reloadResults(job: Job, frameworkId: string): Promise<void> {
    const results = await this.deps.listResults(job.projectPath, frameworkId).catch(() => [] as SimulationResultRecord[]);
    if (!job.detached && store().currentFramework?.id === frameworkId) store().setSavedResults(results);
  }

  private snapshotOf(job: Job, state?: Pick<SimulationState, 'currentRound' | 'timelineEvents' | 'worldState'>): AgentSnapshot | null {
    const agents = job.currentAgents && job.currentAgents.size > 0 ? job.currentAgents : new Map(job.agents.map((a) => [a.characterId, a]));
    if (agents.size === 0) return null;
    const last = job.timeline[job.timeline.length - 1];
    return serializeAgentSnapshot(
      { currentRound: state?.currentRound ?? last?.round ?? 0, timelineEvents: state?.timelineEvents ?? job.timeline, activeAgents: agents, worldState: state?.worldState ?? job.worldState },
      [...agents.values()],
    );
  }

  /** Saves the job's run so far as unfinished, into the job's own novel. */
  private async saveInterrupted(job: Job, reason: string, mode: string): Promise<void> {
    const framework = job.framework;
    if (!framework) return;
    if (job.timeline.length === 0 && job.traces.length === 0) return;
    const resume = resumePointOf(job.timeline);
    try {
      await this.deps.saveResult(
        job.projectPath,
        framework.id,
        interruptedReport(framework, mode, reason, this.deps.ctx.now()),
        null,
        job.timeline,
        this.snapshotOf(job),
        job.rumors,
        storableTraces(job.traces),
        { status: reason.includes('取消') ? 'cancelled' : 'partial', partialReason: reason, resume },
        this.deps.ctx.now,
      );
      await this.reloadResults(job, framework.id);
      this.banner('info', '已保存未完成推演，可在历史推演结果中继续。', 5, job);
    } catch (e) {
      this.deps.log('保存未完成推演失败:', e);
    }
  }

  /** 确认框架，开始推演 (or continuing a saved result, with `pending` set). */
  async run(projectPath: string | null, llmConfig: LlmConfig): Promise<void> {
    const s = store();
    const framework = s.currentFramework;
    if (!projectPath || !framework) {
      s.setError('缺少项目路径或故事框架');
      return;
    }
    const pending = this.pending;
    this.pending = null;
    s.setError(null);
    s.setTimelineEvents([]);
    s.setDebugTraces(pending ? [...pending.traces] : []);
    s.setCurrentRumors(pending ? [...pending.rumors] : []);
    const job = this.newJob(projectPath, framework);
    job.traces = pending ? [...pending.traces] : [];
    job.rumors = pending ? [...pending.rumors] : [];
    const mode = s.mode;
    let lastRound: number | null = null;
    let checkpoint: Pick<RunCheckpoint, 'changed' | 'close'> | null = null;
    const meter = this.meterOf(job);
    const stages = runStages(!store().extractionResult);
    try {
      let extraction = store().extractionResult;
      if (!extraction) extraction = await this.extractInto(projectPath, llmConfig, job, meter.stage(stages.extraction));
      if (job.detached) return;
      if (!store().frameworks.some((f) => f.id === framework.id)) {
        await this.deps.saveFramework(projectPath, framework);
        if (!job.detached) store().bumpListRefresh();
      }
      if (job.detached) return;
      store().setPhase('simulating');
      meter.set(stages.simulation[0], '正在推演...');
      let agents = this.deps.buildAgents(extraction, framework);
      if (pending?.snapshot) {
        try {
          const restored = deserializeAgentSnapshot(pending.snapshot).agents;
          if (restored.length > 0) agents = restored;
        } catch {
          // A broken snapshot is ignored: the run starts from freshly built agents.
        }
      }
      if (agents.length === 0) {
        store().setError(NO_AGENTS_MESSAGE);
        store().setPhase('framework-confirming');
        return;
      }
      job.agents = agents;
      checkpoint =
        this.deps.checkpoint?.({ projectPath, frameworkId: framework.id, mode, timeline: job.timeline, traces: () => storableTraces(job.traces), rumors: () => job.rumors, snapshot: () => this.snapshotOf(job) }) ?? null;
      store().clearHistory();
      const settings = store();
      const result: RunResult = await this.deps.run(
        {
          agents,
          framework,
          mode,
          wordBudget: settings.targetWords,
          llmConfig,
          ...(settings.simulationRounds > 0 ? { maxRoundsPerNode: settings.simulationRounds } : {}),
          ...(poolSize(settings.dynamicEventPool) > 0 ? { dynamicEventPool: settings.dynamicEventPool } : {}),
          resume: pending?.resume ?? null,
          directorEnabled: settings.directorEnabled,
        },
        extraction,
        {
          onProgress: meter.stage(stages.simulation),
          onTimelineEvent: (e) => {
            job.timeline.push(e);
            checkpoint?.changed();
            if (!job.detached) store().addTimelineEvent(e);
          },
          onDebugTrace: (t) => {
            job.traces.push(t);
            checkpoint?.changed();
            job.rumors = [...t.rumors];
            if (t.activeAgents) {
              // A trace carries only its node's agents: the others stay with their last state,
              // or the saved result could interview only the last node's characters.
              job.currentAgents = new Map([...(job.currentAgents ?? new Map(job.agents.map((a) => [a.characterId, a]))), ...t.activeAgents]);
              job.agents = [...job.currentAgents.values()];
            }
            if (job.detached) return;
            const st = store();
            st.addDebugTrace(t);
            st.setCurrentRumors([...t.rumors]);
            if (job.currentAgents && t.activeAgents) st.setCurrentAgents(new Map(job.currentAgents));
            if (t.round !== lastRound) {
              lastRound = t.round;
              const states: Record<string, { name: string; sentiments: Array<[string, number]>; knownSecrets: string[]; observedEvents: string[] }> = {};
              for (const [id, a] of t.activeAgents ?? new Map<string, SimulationAgent>()) {
                states[id] = { name: a.name, sentiments: [...a.memory.sentiments.entries()], knownSecrets: [...a.memory.knownSecrets], observedEvents: [...a.memory.observedEvents] };
              }
              st.addHistoryEntry({ round: t.round, nodeIndex: t.nodeIndex, nodeTitle: t.nodeTitle, agentStates: states, eventCount: t.blackboard.totalEventCount, rumorCount: t.blackboard.rumorCount });
            }
          },
        },
        job.controller.signal,
        this.deps.ctx,
        this.deps.sim,
      );
      job.worldState = result.state.worldState;
      if (result.outcome === 'cancelled' || job.controller.signal.aborted) {
        await this.saveInterrupted(job, '用户取消推演', mode);
        if (job.detached) return;
        store().setPhase('framework-confirming');
        this.banner('error', '推演已取消', 3, job);
        return;
      }
      if (result.outcome === 'failed') {
        const reason = `推演过程中遇到错误：${result.message ?? '未知错误'}`;
        await this.saveInterrupted(job, reason, mode);
        if (job.detached) return;
        store().setPhase('framework-confirming');
        store().setError(reason);
        return;
      }
      store().setPhase('report-generating');
      const reportLabel = meter.labels(stages.report);
      reportLabel('正在生成推演报告...');
      let report: FullReport;
      try {
        report = await this.deps.report(
          { events: result.events, framework, mode, llmConfig, onProgress: reportLabel, signal: job.controller.signal, now: this.deps.ctx.now },
          this.deps.sim,
        );
      } catch (e) {
        if (isAbortError(e, job.controller.signal)) {
          await this.saveInterrupted(job, '用户取消推演', mode);
          if (job.detached) return;
          store().setPhase('framework-confirming');
          this.banner('error', '已取消', 3, job);
          return;
        }
        throw e;
      }
      if (job.detached) return;
      store().setCurrentReport(report as never);
      store().setPhase('report-viewing');
      try {
        const savedId = await this.deps.saveResult(
          projectPath,
          framework.id,
          report,
          null,
          job.timeline,
          this.snapshotOf(job, result.state),
          job.rumors,
          storableTraces(job.traces),
          { status: 'complete' },
          this.deps.ctx.now,
        );
        // The report on screen is this result now (not the unfinished one it may have continued).
        if (!job.detached) store().setSelectedResultId(savedId);
        await this.reloadResults(job, framework.id);
      } catch (e) {
        this.deps.log('保存推演结果失败:', e);
      }
    } catch (e) {
      if (isAbortError(e, job.controller.signal)) {
        await this.saveInterrupted(job, '用户取消推演', mode);
        if (job.detached) return;
        store().setPhase('framework-confirming');
        this.banner('error', '推演已取消', 3, job);
        return;
      }
      if (job.detached) return;
      store().setError(e instanceof Error ? e.message : String(e));
      store().setPhase('framework-confirming');
    } finally {
      // Whatever the ending, the run's own save has been made by now.
      await checkpoint?.close();
      this.endJob(job);
    }
  }

  /** 生成草稿 on a report branch; the result is saved with the report, into the job's novel. */
  async draft(projectPath: string | null, llmConfig: LlmConfig, branch: ReportBranch): Promise<void> {
    const s = store();
    const framework = s.currentFramework;
    const report = s.currentReport as unknown as FullReport | null;
    if (!projectPath || !framework || !report) {
      s.setError('缺少项目路径、故事框架或推演报告');
      return;
    }
    const job = this.newJob(projectPath, framework);
    job.timeline = [...s.timelineEvents];
    job.rumors = [...s.currentRumors];
    job.traces = [...s.debugTraces];
    job.currentAgents = new Map(s.currentAgents);
    s.setPhase('draft-generating');
    s.setProgress(90, '正在生成故事草稿...');
    try {
      const draft: StoryDraft = await this.deps.draft(
        { framework, report, selectedBranch: branch, llmConfig, onProgress: (label) => !job.detached && store().setProgress(90, label), signal: job.controller.signal, now: this.deps.ctx.now },
        this.deps.sim,
      );
      if (job.detached) return;
      store().setCurrentDraft(draft);
      store().setPhase('draft-viewing');
      try {
        const savedId = await this.deps.saveResult(projectPath, framework.id, report, { ...draft }, job.timeline, this.snapshotOf(job), job.rumors, storableTraces(job.traces), { status: 'complete' }, this.deps.ctx.now);
        if (!job.detached) store().setSelectedResultId(savedId);
        await this.reloadResults(job, framework.id);
      } catch (e) {
        this.deps.log('更新推演结果草稿失败:', e);
      }
    } catch (e) {
      if (job.detached) return;
      if (isAbortError(e, job.controller.signal)) {
        store().setPhase('report-viewing');
        this.banner('error', '草稿生成已取消', 3, job);
        return;
      }
      store().setError(e instanceof Error ? e.message : String(e));
      store().setPhase('report-viewing');
    } finally {
      this.endJob(job);
    }
  }
}

function poolSize(pool: unknown): number {
  if (Array.isArray(pool)) return pool.length;
  const all = (pool as { all?: unknown[] } | null)?.all;
  return Array.isArray(all) ? all.length : 0;
}

/** The view's one controller: the shell's reset aborts what it runs. */
export const simulationController = new SimulationController();
export type { SimEvent };
