// Souls made from a reference book's characters: the record handed to the project's soul library
// (with its six research documents), the rule that finds a book's soul again, the counts the
// library shows, and the clean-up of unbound souls once their book is deleted. Every text handed
// over says that only temperament, voice and decision habits are borrowed, never the book's plot.
import { changeCharacterAuraStore, loadCharacterAuraStore } from '../project/auras/store';
import { writeGeneratedSkillAura, type GeneratedCharacterSkill } from '../project/auras/distill';
import { CHARACTER_AURA_RESEARCH_FILES, type CharacterAura, type CharacterAuraBinding } from '../project/auras/records';
import type { BookCharacter } from './characters-records';
import type { CharacterSkill, SkillBookMetadata } from './book-skills';

export const BOOK_SOUL_CATEGORY = '拆书角色';
/** The same category as stored by a build that read its UTF-8 bytes in the GBK code page. */
export const MISDECODED_BOOK_SOUL_CATEGORY = '鎷嗕功瑙掕壊';

export interface AddedSoul {
  skillId: string;
  characterId: string;
  characterName: string;
  auraId: string;
  auraName: string;
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const join = (parts: unknown[], sep: string) => parts.map(text).filter(Boolean).join(sep);

/** A soul this book already gave for this name (built-in souls never count). */
export function isExistingBookSoul(aura: CharacterAura, title: string, name: string): boolean {
  if (aura.builtIn) return false;
  if (aura.category !== BOOK_SOUL_CATEGORY && aura.category !== MISDECODED_BOOK_SOUL_CATEGORY) return false;
  if (aura.name !== name || !title) return false;
  return [aura.sourceNote, aura.corpus, aura.notes, aura.generationPrompt].some((f) => typeof f === 'string' && f.includes(title));
}

function chapterRange(skill: CharacterSkill, c: BookCharacter): string {
  const r = Array.isArray(skill.chapterRange) ? skill.chapterRange : [];
  const [a, b] = r.length >= 2 ? [r[0], r[r.length - 1]] : [c.firstAppearance, c.lastAppearance];
  return `第 ${a} 章 - 第 ${b} 章`;
}

/** The soul library's record of one character's skill. */
export function buildBookSoulRecord(title: string, c: BookCharacter, skill: CharacterSkill): GeneratedCharacterSkill {
  const T = title;
  const N = c.name;
  const R = chapterRange(skill, c);
  const D = text(c.description) || join([c.personality, c.motivation], '；') || '暂未提取到角色描述。';
  const P = text(c.personality) || '暂未提取到性格特征。';
  const M = text(c.motivation) || '暂未提取到动机。';
  const S = text(c.speechStyle) || '暂未提取到说话风格。';
  const B = text(c.behaviorPatterns) || '暂未提取到行为模式。';
  const relationships = Array.isArray(c.relationships) ? c.relationships : [];
  const REL = relationships.length ? relationships.map((r) => `- ${r.target}：${r.relation}，${r.description}`).join('\n') : '- 暂未提取到稳定关系。';
  const events = Array.isArray(c.keyEvents) ? c.keyEvents : [];
  const EV = events.length ? events.map((e) => `- ${e.chapterId}：${e.description}`).join('\n') : '- 暂未提取到关键事件。';
  const C = text(c.corpus) || '暂未保存角色语料。';
  const lines = (...l: string[]) => l.join('\n');
  const researchFiles: Record<string, string> = {
    '01-writings.md': lines(`# ${N} - 公开资料`, '', '## 核心结论', `- 来源作品：《${T}》。`, `- 章节范围：${R}。`, `- 角色定位：${c.category}，重要性 ${c.importance}/10。`, '', '## 角色描述', D, '', '## 证据线索', C),
    '02-conversations.md': lines(`# ${N} - 对话方式`, '', '## 说话节奏', S, '', '## 示例约束', '- 写作时借用表达节奏，不照搬原作台词。'),
    '03-expression-dna.md': lines(`# ${N} - 表达特征`, '', '## 表达 DNA', S, '', '## 性格显影', P),
    '04-external-views.md': lines(`# ${N} - 外部评价`, '', '## 关系网络', REL),
    '05-decisions.md': lines(`# ${N} - 决策记录`, '', '## 关键事件', EV, '', '## 决策启发式', '写作时参考角色在关键事件中的取舍方式，但不得复制事件本身。'),
    '06-timeline.md': lines(`# ${N} - 时间线`, '', '## 起点', `首次出现：第 ${c.firstAppearance} 章。`, '', '## 当前分析终点', `最后出现：第 ${c.lastAppearance} 章。`, '', '## 可延展线索', EV),
  };
  return {
    name: N,
    category: BOOK_SOUL_CATEGORY,
    sourceNote: `来自拆书作品《${T}》的角色分析。该灵魂只作为小说创作参考，不覆盖当前作品的人物小传、阵营、记忆和剧情因果。`,
    corpus: lines(`来源作品：《${T}》`, `章节范围：${R}`, '', '## 角色描述', D, '', '## 性格特征', P, '', '## 动机', M, '', '## 行为模式', B, '', '## 原始语料摘要', C),
    styleDescription: join([D, P], '\n') || '暂未提取到稳定角色气质。',
    behaviorRules: lines(
      '写作时先读取当前小说人物小传和章节目标，再参考该拆书角色的行为倾向。',
      '只能借用气质、表达倾向、判断方式和关系处理方式，不直接搬运原作剧情。',
      '',
      '## 行为模式',
      B,
      '',
      '## 关系网络',
      REL,
    ),
    boundaries: '绑定后只增强角色气质，不得覆盖当前小说已有设定、阵营、记忆、剧情任务和世界观规则。',
    notes: lines(`来源章节：${R}`, `重要性：${c.importance}/10`, `出现次数：${c.appearanceCount} 次`),
    expressionDna: S,
    mentalModel: join([P, M, D], '\n') || '根据当前人物小传和章节目标判断，不额外补写未分析出的心理机制。',
    decisionHeuristics: lines('从已提取关键事件中借用决策顺序，不能借用原作事件本身。', '', EV),
    valueAntiPatterns: '避免把拆书角色写成万能模板；避免照搬原作台词、剧情桥段、身份背景和关系结论。',
    honestyBoundaries: '只使用拆书分析中已经提取出的性格、语言和行为信息；未分析到的信息必须服从当前小说设定。',
    skillContent: skill.skillContent,
    generationPrompt: `拆书作品《${T}》角色「${N}」生成。`,
    researchFiles: Object.fromEntries(CHARACTER_AURA_RESEARCH_FILES.map((f) => [f.fileName, researchFiles[f.fileName] ?? ''])),
  };
}

/** Adds the chosen skills as souls, one per book and name; a damaged soul store is refused whole. */
export function addSkillsToSoulLibrary(
  projectPath: string,
  metadata: SkillBookMetadata,
  characters: BookCharacter[],
  skills: CharacterSkill[],
  skillIds: readonly string[],
): Promise<AddedSoul[]> {
  const title = metadata.title;
  return changeCharacterAuraStore(projectPath, async (store) => {
    const customAuras = [...store.customAuras];
    const added: AddedSoul[] = [];
    for (const skillId of skillIds) {
      const skill = skills.find((s) => s.id === skillId);
      if (!skill) continue;
      const character = characters.find((c) => c.id === skill.characterId) ?? characters.find((c) => c.name === skill.characterName);
      if (!character) {
        console.warn(`[加入灵魂库] 跳过 Skill「${skill.characterName}」：找不到对应角色（characterId=${skill.characterId}）`);
        continue;
      }
      if (customAuras.some((a) => isExistingBookSoul(a, title, character.name))) continue;
      const aura = await writeGeneratedSkillAura(projectPath, buildBookSoulRecord(title, character, skill));
      customAuras.push(aura);
      added.push({ skillId: skill.id, characterId: character.id, characterName: character.name, auraId: aura.id, auraName: aura.name });
    }
    return { store: { customAuras, bindings: store.bindings }, result: added };
  });
}

/** Whether the text names the book as 《title》, white space allowed inside the marks; the title
 * is compared as text, so any character in it means itself. */
export function mentionsBookTitle(textValue: string | undefined, title: string): boolean {
  if (typeof textValue !== 'string' || !title) return false;
  for (let at = textValue.indexOf('《'); at >= 0; at = textValue.indexOf('《', at + 1)) {
    let i = at + 1;
    while (i < textValue.length && /\s/.test(textValue[i])) i++;
    if (!textValue.startsWith(title, i)) continue;
    i += title.length;
    while (i < textValue.length && /\s/.test(textValue[i])) i++;
    if (textValue[i] === '》') return true;
  }
  return false;
}

function isOrphanOf(aura: CharacterAura, bindings: CharacterAuraBinding[], title: string): boolean {
  return !aura.builtIn && aura.category === BOOK_SOUL_CATEGORY && !bindings.some((b) => b.auraId === aura.id) && (mentionsBookTitle(aura.sourceNote, title) || mentionsBookTitle(aura.corpus, title));
}

/** After a book was deleted: its souls that nothing binds go too. Answers how many went. */
export async function deleteOrphanBookSouls(projectPath: string, bookTitle: string): Promise<number> {
  if (!projectPath || !bookTitle) return 0;
  const store = await loadCharacterAuraStore(projectPath);
  let deleted = 0;
  for (const aura of store.customAuras.filter((a) => isOrphanOf(a, store.bindings, bookTitle))) {
    try {
      // Checked again inside the change: a soul bound since the list was read stays.
      const gone = await changeCharacterAuraStore(projectPath, (fresh) => {
        const current = fresh.customAuras.find((a) => a.id === aura.id);
        if (!current || !isOrphanOf(current, fresh.bindings, bookTitle)) return { store: fresh, result: false };
        return { store: { customAuras: fresh.customAuras.filter((a) => a.id !== aura.id), bindings: fresh.bindings }, result: true };
      });
      if (gone) deleted++;
    } catch (err) {
      console.warn(`[book-analysis] 删除孤儿灵魂 ${aura.id} 失败`, err);
    }
  }
  return deleted;
}

export interface BookSoulStats {
  boundAurasCount: number;
  addedAuraCharacterIds: string[];
}

export function bookSoulStats(book: { title: string; characters: BookCharacter[] }, bindings: CharacterAuraBinding[], customAuras: CharacterAura[]): BookSoulStats {
  const mark = `《${book.title}》`;
  const byId = new Map(customAuras.map((a) => [a.id, a]));
  return {
    boundAurasCount: bindings.filter((b) => (byId.get(b.auraId)?.sourceNote ?? '').includes(mark)).length,
    addedAuraCharacterIds: book.characters.filter((c) => customAuras.some((a) => isExistingBookSoul(a, book.title, c.name))).map((c) => c.id),
  };
}

/** The library's soul line: per title, the custom souls of category 拆书角色 naming the book. */
export async function countBookSouls(projectPath: string, titles: readonly string[]): Promise<Record<string, number>> {
  const { customAuras } = await loadCharacterAuraStore(projectPath);
  const counts: Record<string, number> = {};
  for (const title of titles) {
    const n = customAuras.filter((a) => !a.builtIn && a.category === BOOK_SOUL_CATEGORY && (a.sourceNote ?? '').includes(`《${title}》`)).length;
    if (n > 0) counts[title] = n;
  }
  return counts;
}
