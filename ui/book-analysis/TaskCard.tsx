// The task card of a skill's tab: the task's state and skills, its overall progress, usage and
// controls, and the chunks of the skill with their own retry.
import { useRef, useState } from 'react';
import { Button } from '../lib/ui/button';
import type { AnalysisProgress } from './analysis-adapter';
import type { AnalysisChunk, AnalysisSkill, AnalysisTask } from './analysis-records';
import { formatCount, SKILL_LABELS, traceStageLabel } from './analysis-view-model';
import { chunkStatusLine, steadyPercentage, taskCardState, type SteadyFigure } from './task-card-state';

export interface TaskActions {
  pause: (taskId: string) => Promise<void>;
  resume: (taskId: string) => Promise<void>;
  retry: (task: AnalysisTask) => Promise<void>;
  cancel: (taskId: string) => Promise<void>;
  retryChunk: (taskId: string, skill: AnalysisSkill, chunkId: string) => Promise<void>;
  notifyError: (message: string) => void;
}

function Bar({ value, label }: { value: number; label: string }) {
  return (
    <div className="kv-ba-bar" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={value}>
      <span style={{ width: `${value}%` }} />
    </div>
  );
}

function UsageBlock({ task }: { task: AnalysisTask }) {
  const totals = task.requestUsageTotals as Record<string, number | undefined> | undefined;
  const reuse = task.resultReuse as Record<string, number | undefined> | undefined;
  if (!totals && !reuse) return null;
  const input = totals?.inputTokens;
  const cached = totals?.cachedInputTokens;
  const hitRate = typeof input === 'number' && input > 0 && typeof cached === 'number' ? `${((cached / input) * 100).toFixed(1)}%` : '未完整提供';
  const traces = task.requestTraces ?? [];
  return (
    <details className="kv-ba-usage">
      <summary>本次分析用量（含后台验证）</summary>
      {reuse && <p>{`本地结果复用：区块 ${reuse.chunkHits ?? 0}/${reuse.chunkChecks ?? 0}，汇总 ${reuse.aggregateHits ?? 0}/${reuse.aggregateChecks ?? 0}`}</p>}
      <p>{`已记录请求：${task.requestTraceIds?.length ?? traces.length ?? '未提供'} · 模型输入缓存命中率：${hitRate}`}</p>
      <p>{`输入 Token：${formatCount(input)} · 输出 Token：${formatCount(totals?.outputTokens)} · 缓存读取：${formatCount(cached)} · 缓存写入：${formatCount(totals?.cacheWriteInputTokens)}`}</p>
      <p className="kv-ba-muted">本地复用表示跳过重复分析，不等于模型缓存折扣；模型数据以供应商上报为准，后台验证返回后继续累计。</p>
      {(task.omittedRequestTraceCount ?? 0) > 0 && <p className="kv-ba-muted">{`另有 ${task.omittedRequestTraceCount} 条较早明细未展开，总量仍包含全部已记录请求。`}</p>}
      <ul>
        {traces.map((t, i) => {
          const u = (t as { usage?: Record<string, number> }).usage ?? {};
          return <li key={i}>{`${traceStageLabel((t as { stage?: string }).stage)} · ${(t as { model?: string }).model ?? ''} · 输入 ${formatCount(u.inputTokens)} / 输出 ${formatCount(u.outputTokens)} / 缓存读取 ${formatCount(u.cacheReadTokens ?? u.cachedInputTokens)}`}</li>;
        })}
      </ul>
    </details>
  );
}

