import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { DAMAGED_STORE_MESSAGE, STORE_FILE } from '../project/auras/store';
import type { CharacterAura, CharacterAuraStore } from '../project/auras/records';
import type { BookCharacter } from './characters-records';
import type { CharacterSkill } from './book-skills';
import { addSkillsToSoulLibrary, bookSoulStats, countBookSouls, deleteOrphanBookSouls, mentionsBookTitle } from './book-souls';

const P = '/书/长夜';
const S = `${P}/${STORE_FILE}`;
const META = { title: '仙剑' };
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  bridge.mkdirs(P);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

function character(name: string, id: string, more: Partial<BookCharacter> = {}): BookCharacter {
  return {
    id,
    name,
    aliases: [],
    importance: 8,
    category: 'protagonist',
    firstAppearance: 3,
    lastAppearance: 40,
    appearanceCount: 12,
    description: '',
    personality: '外柔内刚',
    motivation: '守护所爱之人',
    growthArc: '',
    behaviorPatterns: '',
    speechStyle: '温婉',
    goals: [],
    fears: [],
    relationships: [{ target: '李逍遥', relation: '恋人', description: '同行' }],
    keyEvents: [],
    representativeQuotes: [],
    corpus: '',
    ...more,
  };
}

const skillOf = (c: BookCharacter, range: string[] = []): CharacterSkill => ({
  id: `skill-${c.id}`,
  characterId: c.id,
  characterName: c.name,
  skillContent: `# ${c.name} 的 Skill`,
  sourceBook: '仙剑',
  chapterRange: range,
  createdAt: 1,
  filePath: `x/${c.name}-skill.md`,
});

const store = (): CharacterAuraStore => JSON.parse(bridge.text(S) ?? '{"customAuras":[],"bindings":[]}');
const putStore = (customAuras: Partial<CharacterAura>[], bindings: CharacterAuraStore['bindings'] = []) => bridge.put(S, JSON.stringify({ customAuras, bindings }));

function soul(id: string, more: Partial<CharacterAura>): Partial<CharacterAura> {
  return { id, builtIn: false, name: '赵灵儿', category: '拆书角色', sourceNote: '来自拆书作品《仙剑》的角色分析。', corpus: '', notes: '', generationPrompt: '', ...more };
}

