// Character skill documents of a reference book: one Markdown document per published character in
// "<book>/skills/<safe name>-skill.md", written by the model (or built here when the request
// fails), found again for its character, and the choice of characters to write them for. A
// character name reaches a file name only through the safe-name rule below, fitted to the name
// limit, and with a hash of the name when another name of the book already holds its safe name.
import type { LlmConfig, LlmRequestTrace } from '../llm';
import { joinPath, normalizeComparablePath } from '../lib/path-utils';
import { createDirectory, fileExists, listDirectory, readFile, readFiles, writeFileAtomic, writeFileIfAbsent } from '../project/fs';
import { moveToProjectTrash } from '../project/trash';
import { fitSegment, hashedSegment } from '../project/safe-paths';
import type { BookMetadata } from '../project/book-analysis/library';
import { projectOfBook } from './analysis-records';
import { askAnalysisModel } from './analysis-model';
import { scoreCharacterCandidates } from './characters-merge';
import { characterIdOf, persistCharacterToDisk, type BookCharacter, type RecognizedCharacter } from './characters-records';

export interface CharacterSkill {
  id: string;
  characterId: string;
  characterName: string;
  skillContent: string;
  sourceBook: string;
  /** [first, last] appearance as texts; empty when no character matched the file. */
  chapterRange: string[];
  createdAt: number;
  filePath: string;
}

export interface SkillProgress {
  stage: 'generating_skills';
  stageLabel: string;
  percentage: number;
  currentItem?: string;
}

export type SkillBookMetadata = Pick<BookMetadata, 'title'> & { author?: string };

export const SKILL_CANCELLED = '用户取消生成';

/** Every character other than a CJK ideograph, an ASCII letter or a digit becomes "_". */
export function skillSafeName(name: string): string {
  let out = '';
  for (const ch of name) out += /^[\u4e00-\u9fa5A-Za-z0-9]$/.test(ch) ? ch : '_';
  return out;
}

const SKILL_SUFFIX = '-skill.md';

/** "<safe name>-skill.md", fitted to the name limit: a name too long for it is cut, with a hash of the name. */
export function skillFileName(name: string): string {
  return fitSegment(skillSafeName(name), SKILL_SUFFIX, { hashOf: name });
}

/** The file of a name whose safe name another name already holds (林·渊 and 林 渊 both fold to
 * 林_渊): the safe name with a hash of the name itself, the same on every run. */
export function collidingSkillFileName(name: string): string {
  return hashedSegment(skillSafeName(name), SKILL_SUFFIX, { hashOf: name });
}

const stemOfSkillFile = (fileName: string) => fileName.slice(0, -SKILL_SUFFIX.length);

const namesOf = (c: BookCharacter) => [c.name, ...(Array.isArray(c.aliases) ? c.aliases : [])].filter((n): n is string => typeof n === 'string' && !!n);

/**
 * The file of each character's skill in one run. Names that fold to one safe name share it only
 * once: a name that is its own safe name (A_B) always has the plain file; otherwise the name the
 * file's front matter already names keeps it, else the first of the run that was never sent to a
 * hashed file before; every other name of that safe form takes its hashed file, the same on every
 * run. A plain file that an own-safe name takes from another name is moved to that name's hashed
 * file first (or to the project's recycle bin when that one exists), so no document is lost.
 */
async function planSkillFiles(bookPath: string, folder: string, characters: readonly BookCharacter[]): Promise<string[]> {
  const groups = new Map<string, BookCharacter[]>();
  for (const c of characters) {
    const plain = skillFileName(c.name);
    const group = groups.get(plain) ?? [];
    if (!group.some((g) => g.name === c.name)) group.push(c);
    groups.set(plain, group);
  }
  const ownerOf = new Map<string, string>();
  for (const [plain, group] of groups) {
    const plainPath = joinPath(folder, plain);
    const holder = frontMatterName(await readFile(plainPath).catch(() => ''));
    const holderFolds = !!holder && skillSafeName(holder) === skillSafeName(group[0].name);
    const byHolder = holderFolds ? group.find((c) => namesOf(c).includes(holder)) : undefined;
    const ownSafe = group.find((c) => skillSafeName(c.name) === c.name);
    let owner: BookCharacter | undefined;
    if (ownSafe) owner = ownSafe;
    else if (byHolder) owner = byHolder;
    else if (!holderFolds) {
      for (const c of group) {
        if (!(await fileExists(joinPath(folder, collidingSkillFileName(c.name))).catch(() => false))) {
          owner = c;
          break;
        }
      }
    }
    if (owner && holderFolds && !namesOf(owner).includes(holder)) await moveAside(bookPath, plainPath, joinPath(folder, collidingSkillFileName(holder)));
    if (owner) ownerOf.set(plain, owner.name);
  }
  return characters.map((c) => {
    const plain = skillFileName(c.name);
    return ownerOf.get(plain) === c.name ? plain : collidingSkillFileName(c.name);
  });
}

