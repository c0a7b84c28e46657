// The library actions of the analysis view that change files: recognising a task's characters,
// enabling, disabling and deleting a book's style, deleting a character or a story map, generating
// character skills and adding one to the soul library. Every replacing or destructive action asks
// first (the question comes in as `confirm`) and does nothing when the writer declines; deletions
// go to the project trash where the files can be restored.
import { joinPath } from '../lib/path-utils';
import type { LlmConfig } from '../llm';
import { readFiles, deleteFile, fileExists } from '../project/fs';
import { setEnabledWritingStyle, upsertWritingStyle } from '../project/profiles/writing-style-store';
import { moveToProjectTrash } from '../project/trash';
import { deleteStoryMap, parseBookChapter } from './story-map-files';
import { chapterFilePath } from './analysis-records';
import { projectOfBook } from './book-paths';
import { skillFileName, skillsFolder, type CharacterSkill } from './book-skills';
import { llmRecognizeCharacters } from './characters-recognition';
import { charactersFolder, saveRecognizedCharacters, type BookCharacter, type RecognizedCharacter } from './characters-records';
import type { BookDetail, LibraryConstraints } from './book-detail';
import { scoreCharacterCandidates } from './characters-merge';

export type Confirm = (question: string) => Promise<boolean>;
export type Notify = (kind: 'success' | 'error' | 'info', message: string) => void;

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

// ---- style ----

/** Enables the book's style, or disables it when it is the enabled one; another book's style is
 * replaced only after the writer agrees. Answers whether anything changed. */
export async function toggleBookStyle(projectPath: string, book: BookDetail, constraints: LibraryConstraints, confirm: Confirm, notify: Notify): Promise<boolean> {
  try {
    const title = book.metadata.title;
    if (book.styleStatus === 'enabled') {
      await setEnabledWritingStyle(projectPath, null);
      notify('success', '已取消启用该文风。');
      return true;
    }
    if (!book.styleProfile) return false;
    const other = constraints.enabledStyle;
    if (other && other.sourceBook !== title) {
      const ok = await confirm(`当前已启用《${other.sourceBook}》的文风。启用《${title}》的文风后，AI 会话将改用新的文风约束。是否继续？`);
      if (!ok) return false;
    }
    const entry = await upsertWritingStyle(projectPath, { name: `${title} · 文风`, sourceBook: title, profile: book.styleProfile });
    await setEnabledWritingStyle(projectPath, entry.id);
    notify('success', '已启用该文风，生成时会按此文风写作。');
    return true;
  } catch (err) {
    notify('error', `操作失败：${errorText(err)}`);
    return false;
  }
}

export async function deleteBookStyle(projectPath: string, book: BookDetail, confirm: Confirm, notify: Notify): Promise<boolean> {
  const title = book.metadata.title;
  const enabled = book.styleStatus === 'enabled';
  const ok = await confirm(`确认删除《${title}》的文风画像吗？\n\n删除后将移入回收站，可恢复。${enabled ? '\n该文风当前已启用，删除时会一并取消启用。' : ''}`);
  if (!ok) return false;
  try {
    if (enabled) await setEnabledWritingStyle(projectPath, null);
    for (const name of ['style-profile.json', 'style.md']) {
      const path = joinPath(book.path, name);
      if (await fileExists(path)) await moveToProjectTrash(projectPath, path, 'skill');
    }
    notify('success', `已删除《${title}》的文风画像。`);
    return true;
  } catch (err) {
    notify('error', `删除文风失败：${errorText(err)}`);
    return false;
  }
}

// ---- characters ----

/** The skill document of a character: matched by its id, else by its name. */
export function skillOf(skills: readonly CharacterSkill[], character: Pick<BookCharacter, 'id' | 'name'>): CharacterSkill | undefined {
  return skills.find((s) => s.characterId === character.id) ?? skills.find((s) => s.characterName === character.name);
}

export async function deleteBookCharacter(projectPath: string, book: BookDetail, character: BookCharacter, confirm: Confirm, notify: Notify): Promise<boolean> {
  const ok = await confirm(`确认删除角色「${character.name}」吗？\n\n将删除该角色的档案与已生成的 Skill，删除后将移入回收站，可恢复。`);
  if (!ok) return false;
  try {
    const file = joinPath(charactersFolder(book.path), `${character.id}.json`);
    if (await fileExists(file)) await moveToProjectTrash(projectPath, file, 'skill');
    const skill = skillOf(book.skills, character);
    const skillPath = skill?.filePath || joinPath(skillsFolder(book.path), skillFileName(character.name));
    if (await fileExists(skillPath)) await moveToProjectTrash(projectPath, skillPath, 'skill');
    notify('success', `已删除角色「${character.name}」（含档案与 Skill）。`);
    return true;
  } catch (err) {
    notify('error', `删除角色失败：${errorText(err)}`);
    return false;
  }
}

// ---- story maps ----

export interface StoryMapEntry {
  /** The history folder's name; null for the root page of a book without history. */
  dirName: string | null;
  title: string;
}

/** Deleted for good, as the question says: history folders are not kept in the trash. */
export async function deleteStoryMapEntry(book: Pick<BookDetail, 'path'>, entry: StoryMapEntry, confirm: Confirm, notify: Notify): Promise<boolean> {
  const ok = await confirm(`确认删除「${entry.title}」吗？\n\n删除后不可恢复。`);
  if (!ok) return false;
  try {
    if (entry.dirName) await deleteStoryMap(book.path, entry.dirName);
    else
      for (const name of ['story-map.json', 'story-map.html']) {
        const path = joinPath(book.path, name);
        if (await fileExists(path)) await deleteFile(path);
      }
    notify('success', '已删除该故事导图。');
    return true;
  } catch (err) {
    notify('error', `删除故事导图失败：${errorText(err)}`);
    return false;
  }
}

