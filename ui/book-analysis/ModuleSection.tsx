// The skill section of a tab: the state of the skill's module, the chunk being worked on, the
// re-extraction entry and the skill's chunks, all read through the one derivation the task card uses.
import { Button } from '../lib/ui/button';
import type { AnalysisProgress } from './analysis-adapter';
import type { AnalysisChunk, AnalysisSkill, AnalysisTask } from './analysis-records';
import { SKILL_LABELS } from './analysis-view-model';
import { ChunkList, type TaskActions } from './TaskCard';
import type { ModuleSectionState } from './task-card-state';

export function ModuleSection({ skill, state, task, chunks, progresses, actions, onReExtract }: {
  skill: AnalysisSkill;
  state: ModuleSectionState;
  task: AnalysisTask | null;
  chunks: readonly AnalysisChunk[];
  progresses: Readonly<Record<string, AnalysisProgress>>;
  actions: TaskActions;
  onReExtract: (skill: AnalysisSkill) => void;
}) {
  const { range, count, current } = state;
  return (
    <section className="kv-ba-module" aria-label={`${SKILL_LABELS[skill]}状态`}>
      <p>
        <strong>{state.statusLabel}</strong>
        {range && <span className="kv-ba-muted">{` 最近范围：第 ${range.startOrder}～${range.endOrder} 章 · 完成区块 ${count.done}/${count.all}`}</span>}
      </p>
      {state.summary && <p className="kv-ba-muted">{state.summary}</p>}
      {state.otherRunning && <p className="kv-ba-muted">{`当前任务正在跑：${SKILL_LABELS[state.otherRunning]}（本 Tab 显示本 Skill 状态，不含其他 Skill 区块详情）`}</p>}
      {current && <p className="kv-ba-muted">{`当前区块：第 ${current.index}/${current.total} 个（第 ${current.startOrder}～${current.endOrder} 章）`}</p>}
      {current?.progress && <p className="kv-ba-muted">{`${current.progress.stageLabel} · ${current.progress.percentage}%`}</p>}
      {skill !== 'style' && (
        <Button size="sm" variant="outline" onClick={() => onReExtract(skill)}>
          重新提取
        </Button>
      )}
      {task && <ChunkList task={task} skill={skill} chunks={chunks} progresses={progresses} published={state.published} actions={actions} />}
    </section>
  );
}