/** Moves another name's document off the plain file it no longer owns. */
async function moveAside(bookPath: string, from: string, to: string): Promise<void> {
  const text = await readFile(from);
  if (!(await writeFileIfAbsent(to, text))) await moveToProjectTrash(projectOfBook(bookPath), from, 'skill');
}

export const skillsFolder = (bookPath: string) => joinPath(normalizeComparablePath(bookPath), 'skills');

const joined = (list: unknown, sep = '、') => (Array.isArray(list) ? list.filter((x) => typeof x === 'string' && x.trim()).join(sep) : '');
const orMissing = (v: unknown) => (typeof v === 'string' && v.trim() ? v.trim() : '未提取');

export function buildSkillPrompt(c: BookCharacter, metadata: SkillBookMetadata): string {
  const relations = (Array.isArray(c.relationships) ? c.relationships : []).map((r) => `${r.target}（${r.relation}）`).join('、');
  return [
    '请为小说角色生成一个完整的 Skill 技能文档。',
    '',
    '角色信息：',
    `- 姓名：${orMissing(c.name)}`,
    `- 别名：${orMissing(joined(c.aliases))}`,
    `- 分类：${orMissing(c.category)}`,
    `- 描述：${orMissing(c.description)}`,
    `- 性格：${orMissing(c.personality)}`,
    `- 核心动机：${orMissing(c.motivation)}`,
    `- 目标：${orMissing(joined(c.goals))}`,
    `- 恐惧与边界：${orMissing(joined(c.fears))}`,
    `- 成长弧：${orMissing(c.growthArc)}`,
    `- 行为模式：${orMissing(c.behaviorPatterns)}`,
    `- 说话方式：${orMissing(c.speechStyle)}`,
    `- 关系：${orMissing(relations)}`,
    '',
    `来源作品：${metadata.title}`,
    `作者：${metadata.author?.trim() || '未知'}`,
    '',
    '文档必须依次包含以下 12 个部分：',
    '1. Frontmatter（YAML）：包含 name、description（一句话）、sourceBook、category',
    '2. 角色基本信息',
    '3. 性格特征（详细展开）',
    '4. 说话方式（包含示例）',
    '5. 行为模式',
    '6. 关系网络',
    '7. 使用建议（如何在写作中使用这个角色）',
    '8. 核心动机与目标',
    '9. 恐惧与行为边界',
    '10. 成长弧',
    '11. 语言与行为模式',
    '12. 代表性证据（只用于学习角色塑造，不照搬原作情节）',
    '',
    '请直接输出完整的 Markdown 内容，不要额外说明。',
  ].join('\n');
}

// A value that YAML would read differently (a line break, a colon and space, a leading sign) is
// written as one quoted scalar so that no name ends the front matter early.
function frontMatterValue(text: string): string {
  const plain = !/[\r\n]|: | #|^[\s\-?:,[\]{}#&*!|>'"%@`]|\s$/.test(text);
  return plain ? text : JSON.stringify(text);
}

function frontMatter(name: string, description: string, title: string): string {
  return ['---', `name: ${frontMatterValue(name)}`, `description: ${frontMatterValue(description)}`, `sourceBook: ${frontMatterValue(title)}`, 'category: character-skill', '---', ''].join('\n');
}

/** The model's answer with front matter in front when it came without. */
export function withSkillFrontMatter(answer: string, c: BookCharacter, metadata: SkillBookMetadata): string {
  if (answer.startsWith('---')) return answer;
  return `${frontMatter(c.name, String(c.description ?? '').slice(0, 100), metadata.title)}\n${answer}`;
}

const list = (items: string[]) => (items.length ? items.join('\n') : '- 未提取');