describe('adding skills to the soul library', () => {
  const zhao = character('赵灵儿', 'aaaaaaaaaaaa');
  const lin = character('林月如', 'bbbbbbbbbbbb', { description: '林家堡大小姐', keyEvents: [{ chapterId: 'ch-0009', description: '比武招亲' }] });

  it('adding the same character twice makes one soul; the second call adds nothing', async () => {
    const first = await addSkillsToSoulLibrary(P, META, [zhao], [skillOf(zhao)], ['skill-aaaaaaaaaaaa']);
    expect(first).toEqual([{ skillId: 'skill-aaaaaaaaaaaa', characterId: 'aaaaaaaaaaaa', characterName: '赵灵儿', auraId: expect.stringMatching(/^custom-/), auraName: '赵灵儿' }]);
    expect(await addSkillsToSoulLibrary(P, META, [zhao], [skillOf(zhao)], ['skill-aaaaaaaaaaaa'])).toEqual([]);
    expect(store().customAuras.length).toBe(1);
  });

  it('two skills of one name in one call make one soul', async () => {
    const twin = { ...skillOf(zhao), id: 'skill-other', characterId: 'gone' };
    expect((await addSkillsToSoulLibrary(P, META, [zhao], [skillOf(zhao), twin], ['skill-aaaaaaaaaaaa', 'skill-other'])).length).toBe(1);
  });

  it('a soul of the mis-decoded category naming the book in its notes blocks a duplicate, but is no orphan', async () => {
    putStore([soul('custom-old', { category: '鎷嗕功瑙掕壊', sourceNote: '旧笔记', notes: '来源：仙剑 第3章' })]);
    expect(await addSkillsToSoulLibrary(P, META, [zhao], [skillOf(zhao)], ['skill-aaaaaaaaaaaa'])).toEqual([]);
    putStore([soul('custom-old', { category: '鎷嗕功瑙掕壊' })]);
    expect(await deleteOrphanBookSouls(P, '仙剑')).toBe(0);
    expect(store().customAuras.map((a) => a.id)).toEqual(['custom-old']);
  });

  it.each([
    ['a built-in soul', { builtIn: true }],
    ['another category', { category: '历史人物' }],
    ['another book', { sourceNote: '来自拆书作品《天龙八部》', notes: '', corpus: '' }],
  ])('%s of the same name does not count as this book\'s', async (_n, more) => {
    putStore([soul('custom-x', more)]);
    expect((await addSkillsToSoulLibrary(P, META, [zhao], [skillOf(zhao)], ['skill-aaaaaaaaaaaa'])).length).toBe(1);
  });

  it('a skill whose character is gone is skipped with a note', async () => {
    const orphan = { ...skillOf(zhao), characterId: 'nobody', characterName: '无名' };
    expect(await addSkillsToSoulLibrary(P, META, [lin], [orphan], [orphan.id])).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith('[加入灵魂库] 跳过 Skill「无名」：找不到对应角色（characterId=nobody）');
  });

  it('the record says where the soul comes from, and its six research documents are written', async () => {
    const [added] = await addSkillsToSoulLibrary(P, META, [lin], [skillOf(lin, ['5', '7', '30'])], ['skill-bbbbbbbbbbbb']);
    const aura = store().customAuras[0];
    expect(aura).toMatchObject({
      id: added.auraId,
      category: '拆书角色',
      sourceNote: '来自拆书作品《仙剑》的角色分析。该灵魂只作为小说创作参考，不覆盖当前作品的人物小传、阵营、记忆和剧情因果。',
      notes: '来源章节：第 5 章 - 第 30 章\n重要性：8/10\n出现次数：12 次',
      expressionDna: '温婉',
      generationPrompt: '拆书作品《仙剑》角色「林月如」生成。',
    });
    expect(aura.corpus.split('\n').slice(0, 5)).toEqual(['来源作品：《仙剑》', '章节范围：第 5 章 - 第 30 章', '', '## 角色描述', '林家堡大小姐']);
    expect(aura.corpus).toContain('## 原始语料摘要\n暂未保存角色语料。');
    expect(aura.behaviorRules).toContain('## 关系网络\n- 李逍遥：恋人，同行');
    expect(aura.decisionHeuristics).toBe('从已提取关键事件中借用决策顺序，不能借用原作事件本身。\n\n- ch-0009：比武招亲');
    const research = `${aura.skillFolder}/references/research`;
    const files = Object.keys(bridge.snapshot(research)).map((p) => p.split('/').pop()).sort();
    expect(files).toEqual(['01-writings.md', '02-conversations.md', '03-expression-dna.md', '04-external-views.md', '05-decisions.md', '06-timeline.md']);
    expect(bridge.text(`${research}/06-timeline.md`)).toBe('# 林月如 - 时间线\n\n## 起点\n首次出现：第 3 章。\n\n## 当前分析终点\n最后出现：第 40 章。\n\n## 可延展线索\n- ch-0009：比武招亲');
    expect(bridge.text(`${aura.skillFolder}/SKILL.md`)).toBe('# 林月如 的 Skill');
  });

  it.each([
    ['a 200-character name', ['林'.repeat(200)]],
    ['names that fold to one slug', ['林·渊', '林 渊']],
  ])('%s: every soul gets a folder of its own whose names fit 255 bytes', async (_n, names) => {
    const cs = names.map((n, i) => character(n, `c${i}`.padEnd(12, '0')));
    const added = await addSkillsToSoulLibrary(P, META, cs, cs.map((c) => skillOf(c)), cs.map((c) => `skill-${c.id}`));
    expect(added.map((a) => a.auraName)).toEqual(names);
    const folders = store().customAuras.map((a) => a.skillFolder ?? '');
    expect(new Set(folders).size).toBe(names.length);
    for (const folder of folders) {
      for (const seg of folder.split('/')) expect(new TextEncoder().encode(seg).length).toBeLessThanOrEqual(255);
      expect(bridge.text(`${folder}/SKILL.md`)).toMatch(/的 Skill$/);
    }
  });

  it('a description missing falls back to personality and motivation, then to the fixed text', async () => {
    await addSkillsToSoulLibrary(P, META, [zhao, character('路人', 'cccccccccccc', { personality: '', motivation: '' })], [skillOf(zhao), skillOf(character('路人', 'cccccccccccc'))], ['skill-aaaaaaaaaaaa', 'skill-cccccccccccc']);
    const [a, b] = store().customAuras;
    expect(a.styleDescription).toBe('外柔内刚；守护所爱之人\n外柔内刚');
    expect(b.corpus).toContain('## 角色描述\n暂未提取到角色描述。\n\n## 性格特征\n暂未提取到性格特征。');
  });

  it('a damaged soul store is refused whole and nothing is written beside it', async () => {
    bridge.put(S, '{"customAuras":[');
    await expect(addSkillsToSoulLibrary(P, META, [zhao], [skillOf(zhao)], ['skill-aaaaaaaaaaaa'])).rejects.toThrow(DAMAGED_STORE_MESSAGE);
    expect(bridge.text(S)).toBe('{"customAuras":[');
    expect(Object.keys(bridge.snapshot(`${P}/.kavi/character-auras`))).toEqual([]);
  });
});

