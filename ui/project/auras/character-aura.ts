// Character auras as the rest of the page sees them: records and built-in personas, the project
// store and bindings, distillation and documents, the research workflow and the prompt block.
export * from './records';
export {
  loadCharacterAuraStore,
  listCharacterAuras,
  getCharacterAuraBindings,
  deleteCustomCharacterAura,
  bindCharacterAura,
  unbindCharacterAura,
  listBindableNovelCharacters,
  extractCharacterNames,
  extractNamesWithModel,
  extractNamesFromHeadings,
  isBindableCharacter,
  loadCharacterAuraSkillDocument,
  loadCharacterAuraResearchDocument,
  NON_NAME_HEADINGS,
  DAMAGED_STORE_MESSAGE,
  FOLDER_OUTSIDE_PROJECT_MESSAGE,
} from './store';
export { callAuraModel } from './aura-model';
export {
  distillCharacterAura,
  updateCustomCharacterAura,
  createCustomCharacterAuraFromGeneratedSkill,
  writeGeneratedSkillAura,
  type GeneratedCharacterSkill,
  type DistilledFields,
} from './distill';
export { buildCreationSkillDocument, buildUpdatedSkillDocument, buildMaterialIndex, buildResearchFileFromFields } from './skill-documents';
export {
  createCustomCharacterAuraSkill,
  htmlToText,
  buildAuraSearchQueries,
  buildAuraCorpus,
  PAGE_TIMEOUT_MS,
  type CustomCharacterAuraInput,
  type CharacterAuraProgress,
  type CreateAuraOptions,
} from './research';
export { buildCharacterAuraContext } from './context';
