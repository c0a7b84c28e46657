import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../fs';
import {
  DeAiSkillConfigCorruptError,
  createCustomDeAiSkill,
  deleteProjectDeAiSkill,
  defaultDeAiSkillConfig,
  listAllDeAiSkills,
  loadDeAiSkillConfig,
  loadDeAiSkillForUse,
  normalizeDeAiSkillConfig,
  recreateDeAiSkillConfig,
  resetBuiltInDeAiSkill,
  resolveDeAiSkill,
  restoreDeAiSkillConfigFromBackup,
  saveDeAiSkillConfig,
  setLastChapterDeAiSkill,
  updateDeAiSkill,
} from './de-ai-library';
import { BUILT_IN_DE_AI_SKILLS } from './de-ai-builtins';

const P = '/书/长夜';
const FILE = `${P}/de-ai-skills.json`;
const BACKUP = `${P}/de-ai-skills.backup.json`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

const own = (id: string, name = id) => ({ id, name, content: `规则 ${name}`, source: 'project' });

describe('loading a project library', () => {
  const cases: Array<{ name: string; files: Record<string, string>; ids: string[]; defaultId: string }> = [
    { name: 'no file at all', files: {}, ids: BUILT_IN_DE_AI_SKILLS.map((s) => s.id), defaultId: 'built-in:comprehensive' },
    {
      name: 'only the legacy text',
      files: { [`${P}/de-ai-skill.txt`]: '  旧规则\n' },
      ids: ['project:legacy-de-ai-skill', ...BUILT_IN_DE_AI_SKILLS.map((s) => s.id)],
      defaultId: 'project:legacy-de-ai-skill',
    },
    { name: 'an empty legacy text', files: { [`${P}/de-ai-skill.txt`]: '  \n' }, ids: BUILT_IN_DE_AI_SKILLS.map((s) => s.id), defaultId: 'built-in:comprehensive' },
    { name: 'JSON null', files: { [FILE]: 'null' }, ids: BUILT_IN_DE_AI_SKILLS.map((s) => s.id), defaultId: 'built-in:comprehensive' },
    { name: 'a JSON list', files: { [FILE]: '[1,2]', [`${P}/de-ai-skill.txt`]: '旧规则' }, ids: BUILT_IN_DE_AI_SKILLS.map((s) => s.id), defaultId: 'built-in:comprehensive' },
    {
      name: 'an unknown default',
      files: { [FILE]: JSON.stringify({ defaultSkillId: 'project:gone', projectSkills: [own('project:1', '甲')] }) },
      ids: ['project:1', ...BUILT_IN_DE_AI_SKILLS.map((s) => s.id)],
      defaultId: 'built-in:comprehensive',
    },
  ];
  it.each(cases)('$name', async ({ files, ids, defaultId }) => {
    for (const [path, text] of Object.entries(files)) bridge.put(path, text);
    const config = await loadDeAiSkillConfig(P);
    expect(listAllDeAiSkills(config).map((s) => s.id)).toEqual(ids);
    expect(config.defaultSkillId).toBe(defaultId);
    expect(config.lastChapterDeAiSkillId).toBeNull();
    expect(bridge.count('write_file') + bridge.count('write_file_atomic')).toBe(0);
  });

  it('reports a file that is not JSON as corrupt, naming the file', async () => {
    bridge.put(FILE, '{ 坏了');
    const error = await loadDeAiSkillConfig(P).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(DeAiSkillConfigCorruptError);
    expect((error as DeAiSkillConfigCorruptError).configPath).toBe(FILE);
    expect((error as Error).message).toBe(`技能库配置文件损坏：${FILE}`);
    expect((error as Error).name).toBe('DeAiSkillConfigCorruptError');
  });

  it('takes the legacy text over on the first save and never reads it again', async () => {
    bridge.put(`${P}/de-ai-skill.txt`, '旧规则');
    await saveDeAiSkillConfig(P, await loadDeAiSkillConfig(P));
    bridge.put(`${P}/de-ai-skill.txt`, '改过的旧规则');
    const again = await loadDeAiSkillConfig(P);
    expect(again.projectSkills.map((s) => [s.id, s.content, s.source])).toEqual([['project:legacy-de-ai-skill', '旧规则', 'legacy']]);
  });
});

