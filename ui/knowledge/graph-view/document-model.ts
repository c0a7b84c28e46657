// The graph document view without its page: groups, risk states and quick filters, the filter and
// sort order, relation summaries, the status line written into a profile page, the risk report,
// the profile page's path and new-page text, and the mind-map tree.
import { getFileName, normalizeComparablePath, normalizePath } from '../../lib/path-utils';
import type { WikiGraphEdge, WikiGraphNode } from '../graph-model';

export const DOC_GROUPS: ReadonlyArray<{ title: string; kinds: readonly string[] }> = [
  { title: '剧情事件', kinds: ['event', 'conflict', 'foreshadowing', 'secret', 'timeline-point', 'canon-rule', 'chapter', 'outline', 'source'] },
  { title: '重要角色', kinds: ['character'] },
  { title: '地点与场景', kinds: ['location'] },
  { title: '组织与势力', kinds: ['organization'] },
  { title: '关键物品', kinds: ['item'] },
  { title: '其他节点', kinds: ['entity', 'concept', 'query', 'synthesis', 'overview', 'comparison', 'other'] },
];

/** Groups with nodes, in table order; kinds in no group join the last group "其他节点". */
export function groupNodes(nodes: readonly WikiGraphNode[]): Array<{ title: string; nodes: WikiGraphNode[] }> {
  const buckets = DOC_GROUPS.map((g) => ({ title: g.title, nodes: [] as WikiGraphNode[] }));
  for (const n of nodes) {
    const i = DOC_GROUPS.findIndex((g) => g.kinds.includes(n.type));
    buckets[i < 0 ? DOC_GROUPS.length - 1 : i].nodes.push(n);
  }
  return buckets.filter((b) => b.nodes.length);
}

export const RISK_STATES: Readonly<Record<string, { states: readonly string[]; initial: string; badge: string }>> = {
  foreshadowing: { states: ['未回收', '推进中', '已回收'], initial: '未回收', badge: '需追踪' },
  secret: { states: ['未揭露', '部分揭露', '已揭露'], initial: '未揭露', badge: '需核对' },
  'canon-rule': { states: ['稳定', '疑似冲突'], initial: '稳定', badge: '不可违背' },
  'timeline-point': { states: ['正常', '疑似矛盾'], initial: '需校验', badge: '需校验' },
  conflict: { states: ['待推进', '推进中', '已解决'], initial: '待推进', badge: '需推进' },
};

export const RISK_KINDS = ['foreshadowing', 'secret', 'canon-rule', 'timeline-point', 'conflict'] as const;

export const QUICK_FILTERS: ReadonlyArray<{ id: string; label: string; kind: string; state: string; tone: 'orange' | 'red' }> = [
  { id: 'secret-unrevealed', label: '未揭露秘密', kind: 'secret', state: '未揭露', tone: 'orange' },
  { id: 'foreshadowing-unresolved', label: '未回收伏笔', kind: 'foreshadowing', state: '未回收', tone: 'orange' },
  { id: 'canon-rule-conflict', label: '疑似冲突规则', kind: 'canon-rule', state: '疑似冲突', tone: 'red' },
  { id: 'timeline-conflict', label: '疑似矛盾时间点', kind: 'timeline-point', state: '疑似矛盾', tone: 'red' },
  { id: 'conflict-pending', label: '待推进冲突', kind: 'conflict', state: '待推进', tone: 'orange' },
];

export function stateTone(state: string): 'red' | 'orange' | 'green' {
  if (state === '疑似冲突' || state === '疑似矛盾') return 'red';
  if (['未回收', '推进中', '未揭露', '部分揭露', '待推进'].includes(state)) return 'orange';
  return 'green';
}

export function nodeState(node: Pick<WikiGraphNode, 'id' | 'type'>, overrides: ReadonlyMap<string, string>): string | null {
  const risk = RISK_STATES[node.type];
  if (!risk) return null;
  return overrides.get(node.id) ?? risk.initial;
}

/** The next state in the kind's cycle; from a state outside the cycle, the first. */
export function nextState(kind: string, state: string): string | null {
  const risk = RISK_STATES[kind];
  if (!risk) return null;
  const i = risk.states.indexOf(state);
  return risk.states[(i + 1) % risk.states.length];
}

