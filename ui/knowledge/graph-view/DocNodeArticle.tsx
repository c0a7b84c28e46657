// One node of the graph document: label, kind, link count, badge and state chip; expanded, its
// relation summary, related events, state changes and technical information.
import type { WikiGraphEdge, WikiGraphNode } from '../graph-model';
import { docKindLabel, nodeRelations, RISK_STATES, stateTone, type StateChange } from './document-model';

const time = (ms: number) => new Date(ms).toTimeString().slice(0, 8);

export function DocNodeArticle(props: {
  number: string;
  node: WikiGraphNode;
  edges: readonly WikiGraphEdge[];
  byId: ReadonlyMap<string, WikiGraphNode>;
  state: string | null;
  changes: readonly StateChange[];
  expanded: boolean;
  onToggle: () => void;
  onCycle: () => void;
  onEdit: () => void;
  children?: React.ReactNode;
}) {
  const { node, state } = props;
  const risk = RISK_STATES[node.type];
  const rel = props.expanded ? nodeRelations(node, props.edges, props.byId) : null;
  const tone = state ? stateTone(state) : null;
  return (
    <article className="kv-doc-node" data-node-id={node.id} data-tone={tone ?? undefined}>
      <div className="kv-doc-node-head" onClick={props.onToggle}>
        <span className="kv-doc-num">{props.number}</span>
        <button
          type="button"
          className="kv-doc-node-title"
          aria-expanded={props.expanded}
          onClick={(e) => {
            e.stopPropagation();
            props.onToggle();
          }}
        >
          {node.label}
        </button>
        <span className="kv-graph-muted">{docKindLabel(node.type)}</span>
        <span className="kv-graph-muted">·</span>
        <span className="kv-graph-muted">{`${node.linkCount} 条关联`}</span>
        {risk && <span className="kv-doc-badge">{risk.badge}</span>}
        {state && (
          <button
            type="button"
            className="kv-doc-state"
            data-tone={tone ?? undefined}
            onClick={(e) => {
              e.stopPropagation();
              props.onCycle();
            }}
          >
            {state}
          </button>
        )}
      </div>
      {props.expanded && rel && (
        <div className="kv-doc-node-body">
          <button type="button" className="kv-graph-btn" onClick={props.onEdit}>
            编辑档案
          </button>
          <h5>关系摘要</h5>
          {rel.summary.length ? (
            <ul>
              {rel.summary.map((s) => (
                <li key={s.relation}>
                  {s.relation}：{s.others.join('、')}
                </li>
              ))}
            </ul>
          ) : (
            <p className="kv-graph-muted">暂无可用于写作参考的关系摘要。</p>
          )}
          <h5>相关事件</h5>
          {rel.events.length ? (
            <ul>
              {rel.events.map((ev, i) => (
                <li key={i}>
                  {ev.label}：{ev.relation}
                </li>
              ))}
            </ul>
          ) : (
            <p className="kv-graph-muted">暂无直接关联事件。</p>
          )}
          {props.changes.length > 0 && (
            <>
              <h5>状态变更记录</h5>
              <ul>
                {props.changes
                  .slice(-10)
                  .reverse()
                  .map((c, i) => (
                    <li key={i}>
                      {time(c.timestamp)} {c.from} → {c.to}
                    </li>
                  ))}
              </ul>
            </>
          )}
          <details>
            <summary>技术信息</summary>
            <h6>基础信息</h6>
            <p>节点类型：{node.type}</p>
            <p>关联数量：{node.linkCount}</p>
            <p>来源路径：{node.path || '暂无'}</p>
            <h6>关系网络</h6>
            {rel.table.length ? (
              <table>
                <thead>
                  <tr>
                    <th>关联对象</th>
                    <th>关系</th>
                    <th>方向</th>
                    <th>权重</th>
                  </tr>
                </thead>
                <tbody>
                  {rel.table.map((r, i) => (
                    <tr key={i}>
                      <td>{r.other}</td>
                      <td>{r.relation}</td>
                      <td>{r.direction}</td>
                      <td>{Math.round(r.weight * 100) / 100}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            ) : (
              <p className="kv-graph-muted">暂无已记录关系。</p>
            )}
          </details>
        </div>
      )}
      {props.children}
    </article>
  );
}
