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

// --- routing ------------------------------------------------------------------------------------

export const CHAPTER_WRITING_INTENTS: readonly string[] = ['write_chapter', 'continue_chapter', 'rewrite_chapter', 'polish_chapter'];
export const MIN_MENTION_NAME_LENGTH = 4;

/** What routing needs of a skill record. */
export interface RoutableSkill {
  id: string;
  name: string;
}

export interface SkillReference {
  skillId?: string;
  title?: string;
}

export function normalizeRouteText(text: string): string {
  return text.toLowerCase().replace(/[\s「」『』【】]/gu, '').trim();
}

export function findTaskRoute(task: string): TaskRoute | undefined {
  return SKILL_TASK_ROUTES.find((r) => r.task === task);
}

// Longest alias first; the sort is stable, so table order breaks ties.
const ALIASES_BY_LENGTH: ReadonlyArray<readonly [TaskRoute, string]> = SKILL_TASK_ROUTES.flatMap((r) =>
  r.aliases.map((a) => [r, normalizeRouteText(a)] as const),
).sort((a, b) => b[1].length - a[1].length);

export function matchTaskRouteInText(text: string): TaskRoute | undefined {
  const normalized = normalizeRouteText(text);
  if (!normalized) return undefined;
  return ALIASES_BY_LENGTH.find(([, alias]) => normalized.includes(alias))?.[0];
}

export function matchTaskRouteByAlias(text: string): TaskRoute | undefined {
  const normalized = normalizeRouteText(text);
  if (!normalized) return undefined;
  return SKILL_TASK_ROUTES.find((r) => r.aliases.some((a) => normalizeRouteText(a) === normalized));
}

export function uniqueNames(names: readonly string[]): string[] {
  return [...new Set(names)];
}

export function routeOutlineSkillNames(text: string): string[] {
  const r = matchTaskRouteInText(text);
  return r && r.stage !== 'drafting' ? routeSkillNames(r) : [];
}

const DRAFTING_EXTRAS: ReadonlyArray<readonly [string, readonly string[]]> = [
  ['combat_scene', ['战斗', '动作', '打斗', '追逐', '战争', '交火']],
  ['dialogue_scene', ['对话', '对白', '情绪对话']],
  ['anti_ai_polish', ['去ai味', '反ai', '降低ai', '消除ai', '最终润色']],
];

export function routeDraftingSkillNames(intent: string, text: string): string[] {
  if (!CHAPTER_WRITING_INTENTS.includes(intent)) return [];
  const normalized = normalizeRouteText(text);
  const base = ['短篇', '知乎', '世情'].some((w) => normalized.includes(w)) ? 'short_form_drafting' : 'long_form_drafting';
  const tasks = [base, ...DRAFTING_EXTRAS.filter(([, words]) => words.some((w) => normalized.includes(w))).map(([task]) => task)];
  return uniqueNames(tasks.flatMap((task) => routeSkillNames(findTaskRoute(task)!)));
}

export function dedupeSkillsById<T extends RoutableSkill>(skills: readonly T[]): T[] {
  const seen = new Set<string>();
  return skills.filter((s) => !seen.has(s.id) && (seen.add(s.id), true));
}

export function resolveSkillNames<T extends RoutableSkill>(skills: readonly T[], names: readonly string[]): { skills: T[]; missingNames: string[] } {
  const byName = new Map<string, T>();
  for (const s of skills) byName.set(s.name, s);
  const found: T[] = [];
  const missingNames: string[] = [];
  for (const name of uniqueNames(names)) {
    const skill = byName.get(name);
    if (!skill) missingNames.push(name);
    else if (!found.some((s) => s.id === skill.id)) found.push(skill);
  }
  return { skills: found, missingNames };
}

/** By exact id, else exact name, else a routing alias; never by a part of a name. */
export function findSkillByRef<T extends RoutableSkill>(skills: readonly T[], ref: { id?: string; name?: string }): T | undefined {
  const id = (ref.id ?? '').trim();
  if (id) return skills.find((s) => s.id === id);
  const name = (ref.name ?? '').trim();
  if (!name) return undefined;
  const exact = skills.find((s) => s.name === name);
  if (exact) return exact;
  const r = matchTaskRouteByAlias(name);
  return r ? skills.find((s) => s.name === r.primarySkills[0]) : undefined;
}

export function findMentionedSkills<T extends RoutableSkill>(skills: readonly T[], text: string, references: readonly SkillReference[] = []): T[] {
  const found: T[] = [];
  const add = (s: T | undefined) => {
    if (s && !found.some((f) => f.id === s.id)) found.push(s);
  };
  for (const ref of references) add(findSkillByRef(skills, { id: ref.skillId, name: ref.title }));
  const normalized = normalizeRouteText(text);
  if (!normalized) return found;
  for (const s of skills) {
    const name = mentionNameOf(s);
    if (name && normalized.includes(name)) add(s);
  }
  return found;
}

// A skill's name as a mention is matched, by the skill object: the chat keeps its skills from turn to
// turn, and normalising every name of the library stood in front of each send; a name changed in place is normalised again.
const mentionNames = new WeakMap<object, { name: string; mention: string | null }>();

function mentionNameOf(s: RoutableSkill): string | null {
  const kept = mentionNames.get(s);
  if (kept && kept.name === s.name) return kept.mention;
  const name = normalizeRouteText(s.name);
  const mention = [...name].length >= MIN_MENTION_NAME_LENGTH ? name : null;
  mentionNames.set(s, { name: s.name, mention });
  return mention;
}
