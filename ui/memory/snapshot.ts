// The chapter snapshot: what one chapter's (or outline's) extraction establishes, read tolerantly
// from whatever the model or an older file holds, and rendered as the Markdown twin of its file.
export type WarningType = 'entity_new' | 'canon_conflict';

export interface ValidationWarning {
  type: WarningType;
  message: string;
}

type DetailMap = Record<string, Record<string, unknown>>;

export interface ChapterSnapshot {
  chapterId: string;
  chapterNumber: number;
  chapterTitle?: string;
  summary: string;
  characters: string[];
  characterAliases?: Record<string, string[]>;
  locations: string[];
  organizations: string[];
  items: string[];
  events: string[];
  characterStateChanges: string[];
  relationshipChanges: string[];
  knowledgeChanges: string[];
  foreshadowingChanges: string[];
  newCanonFacts: string[];
  timelineEvents: string[];
  conflicts: string[];
  endingHook: string;
  graphNodes: string[];
  graphEdges: string[];
  sourceType?: 'chapter' | 'outline';
  sourceSequence?: number;
  revision?: number;
  snapshotId?: string;
  supersedes?: string;
  isHistorical?: boolean;
  entityIsNew?: Record<string, boolean>;
  validationWarnings?: ValidationWarning[];
  memorySyncedAt?: string;
  characterDetails?: DetailMap;
  locationDetails?: DetailMap;
  organizationDetails?: DetailMap;
  itemDetails?: DetailMap;
  eventDetails?: DetailMap;
}

export const LIST_FIELDS = [
  'characters',
  'locations',
  'organizations',
  'items',
  'events',
  'characterStateChanges',
  'relationshipChanges',
  'knowledgeChanges',
  'foreshadowingChanges',
  'newCanonFacts',
  'timelineEvents',
  'conflicts',
  'graphNodes',
  'graphEdges',
] as const;
export type ListField = (typeof LIST_FIELDS)[number];

const DETAIL_FIELDS = ['characterDetails', 'locationDetails', 'organizationDetails', 'itemDetails', 'eventDetails'] as const;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function textOf(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return '';
}

export function listOf(v: unknown): string[] {
  const raw = Array.isArray(v) ? v : v === undefined || v === null ? [] : [v];
  return raw.map((x) => textOf(x).trim()).filter(Boolean);
}

function numberOf(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string' && v.trim()) {
    const n = Number(v.trim());
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

const positive = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : undefined);

export function normalizeSnapshot(raw: unknown, defaultId?: string, defaultNumber?: number): ChapterSnapshot | null {
  if (!isObject(raw)) return null;
  const chapterNumber = numberOf(raw.chapterNumber) ?? (typeof defaultNumber === 'number' && Number.isFinite(defaultNumber) ? defaultNumber : 0);
  const chapterId = textOf(raw.chapterId).trim() || defaultId || `chapter-${chapterNumber}`;
  const lists = Object.fromEntries(LIST_FIELDS.map((f) => [f, listOf(raw[f])])) as Record<ListField, string[]>;
  const out: ChapterSnapshot = {
    chapterId,
    chapterNumber,
    summary: textOf(raw.summary),
    characters: lists.characters,
    locations: lists.locations,
    organizations: lists.organizations,
    items: lists.items,
    events: lists.events,
    characterStateChanges: lists.characterStateChanges,
    relationshipChanges: lists.relationshipChanges,
    knowledgeChanges: lists.knowledgeChanges,
    foreshadowingChanges: lists.foreshadowingChanges,
    newCanonFacts: lists.newCanonFacts,
    timelineEvents: lists.timelineEvents,
    conflicts: lists.conflicts,
    endingHook: textOf(raw.endingHook),
    graphNodes: lists.graphNodes,
    graphEdges: lists.graphEdges,
  };
  const title = textOf(raw.chapterTitle);
  if (title) out.chapterTitle = title;
  if (isObject(raw.characterAliases)) {
    const aliases: Record<string, string[]> = {};
    for (const [k, v] of Object.entries(raw.characterAliases)) {
      const key = k.trim();
      const list = listOf(v);
      if (key && list.length) aliases[key] = list;
    }
    if (Object.keys(aliases).length) out.characterAliases = aliases;
  }
  if (raw.sourceType === 'chapter' || raw.sourceType === 'outline') out.sourceType = raw.sourceType;
  const seq = positive(raw.sourceSequence);
  if (seq !== undefined) out.sourceSequence = seq;
  const rev = positive(raw.revision);
  if (rev !== undefined) out.revision = rev;
  for (const key of ['snapshotId', 'supersedes'] as const) {
    const t = textOf(raw[key]);
    if (t) out[key] = t;
  }
  if (typeof raw.isHistorical === 'boolean') out.isHistorical = raw.isHistorical;
  if (isObject(raw.entityIsNew)) {
    const map: Record<string, boolean> = {};
    for (const [k, v] of Object.entries(raw.entityIsNew)) if (k.trim()) map[k] = !!v;
    out.entityIsNew = map;
  }
  if (Array.isArray(raw.validationWarnings)) {
    const warnings = raw.validationWarnings
      .filter(isObject)
      .filter((w) => (w.type === 'entity_new' || w.type === 'canon_conflict') && textOf(w.message).trim())
      .map((w) => ({ type: w.type as WarningType, message: textOf(w.message).trim() }));
    if (warnings.length) out.validationWarnings = warnings;
  }
  const synced = textOf(raw.memorySyncedAt);
  if (synced) out.memorySyncedAt = synced;
  for (const key of DETAIL_FIELDS) if (isObject(raw[key])) out[key] = raw[key] as DetailMap;
  return out;
}