export const DOC_KIND_LABELS: Readonly<Record<string, string>> = {
  character: '人物', location: '地点', organization: '组织', item: '物品', event: '事件', chapter: '章节', outline: '大纲',
  foreshadowing: '伏笔', secret: '秘密', conflict: '冲突', 'timeline-point': '时间点', 'canon-rule': '正史规则', entity: '实体',
  concept: '概念', source: '素材', query: '问答记录', synthesis: '综合整理', overview: '总览', comparison: '对比', other: '其他',
};
export const docKindLabel = (kind: string) => DOC_KIND_LABELS[kind] ?? kind;

const DOC_RELATION_LABELS: Readonly<Record<string, string>> = {
  APPEARS_IN: '出场于', HAPPENS_IN: '发生于', KNOWS: '知晓', OWNS: '持有', BELONGS_TO: '隶属于', OPPOSES: '对立', SUPPORTS: '支持',
  AFFECTS: '影响', CAUSED_BY: '源于', FORESHADOWS: '伏笔指向', REVEALS: '揭示',
};
export const docRelationLabel = (relation?: string) => (relation ? (DOC_RELATION_LABELS[relation] ?? relation) : '关联');

export type DocSort = 'default' | 'links-desc' | 'links-asc' | 'title';

export interface DocFilter {
  kind: string;
  state: string;
  search: string;
  hideUnrelated: boolean;
  isolatedOnly: boolean;
  sort: DocSort;
}

const collator = new Intl.Collator('zh-CN');

export function filterDocNodes(nodes: readonly WikiGraphNode[], edges: readonly WikiGraphEdge[], f: DocFilter, overrides: ReadonlyMap<string, string>): WikiGraphNode[] {
  const ends = new Set<string>();
  for (const e of edges) {
    ends.add(e.source);
    ends.add(e.target);
  }
  const q = f.search.trim().toLowerCase();
  const out = nodes.filter(
    (n) =>
      (!f.kind || n.type === f.kind) &&
      (!f.state || nodeState(n, overrides) === f.state) &&
      (!q || `${n.label} ${n.path}`.toLowerCase().includes(q)) &&
      (!f.hideUnrelated || ends.has(n.id)) &&
      (!f.isolatedOnly || !ends.has(n.id)),
  );
  if (f.sort === 'links-desc') out.sort((a, b) => b.linkCount - a.linkCount || collator.compare(a.label, b.label));
  else if (f.sort === 'links-asc') out.sort((a, b) => a.linkCount - b.linkCount || collator.compare(a.label, b.label));
  else if (f.sort === 'title') out.sort((a, b) => collator.compare(a.label, b.label));
  return out;
}

export function quickFilterCounts(nodes: readonly WikiGraphNode[], overrides: ReadonlyMap<string, string>): Map<string, number> {
  const counts = new Map<string, number>();
  for (const q of QUICK_FILTERS) counts.set(q.id, nodes.filter((n) => n.type === q.kind && nodeState(n, overrides) === q.state).length);
  return counts;
}

export interface NodeRelations {
  /** Relation label → labels of the other ends. */
  summary: Array<{ relation: string; others: string[] }>;
  events: Array<{ label: string; relation: string }>;
  table: Array<{ other: string; relation: string; direction: '指向对方' | '来自对方'; weight: number }>;
}

export function nodeRelations(node: WikiGraphNode, edges: readonly WikiGraphEdge[], byId: ReadonlyMap<string, WikiGraphNode>): NodeRelations {
  const mine = edges.filter((e) => e.source === node.id || e.target === node.id);
  const summary = new Map<string, string[]>();
  const events: NodeRelations['events'] = [];
  const table: NodeRelations['table'] = [];
  for (const e of mine) {
    const outgoing = e.source === node.id;
    const other = byId.get(outgoing ? e.target : e.source);
    const otherLabel = other?.label ?? (outgoing ? e.target : e.source);
    const rel = docRelationLabel(e.relation);
    const list = summary.get(rel) ?? [];
    if (!list.includes(otherLabel)) list.push(otherLabel);
    summary.set(rel, list);
    if (other && ['event', 'chapter', 'outline'].includes(other.type) && events.length < 8) events.push({ label: otherLabel, relation: rel });
    if (table.length < 12) table.push({ other: otherLabel, relation: rel, direction: outgoing ? '指向对方' : '来自对方', weight: e.weight });
  }
  return { summary: [...summary].map(([relation, others]) => ({ relation, others })), events, table };
}

/** The page text with its status line set: the first "状态：" line replaced, else inserted after the
 * first level-1 heading and its empty lines, else at the top. */
