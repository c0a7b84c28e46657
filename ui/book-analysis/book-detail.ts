// What the view shows of the chosen book and of the project's constraints. Only the chosen book is
// read in depth (its characters, skills, style, manifest and evidence); the others are listed from
// their metadata, so a library of many books opens as fast as one of a few.
import { getCharacterAuraBindings, loadCharacterAuraStore } from '../project/auras/store';
import { loadEvidence, type EvidenceSnippet } from '../project/book-analysis/evidence';
import { loadBookMetadata, type BookMetadata } from '../project/book-analysis/library';
import { readFile } from '../project/fs';
import { normalizeStyleProfile, type NormalizedStyleProfile } from '../project/profiles/style-profile-schema';
import { loadEnabledWritingStyle, type WritingStyleEntry } from '../project/profiles/writing-style-store';
import { loadAnalysisManifest, type AnalysisManifest } from './analysis-records';
import { loadBookSkills, type CharacterSkill } from './book-skills';
import { bookSoulStats } from './book-souls';
import { loadBookCharacters, loadRecognizedCharacters, type BookCharacter, type RecognizedCharacter } from './characters-records';
import type { LibraryBook } from './library-books';

export type StyleStatus = 'enabled' | 'available' | 'missing';

export interface BookDetail {
  id: string;
  path: string;
  metadata: BookMetadata;
  characters: BookCharacter[];
  recognizedCharacters: RecognizedCharacter[];
  skills: CharacterSkill[];
  styleProfile: NormalizedStyleProfile | null;
  styleStatus: StyleStatus;
  boundAurasCount: number;
  addedAuraCharacterIds: string[];
  analysisManifest: AnalysisManifest | null;
  evidence: EvidenceSnippet[];
}

export interface ConstraintBinding {
  characterName: string;
  auraName: string;
}

export interface LibraryConstraints {
  enabledStyle: WritingStyleEntry | null;
  bindings: ConstraintBinding[];
}

const categoryLabel = (c: string) => (c === 'protagonist' ? '主角' : c === 'supporting' ? '配角' : '次要');

/** Recognised characters of a book that never kept its recognition: drawn from its characters. */
export function recognizedFromCharacters(characters: readonly BookCharacter[], bookPath: string): RecognizedCharacter[] {
  return characters.map((c) => ({
    id: c.id,
    name: c.name,
    aliases: [...(c.aliases ?? [])],
    appearances: c.appearanceCount,
    chapterIndices: [Math.max(0, (c.firstAppearance ?? 1) - 1)],
    importanceScore: c.importance,
    category: categoryLabel(String(c.category)),
    sourceBook: bookPath,
  })) as RecognizedCharacter[];
}

async function loadStyleProfile(bookPath: string): Promise<NormalizedStyleProfile | null> {
  try {
    const parsed = JSON.parse(await readFile(`${bookPath}/style-profile.json`)) as unknown;
    return parsed && typeof parsed === 'object' ? normalizeStyleProfile(parsed as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export async function loadLibraryConstraints(projectPath: string): Promise<LibraryConstraints> {
  const [enabledStyle, store] = await Promise.all([loadEnabledWritingStyle(projectPath).catch(() => null), loadCharacterAuraStore(projectPath).catch(() => null)]);
  const auras = new Map((store?.customAuras ?? []).map((a) => [a.id, a.name]));
  const bindings = (store?.bindings ?? (await getCharacterAuraBindings(projectPath).catch(() => []))).map((b) => ({ characterName: b.characterName, auraName: auras.get(b.auraId) ?? '' }));
  return { enabledStyle, bindings };
}

/** The chosen book in depth. `first` leaves out its skills and evidence, the two largest reads, so
 * the view can paint the book before they arrive; `rest` reads only those two and takes the other
 * parts from the `first` detail given (read moments before), so nothing is read twice. */
export async function loadBookDetail(projectPath: string, book: LibraryBook, constraints: LibraryConstraints, parts: 'first' | 'all' = 'all', first?: BookDetail | null): Promise<BookDetail | null> {
  const all = parts === 'all';
  if (all && first && first.id === book.id && first.path === book.path) {
    const [evidenceFile, skills] = await Promise.all([loadEvidence(book.path).catch(() => null), loadBookSkills(book.path, first.metadata, first.characters).catch(() => [] as CharacterSkill[])]);
    return { ...first, skills, evidence: evidenceFile?.snippets ?? [] };
  }
  const metadata = await loadBookMetadata(book.path);
  if (!metadata) return null;
  const [characters, recognized, styleProfile, analysisManifest, evidenceFile, store] = await Promise.all([
    loadBookCharacters(book.path).catch(() => [] as BookCharacter[]),
    loadRecognizedCharacters(book.path).catch(() => [] as RecognizedCharacter[]),
    loadStyleProfile(book.path),
    loadAnalysisManifest(book.path).catch(() => null),
    all ? loadEvidence(book.path).catch(() => null) : null,
    loadCharacterAuraStore(projectPath).catch(() => null),
  ]);
  const skills = all ? await loadBookSkills(book.path, metadata, characters).catch(() => [] as CharacterSkill[]) : [];
  const stats = bookSoulStats({ title: metadata.title, characters }, store?.bindings ?? [], store?.customAuras ?? []);
  const styleStatus: StyleStatus = constraints.enabledStyle?.sourceBook === metadata.title ? 'enabled' : styleProfile ? 'available' : 'missing';
  return {
    id: book.id,
    path: book.path,
    metadata,
    characters,
    recognizedCharacters: recognized.length ? recognized : recognizedFromCharacters(characters, book.path),
    skills,
    styleProfile,
    styleStatus,
    boundAurasCount: stats.boundAurasCount,
    addedAuraCharacterIds: [...stats.addedAuraCharacterIds],
    analysisManifest,
    evidence: evidenceFile?.snippets ?? [],
  };
}
