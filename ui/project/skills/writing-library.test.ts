import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { getAppStateStore, resetFileServiceForTests } from '../fs';
import { BUILT_IN_WRITING_SKILLS } from './catalogue';
import { DEFAULT_SKILL_CATEGORIES } from './categories';
import {
  LINKED_SKILL_APPROVALS_KEY,
  addWritingSkillFromText,
  approveLinkedSkillPath,
  createWritingSkill,
  deleteWritingSkill,
  exportWritingSkillJson,
  importWritingSkillJson,
  isLinkedPathAllowed,
  loadWritingSkillLibrary,
  loadWritingSkillLibraryWithStatus,
  normalizeWritingSkillLibrary,
  readLinkedSkillContent,
  saveWritingSkillLibrary,
  setWritingSkillEnabled,
  updateWritingSkill,
} from './writing-library';
import { normalizeWritingSkill } from './writing-skill';

const P = '/书/长夜';
const FILE = `${P}/writing-skills.json`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

const mine = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: `技能${id}`, content: `内容${id}`, source: 'uploaded', ...extra });

describe('loading', () => {
  it('a project without the file holds the catalogue, nine categories and selects chapter-connection', async () => {
    const library = await loadWritingSkillLibrary(P);
    expect(library.skills).toHaveLength(96);
    expect(library.skills.map((s) => s.id)).toEqual(BUILT_IN_WRITING_SKILLS.map((s) => s.id));
    expect(library.categories.map((c) => c.id)).toEqual(DEFAULT_SKILL_CATEGORIES.map((c) => c.id));
    expect(library.selectedSkillId).toBe('builtin:chapter-connection');
    expect(library.disabledSkillIds).toEqual([]);
  });

  it('an edited built-in stays where it was stored, after the catalogue skills that are not stored', async () => {
    const edited = { ...BUILT_IN_WRITING_SKILLS[3], content: '我的版本' };
    bridge.put(FILE, JSON.stringify({ skills: [mine('skill:1'), edited] }));
    const library = await loadWritingSkillLibrary(P);
    expect(library.skills).toHaveLength(97);
    expect(library.skills.slice(-2).map((s) => [s.id, s.content])).toEqual([
      ['skill:1', '内容skill:1'],
      [edited.id, '我的版本'],
    ]);
  });

  it('normalises stored entries: first of equal ids wins, custom → uploaded, empty content only for linked, unknown categories cleared', () => {
    const library = normalizeWritingSkillLibrary({
      skills: [
        mine('skill:1', { name: '先' }),
        mine('skill:1', { name: '后' }),
        mine('skill:2', { source: 'custom', categoryId: 'cat:gone' }),
        mine('skill:3', { content: ' ' }),
        mine('skill:4', { content: '', source: 'linked', linkedPath: 'docs/x.md' }),
      ],
      categories: [{ id: 'cat:a', name: '甲' }, { id: 'cat:a', name: '乙' }, { id: '', name: '空' }],
      selectedSkillId: 'skill:gone',
      disabledSkillIds: [' skill:9 ', 'skill:9', 3, ''],
    });
    expect(library.skills.map((s) => [s.id, s.name, s.source, s.categoryId])).toEqual([
      ['skill:1', '先', 'uploaded', ''],
      ['skill:2', '技能skill:2', 'uploaded', ''],
      ['skill:4', '技能skill:4', 'linked', ''],
    ]);
    expect(library.categories).toEqual([{ id: 'cat:a', name: '甲' }]);
    expect(library.selectedSkillId).toBe('skill:1');
    expect(library.disabledSkillIds).toEqual(['skill:9']);
  });
});

