// Two or three branches side by side: scores on a radar of our own drawing, timelines round by
// round, and the key differences (computed in the simulation worker).
import { useEffect, useState } from 'react';
import { panelActLabel } from './clues';
import type { SimulationBranch } from './records';
import { useSimulationStore } from './simulation-store';
import { useSimulationWorker } from './simulation-worker';
import { BRANCH_COLORS, branchDimensionScores, DIMENSIONS, dimensionLabel, type BranchDiff } from './worker-calc';

const SIZE = 360;

/** The radar's polygon points for one branch's scores (values clamped to 0…5). */
export function radarPoints(values: readonly number[], size = SIZE): Array<[number, number]> {
  const c = size / 2;
  const r = size * 0.38;
  return values.map((v, i) => {
    const a = -Math.PI / 2 + (2 * Math.PI * i) / values.length;
    const k = Math.max(0, Math.min(5, v)) / 5;
    return [c + Math.cos(a) * r * k, c + Math.sin(a) * r * k];
  });
}

export function Radar({ branches }: { branches: SimulationBranch[] }) {
  const c = SIZE / 2;
  const r = SIZE * 0.38;
  const n = DIMENSIONS.length;
  const axis = (i: number, k: number) => {
    const a = -Math.PI / 2 + (2 * Math.PI * i) / n;
    return [c + Math.cos(a) * k, c + Math.sin(a) * k] as const;
  };
  return (
    <svg width={SIZE} height={SIZE} viewBox={`0 0 ${SIZE} ${SIZE}`} role="img" aria-label="评分雷达图" className="kv-sim-radar">
      {[1, 2, 3].map((g) => (
        <polygon key={g} points={DIMENSIONS.map((_, i) => axis(i, (r * g) / 3).join(',')).join(' ')} fill="none" stroke="currentColor" strokeOpacity={0.2} />
      ))}
      {DIMENSIONS.map(([key, label], i) => {
        const [x, y] = axis(i, r);
        const [lx, ly] = axis(i, r + 24);
        return (
          <g key={key}>
            <line x1={c} y1={c} x2={x} y2={y} stroke="currentColor" strokeOpacity={0.2} />
            <text x={lx} y={ly} textAnchor="middle" dominantBaseline="middle" fontSize={11} fill="currentColor">
              {label}
            </text>
          </g>
        );
      })}
      {branches.map((b, bi) => {
        const scores = branchDimensionScores(b);
        const pts = radarPoints(DIMENSIONS.map(([k]) => scores[k]));
        const color = BRANCH_COLORS[bi % BRANCH_COLORS.length];
        return (
          <g key={b.id} data-testid="radar-polygon">
            <polygon points={pts.map((p) => p.join(',')).join(' ')} fill={color} fillOpacity={0.15} stroke={color} strokeWidth={2} />
            {pts.map(([x, y], i) => (
              <circle key={i} cx={x} cy={y} r={3} fill={color} />
            ))}
          </g>
        );
      })}
    </svg>
  );
}

function Scores({ branches }: { branches: SimulationBranch[] }) {
  const rows = branches.map(branchDimensionScores);
  return (
    <div>
      <Radar branches={branches} />
      <div className="kv-sim-row">
        {branches.map((b, i) => (
          <span key={b.id} style={{ color: BRANCH_COLORS[i] }}>
            ● {b.name}
          </span>
        ))}
      </div>
      <table className="kv-sim-table">
        <thead>
          <tr>
            <th>维度</th>
            {branches.map((b, i) => (
              <th key={b.id} style={{ color: BRANCH_COLORS[i] }}>
                {b.name}
              </th>
            ))}
            <th>最大差异</th>
          </tr>
        </thead>
        <tbody>
          {DIMENSIONS.map(([key, label]) => {
            const values = rows.map((r) => r[key]);
            const max = Math.max(...values);
            const diff = Math.round((max - Math.min(...values)) * 10) / 10;
            return (
              <tr key={key}>
                <td>{label}</td>
                {values.map((v, i) => (
                  <td key={i} style={v === max && diff > 0 ? { color: BRANCH_COLORS[i], fontWeight: 600 } : undefined}>
                    {v}
                  </td>
                ))}
                <td>{diff > 0 ? `+${diff}` : '-'}</td>
              </tr>
            );
          })}
          <tr>
            <td>综合评分</td>
            {branches.map((b) => (
              <td key={b.id}>{b.score.overallScore}</td>
            ))}
            <td>+{Math.round((Math.max(...branches.map((b) => b.score.overallScore)) - Math.min(...branches.map((b) => b.score.overallScore))) * 10) / 10}</td>
          </tr>
        </tbody>
      </table>
    </div>
  );
}

