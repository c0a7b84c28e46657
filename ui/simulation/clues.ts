// What the observation panels compute from the run on screen: the clue board (who knows which
// event or rumour), the rumour filters and a rumour's family tree, and the act labels and phrases.
import type { Rumor, SimulationAgent, TimelineEvent } from './records';

export const PANEL_ACT_LABELS: Record<string, string> = {
  evaluate: '评价',
  pushPlot: '推动',
  observe: '观察',
  react: '反应',
  speak: '对话',
  ally: '示好',
  confront: '对抗',
  conceal: '隐瞒',
  investigate: '调查',
  act: '行动',
  decide: '决策',
  conflict: '冲突',
  cooperate: '合作',
  withhold: '隐瞒',
};
export const panelActLabel = (type: string) => PANEL_ACT_LABELS[type] ?? type;

export const ACT_ICONS: Record<string, string> = {
  evaluate: '💭',
  pushPlot: '⚡',
  observe: '👁',
  react: '↩',
  speak: '💬',
  ally: '🤝',
  confront: '⚔',
  conceal: '🙊',
  investigate: '🔍',
  act: '▶',
  decide: '⚖',
  conflict: '💥',
  cooperate: '🔗',
  withhold: '🤐',
};
export const actIcon = (type: string) => ACT_ICONS[type] ?? '•';

const PHRASES: Record<string, [string, string | null, string]> = {
  // type: [without target, with target ({t} replaced), connector before a clickable target]
  evaluate: ['心中评价', null, '评价'],
  pushPlot: ['推动事态', null, '推动'],
  observe: ['观察到', null, '观察到'],
  react: ['做出反应', '对 {t} 的反应', '对'],
  speak: ['说', '对 {t} 说', '对'],
  ally: ['寻求合作', '向 {t} 示好', '向'],
  confront: ['采取对抗姿态', '与 {t} 对抗', '与'],
  conceal: ['隐瞒内心', null, '隐瞒'],
  investigate: ['调查', null, '调查'],
};

export function actPhrase(type: string, target?: string): string {
  const p = PHRASES[type] ?? ['行动', null, '对'];
  return target && p[1] ? p[1].replace('{t}', target) : p[0];
}
export const actConnector = (type: string) => (PHRASES[type] ?? ['', null, '对'])[2];

export interface ClueItem {
  id: string;
  type: 'event' | 'rumor';
  nodeIndex: number;
  round: number;
  timestamp: number;
  title: string;
  content: string;
  actorName: string;
  targetName?: string;
  knowAgents: string[];
  unknowAgents: string[];
  isSecret: boolean;
}

const ms = (iso: string) => {
  const t = Date.parse(iso);
  return Number.isFinite(t) ? t : 0;
};

export function buildClues(events: readonly TimelineEvent[], rumors: readonly Rumor[], agents: ReadonlyMap<string, Pick<SimulationAgent, 'name'>>): ClueItem[] {
  const ids = [...agents.keys()];
  const out: ClueItem[] = [];
  for (const e of events) {
    if (!e.content.trim()) continue;
    const know = ids.filter((id) => e.observableBy.includes(id));
    out.push({
      id: `ev_${e.id}`,
      type: 'event',
      nodeIndex: e.nodeIndex,
      round: e.round,
      timestamp: ms(e.timestamp),
      title: panelActLabel(e.actionType),
      content: e.content,
      actorName: e.actorName,
      ...(e.targetName ? { targetName: e.targetName } : {}),
      knowAgents: know,
      unknowAgents: ids.filter((id) => !e.observableBy.includes(id)),
      isSecret: know.length < ids.length && know.length <= 2,
    });
  }
  for (const r of rumors) {
    const source = r.sourceId ? agents.get(r.sourceId)?.name : undefined;
    const spreader = r.spreadBy ? agents.get(r.spreadBy)?.name : undefined;
    const know = ids.filter((id) => r.observableBy.includes(id));
    out.push({
      id: `rumor_${r.id}`,
      type: 'rumor',
      nodeIndex: r.nodeIndex,
      round: r.round,
      timestamp: ms(r.timestamp),
      title: source ? `传闻（源自${source}）` : '传闻',
      content: r.content,
      actorName: spreader ?? source ?? '',
      knowAgents: know,
      unknowAgents: ids.filter((id) => !r.observableBy.includes(id)),
      isSecret: r.observableBy.length <= 2,
    });
  }
  return out.sort((a, b) => a.nodeIndex - b.nodeIndex || a.round - b.round || a.timestamp - b.timestamp);
}

export interface ClueFilter {
  type: 'all' | 'event' | 'rumor';
  agentId: string | null;
  nodeIndex: number | null;
  onlyUnknown: boolean;
}

export function filterClues(clues: readonly ClueItem[], f: ClueFilter): ClueItem[] {
  return clues.filter((c) => {
    if (f.type !== 'all' && c.type !== f.type) return false;
    if (f.nodeIndex !== null && c.nodeIndex !== f.nodeIndex) return false;
    if (f.agentId) return f.onlyUnknown ? c.unknowAgents.includes(f.agentId) : c.knowAgents.includes(f.agentId);
    return true;
  });
}

export type RumorFilter = 'all' | 'unverified' | 'verified' | 'debunked';

export function filterRumors(rumors: readonly Rumor[], f: RumorFilter): Rumor[] {
  return rumors.filter((r) => {
    const verified = r.verifiedBy.length > 0;
    if (f === 'unverified') return !verified;
    if (f === 'verified') return verified && r.distortion < 0.5;
    if (f === 'debunked') return verified && r.distortion >= 0.5;
    return true;
  });
}

export interface RumorTreeNode {
  rumor: Rumor;
  children: RumorTreeNode[];
}

/** The tree of the chosen rumour's line: from its first rumour down through every retelling. */
export function rumorFamilyTree(rumors: readonly Rumor[], chosenId: string): RumorTreeNode | null {
  const byId = new Map(rumors.map((r) => [r.id, r]));
  let root = byId.get(chosenId);
  if (!root) return null;
  const seen = new Set<string>([root.id]);
  while (root.parentId && byId.has(root.parentId) && !seen.has(root.parentId)) {
    root = byId.get(root.parentId)!;
    seen.add(root.id);
  }
  const children = new Map<string, Rumor[]>();
  for (const r of rumors) if (r.parentId) children.set(r.parentId, [...(children.get(r.parentId) ?? []), r]);
  const visited = new Set<string>();
  const build = (r: Rumor): RumorTreeNode => {
    visited.add(r.id);
    return { rumor: r, children: (children.get(r.id) ?? []).filter((c) => !visited.has(c.id)).map(build) };
  };
  return build(root);
}

export function distortionColor(d: number): string {
  return d < 0.3 ? '#16a34a' : d < 0.6 ? '#d97706' : '#dc2626';
}
