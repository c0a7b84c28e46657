// The writing skills a chat turn uses without being asked: the writer's picks, the skills the
// message names, and the mode's automatic choice for the task; and their system-prompt section.
import { inferSkillCategory, type SkillCategoryKey } from '../../../project/skills/categories';
import {
  dedupeSkillsById,
  findMentionedSkills,
  resolveSkillNames,
  routeDraftingSkillNames,
  routeOutlineSkillNames,
  type SkillReference,
} from '../../../project/skills/task-routes';
import { SKILL_KIND_LABELS, SKILL_STAGE_LABELS, type WritingSkill } from '../../../project/skills/writing-skill';
import { QUERY_INTENTS, WRITING_INTENTS } from './route-task';

export type WorkflowMode = 'fast' | 'standard' | 'strict';

/** A skill as the turn uses it: the library's record and the category the library places it in. */
export interface TurnSkill {
  id: string;
  name: string;
  description: string;
  kind: string[];
  stages: string[];
  modes: string[];
  content: string;
  source: string;
  priority: number;
  category: SkillCategoryKey | null;
}

/** The name a writer knows a skill by: the title its document opens with (a built-in skill's file
 * name is an id such as "long-form-drafting"), else its name. */
export function skillDisplayName(skill: Pick<TurnSkill, 'name' | 'content'>): string {
  const title = /^#[ \t]+(.+?)[ \t]*$/m.exec(skill.content.replace(/^\uFEFF?---[\s\S]*?\n---[ \t]*\r?\n/, ''))?.[1]?.trim();
  return title || skill.name;
}

const labelled = (items: readonly string[], labels: Readonly<Record<string, string>>) => items.map((x) => labels[x] ?? x).join('、');

/** One line of the "本次启用 Skill" record of a turn, in the writer's words. */
export function skillStageLine(skill: TurnSkill, index: number): string {
  const priority = Number.isFinite(skill.priority) ? skill.priority : 50;
  return `${index + 1}. ${skillDisplayName(skill)}｜阶段：${labelled(skill.stages, SKILL_STAGE_LABELS) || '未标注阶段'}｜类型：${labelled(skill.kind, SKILL_KIND_LABELS) || '未标注类型'}｜优先级：${priority}`;
}

export function turnSkillOf(skill: WritingSkill): TurnSkill {
  return {
    id: skill.id,
    name: skill.name,
    description: skill.description,
    kind: [...skill.kind],
    stages: [...skill.stages],
    modes: [...skill.modes],
    content: skill.content,
    source: skill.source,
    priority: Number.isFinite(skill.priority) ? skill.priority : 50,
    category: inferSkillCategory(skill),
  };
}

export function normalizeWorkflowMode(mode: unknown): WorkflowMode {
  return mode === 'fast' || mode === 'strict' ? mode : 'standard';
}

const STRICT_DEFAULTS = ['章节承接', '下一章计划', '人物动机', '冲突升级', '剧情自检', '正文输出协议', '主线检查', '伏笔管理', '节奏检查', '结尾钩子'];
const STANDARD_DEFAULTS = ['正文输出协议', '基础去AI味'];
const ELIGIBLE_KINDS = ['planning', 'structure', 'review', 'output', 'style'];
const ELIGIBLE_STAGES = ['planning', 'drafting', 'review', 'output', 'rewrite'];
const OUTLINE_CATEGORIES: ReadonlySet<SkillCategoryKey> = new Set(['outline', 'character', 'setting', 'worldbuilding', 'faction', 'foreshadowing', 'map', 'topic']);

const priorityOf = (s: TurnSkill) => (Number.isFinite(s.priority) ? s.priority : 50);
const byPriority = (list: TurnSkill[]) => list.map((s, i) => [s, i] as const).sort((a, b) => priorityOf(a[0]) - priorityOf(b[0]) || a[1] - b[1]).map(([s]) => s);

function rank(skills: TurnSkill[], kinds: string[], stages: string[], mode: WorkflowMode, limit: number): TurnSkill[] {
  return skills
    .map((s, i) => {
      const k = s.kind.filter((x) => kinds.includes(x)).length;
      const st = s.stages.filter((x) => stages.includes(x)).length;
      const score = 3 * k + 2 * st + (s.modes.includes(mode) ? 1 : 0) + (s.source === 'built-in' ? 0.5 : 0) + 0.1 * (100 - priorityOf(s));
      return { s, i, relevant: k + st > 0, score };
    })
    .filter((x) => x.relevant)
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .slice(0, limit)
    .map((x) => x.s);
}

function findByNameOrId(skills: TurnSkill[], ref: string): TurnSkill | undefined {
  return skills.find((s) => s.name === ref) ?? skills.find((s) => s.id === ref);
}