function Timelines({ branches }: { branches: SimulationBranch[] }) {
  return (
    <div className="kv-sim-columns">
      {branches.map((b, bi) => {
        const rounds = [...new Set(b.timelineEvents.map((e) => e.round))].sort((x, y) => x - y);
        return (
          <div key={b.id} className="kv-sim-column">
            <h4 style={{ color: BRANCH_COLORS[bi] }}>{b.name}</h4>
            <small>综合 {b.score.overallScore} 分</small>
            {b.timelineEvents.length === 0 ? <p className="kv-sim-empty">暂无事件</p> : null}
            {rounds.map((r) => {
              const list = b.timelineEvents.filter((e) => e.round === r);
              return (
                <div key={r}>
                  <strong>
                    第 {r + 1} 轮 · {list.length} 条事件
                  </strong>
                  {list.map((e) => (
                    <div key={e.id}>
                      <span style={{ color: BRANCH_COLORS[bi] }}>{e.actorName}</span> {e.targetName ? `对 ${e.targetName} ` : ''}
                      {panelActLabel(e.actionType)}：{e.content}
                    </div>
                  ))}
                </div>
              );
            })}
          </div>
        );
      })}
    </div>
  );
}

function KeyDiffs({ a, b }: { a: SimulationBranch; b: SimulationBranch }) {
  const worker = useSimulationWorker();
  const [diff, setDiff] = useState<BranchDiff | null>(null);
  useEffect(() => {
    let live = true;
    setDiff(null);
    void worker.calcBranchDiff(a, b).then((d) => live && setDiff(d));
    return () => {
      live = false;
    };
  }, [worker, a, b]);
  if (!diff) return <p className="kv-sim-muted">分析中...</p>;
  const names = [a.name, b.name];
  const best = [a, b][diff.bestBranchIdx];
  const other = diff.bestBranchIdx === 0 ? 1 : 0;
  const dimLines = diff.dimensionDiffs.filter((d) => d.diff > 0);
  return (
    <div className="kv-sim-diffs">
      <h4>评分差异最大的 3 个维度</h4>
      {diff.dimensionDiffs.map((d, i) => (
        <div key={d.key}>
          {i + 1}. {dimensionLabel(d.key)} — {d.maxBranchName} 领先 {d.maxValue} vs {d.minValue}
        </div>
      ))}
      <h4>基础数据对比</h4>
      <div>
        事件数量 {diff.eventCounts[0]} / {diff.eventCounts[1]} 条
      </div>
      <div>
        角色数量 {diff.characterCounts[0]} / {diff.characterCounts[1]} 人
      </div>
      <div data-testid="sim-divergence">分岔轮次 {diff.divergenceRound > 0 ? `第 ${diff.divergenceRound} 轮开始` : '无明显分岔'}</div>
      <h4>角色好感度差异最大的 3 对</h4>
      {diff.topSentimentDiffs.length === 0 ? <p>暂无数据</p> : null}
      {diff.topSentimentDiffs.map((d, i) => (
        <div key={d.charId}>
          {i + 1}. {d.charName} — {d.maxBranch} 最高 ({d.values.map((v) => v.toFixed(0)).join(' / ')})
        </div>
      ))}
      <h4>推荐结论：综合推荐 {best.name}</h4>
      <div>主要优势：</div>
      {dimLines.map((d, i) => (
        <div key={d.key}>
          {i + 1}. {dimensionLabel(d.key)}更出色（{d.maxValue} vs {d.minValue}）
        </div>
      ))}
      {diff.eventCounts[diff.bestBranchIdx] >= diff.eventCounts[other] ? (
        <div>
          {dimLines.length + 1}. 事件数量更丰富（{diff.eventCounts[diff.bestBranchIdx]} 条）
        </div>
      ) : null}
      <small className="kv-sim-muted">{names.join(' · ')}</small>
    </div>
  );
}

export function CompareScreen() {
  const all = useSimulationStore((s) => s.branches);
  const ids = useSimulationStore((s) => s.compareBranchIds);
  const [tab, setTab] = useState('评分对比');
  const chosen = ids.map((id) => all.find((b) => b.id === id)).filter((b): b is SimulationBranch => !!b);
  if (chosen.length < 2) return <p className="kv-sim-empty">请选择至少 2 个分支进行对比</p>;
  return (
    <div className="kv-sim-compare" data-testid="sim-compare">
      <div className="kv-sim-row">
        <button type="button" onClick={() => useSimulationStore.getState().setCompareMode(false)}>
          返回分支管理
        </button>
        {chosen.map((b, i) => (
          <strong key={b.id} style={{ color: BRANCH_COLORS[i] }}>
            {b.name}
          </strong>
        ))}
      </div>
      <div className="kv-sim-tabs" role="tablist">
        {['评分对比', '时间线对比', '关键差异'].map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} className={tab === t ? 'is-active' : ''} onClick={() => setTab(t)}>
            {t}
          </button>
        ))}
      </div>
      {tab === '评分对比' ? <Scores branches={chosen} /> : tab === '时间线对比' ? <Timelines branches={chosen} /> : <KeyDiffs a={chosen[0]} b={chosen[1]} />}
    </div>
  );
}
