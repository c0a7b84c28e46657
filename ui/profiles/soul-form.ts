// The character-soul form as data: the empty form, filling it from a custom aura (older records lack
// the five profile fields and fall back to the fields they grew out of), and the update it saves.
import type { CharacterAura } from '../project/auras/character-aura';

export interface CharacterSoulFormState {
  name: string;
  category: string;
  sourceNote: string;
  corpus: string;
  styleDescription: string;
  expressionDna: string;
  mentalModel: string;
  decisionHeuristics: string;
  valueAntiPatterns: string;
  honestyBoundaries: string;
  behaviorRules: string;
  boundaries: string;
  notes: string;
  sourceUrls: string;
  localDocumentPaths: string;
  generationPrompt: string;
  enableWebSearch: boolean;
}

export function emptySoulForm(): CharacterSoulFormState {
  return {
    name: '',
    category: '',
    sourceNote: '',
    corpus: '',
    styleDescription: '',
    expressionDna: '',
    mentalModel: '',
    decisionHeuristics: '',
    valueAntiPatterns: '',
    honestyBoundaries: '',
    behaviorRules: '',
    boundaries: '',
    notes: '',
    sourceUrls: '',
    localDocumentPaths: '',
    generationPrompt: '',
    enableWebSearch: false,
  };
}

export function formFromAura(aura: CharacterAura): CharacterSoulFormState {
  return {
    name: aura.name ?? '',
    category: aura.category ?? '',
    sourceNote: aura.sourceNote ?? '',
    corpus: aura.corpus ?? '',
    styleDescription: aura.styleDescription ?? '',
    expressionDna: aura.expressionDna ?? aura.styleDescription ?? '',
    mentalModel: aura.mentalModel ?? aura.corpus ?? '',
    decisionHeuristics: aura.decisionHeuristics ?? aura.behaviorRules ?? '',
    valueAntiPatterns: aura.valueAntiPatterns ?? aura.notes ?? '',
    honestyBoundaries: aura.honestyBoundaries ?? aura.boundaries ?? '',
    behaviorRules: aura.behaviorRules ?? '',
    boundaries: aura.boundaries ?? '',
    notes: aura.notes ?? '',
    sourceUrls: aura.sourceUrls ?? '',
    localDocumentPaths: aura.localDocumentPaths ?? '',
    generationPrompt: aura.generationPrompt ?? '',
    enableWebSearch: aura.webSearchEnabled ?? false,
  };
}

export function updateFromForm(form: CharacterSoulFormState): Partial<CharacterAura> {
  const t = (value: string) => (value ?? '').trim();
  return {
    name: t(form.name),
    category: t(form.category),
    sourceNote: t(form.sourceNote),
    corpus: t(form.corpus),
    styleDescription: t(form.styleDescription),
    expressionDna: t(form.expressionDna),
    mentalModel: t(form.mentalModel),
    decisionHeuristics: t(form.decisionHeuristics),
    valueAntiPatterns: t(form.valueAntiPatterns),
    honestyBoundaries: t(form.honestyBoundaries),
    behaviorRules: t(form.decisionHeuristics) || t(form.behaviorRules),
    boundaries: t(form.honestyBoundaries) || t(form.boundaries),
    notes: t(form.valueAntiPatterns) || t(form.notes),
    sourceUrls: t(form.sourceUrls),
    localDocumentPaths: t(form.localDocumentPaths),
    generationPrompt: t(form.generationPrompt),
    webSearchEnabled: form.enableWebSearch,
  };
}
