import { describe, expect, it } from 'vitest';
import { parseImportedDeAiSkill, writingSkillNameFromPath } from './skill-import';

describe('importing a de-AI skill file', () => {
  it.each([
    ['/x/规则.md', '---\nname: 冷峻\ndescription: 少形容\n---\n正文规则', { name: '冷峻', description: '少形容', content: '正文规则', templateId: 'custom' }],
    ['C:\\x\\去腔.md', '# 标题\n规则', { name: '去腔', description: '', content: '# 标题\n规则' }],
    ['/x/RULES.TXT', '  规则  ', { name: 'RULES', content: '规则' }],
    ['/x/a.json', '{"name":" 甲 ","content":" 乙 ","templateId":"t"}', { name: '甲', content: '乙', templateId: 't', description: '' }],
    ['/x/a.json', '{"name":"甲"}', null],
    ['/x/a.JSON', '不是 JSON', null],
    ['/x/空.md', '---\nname: 甲\n---\n   ', null],
  ])('%s', (path, text, expected) => {
    const skill = parseImportedDeAiSkill(path, text, 7);
    if (expected === null) expect(skill).toBeNull();
    else expect(skill).toMatchObject({ ...expected, id: 'project:7', source: 'project', createdAt: 7, updatedAt: 7 });
  });

  it.each([
    ['/x/节奏.md', '节奏'],
    ['/x/节奏.TXT', '节奏'],
    ['D:\\skills\\a.b.md', 'a.b'],
  ])('a writing skill from %s is named %s', (path, name) => {
    expect(writingSkillNameFromPath(path)).toBe(name);
  });
});
