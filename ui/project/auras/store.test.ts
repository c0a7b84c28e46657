import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { catalogueRowFacts } from '../test-support/fake-files';
import { resetFileServiceForTests } from '../fs';
import { registerWorkspaceServices, resetWorkspaceServices } from '../workspace-services';
import { setShellBackend } from '../../llm/test-support/shell-backend';
import { auraModel } from './aura-model';
import { pageScope } from '../../lib/scope';
import { BUILT_IN_CHARACTER_AURAS, type CharacterAura } from './records';
import {
  bindCharacterAura,
  DAMAGED_STORE_MESSAGE,
  deleteCustomCharacterAura,
  extractNamesFromHeadings,
  getCharacterAuraBindings,
  listBindableNovelCharacters,
  listCharacterAuras,
  loadCharacterAuraResearchDocument,
  loadCharacterAuraSkillDocument,
  loadCharacterAuraStore,
  unbindCharacterAura,
} from './store';
import { createCustomCharacterAuraFromGeneratedSkill, updateCustomCharacterAura } from './distill';

const P = '/书/长夜';
const STORE = `${P}/.kavi/character-aura.json`;
let bridge: FakeBridge;

const custom = (id: string, name: string, extra: Partial<CharacterAura> = {}): CharacterAura => ({
  id,
  builtIn: false,
  name,
  sourceNote: '来源',
  corpus: '资料',
  styleDescription: '摘要',
  behaviorRules: '规则',
  boundaries: '边界',
  notes: '备注',
  ...extra,
});

const entity = (title: string, type = 'entity', tags = '[character]') => `---\ntype: ${type}\ntitle: "${title}"\ntags: ${tags}\n---\n\n# ${title}\n`;

function putStore(value: unknown) {
  bridge.put(STORE, typeof value === 'string' ? value : JSON.stringify(value));
}
const stored = () => JSON.parse(bridge.text(STORE)!);

beforeEach(() => {
  bridge = new FakeBridge();
  bridge.catalogueFacts = catalogueRowFacts;
  setTransport(bridge);
  resetFileServiceForTests();
  resetWorkspaceServices();
  pageScope.current().set(auraModel.slot, { usableConfig: () => null, stream: async () => {} });
  bridge.put(`${P}/wiki/entities/林焰.md`, entity('林焰'));
  bridge.put(`${P}/wiki/entities/人/苏澜.md`, entity('苏澜', 'entity', '"Character, hero"'));
  bridge.put(`${P}/wiki/entities/长安城.md`, entity('长安城', 'entity', '[place]'));
  bridge.put(`${P}/wiki/entities/草稿.md`, entity('草稿人', 'note'));
});

afterEach(() => {
  pageScope.renew();
  setShellBackend(null);
});

describe('reading the store', () => {
  it.each([
    ['missing file', null, 0, 0],
    ['not JSON', '{oops', 0, 0],
    ['customAuras a number, no bindings', { customAuras: 3 }, 0, 0],
    ['both lists', { customAuras: [custom('custom-1', '甲')], bindings: [{ characterName: '林焰', auraId: 'custom-1' }] }, 1, 1],
  ])('%s', async (_label, content, auras, bindings) => {
    if (content !== null) putStore(content);
    const store = await loadCharacterAuraStore(P);
    expect(store.customAuras).toHaveLength(auras);
    expect(store.bindings).toHaveLength(bindings);
  });

  it('lists built-ins first even when a custom aura shares a built-in name', async () => {
    putStore({ customAuras: [custom('custom-1', '李白')], bindings: [] });
    const all = await listCharacterAuras(P);
    expect(all).toHaveLength(44);
    expect(all.slice(0, 43).map((a) => a.id)).toEqual(BUILT_IN_CHARACTER_AURAS.map((a) => a.id));
    expect(all[43].id).toBe('custom-1');
  });
});

