// The entry the analysis view calls to write character skill documents.
export { generateSkillsForCharacters } from './book-skills';