/** The document built from the record alone, for when the model cannot be reached. */
export function buildLocalSkillDocument(c: BookCharacter, metadata: SkillBookMetadata): string {
  const goals = (Array.isArray(c.goals) ? c.goals : []).filter((g) => String(g).trim()).map((g) => `- ${g}`);
  const fears = (Array.isArray(c.fears) ? c.fears : []).filter((g) => String(g).trim()).map((g) => `- ${g}`);
  const quotes = (Array.isArray(c.representativeQuotes) ? c.representativeQuotes : []).map((q) => `- [${q.chapterId}] ${q.text}`);
  const relations = (Array.isArray(c.relationships) ? c.relationships : []).map((r) => `- **${r.target}**：${r.relation} - ${r.description}`);
  return [
    frontMatter(c.name, String(c.description ?? ''), metadata.title),
    `# ${c.name}`,
    '',
    '## 角色基本信息',
    '',
    `**姓名**：${c.name}`,
    `**别名**：${joined(c.aliases) || '无'}`,
    `**分类**：${orMissing(c.category)}`,
    `**首次出现**：第${c.firstAppearance}章`,
    '',
    '## 角色描述',
    '',
    orMissing(c.description),
    '',
    '## 性格特征',
    '',
    orMissing(c.personality),
    '',
    '## 说话方式',
    '',
    orMissing(c.speechStyle),
    '',
    '## 核心动机与目标',
    '',
    orMissing(c.motivation),
    '',
    list(goals),
    '',
    '## 恐惧与行为边界',
    '',
    list(fears),
    '',
    '## 成长弧',
    '',
    orMissing(c.growthArc),
    '',
    '## 语言与行为模式',
    '',
    orMissing(c.behaviorPatterns),
    '',
    '## 代表性证据',
    '',
    list(quotes),
    '',
    '## 关系网络',
    '',
    list(relations),
    '',
    '## 使用建议',
    '',
    `这个角色来自《${metadata.title}》，可以作为灵魂库中的参考角色使用。在写作中可以借鉴其性格特征和说话方式。`,
    '',
  ].join('\n');
}

export async function generateSkillDocument(
  character: BookCharacter,
  metadata: SkillBookMetadata,
  llmConfig: LlmConfig,
  signal?: AbortSignal,
  onRequestTrace?: (trace: LlmRequestTrace) => void,
): Promise<string> {
  const answer = await askAnalysisModel(llmConfig, [{ role: 'user', content: [{ type: 'text', text: buildSkillPrompt(character, metadata), cacheControl: true }] }], {
    signal,
    onRequestTrace,
    stage: 'skill-generation',
  });
  if (signal?.aborted) throw new Error(SKILL_CANCELLED);
  const text = answer.trim();
  if (!text) throw new Error('模型没有返回 Skill 内容');
  return withSkillFrontMatter(text, character, metadata);
}

export async function generateSkillsForCharacters(
  characters: BookCharacter[],
  metadata: SkillBookMetadata,
  bookPath: string,
  llmConfig: LlmConfig,
  onProgress?: (p: SkillProgress) => void,
  signal?: AbortSignal,
  onRequestTrace?: (trace: LlmRequestTrace) => void,
): Promise<CharacterSkill[]> {
  const folder = skillsFolder(bookPath);
  const skills: CharacterSkill[] = [];
  if (signal?.aborted) throw new Error(SKILL_CANCELLED);
  const files = await planSkillFiles(bookPath, folder, characters);
  const n = characters.length;
  for (let i = 0; i < n; i++) {
    const c = characters[i];
    if (signal?.aborted) throw new Error(SKILL_CANCELLED);
    onProgress?.({ stage: 'generating_skills', stageLabel: '生成角色Skill', percentage: 90 + Math.floor((i / n) * 10), currentItem: c.name });
    let doc: string;
    try {
      doc = await generateSkillDocument(c, metadata, llmConfig, signal, onRequestTrace);
    } catch (err) {
      if (signal?.aborted) throw new Error(SKILL_CANCELLED);
      console.warn(`Failed to generate skill for ${c.name}:`, err);
      doc = buildLocalSkillDocument(c, metadata);
    }
    const filePath = joinPath(folder, files[i]);
    await createDirectory(folder);
    await writeFileAtomic(filePath, doc);
    skills.push({
      id: `skill-${c.id}`,
      characterId: c.id,
      characterName: c.name,
      skillContent: doc,
      sourceBook: metadata.title,
      chapterRange: [String(c.firstAppearance), String(c.lastAppearance)],
      createdAt: Date.now(),
      filePath,
    });
  }
  onProgress?.({ stage: 'generating_skills', stageLabel: 'Skill生成完成', percentage: 100 });
  return skills;
}

function stemOf(fileName: string): string {
  const lower = fileName.toLowerCase();
  if (lower.endsWith('-skill.md')) return fileName.slice(0, -'-skill.md'.length);
  return fileName.slice(0, -'.md'.length);
}

