import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import type { LlmConfig } from '../llm';
import type { BookCharacter, RecognizedCharacter } from './characters-records';

const answers = vi.hoisted(() => ({ next: [] as Array<string | Error>, prompts: [] as string[] }));
vi.mock('./analysis-model', () => ({
  askAnalysisModel: vi.fn(async (_c: unknown, messages: Array<{ content: Array<{ text: string }> }>) => {
    answers.prompts.push(messages[0].content[0].text);
    const a = answers.next.shift() ?? '';
    if (a instanceof Error) throw a;
    return a;
  }),
}));

import { collidingSkillFileName, generateSkillsForCharacters, loadBookSkills, skillCandidatesFor, skillFileName, skillSafeName, withSkillFrontMatter } from './book-skills';
import { nameHash, utf8Length } from '../project/safe-paths';

const P = '/书/长夜';
const B = `${P}/book-analysis/book-t1`;
const META = { title: '仙剑' };
const LLM: LlmConfig = { provider: 'openai', apiKey: 'k', model: 'm' };
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  answers.next = [];
  answers.prompts = [];
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

function character(name: string, more: Partial<BookCharacter> = {}): BookCharacter {
  return {
    id: `c${name.length}`.padEnd(12, '0'),
    name,
    aliases: [],
    importance: 8,
    category: 'protagonist',
    firstAppearance: 3,
    lastAppearance: 40,
    appearanceCount: 12,
    description: '南诏国圣姑的女儿',
    personality: '外柔内刚',
    motivation: '守护所爱之人',
    growthArc: '',
    behaviorPatterns: '先替人着想',
    speechStyle: '温婉',
    goals: ['封印水魔兽'],
    fears: [],
    relationships: [{ target: '李逍遥', relation: '恋人', description: '同行' }],
    keyEvents: [{ chapterId: 'ch-0030', description: '舍身' }],
    representativeQuotes: [{ chapterId: 'ch-0004', text: '逍遥哥哥。' }],
    corpus: '原文语料',
    ...more,
  };
}

describe('the safe name of a skill file', () => {
  it.each([
    ['林 月·如', '林_月_如'],
    ['Li Xiaoyao2', 'Li_Xiaoyao2'],
    ['../../etc/x', '______etc_x'],
    ['𠀀婆婆', '_婆婆'],
    ['阿奴（苗）', '阿奴_苗_'],
  ])('%s → %s', (name, safe) => {
    expect(skillSafeName(name)).toBe(safe);
    expect(skillFileName(name)).toBe(`${safe}-skill.md`);
  });
});

describe('skill file names of long names and of names that fold to one', () => {
  it('a name past the byte limit is cut with a hash of the name, within 255 bytes', () => {
    const long = '林'.repeat(200);
    const name = skillFileName(long);
    expect(utf8Length(name)).toBeLessThanOrEqual(255);
    expect(name).toBe(`${'林'.repeat(79)}-${nameHash(long)}-skill.md`);
    expect(skillFileName(`${long}甲`)).not.toBe(name);
  });

  it.each([
    ['林·渊', '林 渊'],
    ['A.B', 'A_B'],
    ['苏小小（少年）', '苏小小(少年)'],
  ])('%s and %s get files of their own, the same on every run', async (first, second) => {
    const doc = (n: string) => `---\nname: ${n}\n---\n\n# ${n}`;
    const a = character(first, { id: 'aaaaaaaaaaaa' });
    const b = character(second, { id: 'bbbbbbbbbbbb' });
    answers.next = [doc(first), doc(second)];
    const skills = await generateSkillsForCharacters([a, b], META, B, LLM);
    const [fa, fb] = skills.map((s) => s.filePath);
    expect(fa).not.toBe(fb);
    expect(bridge.text(fa)).toBe(doc(first));
    expect(bridge.text(fb)).toBe(doc(second));
    // Each alone again, in either order: each goes back to its own file.
    answers.next = [doc(second), doc(first)];
    expect((await generateSkillsForCharacters([b], META, B, LLM))[0].filePath).toBe(fb);
    expect((await generateSkillsForCharacters([a], META, B, LLM))[0].filePath).toBe(fa);
    const found = await loadBookSkills(B, META, [a, b]);
    expect(found.map((s) => [s.filePath, s.characterId]).sort()).toEqual([[fa, 'aaaaaaaaaaaa'], [fb, 'bbbbbbbbbbbb']].sort());
  });

  it('a name that needs no change keeps its plain file; the folded name that held it moves to its hashed file', async () => {
    bridge.put(`${B}/skills/A_B-skill.md`, '---\nname: A.B\n---\n\n# A.B 的旧文档');
    answers.next = ['---\nname: A_B\n---\n\n# A_B'];
    const [skill] = await generateSkillsForCharacters([character('A_B')], META, B, LLM);
    expect(skill.filePath).toBe(`${B}/skills/A_B-skill.md`);
    expect(bridge.text(`${B}/skills/${collidingSkillFileName('A.B')}`)).toBe('---\nname: A.B\n---\n\n# A.B 的旧文档');
    expect(collidingSkillFileName('A.B')).toBe(`A_B-${nameHash('A.B')}-skill.md`);
  });

  it('林 月·如 alone keeps 林_月_如-skill.md, as before', async () => {
    answers.next = ['# 林 月·如'];
    const [skill] = await generateSkillsForCharacters([character('林 月·如')], META, B, LLM);
    expect(skill.filePath).toBe(`${B}/skills/林_月_如-skill.md`);
  });
});

