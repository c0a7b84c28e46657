// The table of tasks and the built-in skills each must use. Order matters: it breaks ties when
// two aliases of equal length match one request.

export type TaskRouteStage = 'outline' | 'review' | 'drafting';

export interface TaskRoute {
  task: string;
  aliases: readonly string[];
  primarySkills: readonly string[];
  supportingSkills: readonly string[];
  stage: TaskRouteStage;
  missingPolicy: 'diagnose_and_continue';
}

function route(
  task: string,
  aliases: string[],
  primarySkills: string[],
  supportingSkills: string[],
  stage: TaskRouteStage,
): TaskRoute {
  return { task, aliases, primarySkills, supportingSkills, stage, missingPolicy: 'diagnose_and_continue' };
}

export const SKILL_TASK_ROUTES: readonly TaskRoute[] = [
  route('chapter_outline', ['章节细纲', '章纲', '章纲完善', '细纲', '逐章拆解'], ['zhanggangjiegouhua', 'chapter-outline-builder'], [
    'chapter-attribute-positioning',
    'chapter-keyword-conditions',
    'chapter-four-beat-flow',
    'chapter-emotion-curve',
    'chapter-visual-detail',
    'chapter-foreshadow-hook',
    'chapter-outline-assembler',
  ], 'outline'),
  route('character_design', ['人物小传', '人物设定'], ['character-design'], ['supporting-cast', 'relationship-emotion'], 'outline'),
  route('faction_setting', ['组织势力设定', '势力设定'], ['faction-system'], [], 'outline'),
  route('power_setting', ['力量体系', '能力体系'], ['power-system'], [], 'outline'),
  route('golden_finger', ['金手指设定', '系统设定'], ['idea-market-positioning', 'power-system'], [], 'outline'),
  route('world_setting', ['背景设定', '世界观设定'], ['world-rules'], [], 'outline'),
  route('map_setting', ['地理设定', '地点设定', '地图'], ['world-rules', 'map-progression'], [], 'outline'),
  route('foreshadowing', ['伏笔计划', '伏笔审查'], ['foreshadowing-suspense'], [], 'outline'),
  route('master_outline', ['故事大纲', '总纲'], ['outline-master-builder'], ['outline-final-assembler'], 'outline'),
  route('volume_outline', ['卷纲', '分卷大纲'], ['juangangzhedieshu', 'story-goal-ladder', 'outline-master-builder'], ['outline-final-assembler'], 'outline'),
  route('outline_quality', ['大纲质量检查'], ['outline-quality-check'], [], 'review'),
  route('long_form_drafting', ['编写章节', '续写章节', '长篇正文'], ['long-form-drafting'], [], 'drafting'),
  route('short_form_drafting', ['短篇正文', '知乎短篇', '世情短篇'], ['short-form-drafting'], [], 'drafting'),
  route('combat_scene', ['战斗场景', '动作场景'], ['combat-action'], [], 'drafting'),
  route('dialogue_scene', ['对话场景', '情绪对话'], ['dialogue-emotion'], [], 'drafting'),
  route('anti_ai_polish', ['正文去 AI 味', '正文去AI味', '最终去 AI 味', '最终去AI味'], ['anti-ai-polish'], [], 'review'),
];

/** A route's primary then supporting skill names. */
export function routeSkillNames(r: TaskRoute): string[] {
  return [...r.primarySkills, ...r.supportingSkills];
}

/** The skill names the routes use that are not among `names`, each once, in table order. */
export function findUnknownRouteSkillNames(names: Iterable<string>): string[] {
  const known = new Set(names);
  const seen = new Set<string>();
  for (const r of SKILL_TASK_ROUTES) for (const n of routeSkillNames(r)) seen.add(n);
  return [...seen].filter((n) => !known.has(n));
}
