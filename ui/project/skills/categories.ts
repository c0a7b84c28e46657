// The nine default skill categories and the keyword rules that place any skill in one of them.
// Keyword matching is a plain case-sensitive substring test, so the writing keywords carry both
// spellings of 去AI.
import type { WritingSkill } from './writing-skill';

export type SkillCategoryKey =
  | 'writing'
  | 'outline'
  | 'setting'
  | 'character'
  | 'worldbuilding'
  | 'faction'
  | 'foreshadowing'
  | 'map'
  | 'topic';

export interface SkillCategory {
  id: string;
  name: string;
}

const TABLE: ReadonlyArray<readonly [SkillCategoryKey, string, readonly string[]]> = [
  ['writing', '正文', ['正文', '去ai', '去AI', '改写', '润色', '场景描写', '对话', '转场', '情绪渲染', '金句']],
  ['outline', '大纲', ['大纲', '卷纲', '章纲', '细纲', '章节计划', '下一章计划', '章节承接', '承接', '主线', '剧情', '节奏', '钩子', '悬念', '冲突']],
  ['setting', '设定', ['设定', '规则', '体系', '素材', '能力', '金手指']],
  ['character', '角色', ['人物', '角色', '男主', '女主', '男配', '女配', '反派', '动机', '出场']],
  ['worldbuilding', '世界观', ['世界观', '世界规则', '世界构建']],
  ['faction', '势力', ['势力', '组织', '阵营', '门派', '家族']],
  ['foreshadowing', '伏笔', ['伏笔', '线索', '回收']],
  ['map', '地图', ['地图', '地点', '换地图', '新地图']],
  ['topic', '题材', ['题材', '男频', '女频', '玄幻', '修仙', '都市', '系统流', '规则怪谈', '悬疑', '世情', '知乎短篇', '豪门', '总裁', '追妻']],
];

export const SKILL_CATEGORY_IDS = Object.fromEntries(
  TABLE.map(([key]) => [key, `skill-category:${key}`]),
) as Readonly<Record<SkillCategoryKey, string>>;

export const DEFAULT_SKILL_CATEGORIES: readonly SkillCategory[] = TABLE.map(([key, name]) => ({
  id: SKILL_CATEGORY_IDS[key],
  name,
}));

export const SKILL_CATEGORY_KEYWORDS = Object.fromEntries(
  TABLE.map(([key, , words]) => [key, words]),
) as Readonly<Record<SkillCategoryKey, readonly string[]>>;

/** The order inference tries the keys: the narrower categories before the broad ones. */
export const SKILL_CATEGORY_ORDER: readonly SkillCategoryKey[] = [
  'worldbuilding',
  'foreshadowing',
  'character',
  'faction',
  'map',
  'setting',
  'topic',
  'outline',
  'writing',
];

const KEY_BY_ID = new Map<string, SkillCategoryKey>(TABLE.map(([key]) => [SKILL_CATEGORY_IDS[key], key]));

function firstKeyIn(text: string): SkillCategoryKey | null {
  for (const key of SKILL_CATEGORY_ORDER) {
    if (SKILL_CATEGORY_KEYWORDS[key].some((word) => text.includes(word))) return key;
  }
  return null;
}

type Categorisable = Pick<WritingSkill, 'categoryId' | 'name' | 'tags' | 'description'>;

export function inferSkillCategory(skill: Categorisable): SkillCategoryKey | null {
  const declared = KEY_BY_ID.get(skill.categoryId);
  if (declared) return declared;
  return firstKeyIn([skill.name, ...skill.tags].join('\n')) ?? firstKeyIn(skill.description);
}

export function filterSkillsByCategory<T extends Categorisable>(skills: readonly T[], key: SkillCategoryKey): T[] {
  return skills.filter((skill) => inferSkillCategory(skill) === key);
}

export function filterSkillsByCategories<T extends Categorisable>(
  skills: readonly T[],
  keys: ReadonlySet<SkillCategoryKey>,
): T[] {
  return skills.filter((skill) => {
    const key = inferSkillCategory(skill);
    return key !== null && keys.has(key);
  });
}
