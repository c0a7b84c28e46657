// The panels drawn over the graph canvas: filter panel, legend, insights and the node menu.
import { useMemo, useState } from 'react';
import { GRAPH_MODE_LABELS, GRAPH_MODE_PRESETS, type GraphMode, type KnowledgeGap, type SurprisingConnection, type WikiGraph, type WikiGraphNode } from '../graph-model';
import { BASE_LEGEND_KINDS, COMMUNITY_COLORS, graphKindLabel, KIND_COLORS, NOVEL_LEGEND_KINDS, type UserFilter } from './graph-draw';

const kindCounts = (nodes: readonly WikiGraphNode[]) => {
  const m = new Map<string, number>();
  for (const n of nodes) m.set(n.type, (m.get(n.type) ?? 0) + 1);
  return m;
};

export function FilterPanel(props: {
  graph: WikiGraph;
  visible: { nodes: WikiGraphNode[]; edges: unknown[] };
  mode: GraphMode;
  novelMode: boolean;
  filter: UserFilter;
  onChange: (f: UserFilter) => void;
  onReset: () => void;
}) {
  const { graph, visible, mode, filter, onChange } = props;
  const preset = GRAPH_MODE_PRESETS[mode];
  const counts = useMemo(() => kindCounts(graph.nodes), [graph]);
  const hint = `（当前模式：${GRAPH_MODE_LABELS[mode]}）`;
  // Every mode preset sets both quick filters, so they show the preset's value and stay locked.
  const toggleType = (kind: string) => {
    const next = new Set(filter.hiddenTypes);
    if (next.has(kind)) next.delete(kind);
    else next.add(kind);
    onChange({ ...filter, hiddenTypes: next });
  };
  const hiddenNodes = graph.nodes.filter((n) => filter.hiddenNodeIds.has(n.id));
  return (
    <aside className="kv-graph-panel kv-graph-filters" aria-label="关系图过滤器">
      <div className="kv-graph-panel-head">
        <strong>关系图过滤器</strong>
        <button type="button" className="kv-graph-link" onClick={props.onReset}>
          重置
        </button>
      </div>
      <h4>快速过滤</h4>
      <label>
        <input type="checkbox" checked={preset.hideStructural} disabled readOnly /> 隐藏索引/概述/日志 <span className="kv-graph-muted">{hint}</span>
      </label>
      <label>
        <input type="checkbox" checked={preset.hideIsolated} disabled readOnly /> 隐藏孤立节点 <span className="kv-graph-muted">{hint}</span>
      </label>
      <h4>最大链接数</h4>
      <input
        type="number"
        min={0}
        placeholder="全部"
        value={filter.maxLinks ?? ''}
        onChange={(e) => onChange({ ...filter, maxLinks: e.target.value === '' ? undefined : Math.max(0, Number(e.target.value) || 0) })}
      />
      <p className="kv-graph-muted">隐藏链接数超过此值的节点</p>
      <h4>节点类型</h4>
      {[...counts].map(([kind, n]) => (
        <label key={kind}>
          <input type="checkbox" checked={!filter.hiddenTypes.has(kind)} onChange={() => toggleType(kind)} /> {graphKindLabel(kind, props.novelMode)} <span className="kv-graph-muted">{n}</span>
        </label>
      ))}
      {hiddenNodes.length > 0 && (
        <>
          <h4>已隐藏节点</h4>
          {hiddenNodes.map((n) => (
            <div key={n.id} className="kv-graph-hidden-row">
              <span>{n.label}</span>
              <button
                type="button"
                className="kv-graph-link"
                onClick={() => onChange({ ...filter, hiddenNodeIds: new Set([...filter.hiddenNodeIds].filter((x) => x !== n.id)) })}
              >
                显示
              </button>
            </div>
          ))}
        </>
      )}
      <p className="kv-graph-muted">{`显示 ${visible.nodes.length}/${graph.nodes.length} 个页面和 ${visible.edges.length}/${graph.edges.length} 条链接。`}</p>
    </aside>
  );
}