describe('the souls of a deleted book', () => {
  it('a bound soul survives, unbound ones of the book go, others stay', async () => {
    putStore(
      [soul('custom-bound', {}), soul('custom-free', { name: '林月如' }), soul('custom-other', { sourceNote: '来自拆书作品《天龙八部》' }), soul('custom-built', { builtIn: true })],
      [{ characterName: '女主', auraId: 'custom-bound' }],
    );
    expect(await deleteOrphanBookSouls(P, '仙剑')).toBe(1);
    expect(store().customAuras.map((a) => a.id)).toEqual(['custom-bound', 'custom-other', 'custom-built']);
    expect(store().bindings).toEqual([{ characterName: '女主', auraId: 'custom-bound' }]);
  });

  it('a title with regular-expression characters is matched as text', async () => {
    putStore([
      soul('custom-a', { sourceNote: '来自拆书作品《 剑(上)*传 》的角色分析。' }),
      soul('custom-b', { sourceNote: '来自拆书作品《剑上传》的角色分析。' }),
      soul('custom-c', { sourceNote: '', corpus: '来源作品：《剑(上)*传》' }),
    ]);
    expect(await deleteOrphanBookSouls(P, '剑(上)*传')).toBe(2);
    expect(store().customAuras.map((a) => a.id)).toEqual(['custom-b']);
  });

  it.each([
    ['《仙剑》', '仙剑', true],
    ['《 仙剑\n》', '仙剑', true],
    ['《仙剑奇侠传》', '仙剑', false],
    ['《新仙剑》', '仙剑', false],
    ['《a.b》', 'a.b', true],
    ['《axb》', 'a.b', false],
    ['《x》《[x]》', '[x]', true],
    ['仙剑', '仙剑', false],
  ])('%j names %s: %s', (text, title, expected) => {
    expect(mentionsBookTitle(text, title)).toBe(expected);
  });

  it('without a title or project nothing is deleted', async () => {
    putStore([soul('custom-a', { sourceNote: '《》' })]);
    expect(await deleteOrphanBookSouls(P, '')).toBe(0);
    expect(await deleteOrphanBookSouls('', '仙剑')).toBe(0);
    expect(store().customAuras.length).toBe(1);
  });
});

describe('soul counts of a book', () => {
  it('counts per title the custom souls of the category naming the book, and the book\'s bindings and added characters', async () => {
    const auras = [soul('s1', {}), soul('s2', { name: '林月如' }), soul('s3', { builtIn: true }), soul('s4', { category: '鎷嗕功瑙掕壊' }), soul('s5', { sourceNote: '《天龙八部》' })] as CharacterAura[];
    putStore(auras);
    expect(await countBookSouls(P, ['仙剑', '天龙八部', '无书'])).toEqual({ 仙剑: 2, 天龙八部: 1 });
    const stats = bookSoulStats(
      { title: '仙剑', characters: [character('赵灵儿', 'aaaaaaaaaaaa'), character('阿奴', 'bbbbbbbbbbbb')] },
      [
        { characterName: '女主', auraId: 's1' },
        { characterName: '配角', auraId: 's5' },
        { characterName: '谁', auraId: 'missing' },
      ],
      auras,
    );
    expect(stats).toEqual({ boundAurasCount: 1, addedAuraCharacterIds: ['aaaaaaaaaaaa'] });
  });
});