export function TaskCard({ task, chunks, progresses, onTab, actions }: { task: AnalysisTask; chunks: readonly AnalysisChunk[]; progresses: Readonly<Record<string, AnalysisProgress>>; onTab: (skill: AnalysisSkill) => void; actions: TaskActions }) {
  const [busy, setBusy] = useState(false);
  const view = taskCardState(task, chunks, progresses);
  const steady = useRef<SteadyFigure | null>(null);
  if (view.running) steady.current = steadyPercentage(steady.current, task, view.percentage);
  const percent = view.running && steady.current ? steady.current.value : view.percentage;
  const { done, all } = view.count;
  const run = (prefix: string, job: () => Promise<void>) => async () => {
    setBusy(true);
    try {
      await job();
    } catch (err) {
      actions.notifyError(`${prefix}${err instanceof Error ? err.message : String(err)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="kv-ba-task" aria-label="分析任务" data-ui="analysis-task">
      <h3>
        分析任务 <span className={`kv-ba-status is-${task.status}`}>{view.statusLabel}</span>
        {view.currentSkillLabel && <span>{` · 当前：${view.currentSkillLabel}`}</span>}
      </h3>
      <div className="kv-ba-chips">
        {view.chips.map(({ skill, label }) => (
          <button type="button" key={skill} className="kv-ba-chip" onClick={() => onTab(skill)}>
            {label}
          </button>
        ))}
      </div>
      {task.error && <p className="kv-ba-problem">{`失败原因：${task.error}`}</p>}
      {view.running && (
        <>
          <p className="kv-ba-muted">{`区块进度 ${done}/${all}${view.stageLabel ? ` · ${view.stageLabel}` : ''}`}</p>
          <p className="kv-ba-percent">{`${percent}%`}</p>
          <Bar value={percent} label="总体进度" />
        </>
      )}
      <UsageBlock task={task} />
      <div className="kv-ba-actions">
        {task.status === 'running' && (
          <Button size="sm" variant="outline" disabled={busy} onClick={run('暂停失败：', () => actions.pause(task.id))}>
            暂停
          </Button>
        )}
        {task.status === 'paused' && (
          <Button size="sm" variant="outline" disabled={busy} onClick={run('继续失败：', () => actions.resume(task.id))}>
            {`从断点继续（已完成 ${done}/${all} 区块）`}
          </Button>
        )}
        {task.status === 'failed' && (
          <Button size="sm" variant="outline" disabled={busy} onClick={run('重试失败：', () => actions.retry(task))}>
            重试当前步骤
          </Button>
        )}
        <Button size="sm" variant="outline" disabled={busy} onClick={run('取消失败：', () => actions.cancel(task.id))}>
          取消任务
        </Button>
      </div>
    </section>
  );
}

export function ChunkList({ task, skill, chunks, progresses, published, actions }: { task: AnalysisTask; skill: AnalysisSkill; chunks: readonly AnalysisChunk[]; progresses: Readonly<Record<string, AnalysisProgress>>; published: boolean; actions: TaskActions }) {
  const mine = chunks.filter((c) => c.taskId === task.id && c.skill === skill);
  if (!mine.length) return null;
  const done = mine.filter((c) => c.status === 'completed').length;
  return (
    <section className="kv-ba-chunks" aria-label="区块进度">
      <h4>{`${SKILL_LABELS[skill]} 区块进度 · ${done}/${mine.length}${published ? ' · 结果已发布' : ''}`}</h4>
      <ul>
        {mine.map((c) => {
          const p = progresses[`${task.id}:${skill}:${c.id}`];
          return (
            <li key={c.id} className={`is-${c.status}`}>
              <span>{`第 ${c.startOrder}～${c.endOrder} 章`}</span>
              <span>{chunkStatusLine(c)}</span>
              {c.error && <span className="kv-ba-problem">{c.error}</span>}
              {c.status === 'failed' && (
                <Button
                  size="sm"
                  variant="outline"
                  onClick={() => actions.retryChunk(task.id, skill, c.id).catch((err) => actions.notifyError(`重试失败：${err instanceof Error ? err.message : String(err)}`))}
                >
                  重试此区块
                </Button>
              )}
              {c.status === 'running' && p && <Bar value={p.percentage} label={`第 ${c.startOrder}～${c.endOrder} 章进度`} />}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