function writingSkills(inMode: TurnSkill[], intent: string, text: string, mode: WorkflowMode): TurnSkill[] {
  const writing = inMode.filter((s) => s.category === 'writing' || s.category === null);
  const pool = writing.length > 0 ? writing : inMode;
  const intentNames = routeDraftingSkillNames(intent, text);
  const wantedNames = [...intentNames, ...(mode === 'strict' ? STRICT_DEFAULTS : STANDARD_DEFAULTS)];
  const limit = mode === 'strict' ? 14 : Math.max(3, intentNames.length + 2);
  const wanted: TurnSkill[] = [];
  for (const name of wantedNames) {
    const s = findByNameOrId(pool, name);
    if (s && !wanted.includes(s)) wanted.push(s);
  }
  const eligible = byPriority(pool.filter((s) => s.name !== '去AI味' && (s.kind.some((k) => ELIGIBLE_KINDS.includes(k)) || s.stages.some((st) => ELIGIBLE_STAGES.includes(st)))));
  if (wanted.length === 0) return eligible.slice(0, limit);
  if (mode !== 'strict') return wanted.slice(0, limit);
  const out = [...wanted];
  for (const s of eligible) {
    if (out.length >= limit) break;
    if (!out.includes(s)) out.push(s);
  }
  return out.slice(0, limit);
}

function automaticSkills(skills: TurnSkill[], intent: string, text: string, mode: WorkflowMode): TurnSkill[] {
  if (mode === 'fast') return [];
  const inMode = skills.filter((s) => s.modes.includes(mode));
  const strict = mode === 'strict';
  if (WRITING_INTENTS.includes(intent)) return writingSkills(inMode, intent, text, mode);
  if (intent === 'generate_outline') {
    const named = resolveSkillNames(inMode, routeOutlineSkillNames(text)).skills;
    if (named.length > 0) return named;
    const limit = strict ? 8 : 5;
    const outlineish = inMode.filter((s) => s.category !== null && OUTLINE_CATEGORIES.has(s.category));
    const ranked = rank(outlineish, ['planning', 'structure', 'output'], ['planning', 'output'], mode, limit);
    return ranked.length > 0 ? ranked : rank(inMode, ['planning', 'structure', 'output'], ['planning', 'output'], mode, limit);
  }
  if (intent === 'review_chapter' || intent === 'lint_chapter') return rank(inMode, ['review', 'knowledge', 'output'], ['review', 'output'], mode, strict ? 8 : 5);
  if (QUERY_INTENTS.includes(intent)) return rank(inMode, ['knowledge', 'review', 'output'], ['planning', 'review', 'output'], mode, strict ? 6 : 3);
  return [];
}

/** The skill names the request asks for through the task routes (outline skills for an outline request). */
export function requestedSkillNames(intent: string, text: string): string[] {
  return intent === 'generate_outline' ? routeOutlineSkillNames(text) : routeDraftingSkillNames(intent, text);
}

export interface SkillSelectionInput {
  novelMode: boolean;
  intent: string | null;
  availableSkills: TurnSkill[];
  workflowMode: unknown;
  userMessage: string;
  pickedSkills?: TurnSkill[];
  references?: SkillReference[];
}

export function selectSkills(input: SkillSelectionInput): { selectedSkills: TurnSkill[]; missingSkillNames: string[] } | null {
  if (!input.novelMode || !input.intent) return null;
  const mode = normalizeWorkflowMode(input.workflowMode);
  const skills = input.availableSkills;
  const named = findMentionedSkills(skills, input.userMessage, input.references ?? []);
  const selected = dedupeSkillsById([...(input.pickedSkills ?? []), ...named, ...automaticSkills(skills, input.intent, input.userMessage, mode)]);
  const searchable = mode === 'fast' ? skills : skills.filter((s) => s.modes.includes(mode));
  const { missingNames } = resolveSkillNames(searchable, requestedSkillNames(input.intent, input.userMessage));
  return { selectedSkills: selected, missingSkillNames: missingNames };
}

export function selectedSkillsPrompt(skills: ReadonlyArray<Pick<TurnSkill, 'name' | 'kind' | 'stages' | 'description' | 'content'>>): string {
  if (skills.length === 0) return '';
  const blocks = skills.map((s, i) =>
    [`### ${i + 1}. ${s.name}`, `类型：${s.kind.join(', ')}`, `阶段：${s.stages.join(', ')}`, ...(s.description.trim() ? [`说明：${s.description}`] : []), '规则：', s.content].join('\n'),
  );
  return ['## 本次启用 Skill', '以下 Skill 只用于本次任务的内部写作决策和输出约束。不要在最终回复中解释 Skill、列出 Skill 分析过程，除非用户明确要求。', ...blocks].join('\n\n');
}
