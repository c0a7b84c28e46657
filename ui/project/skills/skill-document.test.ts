import { describe, expect, it } from 'vitest';
import { inferSkillCategory, filterSkillsByCategories, SKILL_CATEGORY_IDS } from './categories';
import { buildSkillDocumentRecords, parseSkillFrontMatter, skillDocumentToRecord } from './skill-document';
import { normalizeWritingSkill } from './writing-skill';

describe('skill document front matter', () => {
  const cases: Array<[string, string, { name: string; description: string } | null]> = [
    ['BOM and CRLF', '\uFEFF---\r\nname: a-skill\r\ndescription: 用于测试\r\n---\r\n# 标题\r\n', { name: 'a-skill', description: '用于测试' }],
    ['spaces after the opening dashes', '---  \nname: b\ndescription: d\n---\n', { name: 'b', description: 'd' }],
    ['first line is not the dashes', '# 标题\n---\nname: c\ndescription: d\n---\n', null],
    ['no closing dashes', '---\nname: c\ndescription: d\n', null],
    ['missing description', '---\nname: c\n---\n# 标题', null],
    ['empty description', '---\nname: c\ndescription:   \r\n---\n', null],
    ['empty name', '---\nname:\ndescription: d\n---\n', null],
    ['multi-line value keeps its first line', '---\nname: c\ndescription: 第一行\n  第二行\n---\n', { name: 'c', description: '第一行' }],
    ['first matching line wins', '---\nname: first\nname: second\ndescription: d\n---\n', { name: 'first', description: 'd' }],
    ['keys after the block are not read', '---\nname: c\n---\ndescription: d\n', null],
  ];
  it.each(cases)('%s', (_label, text, expected) => {
    expect(parseSkillFrontMatter(text)).toEqual(expected);
  });

  it('keeps the whole document as content, without the byte-order mark and trailing breaks', () => {
    const text = '\uFEFF---\r\nname: keep\r\ndescription: d\r\n---\r\n# 标题\r\n\r\n';
    const record = skillDocumentToRecord('skills/RovizUze/ZhengwenSkill/keep/SKILL.md', text);
    expect(record?.content).toBe('---\r\nname: keep\r\ndescription: d\r\n---\r\n# 标题');
  });

  it('leaves out documents that do not parse, and sorts the rest by id', () => {
    const records = buildSkillDocumentRecords({
      'x/RovizUze/DagangSkill/zeta/SKILL.md': '---\nname: zeta\ndescription: d\n---\n',
      'x/RovizUze/DagangSkill/broken/SKILL.md': '# no front matter',
      'x/RovizUze/DagangSkill/alpha/SKILL.md': '---\nname: alpha\ndescription: d\n---\n',
    });
    expect(records.map((r) => r.id)).toEqual(['rovizuze:alpha', 'rovizuze:zeta']);
  });
});

