// The small story graph a snapshot implies: node and relation vocabulary, the folding of
// character nicknames into one canonical name, and the rule by which a model-given name may
// become an entity page file.
import type { ChapterSnapshot } from './snapshot';

export const NODE_TYPE_LABELS = {
  character: '人物',
  location: '地点',
  organization: '组织',
  item: '物品',
  event: '事件',
  chapter: '章节',
  outline: '大纲',
  foreshadowing: '伏笔',
  secret: '秘密',
  conflict: '冲突',
  'timeline-point': '时间点',
  'canon-rule': '正史规则',
  concept: '概念',
} as const;
export type NodeType = keyof typeof NODE_TYPE_LABELS;

export const RELATION_LABELS: Record<string, string> = {
  APPEARS_IN: '出场于',
  HAPPENS_IN: '发生于',
  BELONGS_TO: '属于',
  HAS_ITEM: '持有',
  ENEMY_OF: '敌对',
  ALLY_OF: '合作',
  SUSPECTS: '怀疑',
  HIDES_FROM: '隐瞒',
  KNOWS: '知道',
  DOES_NOT_KNOW: '不知道',
  ADVANCES_FORESHADOWING: '推进伏笔',
  RESOLVES_FORESHADOWING: '回收伏笔',
  CREATES_FORESHADOWING: '新增伏笔',
  CAUSES: '导致',
  REVEALS: '揭示',
  AFFECTS: '影响',
  LOCATED_AT: '位于',
};

/** The relation list the extraction prompt names. */
export const RELATION_LIST = Object.values(RELATION_LABELS).join('|');

export interface GraphNode {
  id: string;
  label: string;
  type: NodeType;
}

export interface GraphEdge {
  source: string;
  target: string;
  relation: string;
}

function uniq(list: string[]): string[] {
  return [...new Set(list)];
}

function aliasTable(s: ChapterSnapshot): Map<string, string[]> {
  const table = new Map<string, string[]>();
  for (const [k, v] of Object.entries(s.characterAliases ?? {})) {
    const key = k.trim();
    if (!key) continue;
    const aliases = uniq(v.map((a) => a.trim()).filter((a) => a && a !== key));
    table.set(key, uniq([...(table.get(key) ?? []), ...aliases]));
  }
  return table;
}

function canonicalizer(table: Map<string, string[]>): (name: string) => string {
  const to = new Map<string, string>();
  for (const [key, aliases] of table) {
    for (const a of aliases) if (!to.has(a)) to.set(a, key);
  }
  for (const key of table.keys()) to.set(key, key);
  return (name) => {
    const t = name.trim();
    return to.get(t) ?? t;
  };
}

export function foldCharacterAliases(s: ChapterSnapshot): ChapterSnapshot {
  if (!s.characterAliases || !Object.keys(s.characterAliases).length) return s;
  const table = aliasTable(s);
  const canon = canonicalizer(table);
  const characters = uniq([...s.characters.map(canon), ...table.keys()]).filter(Boolean);
  const out: ChapterSnapshot = { ...s, characters, characterAliases: Object.fromEntries(table) };
  if (s.characterDetails) {
    const details: Record<string, Record<string, unknown>> = {};
    for (const [name, d] of Object.entries(s.characterDetails)) {
      const c = canon(name);
      details[c] = { ...(details[c] ?? {}), ...(d ?? {}) };
    }
    out.characterDetails = details;
  }
  out.graphNodes = uniq(
    s.graphNodes.map((node) => {
      const m = /^character:(.*)$/i.exec(node);
      if (m) return `character:${canon(m[1])}`;
      if (/^[^:]+:/.test(node)) return node;
      const c = canon(node);
      return c !== node.trim() ? `character:${c}` : node;
    }),
  );
  return out;
}

export function snapshotGraphNodes(snapshot: ChapterSnapshot): GraphNode[] {
  const s = foldCharacterAliases(snapshot);
  const nodes: GraphNode[] = [];
  const add = (type: NodeType, names: string[]) => names.forEach((n) => nodes.push({ id: `${type}:${n}`, label: n, type }));
  add('character', s.characters);
  add('location', s.locations);
  add('organization', s.organizations);
  add('item', s.items);
  add('event', s.events);
  nodes.push({ id: `chapter:${s.chapterNumber}`, label: `第${s.chapterNumber}章`, type: 'chapter' });
  return nodes;
}

const LABEL_TO_RELATION = new Map(Object.entries(RELATION_LABELS).map(([k, v]) => [v, k]));

export function normalizeRelation(relation: string): string {
  const r = relation.trim();
  if (!r) return 'AFFECTS';
  const upper = r.toUpperCase();
  if (upper in RELATION_LABELS) return upper;
  return LABEL_TO_RELATION.get(r) ?? r;
}