describe('binding', () => {
  it('rebinding keeps the position; names are trimmed; other fields go along', async () => {
    await bindCharacterAura(P, { characterName: ' 林焰 ', auraId: 'builtin-li-bai' });
    await bindCharacterAura(P, { characterName: '苏澜', auraId: 'builtin-du-fu' });
    const store = await bindCharacterAura(P, { characterName: '林焰', auraId: 'builtin-su-shi', aliases: ['阿焰'] });
    expect(store.bindings).toEqual([
      { characterName: '林焰', auraId: 'builtin-su-shi', aliases: ['阿焰'] },
      { characterName: '苏澜', auraId: 'builtin-du-fu' },
    ]);
    expect(stored().bindings).toEqual(store.bindings);
    expect(bridge.text(STORE)).toContain('\n  "customAuras"');
  });

  it.each([
    ['an unknown aura', { characterName: '林焰', auraId: 'custom-none' }, '请选择有效的角色灵魂'],
    ['a name that is no character', { characterName: '长安城', auraId: 'builtin-li-bai' }, '请先在大纲中添加人物小传或人物设定，再绑定角色灵魂'],
    ['an entity page of another type', { characterName: '草稿人', auraId: 'builtin-li-bai' }, '请先在大纲中添加人物小传或人物设定，再绑定角色灵魂'],
  ])('refuses %s and writes nothing', async (_label, binding, message) => {
    await expect(bindCharacterAura(P, binding)).rejects.toThrow(message);
    expect(bridge.exists(STORE)).toBe(false);
  });

  it('accepts a name the knowledge search shows with its character profile', async () => {
    const queries: string[] = [];
    bridge.put(`${P}/wiki/notes/设定.md`, '人物设定：顾长风，剑客。');
    registerWorkspaceServices({
      searchWiki: async (_p, q) => {
        queries.push(q);
        return [
          { path: `${P}/wiki/notes/缺失.md`, title: '无关', snippet: '' },
          { path: `${P}/wiki/notes/设定.md`, title: '设定', snippet: '剑客' },
        ];
      },
    });
    await bindCharacterAura(P, { characterName: '顾长风', auraId: 'builtin-li-bai' });
    expect(queries).toEqual(['顾长风 人物小传 人物设定']);
    await expect(bindCharacterAura(P, { characterName: '路人甲', auraId: 'builtin-li-bai' })).rejects.toThrow('人物小传');
  });

  it('unbinding with another aura id keeps the binding; without one it goes', async () => {
    await bindCharacterAura(P, { characterName: '林焰', auraId: 'builtin-li-bai' });
    expect((await unbindCharacterAura(P, '林焰', 'builtin-du-fu')).bindings).toHaveLength(1);
    expect((await unbindCharacterAura(P, ' 林焰 ')).bindings).toHaveLength(0);
  });

  it('deleting a custom aura drops its bindings and keeps the others in order', async () => {
    putStore({
      customAuras: [custom('custom-1', '甲'), custom('custom-2', '乙'), custom('custom-3', '丙')],
      bindings: [
        { characterName: '林焰', auraId: 'custom-2' },
        { characterName: '苏澜', auraId: 'custom-3' },
        { characterName: '顾', auraId: 'custom-2' },
      ],
    });
    const store = await deleteCustomCharacterAura(P, 'custom-2');
    expect(store.customAuras.map((a) => a.id)).toEqual(['custom-1', 'custom-3']);
    expect(store.bindings).toEqual([{ characterName: '苏澜', auraId: 'custom-3' }]);
  });

  it('overlapping binds, unbinds and an appended aura all survive', async () => {
    putStore({ customAuras: [], bindings: [{ characterName: '顾', auraId: 'builtin-li-bai' }] });
    const appended = createCustomCharacterAuraFromGeneratedSkill(P, {
      ...custom('ignored', '乙'),
      expressionDna: '表达',
      mentalModel: '心智',
      decisionHeuristics: '决策',
      valueAntiPatterns: '反模式',
      honestyBoundaries: '诚实',
      skillContent: '# 乙',
    });
    await Promise.all([
      bindCharacterAura(P, { characterName: '林焰', auraId: 'builtin-li-bai' }),
      bindCharacterAura(P, { characterName: '苏澜', auraId: 'builtin-du-fu' }),
      unbindCharacterAura(P, '顾'),
      appended,
    ]);
    expect(stored().bindings).toEqual([
      { characterName: '林焰', auraId: 'builtin-li-bai' },
      { characterName: '苏澜', auraId: 'builtin-du-fu' },
    ]);
    expect(stored().customAuras.map((a: CharacterAura) => a.name)).toEqual(['乙']);
  });

  it('refuses every change while the store file is damaged, and leaves it as it was', async () => {
    putStore('{"customAuras": [');
    expect(await getCharacterAuraBindings(P)).toEqual([]);
    await expect(bindCharacterAura(P, { characterName: '林焰', auraId: 'builtin-li-bai' })).rejects.toThrow(DAMAGED_STORE_MESSAGE);
    await expect(unbindCharacterAura(P, '林焰')).rejects.toThrow(DAMAGED_STORE_MESSAGE);
    await expect(deleteCustomCharacterAura(P, 'custom-1')).rejects.toThrow(DAMAGED_STORE_MESSAGE);
    await expect(updateCustomCharacterAura(P, 'custom-1', { name: '新' })).rejects.toThrow(DAMAGED_STORE_MESSAGE);
    expect(bridge.text(STORE)).toBe('{"customAuras": [');
  });
});

