// The card of a task that waits for the writer: for its chapter range, or for the characters to
// analyse in depth (with the recognition's progress until the characters are there).
import { Button } from '../lib/ui/button';
import type { AnalysisProgress } from './analysis-adapter';
import type { AnalysisTask } from './analysis-records';

export function AwaitingTaskCard({ task, recognition, onChooseRange, onChooseCharacters, onCancel }: {
  task: AnalysisTask;
  recognition: AnalysisProgress | undefined;
  onChooseRange: () => void;
  onChooseCharacters: () => void;
  onCancel: () => void;
}) {
  if (task.status === 'awaiting-range') {
    return (
      <section className="kv-ba-task" aria-label="分析任务">
        <h3>待选择章节</h3>
        <p className="kv-ba-muted">{`已选择 ${task.selectedSkills.length} 个提取项目`}</p>
        <Button size="sm" onClick={onChooseRange}>
          选择章节
        </Button>
      </section>
    );
  }
  if (task.status !== 'awaiting-character-selection') return null;
  const found = task.recognizedCharacters?.length ?? 0;
  return (
    <section className="kv-ba-task" aria-label="分析任务">
      <h3>待选择角色</h3>
      {found ? (
        <p className="kv-ba-muted">{`已识别 ${found} 个角色，请勾选后开始深度分析`}</p>
      ) : (
        <>
          <p className="kv-ba-muted">正在识别角色</p>
          {recognition?.currentItem && <p className="kv-ba-muted">{`范围：${recognition.currentItem}`}</p>}
          <p className="kv-ba-muted">{recognition ? '识别进行中…' : '准备识别角色…'}</p>
          <div className="kv-ba-bar" role="progressbar" aria-label="识别进度" aria-valuenow={recognition?.percentage ?? 0}>
            <span style={{ width: `${recognition?.percentage ?? 0}%` }} />
          </div>
        </>
      )}
      <div className="kv-ba-actions">
        <Button size="sm" disabled={!found} onClick={onChooseCharacters}>
          选择角色
        </Button>
        <Button size="sm" variant="outline" onClick={onCancel}>
          取消任务
        </Button>
      </div>
    </section>
  );
}