describe('family profiles and categories', () => {
  const doc = (name: string) => `---\nname: ${name}\ndescription: 说明\n---\n# ${name}`;
  const cases: Array<[string, string, string, string[], string[], number]> = [
    ['skills/RovizUze/DagangSkill/a/SKILL.md', 'a', SKILL_CATEGORY_IDS.outline, ['planning', 'structure'], ['planning', 'output'], 12],
    ['skills\\RovizUze\\ZhanggangSkill\\b\\SKILL.md', 'b', SKILL_CATEGORY_IDS.outline, ['planning', 'structure'], ['planning', 'output'], 14],
    ['skills/RovizUze/QualitySkill/c/SKILL.md', 'c', SKILL_CATEGORY_IDS.outline, ['planning', 'output'], ['planning', 'output'], 16],
    ['skills/RovizUze/TicaiSkill/d/SKILL.md', 'd', SKILL_CATEGORY_IDS.topic, ['knowledge', 'planning'], ['planning'], 18],
    ['skills/RovizUze/SheDingSkill/faction-map/SKILL.md', 'faction-map', SKILL_CATEGORY_IDS.faction, ['knowledge', 'structure'], ['planning'], 24],
    ['skills/RovizUze/SheDingSkill/map-rules/SKILL.md', 'map-rules', SKILL_CATEGORY_IDS.map, ['knowledge', 'structure'], ['planning'], 24],
    ['skills/RovizUze/SheDingSkill/world-rules/SKILL.md', 'world-rules', SKILL_CATEGORY_IDS.worldbuilding, ['knowledge', 'structure'], ['planning'], 24],
    ['skills/RovizUze/SheDingSkill/foreshadowing-suspense/SKILL.md', 'foreshadowing-suspense', SKILL_CATEGORY_IDS.foreshadowing, ['knowledge', 'structure'], ['planning'], 24],
    ['skills/RovizUze/SheDingSkill/power-system/SKILL.md', 'power-system', SKILL_CATEGORY_IDS.setting, ['knowledge', 'structure'], ['planning'], 24],
    ['skills/RovizUze/JueseSkill/e/SKILL.md', 'e', SKILL_CATEGORY_IDS.character, ['knowledge', 'structure'], ['planning'], 24],
    ['skills/RovizUze/ZhengwenSkill/f/SKILL.md', 'f', SKILL_CATEGORY_IDS.writing, ['style', 'output'], ['drafting', 'output'], 28],
    ['skills/RovizUze/OtherSkill/g/SKILL.md', 'g', '', ['knowledge', 'structure'], ['planning'], 24],
    ['skills/elsewhere/g/SKILL.md', 'g', '', ['knowledge', 'structure'], ['planning'], 24],
  ];
  it.each(cases)('%s', (path, name, categoryId, kind, stages, priority) => {
    const r = skillDocumentToRecord(path, doc(name));
    expect(r).toMatchObject({ id: `rovizuze:${name}`, name, categoryId, kind, stages, priority, modes: ['standard', 'strict'], source: 'built-in' });
    expect(r?.tags.at(-1)).toBe(name);
    expect(r).not.toHaveProperty('linkedPath');
    expect(r).not.toHaveProperty('createdAt');
  });

  const skill = (name: string, tags: string[] = [], description = '', categoryId = '') =>
    normalizeWritingSkill({ id: 'project:1', name, tags, description, categoryId });
  const inference: Array<[string, ReturnType<typeof skill>, string | null]> = [
    ['declared category wins', skill('世界观设定', [], '', SKILL_CATEGORY_IDS.map), 'map'],
    ['世界观设定 is worldbuilding', skill('世界观设定'), 'worldbuilding'],
    ['人物设定 is character', skill('人物设定'), 'character'],
    ['审稿返修 has no keyword', skill('审稿返修'), null],
    ['tags count with the name', skill('我的技能', ['伏笔']), 'foreshadowing'],
    ['description only after name and tags', skill('我的技能', [], '用于正文润色'), 'writing'],
    ['name beats description', skill('卷纲助手', [], '正文'), 'outline'],
    ['user category infers from texts', skill('门派设计', [], '', 'skill-category:mine'), 'faction'],
    ['去ai matches', skill('去ai'), 'writing'],
    ['去AI matches', skill('去AI'), 'writing'],
    ['other casing does not', skill('去Ai'), null],
  ];
  it.each(inference)('inferSkillCategory: %s', (_l, s, key) => {
    expect(inferSkillCategory(s)).toBe(key);
  });

  it('filtering by a set of categories drops skills without one', () => {
    const skills = [skill('卷纲'), skill('审稿返修'), skill('人物'), skill('细纲')];
    expect(filterSkillsByCategories(skills, new Set(['outline'] as const)).map((s) => s.name)).toEqual(['卷纲', '细纲']);
  });
});

describe('writing skill normalisation', () => {
  const cases: Array<[string, Record<string, unknown>, Record<string, unknown>]> = [
    ['priority 0 → 1', { priority: 0 }, { priority: 1 }],
    ['priority 250 → 100', { priority: 250 }, { priority: 100 }],
    ['priority 7.6 → 8', { priority: 7.6 }, { priority: 8 }],
    ['priority text → 50', { priority: '9' }, { priority: 50 }],
    ['kind dedupes and drops unknown', { kind: ['knowledge', 'wizardry', 'knowledge'] }, { kind: ['knowledge'] }],
    ['empty stages → rewrite, output', { stages: [] }, { stages: ['rewrite', 'output'] }],
    ['modes not a list → standard, strict', { modes: 'fast' }, { modes: ['standard', 'strict'] }],
    ['blank name', { name: '  ' }, { name: '未命名 Skill' }],
    ['unknown source → project', { source: 'custom' }, { source: 'project' }],
    ['tags trimmed, deduped, blanks dropped', { tags: [' a ', 'a', '', 3, 'b'] }, { tags: ['a', 'b'] }],
    ['content and description trimmed', { content: '\uFEFF正文\n\n', description: ' 说明 ' }, { content: '正文', description: '说明' }],
  ];
  it.each(cases)('%s', (_l, input, expected) => {
    expect(normalizeWritingSkill({ id: 'x', ...input })).toMatchObject(expected);
  });

  it('keeps a linked path only for linked skills, and times only when numbers', () => {
    expect(normalizeWritingSkill({ source: 'linked', linkedPath: 'a.md', createdAt: 5 })).toMatchObject({ linkedPath: 'a.md', createdAt: 5 });
    const other = normalizeWritingSkill({ source: 'project', linkedPath: 'a.md', createdAt: '5' });
    expect(other).not.toHaveProperty('linkedPath');
    expect(other).not.toHaveProperty('createdAt');
    expect(normalizeWritingSkill({}, () => 42).id).toBe('project:42');
  });
});