export function snapshotGraphEdges(snapshot: ChapterSnapshot): GraphEdge[] {
  const s = foldCharacterAliases(snapshot);
  const nodes = snapshotGraphNodes(s);
  const lookup = new Map<string, string>();
  for (const n of nodes) {
    lookup.set(n.id, n.id);
    if (!lookup.has(n.label)) lookup.set(n.label, n.id);
  }
  for (const [key, aliases] of aliasTable(s)) {
    for (const name of [key, ...aliases]) {
      if (!lookup.has(name)) lookup.set(name, `character:${key}`);
      lookup.set(`character:${name}`, `character:${key}`);
    }
  }
  const chapter = `chapter:${s.chapterNumber}`;
  const edges: GraphEdge[] = [];
  for (const c of s.characters) edges.push({ source: `character:${c}`, target: chapter, relation: 'APPEARS_IN' });
  for (const l of s.locations) edges.push({ source: chapter, target: `location:${l}`, relation: 'HAPPENS_IN' });
  for (const o of s.organizations) edges.push({ source: `organization:${o}`, target: chapter, relation: 'APPEARS_IN' });
  for (const i of s.items) edges.push({ source: `item:${i}`, target: chapter, relation: 'APPEARS_IN' });
  const resolve = (name: string): string => {
    const t = name.trim();
    const bare = t.replace(/\s*(?:\([^()]*\)|（[^（）]*）)\s*$/, '').trim();
    for (const candidate of [t, bare]) {
      const id = lookup.get(candidate);
      if (id) return id;
    }
    if (/^[A-Za-z-]+:/.test(t)) return t;
    return bare;
  };
  for (const line of s.graphEdges) {
    const parts = line.split('->');
    if (parts.length !== 3) continue;
    const source = resolve(parts[0]);
    const target = resolve(parts[2]);
    if (!source || !target) continue;
    edges.push({ source, target, relation: normalizeRelation(parts[1]) });
  }
  return edges;
}

const PREFIXES: Array<[NodeType, string[]]> = [
  ['character', ['character', '人物']],
  ['location', ['location', '地点']],
  ['organization', ['organization', '组织']],
  ['item', ['item', '物品']],
  ['event', ['event', '事件']],
  ['outline', ['outline', '大纲']],
  ['foreshadowing', ['foreshadowing', '伏笔']],
  ['secret', ['secret', '秘密']],
  ['conflict', ['conflict', '冲突']],
  ['timeline-point', ['timeline-point', '时间点']],
  ['canon-rule', ['canon-rule', '正史']],
];

const KEYWORDS: Array<[NodeType, string[]]> = [
  ['character', ['人物', '角色', '主角', '配角', '反派']],
  ['location', ['地点', '城市', '王国', '山脉', '森林', '河流', '海洋']],
  ['organization', ['组织', '门派', '宗门', '家族', '势力', '帝国', '王国', '联盟']],
  ['item', ['物品', '武器', '法宝', '丹药', '卷轴', '神器']],
  ['event', ['事件', '战争', '战役', '大会', '试炼', '婚礼', '葬礼']],
  ['outline', ['大纲']],
  ['foreshadowing', ['伏笔', '悬念']],
  ['secret', ['秘密', '真相', '揭露']],
  ['conflict', ['冲突', '对抗', '竞争']],
  ['timeline-point', ['时间线', '年表', '纪元']],
  ['canon-rule', ['规则', '正史', '设定']],
];

export function classifyNodeId(id: string): NodeType {
  const t = id.trim();
  if (/^第\d+章/.test(t) || /^Chapter \d+/i.test(t)) return 'chapter';
  const lower = t.toLowerCase();
  for (const [type, prefixes] of PREFIXES) {
    if (prefixes.some((p) => lower.startsWith(`${p}:`) || lower.startsWith(`${p}：`))) return type;
  }
  for (const [type, words] of KEYWORDS) if (words.some((w) => t.includes(w))) return type;
  return 'concept';
}

const ENTITY_NAME_FORBIDDEN = /[，。；：？！“”‘’（）《》【】<>]/;
// Model-given names become file names: nothing that can leave the entities folder or that the
// file systems refuse (separators, dot names, control characters, reserved characters and
// device names).
const UNSAFE_FILE_CHARS = /[/\\:*?"<>|\u0000-\u001f\u007f]/;
const DEVICE_NAMES = /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³])(\..*)?$/i;

export function isSafeEntityFileName(name: string): boolean {
  const t = name.trim();
  if (!t || t !== name) return false;
  if (t.startsWith('.') || t.includes('..')) return false;
  if (UNSAFE_FILE_CHARS.test(t) || DEVICE_NAMES.test(t)) return false;
  return true;
}

/** A name may own an entity page: a valid entity name that is also a safe file name. */
export function isValidEntityName(name: string): boolean {
  const t = name.trim();
  return !!t && t.length <= 32 && !ENTITY_NAME_FORBIDDEN.test(t) && isSafeEntityFileName(t);
}

/** The page of an entity, or null when the name cannot be one; the path never leaves the folder. */
export function entityPagePath(projectPath: string, name: string): string | null {
  const t = name.trim();
  if (!isSafeEntityFileName(t)) return null;
  const folder = `${projectPath}/wiki/entities/`;
  const path = `${folder}${t}.md`;
  return path.startsWith(folder) && !path.slice(folder.length).includes('/') ? path : null;
}
