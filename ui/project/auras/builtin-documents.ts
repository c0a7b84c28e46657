// The documents installed beside the program for every built-in aura: its skill document (in the
// after-edit layout) and its six research files, keyed by path under the resource folder.
import { BUILT_IN_CHARACTER_AURAS, CHARACTER_AURA_RESEARCH_STAGES } from './records';
import { buildResearchFileFromFields, buildUpdatedSkillDocument, type ResearchTexts } from './skill-documents';

export function builtInAuraDocuments(): Map<string, string> {
  const out = new Map<string, string>();
  for (const aura of BUILT_IN_CHARACTER_AURAS) {
    const texts: ResearchTexts = {};
    for (const stage of CHARACTER_AURA_RESEARCH_STAGES) {
      texts[stage.fileName] = buildResearchFileFromFields(aura, stage.fileName);
      out.set(`${aura.skillFolder}/references/research/${stage.fileName}`, texts[stage.fileName]!);
    }
    out.set(`${aura.skillFolder}/SKILL.md`, buildUpdatedSkillDocument(aura, texts));
  }
  return out;
}