describe('generating skill documents', () => {
  it('林 月·如 is written to 林_月_如-skill.md and found again for that character', async () => {
    const c = character('林 月·如', { id: 'aaaaaaaaaaaa' });
    answers.next = ['---\nname: 林 月·如\n---\n\n# 林 月·如'];
    const [skill] = await generateSkillsForCharacters([c], META, B, LLM);
    expect(skill.filePath).toBe(`${B}/skills/林_月_如-skill.md`);
    expect(bridge.text(skill.filePath)).toBe('---\nname: 林 月·如\n---\n\n# 林 月·如');
    const found = await loadBookSkills(B, META, [character('别人', { id: 'bbbbbbbbbbbb' }), c]);
    expect(found).toEqual([expect.objectContaining({ id: 'skill-aaaaaaaaaaaa', characterId: 'aaaaaaaaaaaa', characterName: '林 月·如', chapterRange: ['3', '40'], sourceBook: '仙剑' })]);
  });

  it('the prompt carries the record, with missing values as 未提取, and the closing line', async () => {
    answers.next = ['---\n'];
    await generateSkillsForCharacters([character('赵灵儿', { growthArc: '', fears: [], aliases: ['灵儿', '女娲后人'] })], { title: '仙剑' }, B, LLM);
    const p = answers.prompts[0];
    expect(p.startsWith('请为小说角色生成一个完整的 Skill 技能文档。')).toBe(true);
    for (const line of ['- 别名：灵儿、女娲后人', '- 成长弧：未提取', '- 恐惧与边界：未提取', '- 关系：李逍遥（恋人）', '来源作品：仙剑', '作者：未知', '12. 代表性证据（只用于学习角色塑造，不照搬原作情节）']) {
      expect(p.split('\n')).toContain(line);
    }
    expect(p.endsWith('请直接输出完整的 Markdown 内容，不要额外说明。')).toBe(true);
  });

  it('an answer that starts with a heading gets the front matter in front of it', async () => {
    answers.next = ['# 赵灵儿\n\n正文'];
    const [skill] = await generateSkillsForCharacters([character('赵灵儿', { description: '甲'.repeat(150) })], META, B, LLM);
    expect(skill.skillContent).toBe(`---\nname: 赵灵儿\ndescription: ${'甲'.repeat(100)}\nsourceBook: 仙剑\ncategory: character-skill\n---\n\n# 赵灵儿\n\n正文`);
  });

  it('a name YAML would misread is quoted so the front matter still ends where it should', () => {
    const doc = withSkillFrontMatter('# x', character('阿: 奴', { description: '第一行\n第二行' }), META);
    expect(doc.split('\n').slice(0, 3)).toEqual(['---', 'name: "阿: 奴"', 'description: "第一行\\n第二行"']);
  });

  it('a failed request writes the locally built document instead, and progress runs to 100', async () => {
    answers.next = [new Error('网络错误'), ''];
    const progress: number[] = [];
    const skills = await generateSkillsForCharacters([character('赵灵儿'), character('林月如', { aliases: [] })], META, B, LLM, (p) => progress.push(p.percentage));
    expect(progress).toEqual([90, 95, 100]);
    const doc = skills[0].skillContent;
    expect(doc.startsWith('---\nname: 赵灵儿\ndescription: 南诏国圣姑的女儿\nsourceBook: 仙剑\ncategory: character-skill\n---\n\n# 赵灵儿')).toBe(true);
    for (const line of ['**别名**：无', '**首次出现**：第3章', '- 封印水魔兽', '- [ch-0004] 逍遥哥哥。', '- **李逍遥**：恋人 - 同行', '这个角色来自《仙剑》，可以作为灵魂库中的参考角色使用。在写作中可以借鉴其性格特征和说话方式。']) {
      expect(doc.split('\n')).toContain(line);
    }
    expect(doc).toContain('## 恐惧与行为边界\n\n- 未提取');
    expect(doc).toContain('## 成长弧\n\n未提取');
    // An empty answer is a failure too: the second character's file is the local document.
    expect(bridge.text(skills[1].filePath)).toContain('## 使用建议');
  });

  it('a cancelled run rejects with 用户取消生成 and writes nothing more', async () => {
    const abort = new AbortController();
    abort.abort();
    await expect(generateSkillsForCharacters([character('赵灵儿')], META, B, LLM, undefined, abort.signal)).rejects.toThrow('用户取消生成');
    expect(bridge.exists(`${B}/skills/赵灵儿-skill.md`)).toBe(false);
  });
});

