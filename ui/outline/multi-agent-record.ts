// The run record kept on the assistant message while sub-agents work, updated from the
// scheduler's reports, and the texts the run card shows: one line each, secrets masked.
import { AGENT_KINDS, type AgentKind, type AgentResult, type OutlineAgentTask, type ResumeablePlan, type SchedulerEvent, type WorkflowOutcome } from './multi-agent';

export type AgentStatus = 'waiting' | 'running' | 'retrying' | 'done' | 'error';
export type MergeStatus = 'pending' | 'running' | 'done' | 'error' | 'skipped';

export interface AgentRecord {
  id: string;
  name: string;
  kind: AgentKind;
  skillNames: string[];
  taskPrompt: string;
  dimension: string;
  dependencies: string[];
  priority: number;
  finalReview: boolean;
  status: AgentStatus;
  retryCount: number;
  startedAt?: number;
  finishedAt?: number;
  error?: string;
  summary?: string;
}

export interface MultiAgentRun {
  mode: 'multi-agent' | 'single-agent-fallback';
  status: 'running' | 'merging' | 'done' | 'fallback';
  maxConcurrency: number;
  agents: AgentRecord[];
  merge: { status: MergeStatus; summary?: string; startedAt?: number; finishedAt?: number; error?: string };
  fallbackReason?: string;
  failureDetails?: string[];
  resumeablePlan?: ResumeablePlan;
}

export function startRunRecord(plan: readonly OutlineAgentTask[], maxConcurrency: number): MultiAgentRun {
  return {
    mode: 'multi-agent',
    status: plan.length === 0 ? 'fallback' : 'running',
    maxConcurrency,
    agents: plan.map((t) => ({
      id: t.id,
      name: t.name,
      kind: t.kind,
      skillNames: [...t.skillNames],
      taskPrompt: t.taskPrompt || AGENT_KINDS[t.kind].duty,
      dimension: t.dimension,
      dependencies: [...t.dependencies],
      priority: t.priority,
      finalReview: t.finalReview,
      status: 'waiting',
      retryCount: 0,
    })),
    merge: { status: 'pending', summary: '等待子 Agent 完成后合并。' },
  };
}

function withAgent(run: MultiAgentRun, id: string, change: (a: AgentRecord) => AgentRecord): MultiAgentRun {
  return { ...run, agents: run.agents.map((a) => (a.id === id ? change(a) : a)) };
}

export function applySchedulerEvent(run: MultiAgentRun, e: SchedulerEvent, now: number): MultiAgentRun {
  switch (e.type) {
    case 'waiting':
    case 'ready':
      return withAgent(run, e.id, (a) => ({ ...a, status: 'waiting' }));
    case 'running':
      return withAgent(run, e.id, (a) => ({ ...a, status: 'running', retryCount: e.attempt - 1, startedAt: a.startedAt ?? now }));
    case 'retrying':
      return withAgent(run, e.id, (a) => ({ ...a, status: 'retrying', retryCount: e.attempt - 1, startedAt: a.startedAt ?? now }));
    case 'completed':
      return withAgent(run, e.id, (a) => ({ ...a, status: 'done', finishedAt: now, summary: e.result.summary || a.summary || '已完成本 Agent 任务。' }));
    case 'failed':
      return withAgent(run, e.id, (a) => ({ ...a, status: 'error', finishedAt: now, error: e.error }));
  }
}

export function applyMergePhase(run: MultiAgentRun, phase: 'running' | 'done' | 'error', detail: string, now: number): MultiAgentRun {
  if (phase === 'running') return { ...run, status: 'merging', merge: { status: 'running', summary: detail, startedAt: now } };
  if (phase === 'done') return { ...run, merge: { ...run.merge, status: 'done', summary: detail, finishedAt: now } };
  return { ...run, merge: { ...run.merge, status: 'error', error: detail, finishedAt: now } };
}