describe('a damaged file', () => {
  it('loads as the catalogue alone, marked damaged, and the first save keeps a copy of it', async () => {
    bridge.put(FILE, '{ "skills": [ 我的技能');
    const { library, damaged } = await loadWritingSkillLibraryWithStatus(P);
    expect(damaged).toBe(true);
    expect(library.skills).toHaveLength(96);
    await saveWritingSkillLibrary(P, addWritingSkillFromText(library, { name: '新', content: '内容' }, () => 42), () => 42);
    expect(bridge.text(`${FILE}.corrupt-42`)).toBe('{ "skills": [ 我的技能');
    expect(JSON.parse(bridge.text(FILE)!).skills[0].name).toBe('新');
    // The next save finds a good file and copies nothing more.
    await saveWritingSkillLibrary(P, library, () => 43);
    expect(bridge.exists(`${FILE}.corrupt-43`)).toBe(false);
  });

  it('refuses to save when the copy cannot be made', async () => {
    bridge.put(FILE, '坏');
    bridge.failWhen('copy_file', () => '只读');
    await expect(saveWritingSkillLibrary(P, await loadWritingSkillLibrary(P))).rejects.toThrow('只读');
    expect(bridge.text(FILE)).toBe('坏');
  });
});

describe('operations', () => {
  const base = () => normalizeWritingSkillLibrary({ skills: [mine('skill:1'), mine('skill:2')], selectedSkillId: 'skill:2' });

  it('creates and adds skills first and selected; blank names or contents change nothing', () => {
    const created = createWritingSkill(base(), () => 5);
    expect(created.skills[0]).toMatchObject({ id: 'skill:5', name: '新建写作 Skill', kind: ['structure', 'planning'], priority: 50, source: 'uploaded' });
    expect(created.selectedSkillId).toBe('skill:5');
    const lib = base();
    expect(addWritingSkillFromText(lib, { name: ' ', content: 'x' })).toBe(lib);
    expect(addWritingSkillFromText(lib, { name: 'x', content: ' ' })).toBe(lib);
  });

  it('updating keeps id and source; deleting a catalogue skill is refused; deleting the selected one selects the first', () => {
    const withBuiltIn = normalizeWritingSkillLibrary({ skills: [BUILT_IN_WRITING_SKILLS[0], ...base().skills], selectedSkillId: 'skill:2' });
    const updated = updateWritingSkill(withBuiltIn, BUILT_IN_WRITING_SKILLS[0].id, { content: '改', kind: [] }, () => 9);
    expect(updated.skills[0]).toMatchObject({ id: BUILT_IN_WRITING_SKILLS[0].id, source: 'built-in', content: '改', kind: ['style'], updatedAt: 9 });
    expect(deleteWritingSkill(updated, 'rovizuze:world-rules')).toBe(updated);
    expect(deleteWritingSkill(updated, BUILT_IN_WRITING_SKILLS[0].id)).toBe(updated);
    const deleted = deleteWritingSkill(setWritingSkillEnabled(updated, 'skill:2', false), 'skill:2');
    expect(deleted.selectedSkillId).toBe(BUILT_IN_WRITING_SKILLS[0].id);
    expect(deleted.disabledSkillIds).toEqual([]);
  });

  it('disabling twice lists once; enabling a skill that is not disabled changes nothing', () => {
    const twice = setWritingSkillEnabled(setWritingSkillEnabled(base(), 'skill:1', false), 'skill:1', false);
    expect(twice.disabledSkillIds).toEqual(['skill:1']);
    expect(setWritingSkillEnabled(base(), 'skill:1', true).disabledSkillIds).toEqual([]);
  });

  it('an exported skill imported again is a new uploaded skill without category', () => {
    const skill = normalizeWritingSkill({ ...mine('skill:1', { categoryId: 'skill-category:outline', tags: ['甲'], priority: 7, kind: ['review'] }) });
    const back = importWritingSkillJson(exportWritingSkillJson(skill), () => 77)!;
    expect(back).toMatchObject({ id: 'skill:77', source: 'uploaded', categoryId: '', name: skill.name, content: skill.content, priority: 7, tags: ['甲'], kind: ['review'] });
    expect(Object.keys(JSON.parse(exportWritingSkillJson(skill)))).toEqual(['kavi-skill', 'version', 'name', 'description', 'kind', 'stages', 'modes', 'content', 'priority', 'tags']);
  });

  it.each([
    ['a list', '[]', null],
    ['not JSON', '{', null],
    ['blank content', '{"name":"甲","content":" "}', null],
    ['no flag, priority 0, unknown kind', '{"name":"甲","content":"乙","priority":0,"kind":["fly"]}', { priority: 1, kind: ['style'] }],
  ])('import of %s', (_name, text, expected) => {
    const result = importWritingSkillJson(text);
    if (expected === null) expect(result).toBeNull();
    else expect(result).toMatchObject(expected);
  });
});

