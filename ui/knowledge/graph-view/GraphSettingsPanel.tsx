// The graph view's side-column panel: mode preset, display mode, colouring, labels, filter and
// edge toggles, the edge look, the counters, and the entry to the insights panel.
import { useWikiStore, type GraphEdgeStyle, type GraphLabelDisplayMode } from '../../project/wiki-store';
import { GRAPH_MODE_LABELS, isGraphMode, type GraphMode } from '../graph-model';
import { graphSettings, type GraphColorMode, type GraphDisplayMode } from './graph-settings';
import { useGraphViewStore } from './graph-view-store';
import './graph.css';

function Select<T extends string>({ label, value, options, onChange }: { label: string; value: T; options: Array<[T, string]>; onChange: (v: T) => void }) {
  return (
    <label className="kv-graph-setting">
      <span>{label}</span>
      <select value={value} onChange={(e) => onChange(e.target.value as T)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

export function GraphSettingsPanel() {
  const s = useWikiStore();
  const insightsOpen = useGraphViewStore((x) => x.insightsOpen);
  const mode: GraphMode = isGraphMode(s.graphMode) ? s.graphMode : 'overview';
  const stats = s.graphStats;
  return (
    <div className="kv-graph-settings" data-testid="graph-settings">
      <div className="kv-graph-panel-head">
        <strong>小说图谱</strong>
        <button type="button" className="kv-graph-link" disabled={!s.refreshGraph} onClick={() => s.refreshGraph?.()} title="刷新图谱" aria-label="刷新图谱">
          ⟳
        </button>
      </div>
      <Select label="图谱模式" value={mode} options={Object.entries(GRAPH_MODE_LABELS) as Array<[GraphMode, string]>} onChange={graphSettings.setMode} />
      <Select<GraphDisplayMode>
        label="显示模式"
        value={s.graphDisplayMode as GraphDisplayMode}
        options={[
          ['graph', '图谱'],
          ['document', '文档'],
          ['mindmap', '脑图'],
        ]}
        onChange={graphSettings.setDisplayMode}
      />
      <Select<GraphColorMode>
        label="颜色模式"
        value={s.graphColorMode as GraphColorMode}
        options={[
          ['type', '类型'],
          ['community', '社区'],
        ]}
        onChange={graphSettings.setColorMode}
      />
      <Select<GraphLabelDisplayMode>
        label="标签显示"
        value={s.graphLabelDisplayMode}
        options={[
          ['all', '全部标签'],
          ['auto', '智能标签'],
          ['focused', '重点标签'],
        ]}
        onChange={graphSettings.setLabelMode}
      />
      <div className="kv-graph-toggles">
        <button type="button" className="kv-graph-btn" aria-pressed={s.graphShowFilters} onClick={() => graphSettings.setShowFilters(!s.graphShowFilters)}>
          过滤器
        </button>
        <button type="button" className="kv-graph-btn" aria-pressed={s.graphShowEdgeControls} onClick={() => graphSettings.setShowEdgeControls(!s.graphShowEdgeControls)}>
          线条设置
        </button>
        <button type="button" className="kv-graph-btn" aria-pressed={insightsOpen} onClick={() => useGraphViewStore.getState().setInsightsOpen(!insightsOpen)}>
          洞察
        </button>
      </div>
      {s.graphShowEdgeControls && (
        <div className="kv-graph-edge-controls">
          <Select<GraphEdgeStyle>
            label="线型"
            value={s.graphEdgeStyle}
            options={[
              ['curve', '曲线避让'],
              ['arrow', '箭头'],
              ['line', '直线避让'],
            ]}
            onChange={graphSettings.setEdgeStyle}
          />
          <label className="kv-graph-setting">
            <span>线条颜色</span>
            <input type="color" value={s.graphEdgeColorHex} onChange={(e) => graphSettings.setEdgeColor(e.target.value)} />
          </label>
          <label className="kv-graph-setting">
            <span>线条强度</span>
            <input type="range" min={100} max={260} step={10} value={s.graphEdgeStrengthPercent} onChange={(e) => graphSettings.setEdgeStrength(Number(e.target.value))} />
            <span>{s.graphEdgeStrengthPercent}%</span>
          </label>
        </div>
      )}
      <div className="kv-graph-counters">
        <span>
          {stats.filteredNodeCount}/{stats.nodeCount} 页面
        </span>
        <span>
          {stats.filteredEdgeCount}/{stats.edgeCount} 链接
        </span>
        {stats.hiddenCount > 0 && <span>{stats.hiddenCount} 已隐藏</span>}
      </div>
    </div>
  );
}