function frontMatterName(text: string): string {
  const m = /^---\r?\n([\s\S]*?)\r?\n---/.exec(text.replace(/^\uFEFF/, ''));
  if (!m) return '';
  const line = /^name:\s*(.*)$/m.exec(m[1]);
  if (!line) return '';
  const value = line[1].trim();
  if (value.startsWith('"')) {
    try {
      return String(JSON.parse(value));
    } catch {
      // A quoted value we cannot read back is taken as written.
    }
  }
  return value.replace(/^['"]|['"]$/g, '').trim();
}

/** The character a file stem (or front-matter name) answers to: a name or alias equal to it, or
 * whose hashed file it is; else one whose safe name it is. When several names fold to that safe
 * name, the one the document's front matter names wins. */
function matchByName(characters: BookCharacter[], key: string, frontName = ''): BookCharacter | undefined {
  if (!key) return undefined;
  const exact = characters.find((c) => namesOf(c).some((n) => n === key || stemOfSkillFile(collidingSkillFileName(n)) === key));
  if (exact) return exact;
  const folded = characters.filter((c) => namesOf(c).some((n) => skillSafeName(n) === key || stemOfSkillFile(skillFileName(n)) === key));
  return (frontName && folded.find((c) => namesOf(c).includes(frontName))) || folded[0];
}

/** The skill documents of a book, each matched to its character where one answers to the file. */
export async function loadBookSkills(bookPath: string, metadata: SkillBookMetadata, characters: BookCharacter[]): Promise<CharacterSkill[]> {
  const folder = skillsFolder(bookPath);
  let files;
  try {
    files = (await listDirectory(folder, { maxDepth: 1 })).filter((e) => !e.is_dir && e.name.toLowerCase().endsWith('.md'));
  } catch {
    // No skills folder yet: no skills.
    return [];
  }
  files.sort((a, b) => a.name.localeCompare(b.name));
  const texts = await readFiles(projectOfBook(bookPath), files.map((f) => joinPath(folder, f.name)));
  const skills: CharacterSkill[] = [];
  files.forEach((f, i) => {
    const read = texts[i];
    if (!read || !('text' in read)) return;
    const stem = stemOf(f.name);
    const frontName = frontMatterName(read.text);
    const character = matchByName(characters, stem, frontName) ?? matchByName(characters, frontName);
    skills.push({
      id: `skill-${character ? character.id : stem}`,
      characterId: character?.id ?? '',
      characterName: character?.name ?? (frontName || stem),
      skillContent: read.text,
      sourceBook: metadata.title,
      chapterRange: character ? [String(character.firstAppearance), String(character.lastAppearance)] : [],
      createdAt: typeof f.mtimeMs === 'number' ? f.mtimeMs : 0,
      filePath: joinPath(folder, f.name),
    });
  });
  return skills;
}

// --- choosing the characters to write skills for ---------------------------------------------

export interface SkillCandidateBook {
  path: string;
  /** The last recognition of the book. */
  recognizedCharacters: RecognizedCharacter[];
  /** The characters published by the analysis (merged). */
  characters: BookCharacter[];
  /** The published characters as scored candidates; the analysis' own scoring of them when absent. */
  scoredCandidates?: BookCharacter[];
}

const CATEGORY_FROM_RECOGNITION: Record<string, string> = { 主角: 'protagonist', 配角: 'supporting' };

/** The record a recognised character stands for when no analysis profile of it exists yet. */
export function minimalCharacterFromRecognition(r: RecognizedCharacter): BookCharacter {
  const indices = Array.isArray(r.chapterIndices) ? [...r.chapterIndices].sort((a, b) => a - b) : [];
  return {
    id: characterIdOf(r.name),
    name: r.name,
    aliases: Array.isArray(r.aliases) ? [...r.aliases] : [],
    importance: Math.min(10, Math.max(1, Math.ceil((Number(r.importanceScore) || 0) / 10))),
    category: CATEGORY_FROM_RECOGNITION[r.category] ?? 'minor',
    firstAppearance: indices.length ? indices[0] + 1 : 0,
    lastAppearance: indices.length ? indices[indices.length - 1] + 1 : 0,
    appearanceCount: r.appearances,
    description: '',
    personality: '',
    motivation: '',
    growthArc: '',
    behaviorPatterns: '',
    speechStyle: '',
    goals: [],
    fears: [],
    relationships: [],
    keyEvents: [],
    representativeQuotes: [],
    corpus: '',
  };
}

export async function skillCandidatesFor(book: SkillCandidateBook, selectedIds: readonly string[]): Promise<BookCharacter[]> {
  const selected = new Set(selectedIds);
  if (book.recognizedCharacters.length > 0) {
    const byName = new Map(book.characters.map((c) => [c.name, c]));
    const out = book.recognizedCharacters.filter((r) => selected.has(r.id)).map((r) => byName.get(r.name) ?? minimalCharacterFromRecognition(r));
    for (const c of out) await persistCharacterToDisk(book.path, c);
    return out;
  }
  const scored = book.scoredCandidates ?? scoreCharacterCandidates(book.characters);
  return scored.filter((c) => selected.has(c.id));
}
