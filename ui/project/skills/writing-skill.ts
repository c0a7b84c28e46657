// The writing skill record every skill library and the built-in catalogue share, and the label
// tables of its kinds, stages and modes. Records from files or older releases pass through
// normalizeWritingSkill before anything reads them, so no caller has to guard field by field.

export const SKILL_KIND_LABELS = {
  style: '风格',
  structure: '结构',
  planning: '计划',
  review: '审稿',
  rewrite: '改写',
  output: '输出',
  knowledge: '知识',
} as const;

export const SKILL_STAGE_LABELS = {
  planning: '计划',
  drafting: '正文',
  review: '审稿',
  rewrite: '改写',
  output: '输出',
} as const;

export const SKILL_MODE_LABELS = {
  fast: '快速',
  standard: '标准',
  strict: '严格',
} as const;

export type SkillKind = keyof typeof SKILL_KIND_LABELS;
export type SkillStage = keyof typeof SKILL_STAGE_LABELS;
export type SkillMode = keyof typeof SKILL_MODE_LABELS;
export type WritingSkillSource = 'built-in' | 'project' | 'uploaded' | 'linked';

export interface WritingSkill {
  id: string;
  name: string;
  description: string;
  kind: SkillKind[];
  stages: SkillStage[];
  modes: SkillMode[];
  content: string;
  source: WritingSkillSource;
  linkedPath?: string;
  priority: number;
  tags: string[];
  categoryId: string;
  createdAt?: number;
  updatedAt?: number;
}

function knownMembers<K extends string>(value: unknown, table: Readonly<Record<K, string>>, fallback: K[]): K[] {
  if (!Array.isArray(value)) return [...fallback];
  const out: K[] = [];
  for (const item of value) {
    if (typeof item === 'string' && Object.hasOwn(table, item) && !out.includes(item as K)) out.push(item as K);
  }
  return out.length > 0 ? out : [...fallback];
}

function trimmedText(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

/** Whatever a file or a caller handed in, as a well-formed writing skill. */
export function normalizeWritingSkill(input: unknown, now: () => number = Date.now): WritingSkill {
  const raw = (typeof input === 'object' && input !== null ? input : {}) as Record<string, unknown>;
  const source: WritingSkillSource =
    raw.source === 'built-in' || raw.source === 'uploaded' || raw.source === 'linked' ? raw.source : 'project';
  const priority =
    typeof raw.priority === 'number' && Number.isFinite(raw.priority)
      ? Math.min(100, Math.max(1, Math.round(raw.priority)))
      : 50;
  const tags: string[] = [];
  if (Array.isArray(raw.tags)) {
    for (const tag of raw.tags) {
      const t = typeof tag === 'string' ? tag.trim() : '';
      if (t && !tags.includes(t)) tags.push(t);
    }
  }
  const skill: WritingSkill = {
    id: trimmedText(raw.id) || `project:${now()}`,
    name: trimmedText(raw.name) || '未命名 Skill',
    description: trimmedText(raw.description),
    kind: knownMembers(raw.kind, SKILL_KIND_LABELS, ['style']),
    stages: knownMembers(raw.stages, SKILL_STAGE_LABELS, ['rewrite', 'output']),
    modes: knownMembers(raw.modes, SKILL_MODE_LABELS, ['standard', 'strict']),
    // trim() also drops a leading byte-order mark, which the shipped documents may carry.
    content: trimmedText(raw.content),
    source,
    priority,
    tags,
    categoryId: typeof raw.categoryId === 'string' ? raw.categoryId : '',
  };
  if (source === 'linked' && typeof raw.linkedPath === 'string') skill.linkedPath = raw.linkedPath;
  if (typeof raw.createdAt === 'number') skill.createdAt = raw.createdAt;
  if (typeof raw.updatedAt === 'number') skill.updatedAt = raw.updatedAt;
  return skill;
}
