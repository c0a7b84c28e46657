// The document display mode "小说图谱文档": the visible nodes grouped by theme, with risk states and
// quick filters, sort and search, relation summaries, the exported risk report and inline editing
// of each node's profile page.
import { useMemo, useState } from 'react';
import { normalizeComparablePath } from '../../lib/path-utils';
import { writeFileAtomic } from '../../project/fs';
import type { WikiGraphEdge, WikiGraphNode } from '../graph-model';
import { DocNodeArticle } from './DocNodeArticle';
import { docKindLabel, filterDocNodes, groupNodes, nextState, nodeState, QUICK_FILTERS, quickFilterCounts, riskReportText, writeStatusLine, type DocFilter, type StateChange } from './document-model';
import { loadProfileDraft, saveProfile, type ProfileDraft } from './profile';

const FIRST_FILTER: DocFilter = { kind: '', state: '', search: '', hideUnrelated: false, isolatedOnly: false, sort: 'default' };
const SAVE_HINT = '保存后会写入真实 wiki 档案页，并刷新图谱、脑图与可用检索内容。';

interface Editing {
  nodeId: string;
  draft: ProfileDraft | null;
  status: string;
  saving: boolean;
}

export function DocumentView({ nodes, edges, projectPath }: { nodes: readonly WikiGraphNode[]; edges: readonly WikiGraphEdge[]; projectPath: string }) {
  const [overrides, setOverrides] = useState<Map<string, string>>(new Map());
  const [changes, setChanges] = useState<StateChange[]>([]);
  const [groupIndex, setGroupIndex] = useState(0);
  const [filter, setFilter] = useState<DocFilter>(FIRST_FILTER);
  const [quick, setQuick] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [editing, setEditing] = useState<Editing | null>(null);
  const [exportStatus, setExportStatus] = useState('');

  const groups = useMemo(() => groupNodes(nodes), [nodes]);
  const byId = useMemo(() => new Map(nodes.map((n) => [n.id, n])), [nodes]);
  const ends = useMemo(() => new Set(edges.flatMap((e) => [e.source, e.target])), [edges]);
  const gi = Math.min(groupIndex, Math.max(0, groups.length - 1));
  const group = groups[gi];
  const groupNodesList = group?.nodes ?? [];
  const shown = useMemo(() => filterDocNodes(groupNodesList, edges, filter, overrides), [groupNodesList, edges, filter, overrides]);
  const counts = useMemo(() => quickFilterCounts(groupNodesList, overrides), [groupNodesList, overrides]);
  const pending = [...counts.values()].reduce((a, b) => a + b, 0);
  const isolatedCount = groupNodesList.filter((n) => !ends.has(n.id)).length;
  const kinds = [...new Set(groupNodesList.map((n) => n.type))];
  const states = [...new Set(groupNodesList.map((n) => nodeState(n, overrides)).filter((s): s is string => !!s))];

  const switchGroup = (i: number) => {
    setGroupIndex(i);
    setFilter((f) => ({ ...f, kind: '', state: '', isolatedOnly: false }));
    setQuick(null);
  };
  const applyQuick = (id: string) => {
    const q = QUICK_FILTERS.find((x) => x.id === id)!;
    if (quick === id) {
      setQuick(null);
      setFilter((f) => ({ ...f, kind: '', state: '' }));
    } else {
      setQuick(id);
      setFilter((f) => ({ ...f, kind: q.kind, state: q.state }));
    }
  };
  const cycle = (node: WikiGraphNode) => {
    const from = nodeState(node, overrides);
    const to = from === null ? null : nextState(node.type, from);
    if (!from || !to) return;
    setOverrides((m) => new Map(m).set(node.id, to));
    setChanges((c) => [...c, { nodeId: node.id, from, to, timestamp: Date.now() }]);
    setEditing((ed) => (ed && ed.nodeId === node.id && ed.draft && !ed.draft.readError ? { ...ed, draft: { ...ed.draft, text: writeStatusLine(ed.draft.text, to) } } : ed));
  };
  const edit = async (node: WikiGraphNode) => {
    setExpanded((s) => new Set(s).add(node.id));
    setEditing({ nodeId: node.id, draft: null, status: SAVE_HINT, saving: false });
    requestAnimationFrame(() => document.querySelector(`[data-node-id="${CSS.escape(node.id)}"]`)?.scrollIntoView({ block: 'start', behavior: 'smooth' }));
    const draft = await loadProfileDraft(projectPath, node);
    setEditing((ed) => (ed?.nodeId === node.id ? { ...ed, draft, status: !draft ? '档案路径不在知识库内，无法编辑。' : (draft.readError ?? SAVE_HINT) } : ed));
  };
  const save = async () => {
    if (!editing?.draft || editing.draft.readError) return;
    setEditing({ ...editing, saving: true });
    try {
      const status = await saveProfile(editing.draft, projectPath);
      setEditing((ed) => (ed ? { ...ed, saving: false, status } : ed));
    } catch (err) {
      setEditing((ed) => (ed ? { ...ed, saving: false, status: (err instanceof Error && err.message) || '保存节点档案页失败' } : ed));
    }
  };
  const exportReport = async () => {
    try {
      await writeFileAtomic(`${normalizeComparablePath(projectPath)}/wiki/risk-report.md`, riskReportText(nodes, overrides, new Date()));
      setExportStatus('已导出到 wiki/risk-report.md');
    } catch (err) {
      setExportStatus(`导出报告失败：${(err instanceof Error && err.message) || String(err)}`);
    }
  };

  return (
    <div className="kv-doc" data-testid="graph-document">
      <div className="kv-doc-card">
        <h2>小说图谱文档</h2>
        <p className="kv-graph-muted">本文档由当前小说档案页自动生成；需要长期生效的修改，可在对应节点段落内直接编辑真实档案页。</p>
      </div>
      <div className="kv-doc-card">
        <h3>
          当前分类风险统计{pending > 0 && <span className="kv-graph-muted">{`（共 ${pending} 项待处理）`}</span>}
        </h3>
        <div className="kv-doc-quick">
          {QUICK_FILTERS.filter((q) => (counts.get(q.id) ?? 0) > 0).map((q) => (
            <button key={q.id} type="button" className="kv-doc-quick-card" data-tone={q.tone} aria-pressed={quick === q.id} onClick={() => applyQuick(q.id)}>
              <span>{q.label}</span>
              <strong>{counts.get(q.id)}</strong>
            </button>
          ))}
          {pending === 0 && <p className="kv-graph-muted">当前分类暂无待处理风险项。</p>}
        </div>
        <div className="kv-doc-actions">
          {quick && (
            <button type="button" className="kv-graph-btn" onClick={() => applyQuick(quick)}>
              清除筛选
            </button>
          )}
          <button type="button" className="kv-graph-btn" onClick={() => void exportReport()}>
            导出报告
          </button>
          {exportStatus && <span className="kv-graph-muted">{exportStatus}</span>}
        </div>
      </div>
      <div className="kv-doc-tabs" role="tablist">
        {groups.map((g, i) => (
          <button key={g.title} type="button" role="tab" aria-selected={i === gi} onClick={() => switchGroup(i)}>
            {g.title} <span className="kv-graph-muted">{g.nodes.length}</span>
          </button>
        ))}
      </div>
      <div className="kv-doc-controls">
        <label>
          节点类型
          <select value={filter.kind} onChange={(e) => setFilter({ ...filter, kind: e.target.value })}>
            <option value="">全部类型</option>
            {kinds.map((k) => (
              <option key={k} value={k}>
                {docKindLabel(k)}
              </option>
            ))}
          </select>
        </label>
        <label>
          状态
          <select value={filter.state} onChange={(e) => setFilter({ ...filter, state: e.target.value })}>
            <option value="">全部状态</option>
            {states.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
        <label>
          排序方式
          <select value={filter.sort} onChange={(e) => setFilter({ ...filter, sort: e.target.value as DocFilter['sort'] })}>
            <option value="default">默认顺序</option>
            <option value="links-desc">关联最多</option>
            <option value="links-asc">关联最少</option>
            <option value="title">标题排序</option>
          </select>
        </label>
        <input type="search" placeholder="搜索节点标题或来源路径" value={filter.search} onChange={(e) => setFilter({ ...filter, search: e.target.value })} />
        <label>
          <input type="checkbox" checked={filter.hideUnrelated} onChange={(e) => setFilter({ ...filter, hideUnrelated: e.target.checked, isolatedOnly: e.target.checked ? false : filter.isolatedOnly })} />
          隐藏无关系节点
        </label>
        <button
          type="button"
          className="kv-graph-btn"
          aria-pressed={filter.isolatedOnly}
          disabled={isolatedCount === 0}
          onClick={() => setFilter({ ...filter, isolatedOnly: !filter.isolatedOnly, hideUnrelated: filter.isolatedOnly ? filter.hideUnrelated : false })}
        >
          只看孤立节点
        </button>
        <span className="kv-graph-muted">{`当前显示 ${shown.length} / ${groupNodesList.length} 个节点`}</span>
        <span className="kv-graph-muted">{`孤立节点 ${isolatedCount} 个`}</span>
        <button type="button" className="kv-graph-link" onClick={() => setExpanded(new Set(shown.map((n) => n.id)))}>
          全部展开
        </button>
        <button type="button" className="kv-graph-link" onClick={() => setExpanded(new Set())}>
          全部收起
        </button>
      </div>
      {group && (
        <section className="kv-doc-group">
          <h3>
            {gi + 1}. {group.title}
          </h3>
          {shown.length === 0 && <p className="kv-graph-muted">{filter.isolatedOnly ? '当前分类暂无孤立节点。' : '当前筛选下暂无节点。'}</p>}
          {shown.map((n, i) => (
            <DocNodeArticle
              key={n.id}
              number={`${gi + 1}.${i + 1}`}
              node={n}
              edges={edges}
              byId={byId}
              state={nodeState(n, overrides)}
              changes={changes.filter((c) => c.nodeId === n.id)}
              expanded={expanded.has(n.id) || editing?.nodeId === n.id}
              onToggle={() => setExpanded((s) => (s.has(n.id) ? new Set([...s].filter((x) => x !== n.id)) : new Set(s).add(n.id)))}
              onCycle={() => cycle(n)}
              onEdit={() => void edit(n)}
            >
              {editing?.nodeId === n.id && (
                <div className="kv-doc-edit">
                  <strong>{`正在编辑：${n.label}`}</strong>
                  <p className="kv-graph-muted">档案路径：{editing.draft?.path ?? ''}</p>
                  <textarea
                    value={editing.draft?.text ?? ''}
                    disabled={!editing.draft || !!editing.draft.readError}
                    onChange={(e) => setEditing({ ...editing, draft: editing.draft ? { ...editing.draft, text: e.target.value } : null })}
                    rows={14}
                  />
                  <p className="kv-doc-edit-status" data-error={!!editing.draft?.readError || undefined}>
                    {editing.status}
                  </p>
                  <div className="kv-doc-actions">
                    <button type="button" className="kv-graph-btn" onClick={() => setEditing(null)}>
                      取消编辑
                    </button>
                    <button type="button" className="kv-graph-btn kv-graph-primary" disabled={!editing.draft || !!editing.draft.readError || editing.saving} onClick={() => void save()}>
                      {editing.saving ? '保存中...' : '保存档案'}
                    </button>
                  </div>
                </div>
              )}
            </DocNodeArticle>
          ))}
        </section>
      )}
    </div>
  );
}