/** "007" for 7, "1234" for 1234, "outline-042" for −42. */
export function snapshotKey(n: number): string {
  const pad = String(Math.abs(n)).padStart(3, '0');
  return n < 0 ? `outline-${pad}` : pad;
}

/** The chapter number of a snapshot file key, or null when it is not one. */
export function numberOfSnapshotKey(key: string): number | null {
  const outline = /^outline-(\d+)$/.exec(key);
  if (outline) return -Number(outline[1]);
  return /^\d+$/.test(key) ? Number(key) : null;
}

function listSection(title: string, items: string[]): string[] {
  return [`## ${title}`, ...(items.length ? items.map((i) => `- ${i}`) : ['（无）']), ''];
}

export function renderSnapshotMarkdown(s: ChapterSnapshot): string {
  const lines = [`# 第${s.chapterNumber}章 快照`, '', '## 摘要', s.summary, ''];
  const sections: Array<[string, string[]]> = [
    ['出场人物', s.characters],
    ['出场地点', s.locations],
    ['出场组织', s.organizations],
    ['出场物品', s.items],
    ['关键事件', s.events],
    ['人物状态变化', s.characterStateChanges],
    ['人物关系变化', s.relationshipChanges],
    ['角色认知变化', s.knowledgeChanges],
    ['伏笔变化', s.foreshadowingChanges],
    ['新增正史设定', s.newCanonFacts],
    ['时间线事件', s.timelineEvents],
    ['冲突变化', s.conflicts],
  ];
  for (const [t, items] of sections) lines.push(...listSection(t, items));
  lines.push('## 结尾钩子', s.endingHook || '（无）', '');
  lines.push(...listSection('图谱节点', s.graphNodes), ...listSection('图谱关系边', s.graphEdges));
  if (s.validationWarnings?.length) lines.push('## 校验警告', ...s.validationWarnings.map((w) => `- [${w.type}] ${w.message}`), '');
  while (lines.length && lines[lines.length - 1] === '') lines.pop();
  return lines.join('\n');
}

/** The snapshot as stored: keys in the order of the record above. */
export function snapshotJson(s: ChapterSnapshot): string {
  const order: Array<keyof ChapterSnapshot> = [
    'chapterId',
    'chapterNumber',
    'chapterTitle',
    'summary',
    'characters',
    'characterAliases',
    'locations',
    'organizations',
    'items',
    'events',
    'characterStateChanges',
    'relationshipChanges',
    'knowledgeChanges',
    'foreshadowingChanges',
    'newCanonFacts',
    'timelineEvents',
    'conflicts',
    'endingHook',
    'graphNodes',
    'graphEdges',
    'sourceType',
    'sourceSequence',
    'revision',
    'snapshotId',
    'supersedes',
    'isHistorical',
    'entityIsNew',
    'validationWarnings',
    'memorySyncedAt',
    ...DETAIL_FIELDS,
  ];
  const out: Record<string, unknown> = {};
  for (const k of order) if (s[k] !== undefined) out[k] = s[k];
  return JSON.stringify(out, null, 2);
}
