import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../fs';
import { AURA_CLOSING_RULE, buildCharacterAuraContext, compressAuraDocument } from './context';
import type { CharacterAura, CharacterAuraBinding } from './records';

const P = '/书/长夜';
let bridge: FakeBridge;
const folder = `${P}/.kavi/character-auras/custom-1-甲-perspective`;

const bare: CharacterAura = {
  id: 'custom-1', builtIn: false, name: '甲', sourceNote: '来源', corpus: '资料行', styleDescription: '摘要行',
  behaviorRules: '规则行', boundaries: '边界行', notes: '备注行',
};

function seed(bindings: CharacterAuraBinding[], auras: CharacterAura[] = [bare]) {
  bridge.put(`${P}/.kavi/character-aura.json`, JSON.stringify({ customAuras: auras, bindings }));
}

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

describe('matching', () => {
  it('returns empty text without reading any document when nothing is bound', async () => {
    seed([]);
    expect(await buildCharacterAuraContext(P, '林焰拔剑')).toBe('');
    expect(bridge.commands('read_file').map((c) => c.args.path)).toEqual([`${P}/.kavi/character-aura.json`]);
  });

  it.each([
    ['the name as written', '萧峰', [], '萧峰走进酒馆'],
    ['inside a longer word', '萧峰', [], '大侠萧峰们'],
    ['a Traditional spelling', '萧峰', [], '蕭峰走進酒館'],
    ['a homophone', '林焰', [], '林燕站在门口'],
    ['an alias', '林焰', ['阿焰'], '阿焰回头'],
    ['a Latin name in another case', 'Alice', [], 'ALICE smiled'],
    ['the matching text', '萧峰', [], '', '萧峰'],
  ])('matches %s', async (_label, name, aliases, task, matchingText = '') => {
    seed([{ characterName: name, auraId: 'custom-1', aliases }]);
    const text = await buildCharacterAuraContext(P, task, { matchingText });
    expect(text.split('\n')[0]).toBe(`- ${name}：甲`);
  });

  it('gives empty text when no bound name appears', async () => {
    seed([{ characterName: '萧峰', auraId: 'custom-1', aliases: ['  '] }]);
    expect(await buildCharacterAuraContext(P, '段誉在大理')).toBe('');
  });
});

describe('rendering', () => {
  it('falls back to base fields and marks unreadable documents', async () => {
    seed([{ characterName: '萧峰', auraId: 'custom-1' }], [{ ...bare, skillFolder: folder }]);
    expect((await buildCharacterAuraContext(P, '萧峰')).split('\n')).toEqual([
      '- 萧峰：甲',
      '  - 人物分类：自定义灵魂',
      '  - 灵魂摘要：摘要行',
      '  - 怎么说话 / 表达特征：资料行',
      '  - 怎么想 / 心智模型：摘要行',
      '  - 怎么判断 / 决策启发式：规则行',
      '  - 什么不做 / 价值观反模式：备注行',
      '  - 知道局限 / 诚实边界：边界行',
      '  - 灵魂文档读取失败，已降级使用结构化灵魂字段。',
      AURA_CLOSING_RULE,
    ]);
  });

  it('renders two characters bound to one aura, each with the document digests', async () => {
    bridge.put(`${folder}/SKILL.md`, '---\nname: 甲\ndescription: 说明\n---\n# 甲\n普通段落\n- 要点一');
    bridge.put(`${folder}/references/research/01-writings.md`, '# 甲 - 公开资料\n正文');
    bridge.put(`${folder}/references/research/06-timeline.md`, '无标记的一行');
    seed([
      { characterName: '萧峰', auraId: 'custom-1' },
      { characterName: '段誉', auraId: 'custom-1' },
    ], [{ ...bare, skillFolder: folder }]);
    const lines = (await buildCharacterAuraContext(P, '萧峰与段誉')).split('\n');
    expect(lines.filter((l) => l.startsWith('- ') && l !== AURA_CLOSING_RULE)).toEqual(['- 萧峰：甲', '- 段誉：甲']);
    expect(lines).toContain('  - 灵魂文档压缩摘要：# 甲 - 要点一');
    expect(lines).toContain('  - 研究文件压缩摘要：01 公开资料：# 甲 - 公开资料；06 时间线：无标记的一行');
    expect(lines.filter((l) => l.includes('读取失败'))).toHaveLength(2);
  });

  it('renders nothing for a binding whose aura was deleted', async () => {
    seed([{ characterName: '萧峰', auraId: 'custom-gone' }]);
    expect(await buildCharacterAuraContext(P, '萧峰')).toBe('');
  });

  it('compresses a document to m characters and marks a cut', () => {
    expect(compressAuraDocument('- 一二三四五', 4)).toBe('- 一二…');
    expect(compressAuraDocument('- 一二', 10)).toBe('- 一二');
  });
});