describe('the save chain', () => {
  it('two saves started together leave the second in the file and the first in the backup', async () => {
    const first = createCustomDeAiSkill(defaultDeAiSkillConfig(), 1);
    const second = createCustomDeAiSkill(first, 2);
    await Promise.all([saveDeAiSkillConfig(P, first), saveDeAiSkillConfig(P, second)]);
    expect(JSON.parse(bridge.text(FILE)!).projectSkills.map((s: { id: string }) => s.id)).toEqual(['project:2', 'project:1']);
    expect(JSON.parse(bridge.text(BACKUP)!).projectSkills.map((s: { id: string }) => s.id)).toEqual(['project:1']);
    expect(bridge.text(FILE)).toBe(JSON.stringify(second, null, 2));
  });

  it('never copies a damaged current file over the last good backup', async () => {
    bridge.put(FILE, '{ 坏了');
    bridge.put(BACKUP, '{"version":1}');
    await saveDeAiSkillConfig(P, createCustomDeAiSkill(defaultDeAiSkillConfig(), 5));
    expect(bridge.text(BACKUP)).toBe('{"version":1}');
    expect(JSON.parse(bridge.text(FILE)!).defaultSkillId).toBe('project:5');
  });

  it('a failed write rejects that save only, keeps the previous file, and the next save still runs', async () => {
    const before = JSON.stringify(defaultDeAiSkillConfig(), null, 2);
    bridge.put(FILE, before);
    bridge.failWhen('write_file_atomic', () => '磁盘已满');
    const failing = saveDeAiSkillConfig(P, createCustomDeAiSkill(defaultDeAiSkillConfig(), 7));
    const next = saveDeAiSkillConfig(P, createCustomDeAiSkill(defaultDeAiSkillConfig(), 8));
    await expect(failing).rejects.toThrow('磁盘已满');
    bridge.clearFailures();
    await next;
    expect(JSON.parse(bridge.text(FILE)!).defaultSkillId).toBe('project:8');
  });
});