describe('linked skills', () => {
  const linked = (linkedPath: string) => normalizeWritingSkill({ id: 'skill:l', name: '引用', content: '旧', source: 'linked', linkedPath });

  it('a folder inside the project gives SKILL.md and only the .md files of docs, in the separator form', async () => {
    bridge.put(`${P}/links/s/SKILL.md`, '主文');
    bridge.put(`${P}/links/s/docs/a.md`, '甲文');
    bridge.put(`${P}/links/s/docs/b.txt`, '乙文');
    bridge.mkdirs(`${P}/links/s/docs/c.md`);
    bridge.put(`${P}/links/s/docs/c.md/inner.md`, '丙文');
    const content = await readLinkedSkillContent(linked(`${P}/links/s`), { projectPath: P });
    expect(content).toBe('主文\n---\n# 附加文档\n---\n\n甲文');
  });

  it('joins several docs with a rule line, reads .JSON as a file, and unreadable targets as empty', async () => {
    bridge.put(`${P}/s/SKILL.md`, '主文');
    bridge.put(`${P}/s/docs/a.md`, '甲');
    bridge.put(`${P}/s/docs/B.MD`, '乙');
    const joined = await readLinkedSkillContent(linked('s'), { projectPath: P });
    // The listing decides the order of the documents.
    expect(joined).toMatch(/^主文\n---\n# 附加文档\n---\n\n(甲\n\n---\n\n乙|乙\n\n---\n\n甲)$/);
    bridge.put(`${P}/x/SKILL.JSON`, '{"a":1}');
    expect(await readLinkedSkillContent(linked(`${P}/x/SKILL.JSON`), { projectPath: P })).toBe('{"a":1}');
    expect(await readLinkedSkillContent(linked(`${P}/none.md`), { projectPath: P })).toBe('');
    expect(await readLinkedSkillContent(linked(`${P}/nofolder`), { projectPath: P })).toBe('');
  });

  it('an outside path is read only after the writer approved it', async () => {
    bridge.put('/home/me/skills/s.md', '外部');
    const skill = linked('/home/me/skills/s.md');
    expect(await readLinkedSkillContent(skill, { projectPath: P })).toBe('');
    await approveLinkedSkillPath('/home/me/skills/s.md', P);
    expect(await (await getAppStateStore()).get(LINKED_SKILL_APPROVALS_KEY)).toEqual(['/home/me/skills/s.md']);
    expect(await readLinkedSkillContent(skill, { projectPath: P })).toBe('外部');
  });

  it.each([
    [`${P}/a.md`, [], true],
    ['rel/a.md', [], true],
    [`${P}/../other/a.md`, [], false],
    ['../other/a.md', [], false],
    [`${P}x/a.md`, [], false],
    ['/书/other/a.md', ['/书/other/a.md'], true],
    ['/书/other/b.md', ['/书/other/a.md'], false],
    ['C:\\Skills\\A.md', ['c:/skills/a.md'], true],
  ])('%s with approvals %j → %s', (path, approvals, allowed) => {
    expect(isLinkedPathAllowed(path, P, approvals)).toBe(allowed);
  });
});
