// The recognition step of the characters skill under the name the other skills import it by.
export { llmRecognizeCharacters } from './characters-recognition';