export function finishRunRecord(run: MultiAgentRun, outcome: WorkflowOutcome, now: number): MultiAgentRun {
  const ok = new Set(outcome.successfulAgents.map((r: AgentResult) => r.agentId));
  const bad = new Set(outcome.failedAgents.map((f) => f.id));
  const fallback = outcome.mode === 'single-agent-fallback';
  const agents = run.agents.map((a) => {
    if (ok.has(a.id) && a.status !== 'done') return { ...a, status: 'done' as const, finishedAt: a.finishedAt ?? now, summary: a.summary || '已完成。' };
    if (bad.has(a.id) && a.status !== 'error') return { ...a, status: 'error' as const, finishedAt: a.finishedAt ?? now, error: a.error || '子 Agent 执行失败。' };
    return a;
  });
  const merge = fallback && run.merge.status !== 'error' ? { ...run.merge, status: 'skipped' as const, summary: '已回退为单 Agent 生成。' } : run.merge;
  const out: MultiAgentRun = {
    ...run,
    mode: outcome.mode,
    status: fallback ? 'fallback' : 'done',
    agents,
    merge,
    failureDetails: outcome.failureDetails,
  };
  if (fallback) out.fallbackReason = outcome.fallbackReason || '多 Agent 不可用或部分子 Agent 失败，已自动回退。';
  else delete out.fallbackReason;
  if (fallback && outcome.resumeablePlan) out.resumeablePlan = outcome.resumeablePlan;
  else delete out.resumeablePlan;
  return out;
}

/** The record as a resume begins: running again, the failed agents waiting, the plan taken. */
export function resumeRunRecord(run: MultiAgentRun): MultiAgentRun {
  const failed = new Set(run.resumeablePlan?.failedAgentIds ?? []);
  const out: MultiAgentRun = { ...run, status: 'running', agents: run.agents.map((a) => (failed.has(a.id) ? { ...a, status: 'waiting', error: undefined } : a)) };
  delete out.resumeablePlan;
  return out;
}

const STATUS_LABELS: Readonly<Record<string, string>> = {
  planning: '规划中',
  running: '运行中',
  retrying: '重试中',
  waiting: '等待中',
  pending: '等待中',
  merging: '合并中',
  fallback: '已回退',
  done: '完成',
  error: '失败',
  skipped: '已跳过',
};
export const statusLabel = (s: string): string => STATUS_LABELS[s] ?? '等待中';

const SECRET_KEYS = String.raw`authorization|api[ _-]?key|access[ _-]?token|refresh[ _-]?token|token|password|passwd|secret`;

/** Keys and tokens a provider error may echo back are replaced by "***". */
export function maskSecrets(text: string): string {
  return text
    .replace(new RegExp(String.raw`(["'])(${SECRET_KEYS})\1(\s*:\s*)(["'])(?:\\.|(?!\4).)*\4`, 'gi'), (_m, q: string, k: string, sep: string, vq: string) => `${q}${k}${q}${sep}${vq}***${vq}`)
    .replace(/\b(authorization)(\s*[:=]\s*)(bearer\s+)?(?!\*\*\*)([^\s"',;]+)/gi, (_m, k: string, sep: string, bearer: string | undefined) => `${k}${sep}${bearer ?? ''}***`)
    .replace(/\b(bearer)(\s+)(?!\*\*\*)([A-Za-z0-9._~+/=-]+)/gi, (_m, k: string, sp: string) => `${k}${sp}***`)
    .replace(new RegExp(String.raw`\b(${SECRET_KEYS})(\s*[:=]\s*)(?!\*\*\*)(?!bearer\b)(?!["'])([^\s,;]+)`, 'gi'), (_m, k: string, sep: string) => `${k}${sep}***`);
}

/** One line for the card: the first non-empty line, masked, at most 160 characters. */
export function cardText(text: string | undefined): string {
  const line = (text ?? '').split('\n').map((l) => l.trim()).find((l) => l !== '') ?? '';
  const masked = [...maskSecrets(line)];
  return masked.length > 160 ? `${masked.slice(0, 157).join('')}...` : masked.join('');
}

export function cardDetails(details: readonly string[] | undefined): string[] {
  return [...new Set((details ?? []).map(cardText).filter((x) => x !== ''))].slice(0, 5);
}