describe('matching skill files to characters', () => {
  const zhao = character('赵灵儿', { id: 'aaaaaaaaaaaa', aliases: ['灵儿'] });
  const lin = character('林 月·如', { id: 'bbbbbbbbbbbb' });

  it.each([
    ['赵灵儿-skill.md', 'aaaaaaaaaaaa'],
    ['灵儿.MD', 'aaaaaaaaaaaa'],
    ['林_月_如-SKILL.md', 'bbbbbbbbbbbb'],
    ['林 月·如.md', 'bbbbbbbbbbbb'],
  ])('%s belongs to %s', async (file, id) => {
    bridge.put(`${B}/skills/${file}`, '# 文档');
    const [skill] = await loadBookSkills(B, META, [zhao, lin]);
    expect(skill.characterId).toBe(id);
    expect(skill.id).toBe(`skill-${id}`);
  });

  it('a file whose name matches nobody is matched by its front matter name, else kept unmatched', async () => {
    bridge.put(`${B}/skills/a-skill.md`, '---\nname: "灵儿"\n---\n');
    bridge.put(`${B}/skills/b-skill.md`, '---\nname: 酒剑仙\n---\n');
    bridge.put(`${B}/skills/notes.txt`, 'x');
    const skills = await loadBookSkills(B, META, [zhao]);
    expect(skills.map((s) => [s.id, s.characterId, s.characterName, s.chapterRange])).toEqual([
      ['skill-aaaaaaaaaaaa', 'aaaaaaaaaaaa', '赵灵儿', ['3', '40']],
      ['skill-b', '', '酒剑仙', []],
    ]);
  });

  it('a book without a skills folder has no skills', async () => {
    expect(await loadBookSkills(B, META, [zhao])).toEqual([]);
  });
});

describe('choosing the characters to write skills for', () => {
  const rec = (name: string, more: Partial<RecognizedCharacter> = {}): RecognizedCharacter => ({
    id: `r-${name}`,
    name,
    aliases: [],
    appearances: 2,
    chapterIndices: [4, 1],
    importanceScore: 85,
    category: '主角',
    sourceBook: '仙剑',
    ...more,
  });

  it('recognised characters are taken in list order, a published profile replacing its namesake, the rest made minimal and written', async () => {
    // A published book: its folder is there.
    bridge.put(`${B}/metadata.json`, JSON.stringify({ title: '仙剑' }));
    const published = character('赵灵儿', { id: 'aaaaaaaaaaaa' });
    const out = await skillCandidatesFor(
      { path: B, recognizedCharacters: [rec('李逍遥', { importanceScore: 3, category: '次要' }), rec('赵灵儿'), rec('阿奴', { importanceScore: 150, category: '配角' })], characters: [published] },
      ['r-阿奴', 'r-赵灵儿', 'r-李逍遥'],
    );
    expect(out.map((c) => c.name)).toEqual(['李逍遥', '赵灵儿', '阿奴']);
    expect(out[1]).toBe(published);
    expect(out[0]).toMatchObject({ importance: 1, category: 'minor', firstAppearance: 2, lastAppearance: 5, appearanceCount: 2, description: '', goals: [] });
    expect(out[2]).toMatchObject({ importance: 10, category: 'supporting' });
    for (const c of out) expect(bridge.exists(`${B}/characters/${c.id}.json`)).toBe(true);
  });

  it('without a recognition the selected ids are looked up among the scored candidates', async () => {
    const a = character('甲', { id: 'aaaaaaaaaaaa' });
    const b = character('乙', { id: 'bbbbbbbbbbbb' });
    const out = await skillCandidatesFor({ path: B, recognizedCharacters: [], characters: [a, b], scoredCandidates: [b, a] }, ['aaaaaaaaaaaa', 'bbbbbbbbbbbb']);
    expect(out.map((c) => c.name)).toEqual(['乙', '甲']);
  });

  it('without given candidates the published characters are scored, the thin ones dropped and the best first', async () => {
    const thin = character('路人', { id: 'cccccccccccc', appearanceCount: 1, importance: 2, personality: '', motivation: '', behaviorPatterns: '', speechStyle: '', keyEvents: [], representativeQuotes: [] });
    const minor = character('乙', { id: 'bbbbbbbbbbbb', appearanceCount: 2, importance: 3 });
    const major = character('甲', { id: 'aaaaaaaaaaaa', appearanceCount: 20 });
    const out = await skillCandidatesFor({ path: B, recognizedCharacters: [], characters: [thin, minor, major] }, ['aaaaaaaaaaaa', 'bbbbbbbbbbbb', 'cccccccccccc']);
    expect(out.map((c) => c.name)).toEqual(['甲', '乙']);
  });
});
