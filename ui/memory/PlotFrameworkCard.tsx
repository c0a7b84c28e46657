// The memory center's read-only summary of the project's plot frameworks: how many there are, how
// they split between main and side lines and pacings, and the five changed last.
import type { PlotFramework } from '../project/book-analysis/plot-frameworks';

const PACING_LABEL: Record<string, string> = { tight: '紧凑', standard: '标准', loose: '舒缓' };

export interface PlotFrameworkStats {
  total: number;
  main: number;
  sub: number;
  unrated: number;
  tight: number;
  standard: number;
  loose: number;
  recent: PlotFramework[];
}

export function plotFrameworkStats(frameworks: readonly PlotFramework[]): PlotFrameworkStats {
  const count = (pick: (f: PlotFramework) => boolean) => frameworks.filter(pick).length;
  return {
    total: frameworks.length,
    main: count((f) => f.line === 'main'),
    sub: count((f) => f.line === 'sub'),
    unrated: count((f) => !f.pacing),
    tight: count((f) => f.pacing === 'tight'),
    standard: count((f) => f.pacing === 'standard'),
    loose: count((f) => f.pacing === 'loose'),
    recent: [...frameworks].sort((a, b) => b.updatedAt - a.updatedAt).slice(0, 5),
  };
}

export function PlotFrameworkCard({ frameworks }: { frameworks: readonly PlotFramework[] }) {
  const s = plotFrameworkStats(frameworks);
  return (
    <section className="kv-mc-card kv-mc-frameworks" data-ui="plot-framework-card">
      <h2>剧情框架统计</h2>
      <dl className="kv-mc-framework-counts">
        {(
          [
            ['框架总数', s.total],
            ['主线', s.main],
            ['支线', s.sub],
            ['未评定节奏', s.unrated],
          ] as const
        ).map(([label, n]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{n}</dd>
          </div>
        ))}
      </dl>
      <p className="kv-mc-framework-chips">
        <span>紧凑 {s.tight}</span>
        <span>标准 {s.standard}</span>
        <span>舒缓 {s.loose}</span>
      </p>
      <h3>最近更新的框架</h3>
      <ul className="kv-mc-framework-list">
        {s.recent.map((f) => (
          <li key={f.id}>
            <strong>{f.title}</strong>
            <span>
              {f.line === 'sub' ? '支线' : '主线'} · {f.pacing ? PACING_LABEL[f.pacing] : '未评定'}
            </span>
          </li>
        ))}
      </ul>
      <p className="kv-mc-muted">剧情框架在拆书库提取后自动入库；此卡片为只读统计视图。</p>
    </section>
  );
}