// ---- recognition ----

export interface RecognitionProgress {
  stageLabel: string;
  percentage: number;
  currentItem?: string;
}

const RECOGNITION_CHARS = 4_000;
const yieldToPage = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Reads the range's chapters (the first 4,000 characters of each) and asks the model for the
 * characters in them; the answer is kept as the book's last recognition. */
export async function recognizeRangeCharacters(input: {
  bookPath: string;
  chapters: ReadonlyArray<{ chapterId: string; order: number; title: string }>;
  range: { startOrder: number; endOrder: number };
  llmConfig: LlmConfig | null;
  forceRefresh?: boolean;
  onProgress: (p: RecognitionProgress) => void;
  onRequestTrace?: Parameters<typeof llmRecognizeCharacters>[0]['onRequestTrace'];
}): Promise<RecognizedCharacter[]> {
  input.onProgress({ stageLabel: '准备识别角色', percentage: 2 });
  if (!input.llmConfig) throw new Error('未配置可用的模型，请先在设置中配置 LLM，再识别角色');
  const inRange = input.chapters.filter((c) => c.order >= input.range.startOrder && c.order <= input.range.endOrder).sort((a, b) => a.order - b.order);
  if (!inRange.length) throw new Error('所选章节范围内没有可用章节');
  const n = inRange.length;
  input.onProgress({ stageLabel: `读取章节中（0/${n}）`, percentage: 5, currentItem: `第 ${inRange[0].order}～${inRange[n - 1].order} 章，共 ${n} 章` });
  const texts: Array<{ index: number; content: string }> = [];
  const BATCH = 20;
  for (let i = 0; i < n; i += BATCH) {
    const slice = inRange.slice(i, i + BATCH);
    const results = await readFiles(projectOfBook(input.bookPath), slice.map((c) => chapterFilePath(input.bookPath, c.chapterId)));
    results.forEach((r, k) => {
      const c = slice[k];
      if (!('error' in r)) texts.push({ index: i + k, content: parseBookChapter(r.text, c.chapterId).content.slice(0, RECOGNITION_CHARS) });
      const done = i + k + 1;
      input.onProgress({ stageLabel: `读取章节中（${done}/${n}）`, percentage: 5 + Math.floor((done / n) * 40), currentItem: `第 ${c.order} 章 · ${c.title}` });
    });
    await yieldToPage();
  }
  input.onProgress({ stageLabel: `正在用 AI 识别角色（已读 ${n}/${n} 章）`, percentage: 55 });
  const found = await llmRecognizeCharacters({ chapters: texts, llmConfig: input.llmConfig, sourceBook: input.bookPath, bookPath: input.bookPath, forceRefresh: input.forceRefresh, onRequestTrace: input.onRequestTrace });
  if (!found.length) throw new Error('AI 没有识别出角色，请确认所选章节包含人物，或更换模型后重试');
  input.onProgress({ stageLabel: `保存识别结果（已读 ${n}/${n} 章）`, percentage: 90 });
  await saveRecognizedCharacters(input.bookPath, found);
  input.onProgress({ stageLabel: `识别出 ${found.length} 个角色（已读 ${n}/${n} 章）`, percentage: 100 });
  return found;
}

/** The characters the selection starts with: the leads and supporting cast, else everyone. */
export function preselectedCharacters(list: readonly RecognizedCharacter[]): string[] {
  const leads = list.filter((c) => c.category === '主角' || c.category === '配角');
  return (leads.length ? leads : list).map((c) => c.id);
}

// ---- skill generation ----

/** One character the skill dialog offers. */
export interface SkillCandidateRow {
  id: string;
  name: string;
  category: string;
  appearances: number;
  description: string;
  recognized: boolean;
  hasSkill: boolean;
}

/** The rows of the skill dialog: the last recognition's characters when there is one (they name
 * whom the writer chose from), else the stored characters scored as candidates. */
export function skillCandidateRows(book: Pick<BookDetail, 'recognizedCharacters' | 'characters' | 'skills'>): { rows: SkillCandidateRow[]; fromRecognition: boolean } {
  const fromRecognition = book.recognizedCharacters.length > 0;
  const rows: SkillCandidateRow[] = fromRecognition
    ? [...book.recognizedCharacters]
        .sort((a, b) => b.importanceScore - a.importanceScore)
        .map((r) => {
          const stored = book.characters.find((c) => c.id === r.id || c.name === r.name);
          return { id: r.id, name: r.name, category: r.category === '主角' || r.category === '配角' ? r.category : '次要配角', appearances: r.appearances, description: stored?.description ?? '', recognized: true, hasSkill: !!skillOf(book.skills, { id: r.id, name: r.name }) };
        })
    : scoreCharacterCandidates(book.characters).map((c) => ({
        id: c.id,
        name: c.name,
        category: c.category === 'protagonist' ? '主角' : c.category === 'supporting' ? '配角' : '次要配角',
        appearances: c.appearanceCount,
        description: c.description,
        recognized: false,
        hasSkill: !!skillOf(book.skills, c),
      }));
  return { rows, fromRecognition };
}
