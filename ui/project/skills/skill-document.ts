// Turns the skill documents of the skill tree into catalogue records: the front matter gives name
// and description, the family folder gives profile and category. A document that does not parse is
// left out rather than shown half-read.
import { SKILL_CATEGORY_IDS } from './categories';
import { normalizeWritingSkill, type SkillKind, type SkillStage, type WritingSkill } from './writing-skill';

export interface SkillFrontMatter {
  name: string;
  description: string;
}

/** name and description of a document, or null when its front matter is missing or incomplete. */
export function parseSkillFrontMatter(text: string): SkillFrontMatter | null {
  const lines = text.replace(/^\uFEFF/, '').split('\n');
  if (!/^---\s*$/.test(lines[0] ?? '')) return null;
  const end = lines.findIndex((line, i) => i > 0 && line.startsWith('---'));
  if (end < 0) return null;
  const block = lines.slice(1, end);
  const value = (key: string): string => {
    const line = block.find((l) => l.startsWith(`${key}:`));
    return line === undefined ? '' : line.slice(key.length + 1).trim();
  };
  const name = value('name');
  const description = value('description');
  return name && description ? { name, description } : null;
}

/** The folder directly under RovizUze/ in a document's path, or empty. */
export function skillFamilyOfPath(path: string): string {
  const m = /RovizUze\/([^/]+)\//.exec(path.replace(/\\/g, '/'));
  return m ? m[1] : '';
}

interface FamilyProfile {
  kind: SkillKind[];
  stages: SkillStage[];
  priority: number;
  categoryId: string;
}

const OUTLINE = SKILL_CATEGORY_IDS.outline;

const FAMILY_PROFILES: Readonly<Record<string, FamilyProfile>> = {
  DagangSkill: { kind: ['planning', 'structure'], stages: ['planning', 'output'], priority: 12, categoryId: OUTLINE },
  ZhanggangSkill: { kind: ['planning', 'structure'], stages: ['planning', 'output'], priority: 14, categoryId: OUTLINE },
  QualitySkill: { kind: ['planning', 'output'], stages: ['planning', 'output'], priority: 16, categoryId: OUTLINE },
  TicaiSkill: { kind: ['knowledge', 'planning'], stages: ['planning'], priority: 18, categoryId: SKILL_CATEGORY_IDS.topic },
  SheDingSkill: { kind: ['knowledge', 'structure'], stages: ['planning'], priority: 24, categoryId: SKILL_CATEGORY_IDS.setting },
  JueseSkill: { kind: ['knowledge', 'structure'], stages: ['planning'], priority: 24, categoryId: SKILL_CATEGORY_IDS.character },
  ZhengwenSkill: { kind: ['style', 'output'], stages: ['drafting', 'output'], priority: 28, categoryId: SKILL_CATEGORY_IDS.writing },
};

const OTHER_FAMILY: FamilyProfile = { kind: ['knowledge', 'structure'], stages: ['planning'], priority: 24, categoryId: '' };

/** The setting documents split over five categories by what their name says they design. */
function settingCategoryOf(name: string): string {
  if (name.includes('world-rules')) return SKILL_CATEGORY_IDS.worldbuilding;
  if (name.includes('faction')) return SKILL_CATEGORY_IDS.faction;
  if (name.includes('foreshadowing')) return SKILL_CATEGORY_IDS.foreshadowing;
  if (name.includes('map')) return SKILL_CATEGORY_IDS.map;
  return SKILL_CATEGORY_IDS.setting;
}

export function skillDocumentToRecord(path: string, text: string): WritingSkill | null {
  const front = parseSkillFrontMatter(text);
  if (!front) return null;
  const family = skillFamilyOfPath(path);
  const profile = FAMILY_PROFILES[family] ?? OTHER_FAMILY;
  return normalizeWritingSkill({
    id: `rovizuze:${front.name}`,
    name: front.name,
    description: front.description,
    kind: profile.kind,
    stages: profile.stages,
    modes: ['standard', 'strict'],
    content: text,
    source: 'built-in',
    priority: profile.priority,
    tags: [family, front.name],
    categoryId: family === 'SheDingSkill' ? settingCategoryOf(front.name) : profile.categoryId,
  });
}

/** Every document that parses, as a record, sorted by id. */
export function buildSkillDocumentRecords(documents: Readonly<Record<string, string>>): WritingSkill[] {
  const records: WritingSkill[] = [];
  for (const [path, text] of Object.entries(documents)) {
    const record = skillDocumentToRecord(path, text);
    if (record) records.push(record);
  }
  return records.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}