describe('characters that may be bound', () => {
  const roster = ['# 人物设定', '', '## 林烬', '主角。', '', '## 苏澜', '女主。', '', '## 人物关系', '林烬与苏澜。', '', `## ${'长'.repeat(41)}`, '过长。'].join('\n');

  it('takes character entities and the headings of character outlines when no model can be called', async () => {
    bridge.put(`${P}/wiki/outlines/人物小传.md`, roster);
    bridge.put(`${P}/wiki/outlines/总纲.md`, '# 总纲\n\n## 第一章 开端\n\n## 第二章 转折\n');
    bridge.put(`${P}/wiki/outlines/卷一/cast.md`, 'outline_category:  characters \n\n# 卷一人物\n');
    const names = await listBindableNovelCharacters(P);
    expect(names).toEqual([...['林焰', '苏澜', '林烬', '卷一人物']].sort(new Intl.Collator('zh-CN').compare));
    // Pages the catalogue shows to be no character are not read to find out.
    const read = bridge.commands('read_file').map((c) => String(c.args.path));
    expect(read.filter((p) => p.includes('/entities/')).sort()).toEqual([`${P}/wiki/entities/人/苏澜.md`, `${P}/wiki/entities/林焰.md`]);
    expect(names).not.toContain('人物关系');
  });

  it('offers a character once when a cast list names it with its role', async () => {
    bridge.put(`${P}/wiki/outlines/人物小传.md`, ['# 人物设定', '', '## 林焰（主角）', '主角。', '', '## 苏澜 (女主)', '女主。', '', '## 沈青崖（少年）', '另一位。'].join('\n'));
    const names = await listBindableNovelCharacters(P);
    expect(names.filter((n) => n.startsWith('林焰'))).toEqual(['林焰']);
    expect(names.filter((n) => n.startsWith('苏澜'))).toEqual(['苏澜']);
    // Without its bare name a noted name is the only one there is.
    expect(names).toContain('沈青崖（少年）');
  });

  it('asks the model for names when one can be called, with a time limit', async () => {
    let signal: AbortSignal | undefined;
    pageScope.current().set(auraModel.slot, {
      usableConfig: () => ({ provider: 'openai', apiKey: 'k', model: 'm' }),
      stream: async (_c, messages, cb, s) => {
        signal = s;
        expect(messages[1].content).toContain('文本内容：\n# 人物设定');
        cb.onToken('1. 林烬\n2、 苏澜\n无\n- ');
        cb.onError(new Error('断了'));
      },
    });
    bridge.put(`${P}/wiki/outlines/人物小传.md`, roster);
    const names = await listBindableNovelCharacters(P);
    expect(names).toContain('林烬');
    expect(names).toContain('苏澜');
    expect(names).not.toContain('长'.repeat(41));
    expect(signal).toBeInstanceOf(AbortSignal);
  });

  it.each([
    ['two level-two names, relation headings left out', roster, ['林烬', '苏澜']],
    ['level three when level two has one heading', '## 主要人物\n### 甲：主角\n### 乙\n', ['甲', '乙']],
    ['exclusion patterns', '## 1. 序\n## 第十二章 风\n## 故事梗概\n## 北境小队\n## 主线\n## 韩立\n', ['韩立']],
    ['a body with the group note', '## 群像\n性格与群像定位\n## 韩立\n', ['韩立']],
    ['a 41-character heading is never a name', `## ${'长'.repeat(41)}\n## ${'短'.repeat(40)}\n`, ['短'.repeat(40)]],
    ['no headings', '林烬和苏澜', []],
  ])('headings: %s', (_label, text, expected) => {
    expect(extractNamesFromHeadings(text)).toEqual(expected);
  });
});

