// The characters of an analysed book: what recognition found in the chosen range (the writer picks
// the targets from it) and the profiles the deep analysis made, one file per character.
import { fnv1a64Hex } from '../lib/content-fingerprint';
import { listDirectory, readFile, readFiles } from '../project/fs';
import { normBook, projectOfBook } from './book-paths';
import { writeBookRecord } from './record-writes';

export type RecognizedCategory = '主角' | '配角' | '次要';

export interface RecognizedCharacter {
  id: string;
  name: string;
  aliases: string[];
  appearances: number;
  chapterIndices: number[];
  importanceScore: number;
  category: RecognizedCategory;
  sourceBook: string;
}

export type CharacterCategory = 'protagonist' | 'antagonist' | 'supporting' | 'minor';

export interface CharacterRelationship {
  target: string;
  relation: string;
  description: string;
}

export interface BookCharacter {
  id: string;
  name: string;
  aliases: string[];
  importance: number;
  category: CharacterCategory | string;
  firstAppearance: number;
  lastAppearance: number;
  appearanceCount: number;
  description: string;
  personality: string;
  motivation: string;
  growthArc: string;
  behaviorPatterns: string;
  speechStyle: string;
  goals: string[];
  fears: string[];
  relationships: CharacterRelationship[];
  keyEvents: Array<{ chapterId: string; description: string }>;
  representativeQuotes: Array<{ chapterId: string; text: string }>;
  corpus: string;
  candidateCategory?: string;
  candidateScore?: number;
}

/** A character's file id: the name's fingerprint, so one name keeps one file across runs. */
export function characterIdOf(name: string): string {
  return fnv1a64Hex(`${name}|`).slice(0, 12);
}

export const charactersFolder = (bookPath: string) => `${normBook(bookPath)}/characters`;
const recognizedPath = (bookPath: string) => `${normBook(bookPath)}/recognized-characters.json`;

export async function persistCharacterToDisk(bookPath: string, character: BookCharacter): Promise<void> {
  if (!/^[0-9a-f]{12}$/.test(character.id)) throw new Error('角色 ID不合法');
  // The characters of one publish leave in one batched write, which makes their folder.
  await writeBookRecord(bookPath, `${charactersFolder(bookPath)}/${character.id}.json`, JSON.stringify(character, null, 2));
}

export async function saveRecognizedCharacters(bookPath: string, list: RecognizedCharacter[]): Promise<void> {
  await writeBookRecord(bookPath, recognizedPath(bookPath), JSON.stringify(list, null, 2));
}

export async function loadRecognizedCharacters(bookPath: string): Promise<RecognizedCharacter[]> {
  try {
    const parsed = JSON.parse(await readFile(recognizedPath(bookPath))) as unknown;
    return Array.isArray(parsed) ? (parsed.filter((c) => c && typeof c === 'object' && typeof (c as RecognizedCharacter).name === 'string') as RecognizedCharacter[]) : [];
  } catch {
    return [];
  }
}

/** The book's published characters (files that do not parse or carry no name are left out). */
export async function loadBookCharacters(bookPath: string): Promise<BookCharacter[]> {
  let names: string[];
  try {
    names = (await listDirectory(charactersFolder(bookPath), { maxDepth: 1 })).filter((e) => !e.is_dir && e.name.endsWith('.json')).map((e) => `${charactersFolder(bookPath)}/${e.name}`);
  } catch {
    return [];
  }
  const out: BookCharacter[] = [];
  for (const r of await readFiles(projectOfBook(bookPath), names)) {
    if ('error' in r) continue;
    try {
      const c = JSON.parse(r.text) as BookCharacter;
      if (c && typeof c.name === 'string') out.push(c);
    } catch {
      // A half-written or foreign file is no character.
    }
  }
  return out;
}
