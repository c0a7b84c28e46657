// The per-chunk character analysis under the name the other skills import it by.
export { extractCharactersFromChapters } from './characters-extraction';
