// 分支管理: named snapshots of the run on screen, their scores, switching, renaming, deleting and
// choosing two or three for the comparison screen.
import { useState } from 'react';
import { confirm as confirmDialog } from '../platform/dialog';
import { MODE_PRESENTATION } from './mode-presentation';
import type { SimulationMode } from './records';
import { MAX_BRANCHES, useSimulationStore } from './simulation-store';

const shortTime = (iso: string) => new Date(iso).toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });

export function BranchPanel() {
  const branches = useSimulationStore((s) => s.branches);
  const active = useSimulationStore((s) => s.activeBranchId);
  const chosen = useSimulationStore((s) => s.compareBranchIds);
  const compare = useSimulationStore((s) => s.isCompareMode);
  const [name, setName] = useState('');
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const s = useSimulationStore.getState();
  const full = branches.length >= MAX_BRANCHES;
  const create = () => {
    if (!name.trim() || full) return;
    s.saveCurrentAsBranch(name.trim());
    setName('');
  };
  const sorted = [...branches].sort((a, b) => b.score.overallScore - a.score.overallScore);
  const finishRename = () => {
    if (renaming && renaming.name.trim()) s.renameBranch(renaming.id, renaming.name.trim());
    setRenaming(null);
  };
  return (
    <div className="kv-sim-branches" data-testid="sim-branches">
      <header className="kv-sim-row">
        <h4>分支管理</h4>
        <span>
          {branches.length}/{MAX_BRANCHES}
        </span>
        {chosen.length > 0 && !compare ? (
          <>
            <span>已选 {chosen.length}/3 个分支</span>
            <button type="button" onClick={() => s.clearCompareSelection()}>
              清空
            </button>
          </>
        ) : null}
      </header>
      <p className="kv-sim-muted">为当前推演状态命名，点击「创建分支」保存快照</p>
      <div className="kv-sim-row">
        <input value={name} placeholder="输入分支名称..." onChange={(e) => setName(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && create()} />
        <button type="button" disabled={!name.trim() || full} onClick={create}>
          创建分支
        </button>
      </div>
      {full ? <p className="kv-sim-error-text">分支数量已达上限（10个），请先删除部分分支</p> : null}
      {branches.length === 0 ? (
        <div className="kv-sim-empty">
          <p>暂无保存的分支</p>
          <small>输入分支名称 → 点击「创建分支」保存当前推演状态</small>
          <small>后续可在分支间切换对比</small>
        </div>
      ) : null}
      {sorted.map((b, i) => {
        const mode = MODE_PRESENTATION[b.mode as SimulationMode];
        return (
          <div key={b.id} className="kv-sim-card" data-testid="sim-branch">
            <div className="kv-sim-row">
              <input type="checkbox" aria-label={`选择分支 ${b.name}`} checked={chosen.includes(b.id)} onChange={() => s.toggleCompareBranch(b.id)} />
              {renaming?.id === b.id ? (
                <input
                  autoFocus
                  value={renaming.name}
                  onChange={(e) => setRenaming({ id: b.id, name: e.target.value })}
                  onBlur={finishRename}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') finishRename();
                    if (e.key === 'Escape') setRenaming(null);
                  }}
                />
              ) : (
                <strong>{b.name}</strong>
              )}
              {i === 0 ? <span className="kv-sim-tag">推荐</span> : null}
              <span>{b.score.overallScore.toFixed(1)} 分</span>
              {mode ? <span style={{ color: mode.color }}>{mode.name}</span> : null}
              <small>{shortTime(b.createdAt)}</small>
            </div>
            <div className="kv-sim-figures">
              <span>导演评分 {b.score.details.avgDirectorScore.toFixed(1)}</span>
              <span>事件数 {b.score.details.eventCount}</span>
              <span>角色活跃 {Math.round(b.score.details.characterDiversity * 100)}%</span>
              <span>剧情推进 {Math.round(b.score.details.plotProgression * 100)}%</span>
            </div>
            <div className="kv-sim-row">
              <button type="button" onClick={() => s.switchToBranch(b.id)}>
                查看此分支
              </button>
              <button type="button" onClick={() => setRenaming({ id: b.id, name: b.name })}>
                重命名
              </button>
              <button type="button" onClick={async () => (await confirmDialog(`确定要删除分支「${b.name}」吗？`)) && s.deleteBranch(b.id)}>
                删除
              </button>
              {active === b.id ? <small>● 当前显示此分支</small> : null}
            </div>
          </div>
        );
      })}
      {branches.length >= 2 ? (
        <div>
          <button type="button" disabled={chosen.length < 2 || chosen.length > 3} onClick={() => s.setCompareMode(true)}>
            对比选中的分支
          </button>
          {chosen.length < 2 ? <small>请再选择 {2 - chosen.length} 个分支</small> : null}
          {chosen.length > 3 ? <small>最多选择 3 个分支进行对比</small> : null}
        </div>
      ) : null}
    </div>
  );
}