export function GraphLegend(props: {
  graph: WikiGraph;
  /** The nodes drawn now: a kind's count says how many of its pages are on the canvas. */
  visibleNodes: readonly WikiGraphNode[];
  colorMode: 'type' | 'community';
  novelMode: boolean;
  filter: UserFilter;
  onChange: (f: UserFilter) => void;
}) {
  const { graph, visibleNodes, colorMode, novelMode, filter, onChange } = props;
  const [open, setOpen] = useState(true);
  const counts = useMemo(() => kindCounts(graph.nodes), [graph]);
  const drawn = useMemo(() => kindCounts(visibleNodes), [visibleNodes]);
  const toggle = (kind: string) => {
    const next = new Set(filter.hiddenTypes);
    if (next.has(kind)) next.delete(kind);
    else next.add(kind);
    onChange({ ...filter, hiddenTypes: next });
  };
  const groups = novelMode
    ? [
        { title: '小说节点类型', kinds: NOVEL_LEGEND_KINDS },
        { title: '基础节点类型', kinds: BASE_LEGEND_KINDS },
      ]
    : [{ title: '', kinds: BASE_LEGEND_KINDS }];
  return (
    <div className="kv-graph-legend">
      <div className="kv-graph-panel-head">
        <button type="button" className="kv-graph-link" onClick={() => setOpen(!open)} aria-expanded={open}>
          {open ? '▼' : '▶'} {colorMode === 'type' ? '节点类型' : '社区'}
        </button>
        {colorMode === 'type' && filter.hiddenTypes.size > 0 && (
          <button type="button" className="kv-graph-link" onClick={() => onChange({ ...filter, hiddenTypes: new Set() })}>
            显示全部
          </button>
        )}
      </div>
      {open && colorMode === 'type' &&
        groups.map((g) => {
          const present = g.kinds.filter((k) => counts.has(k));
          if (!present.length) return null;
          return (
            <div key={g.title || 'base'}>
              {g.title && <h4>{g.title}</h4>}
              {present.map((k) => (
                <div key={k} className="kv-graph-legend-row" title="双击切换可见性" onDoubleClick={() => toggle(k)} data-hidden={filter.hiddenTypes.has(k)}>
                  <i style={{ background: KIND_COLORS[k] ?? KIND_COLORS.other }} />
                  <span>{graphKindLabel(k, novelMode)}</span>
                  <span className="kv-graph-muted">{filter.hiddenTypes.has(k) ? counts.get(k) : (drawn.get(k) ?? 0)}</span>
                  {filter.hiddenTypes.has(k) && <span className="kv-graph-muted">已隐藏</span>}
                </div>
              ))}
            </div>
          );
        })}
      {open &&
        colorMode === 'community' &&
        graph.communities.map((c) => (
          <div key={c.id} className="kv-graph-legend-row" title={c.topNodes.join('、')}>
            <i style={{ background: COMMUNITY_COLORS[c.id % 12] }} />
            <span>{c.topNodes[0] ?? `簇 ${c.id}`}</span>
            <span className="kv-graph-muted">{c.nodeCount}</span>
            {c.cohesion < 0.15 && c.nodeCount >= 3 && (
              <span className="kv-graph-warn" title={`凝聚度偏低：${c.cohesion.toFixed(2)}`}>
                !
              </span>
            )}
          </div>
        ))}
    </div>
  );
}

export function InsightsPanel(props: { surprising: SurprisingConnection[]; gaps: KnowledgeGap[]; onHighlight: (ids: ReadonlySet<string>) => void; onDismiss: (key: string) => void; onClose?: () => void }) {
  return (
    <aside className="kv-graph-panel kv-graph-insights" aria-label="洞察">
      <div className="kv-graph-panel-head">
        <strong>洞察</strong>
        {props.onClose && (
          <button type="button" className="kv-graph-link" aria-label="关闭" onClick={props.onClose}>
            ×
          </button>
        )}
      </div>
      <h4>意外连接</h4>
      {props.surprising.length === 0 && <p className="kv-graph-muted">暂无</p>}
      {props.surprising.map((s) => (
        <div key={s.key} className="kv-graph-insight">
          <button type="button" className="kv-graph-insight-main" onClick={() => props.onHighlight(new Set([s.source.id, s.target.id]))}>
            <span>
              {s.source.label} ↔ {s.target.label}
            </span>
            <span className="kv-graph-muted">{s.reasons.join('；')}</span>
          </button>
          <button type="button" className="kv-graph-link" aria-label="移除" onClick={() => props.onDismiss(s.key)}>
            ×
          </button>
        </div>
      ))}
      <h4>知识缺口</h4>
      {props.gaps.length === 0 && <p className="kv-graph-muted">暂无</p>}
      {props.gaps.map((g, i) => (
        <button key={`${g.type}-${i}`} type="button" className="kv-graph-insight-main" onClick={() => props.onHighlight(new Set(g.nodeIds))}>
          <span>{g.title}</span>
          <span className="kv-graph-muted">{g.description}</span>
          <span className="kv-graph-muted">{g.suggestion}</span>
        </button>
      ))}
    </aside>
  );
}

export function NodeMenu(props: { node: WikiGraphNode; graph: WikiGraph; x: number; y: number; novelMode: boolean; onProfile: () => void; onHide: () => void }) {
  const { node, graph } = props;
  const related = useMemo(() => {
    const byId = new Map(graph.nodes.map((n) => [n.id, n]));
    const out: Array<{ dir: '→' | '←'; label: string }> = [];
    for (const e of graph.edges) {
      if (e.source === node.id) out.push({ dir: '→', label: byId.get(e.target)?.label ?? e.target });
      else if (e.target === node.id) out.push({ dir: '←', label: byId.get(e.source)?.label ?? e.source });
    }
    return out;
  }, [graph, node.id]);
  return (
    <div className="kv-graph-menu" role="menu" style={{ left: props.x, top: props.y }} onContextMenu={(e) => e.preventDefault()}>
      <strong className="kv-graph-menu-title">{node.label}</strong>
      <div className="kv-graph-muted">{`${node.linkCount} 条关联`}</div>
      {props.novelMode && (
        <>
          <span className="kv-graph-chip" style={{ borderColor: KIND_COLORS[node.type] ?? KIND_COLORS.other, color: KIND_COLORS[node.type] ?? KIND_COLORS.other }}>
            {graphKindLabel(node.type, true)}
          </span>
          <ul className="kv-graph-menu-related">
            {related.slice(0, 8).map((r, i) => (
              <li key={i}>
                {r.dir} {r.label}
              </li>
            ))}
            {related.length > 8 && <li className="kv-graph-muted">+{related.length - 8}</li>}
          </ul>
        </>
      )}
      <button type="button" role="menuitem" onClick={props.onProfile}>
        编辑真实档案页
      </button>
      <button type="button" role="menuitem" onClick={props.onHide}>
        隐藏此节点
      </button>
    </div>
  );
}
