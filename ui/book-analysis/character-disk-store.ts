// Writing a character record into the book folder, under the name the skill documents import it by.
export { persistCharacterToDisk } from './characters-records';
