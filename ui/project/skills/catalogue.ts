/// <reference types="vite/client" />
// The built-in writing skills: the inline skills written here and the skill-tree documents that
// the build compiles in, so the running program never reads them from disk.
import { buildSkillDocumentRecords } from './skill-document';
import { INLINE_WRITING_SKILLS } from './inline-skills';
import { findUnknownRouteSkillNames } from './task-routes';
import type { WritingSkill } from './writing-skill';

/** Path → full text of every skill document, fixed at build time. */
export const ROVIZUZE_DOCUMENTS: Readonly<Record<string, string>> = import.meta.glob(
  '../../../skills/RovizUze/**/SKILL.md',
  { eager: true, query: '?raw', import: 'default' },
);

export const ROVIZUZE_SKILLS: readonly WritingSkill[] = buildSkillDocumentRecords(ROVIZUZE_DOCUMENTS);

export const BUILT_IN_WRITING_SKILLS: readonly WritingSkill[] = [...INLINE_WRITING_SKILLS, ...ROVIZUZE_SKILLS];

const BUILT_IN_IDS: ReadonlySet<string> = new Set(BUILT_IN_WRITING_SKILLS.map((s) => s.id));

export function builtInWritingSkillIds(): ReadonlySet<string> {
  return BUILT_IN_IDS;
}

const unknownRouteNames = findUnknownRouteSkillNames(ROVIZUZE_SKILLS.map((s) => s.name));
if (unknownRouteNames.length > 0) {
  console.error('Skill 路由注册表包含不存在的 RovizUze 名称：', unknownRouteNames);
}