describe('documents of an aura', () => {
  it('gives empty text without touching the disk when there is no folder', async () => {
    const before = bridge.calls.length;
    expect(await loadCharacterAuraSkillDocument(custom('custom-1', '甲'), P)).toBe('');
    expect(bridge.calls.length).toBe(before);
  });

  it('reads a custom aura inside the project aura folder', async () => {
    const folder = `${P}/.kavi/character-auras/custom-1-甲-perspective`;
    bridge.put(`${folder}/SKILL.md`, '技能');
    bridge.put(`${folder}/references/research/06-timeline.md`, '时间线');
    const aura = custom('custom-1', '甲', { skillFolder: folder });
    expect(await loadCharacterAuraSkillDocument(aura, P)).toBe('技能');
    expect(await loadCharacterAuraResearchDocument(aura, '06-timeline.md', P)).toBe('时间线');
  });

  it.each(['/etc', '../..', `${P}/.kavi/character-auras/../../..`, `${P}/.kavi/character-auras`, 'C:/Windows'])(
    'neither reads nor writes a project file naming %j as the folder',
    async (folder) => {
      bridge.put('/etc/SKILL.md', '机密');
      putStore({ customAuras: [custom('custom-1', '甲', { skillFolder: folder })], bindings: [] });
      const aura = (await listCharacterAuras(P))[43];
      await expect(loadCharacterAuraSkillDocument(aura, P)).rejects.toThrow('灵魂文件夹不在项目内');
      const before = JSON.stringify(stored());
      await expect(updateCustomCharacterAura(P, 'custom-1', { name: '乙' })).rejects.toThrow('灵魂文件夹不在项目内');
      expect(JSON.stringify(stored())).toBe(before);
      expect(bridge.commands('read_file').map((c) => c.args.path)).not.toContain('/etc/SKILL.md');
      expect(bridge.commands('write_file_atomic')).toHaveLength(0);
      expect(bridge.commands('create_directory')).toHaveLength(0);
    },
  );

  it('reads a built-in from the base folders in order, and never outside them', async () => {
    setShellBackend(true);
    bridge.on('get_resource_dir', () => '/usr/share/kavi-writer');
    const liBai = BUILT_IN_CHARACTER_AURAS.find((a) => a.id === 'builtin-li-bai')!;
    bridge.put('/usr/share/kavi-writer/skills/soulskill/li-bai-perspective/SKILL.md', '资源');
    expect(await loadCharacterAuraSkillDocument(liBai)).toBe('资源');
    bridge.put(`${P}/skills/soulskill/li-bai-perspective/SKILL.md`, '项目');
    expect(await loadCharacterAuraSkillDocument(liBai, P)).toBe('项目');
    const tried = bridge.commands('read_file').map((c) => c.args.path).slice(0, 5);
    expect(tried).toEqual([
      '/opt/kavi/skills/soulskill/li-bai-perspective/SKILL.md',
      '/opt/kavi/_up_/skills/soulskill/li-bai-perspective/SKILL.md',
      '/opt/skills/soulskill/li-bai-perspective/SKILL.md',
      '/usr/share/kavi-writer/skills/soulskill/li-bai-perspective/SKILL.md',
      `${P}/skills/soulskill/li-bai-perspective/SKILL.md`,
    ]);
    const forged = { ...liBai, skillFolder: 'skills/../../etc' };
    await expect(loadCharacterAuraSkillDocument(forged, P)).rejects.toThrow();
    await expect(loadCharacterAuraResearchDocument(liBai, '../../SKILL.md', P)).rejects.toThrow();
  });
});