export function writeStatusLine(text: string, state: string): string {
  const lines = text.split('\n');
  const at = lines.findIndex((l) => l.startsWith('状态：'));
  if (at >= 0) {
    lines[at] = `状态：${state}`;
    return lines.join('\n');
  }
  const h = lines.findIndex((l) => /^#\s/.test(l));
  if (h < 0) return [`状态：${state}`, '', ...lines].join('\n');
  let i = h + 1;
  while (i < lines.length && lines[i].trim() === '') i++;
  lines.splice(i, 0, `状态：${state}`, '');
  return lines.join('\n');
}

const isoDate = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

export interface StateChange {
  nodeId: string;
  from: string;
  to: string;
  timestamp: number;
}

export function riskReportText(nodes: readonly WikiGraphNode[], overrides: ReadonlyMap<string, string>, now: Date): string {
  const tracked = nodes.filter((n) => (RISK_KINDS as readonly string[]).includes(n.type));
  const lines = ['# 风险排查报告', '', `生成时间：${isoDate(now)}`, '', `共 ${tracked.length} 个风险追踪节点。`, ''];
  for (const n of tracked) {
    const initial = RISK_STATES[n.type].initial;
    const state = nodeState(n, overrides)!;
    lines.push(`## ${n.label}`, '', `- 类型：${docKindLabel(n.type)}`, '', `- 状态：${state}`, '');
    if (overrides.has(n.id) && state !== initial) lines.push(`- 变更：${initial} → ${state}`, '');
    if (n.path) lines.push(`- 档案：${n.path}`, '');
    lines.push('');
  }
  return lines.join('\n');
}

/** Characters a file name cannot hold become "-". */
export function safeProfileLabel(label: string): string {
  return label.replace(/[\\/:*?"<>|]/g, '-').trim() || '未命名节点';
}

/**
 * The node's own page when it lies inside the knowledge folder, else "wiki/entities/{safe label}.md";
 * a path outside the knowledge folder is never read or written (null).
 */
export function profilePath(projectPath: string, node: Pick<WikiGraphNode, 'label' | 'path'>): string | null {
  const wiki = `${normalizeComparablePath(projectPath)}/wiki`;
  const inside = (p: string) => {
    const parts = normalizePath(p).split('/');
    if (parts.some((s) => s === '..' || s === '.')) return false;
    return parts.join('/').startsWith(`${wiki}/`);
  };
  if (node.path) return inside(node.path) ? normalizePath(node.path) : null;
  const path = `${wiki}/entities/${safeProfileLabel(node.label)}.md`;
  return inside(path) && !safeProfileLabel(node.label).startsWith('.') ? path : null;
}

export const profilePageId = (path: string) => getFileName(path).replace(/\.md$/, '');

export function profileKindTag(kind: string): string {
  if (kind === 'timeline-point') return 'timeline';
  if (kind === 'canon-rule') return 'canon';
  return kind || 'entity';
}

export function newProfileText(node: Pick<WikiGraphNode, 'label' | 'type' | 'linkCount'>, now: Date): string {
  const tag = profileKindTag(node.type);
  return [
    '---', `title: ${node.label}`, `tags: [${tag}]`, `updated: ${now.toISOString().slice(0, 10)}`, '---', '',
    `# ${node.label}`, '', '## 基础信息', '', `- 类型：${tag}`, `- 关联数量：${node.linkCount}`, '',
    '## 事件记录', '', '- ', '', '## 人物关系', '', '- ', '', '## 补充设定', '', '- ', '',
  ].join('\n');
}

export interface MindMapNode {
  id: string;
  label: string;
  children: MindMapNode[];
}

export function mindMapTree(nodes: readonly WikiGraphNode[], edges: readonly WikiGraphEdge[], kindLabel: (kind: string) => string): MindMapNode {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const touching = new Map<string, WikiGraphEdge[]>();
  const note = (id: string, e: WikiGraphEdge) => {
    const list = touching.get(id) ?? [];
    if (list.length < 8) list.push(e);
    touching.set(id, list);
  };
  for (const e of edges) {
    note(e.source, e);
    if (e.target !== e.source) note(e.target, e);
  }
  const groups = new Map<string, MindMapNode>();
  for (const n of nodes) {
    const label = kindLabel(n.type);
    let g = groups.get(label);
    if (!g) {
      g = { id: `group:${label}`, label, children: [] };
      groups.set(label, g);
    }
    const children = (touching.get(n.id) ?? []).map((e, i) => {
        const other = e.source === n.id ? e.target : e.source;
        return { id: `${n.id}/${i}:${other}`, label: byId.get(other)?.label ?? other, children: [] };
      });
    g.children.push({ id: n.id, label: n.label, children });
  }
  return { id: 'root', label: '小说图谱', children: [...groups.values()] };
}
