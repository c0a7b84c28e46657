// The picker's 技能库 tab: the project's enabled de-AI skills and writing skills, each with its
// kinds, stages and modes as badges; and the AI大纲 tab, offered only when an outline agent lists
// its conversations through the services table.
import { listEnabledDeAiSkills, loadDeAiSkillConfig, deAiSkillToWritingSkill } from '../project/skills/de-ai-library';
import { loadWritingSkillLibrary } from '../project/skills/writing-library';
import { SKILL_KIND_LABELS, SKILL_MODE_LABELS, SKILL_STAGE_LABELS, type WritingSkill } from '../project/skills/writing-skill';
import { workspaceServices } from '../project/workspace-services';
import type { ReferenceToken } from './chat-types';
import { conversationReferences, makeToken, type ReferenceProvider } from './reference-providers';

function skillToken(skill: WritingSkill, subtype: 'deai' | 'writing'): ReferenceToken {
  return makeToken('skill', skill.name, {
    skillId: skill.id,
    skillSubtype: subtype,
    skillKinds: skill.kind.map((k) => SKILL_KIND_LABELS[k]),
    skillStages: skill.stages.map((s) => SKILL_STAGE_LABELS[s]),
    skillModes: skill.modes.map((m) => SKILL_MODE_LABELS[m]),
  });
}

export const skillReferences: ReferenceProvider = {
  category: 'skill',
  fetchItems: async (projectPath) => {
    // One library failing to load leaves the other's skills listed.
    const [deAi, writing] = await Promise.all([loadDeAiSkillConfig(projectPath).catch(() => null), loadWritingSkillLibrary(projectPath).catch(() => null)]);
    const deAiTokens = deAi ? listEnabledDeAiSkills(deAi).map((s) => skillToken(deAiSkillToWritingSkill(s), 'deai')) : [];
    const disabled = new Set(writing?.disabledSkillIds ?? []);
    const writingTokens = (writing?.skills ?? []).filter((s) => !disabled.has(s.id)).map((s) => skillToken(s, 'writing'));
    return [...deAiTokens, ...writingTokens];
  },
};

/** The AI大纲 tab's provider, or null while no outline agent offers its conversations. */
export function outlineHistoryReferences(): ReferenceProvider | null {
  const list = workspaceServices().outlineConversations;
  return list ? conversationReferences('outline_history', list) : null;
}