describe('editing', () => {
  it('editing a built-in twice keeps one override with the first createdAt; reset brings the built-in back', () => {
    let config = updateDeAiSkill(defaultDeAiSkillConfig(), 'built-in:dialogue-natural', { content: '一改' }, 100);
    config = updateDeAiSkill(config, 'built-in:dialogue-natural', { content: '二改', name: '口语' }, 200);
    expect(config.builtInSkillOverrides).toHaveLength(1);
    expect(config.builtInSkillOverrides[0]).toMatchObject({ id: 'built-in:dialogue-natural', name: '口语', content: '二改', createdAt: 100, updatedAt: 200, templateId: 'dialogue-natural' });
    expect(BUILT_IN_DE_AI_SKILLS[2].content).not.toBe('二改');
    const reset = resetBuiltInDeAiSkill(config, 'built-in:dialogue-natural');
    expect(listAllDeAiSkills(reset).find((s) => s.id === 'built-in:dialogue-natural')).toEqual(BUILT_IN_DE_AI_SKILLS[2]);
  });

  it('an override with emptied content or name reads back with the built-in text', () => {
    const config = normalizeDeAiSkillConfig({ builtInSkillOverrides: [{ id: 'built-in:comprehensive', name: ' ', content: '  ', description: '新说明' }] });
    expect(config.builtInSkillOverrides[0]).toMatchObject({ name: '综合去AI味', content: BUILT_IN_DE_AI_SKILLS[0].content, description: '新说明' });
  });

  it('drops project entries without name or content, and a legacy skill becomes a project skill when edited', () => {
    const config = normalizeDeAiSkillConfig({
      projectSkills: [own('project:1', '甲'), { id: 'project:2', name: '乙', content: ' ' }, { id: 'legacy:3', name: '丙', content: '规则', source: 'legacy' }],
    });
    expect(config.projectSkills.map((s) => s.id)).toEqual(['project:1', 'legacy:3']);
    const edited = updateDeAiSkill(config, 'legacy:3', { content: '新规则' }, 9);
    expect(edited.projectSkills[1]).toMatchObject({ source: 'project', content: '新规则', updatedAt: 9 });
  });

  it('deleting: built-ins and legacy ids stay; the deleted default passes to the first enabled skill', () => {
    const config = normalizeDeAiSkillConfig({
      defaultSkillId: 'project:1',
      disabledSkillIds: ['project:2'],
      projectSkills: [own('project:1'), own('project:2'), own('project:3'), { ...own('legacy:x'), source: 'legacy' }],
    });
    expect(deleteProjectDeAiSkill(config, 'built-in:comprehensive')).toEqual(config);
    expect(deleteProjectDeAiSkill(config, 'legacy:x')).toEqual(config);
    const after = deleteProjectDeAiSkill(config, 'project:1');
    expect(after.projectSkills.map((s) => s.id)).toEqual(['project:2', 'project:3', 'legacy:x']);
    expect(after.defaultSkillId).toBe('project:3');
  });

  it('resolves null to no skill, an unknown id to the first enabled skill, and remembers only enabled chapter skills', () => {
    const config = normalizeDeAiSkillConfig({ projectSkills: [own('project:1', '甲')], disabledSkillIds: ['built-in:reduce-explanation'] });
    expect(resolveDeAiSkill(config, null)).toBeNull();
    expect(resolveDeAiSkill(config, 'project:nope')?.id).toBe('project:1');
    expect(resolveDeAiSkill(normalizeDeAiSkillConfig({}), 'nope')?.id).toBe('built-in:comprehensive');
    expect(resolveDeAiSkill(config)?.id).toBe('built-in:comprehensive');
    expect(setLastChapterDeAiSkill(config, 'built-in:reduce-explanation').lastChapterDeAiSkillId).toBeNull();
    expect(setLastChapterDeAiSkill(config, 'project:1').lastChapterDeAiSkillId).toBe('project:1');
  });

  it('the new skill goes first and becomes the default', () => {
    const twice = createCustomDeAiSkill(createCustomDeAiSkill(defaultDeAiSkillConfig(), 1), 2);
    expect(twice.projectSkills.map((s) => [s.id, s.name])).toEqual([
      ['project:2', '新建去AI味 Skill'],
      ['project:1', '新建去AI味 Skill'],
    ]);
    expect(twice.defaultSkillId).toBe('project:2');
  });
});

describe('restore, recreate and use', () => {
  it('restores from the backup and keeps the backup; a missing backup rejects', async () => {
    await expect(restoreDeAiSkillConfigFromBackup(P)).rejects.toBeTruthy();
    bridge.put(FILE, '{ 坏了');
    bridge.put(BACKUP, JSON.stringify({ projectSkills: [own('project:1', '甲')] }));
    const config = await restoreDeAiSkillConfigFromBackup(P);
    expect(config.projectSkills[0].id).toBe('project:1');
    expect(JSON.parse(bridge.text(FILE)!).projectSkills[0].name).toBe('甲');
    expect(bridge.exists(BACKUP)).toBe(true);
    bridge.put(BACKUP, '坏');
    await expect(restoreDeAiSkillConfigFromBackup(P)).rejects.toThrow(`技能库备份文件损坏：${BACKUP}`);
  });

  it('recreates the defaults over a damaged file', async () => {
    bridge.put(FILE, '{ 坏了');
    await recreateDeAiSkillConfig(P);
    expect(await loadDeAiSkillConfig(P)).toEqual(defaultDeAiSkillConfig());
  });

  it('loadDeAiSkillForUse answers a skill or one of two warnings, never failing', async () => {
    expect(await loadDeAiSkillForUse(P)).toEqual({ skill: BUILT_IN_DE_AI_SKILLS[0], warning: '' });
    bridge.put(FILE, '坏');
    expect(await loadDeAiSkillForUse(P)).toEqual({ skill: null, warning: '去AI味配置损坏，本次未应用去AI味 Skill，请到技能库恢复配置' });
    bridge.put(FILE, '{}');
    bridge.failWhen('read_file', () => '权限不足');
    expect(await loadDeAiSkillForUse(P)).toEqual({ skill: BUILT_IN_DE_AI_SKILLS[0], warning: '' });
  });
});
