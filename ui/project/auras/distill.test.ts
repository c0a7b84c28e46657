import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../fs';
import { auraModel } from './aura-model';
import { pageScope } from '../../lib/scope';
import {
  createCustomCharacterAuraFromGeneratedSkill,
  distillCharacterAura,
  DISTILLED_FIELDS,
  parseDistillationAnswer,
  updateCustomCharacterAura,
} from './distill';
import { CHARACTER_AURA_RESEARCH_STAGES, type AuraResearchContext, type CharacterAura } from './records';
import { buildMaterialIndex, buildResearchFileFromFields } from './skill-documents';

const P = '/书/长夜';
let bridge: FakeBridge;

const context = (extra: Partial<AuraResearchContext> = {}): AuraResearchContext => ({
  name: '顾长风',
  importedDocuments: [],
  failedDocuments: [],
  importedUrls: [],
  failedUrls: [],
  searchQueries: [],
  webSearchResults: [],
  importedSearchDocuments: [],
  failedSearchUrls: [],
  generationNotes: [],
  ...extra,
});

const fullAnswer = () => Object.fromEntries(DISTILLED_FIELDS.map((k) => [k, `${k} 的内容\n第二行`]));

function modelAnswering(answer: string) {
  pageScope.current().set(auraModel.slot, {
    usableConfig: () => ({ provider: 'openai', apiKey: 'k', model: 'm' }),
    stream: async (_c, _m, cb) => {
      cb.onToken(answer);
      cb.onDone();
    },
  });
}

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  pageScope.current().set(auraModel.slot, { usableConfig: () => null, stream: async () => {} });
});
afterEach(() => pageScope.renew());

describe('distillation', () => {
  it.each([
    ['a fenced block inside prose', `好的：\n\`\`\`JSON\n${JSON.stringify(fullAnswer())}\n\`\`\`\n以上。`],
    ['an unfenced object', `结果 ${JSON.stringify(fullAnswer())} 完毕`],
  ])('parses %s, values untrimmed', (_label, answer) => {
    expect(parseDistillationAnswer(answer)).toEqual(fullAnswer());
  });

  it.each([
    ['no braces', '没有 JSON', '模型未返回有效 JSON'],
    ['a blank field', JSON.stringify({ ...fullAnswer(), notes: '' }), '模型结果缺少 notes'],
    ['a non-string field', JSON.stringify({ ...fullAnswer(), mentalModel: 3 }), '模型结果缺少 mentalModel'],
  ])('refuses %s', (_label, answer, message) => {
    expect(() => parseDistillationAnswer(answer)).toThrow(message);
  });

  it('falls back to the template with the note when notes is empty', async () => {
    modelAnswering(JSON.stringify({ ...fullAnswer(), notes: '' }));
    const ctx = context();
    const fields = await distillCharacterAura(ctx, { '01-writings.md': '## 核心\n- 出身寒门' });
    expect(ctx.distillationFallbackNote).toBe('灵魂汇总失败，已降级为结构化模板总结：模型结果缺少 notes');
    expect(fields.sourceNote.split('\n')).toEqual([
      '基于用户资料整理出的自定义人物灵魂。本次生成仅依据你提供的资料。未提供额外提示词。',
      '核心资料摘要：核心 出身寒门',
      '灵魂汇总失败，已降级为结构化模板总结：模型结果缺少 notes',
    ]);
  });

  it('takes the model answer when it is whole, and the plain template with no usable model', async () => {
    modelAnswering(JSON.stringify(fullAnswer()));
    expect(await distillCharacterAura(context(), {})).toEqual(fullAnswer());
    pageScope.current().set(auraModel.slot, { usableConfig: () => null, stream: async () => {} });
    const ctx = context({ generationNotes: ['甲', '乙'], enableWebSearch: true, generationPrompt: ' 冷 ' });
    const fields = await distillCharacterAura(ctx, { '05-decisions.md': '先保人' });
    expect(ctx.distillationFallbackNote).toBeUndefined();
    expect(fields.sourceNote).not.toContain('失败');
    expect(fields.sourceNote).toContain('本次生成同时参考了 AI 搜索补充资料。提示词重点：冷');
    expect(fields.decisionHeuristics).toBe('决策启发式：先保人。');
    expect(fields.mentalModel).toBe('心智模型：先保人。');
    expect(fields.notes.split('\n').at(-1)).toBe('- 生成备注：甲；乙');
  });
});

describe('material index', () => {
  it.each([
    [true, '- 本次未拿到可用的 AI 搜索结果'],
    [false, '- 未开启 AI 搜索'],
  ])('of a stored aura with web research %s and no results', (on, line) => {
    const aura = { id: 'c', builtIn: false, name: '甲', sourceNote: '', corpus: '', styleDescription: '', behaviorRules: '', boundaries: '', notes: '', webSearchEnabled: on } as CharacterAura;
    const index = buildMaterialIndex(aura).split('\n');
    expect(index).toContain(line);
    expect(index).toContain('- 检索词：未生成');
    expect(index).not.toContain('');
  });
});

describe('edit and import', () => {
  const folder = `${P}/.kavi/character-auras/custom-1-甲-perspective`;
  const research = `${folder}/references/research`;
  const aura: CharacterAura = {
    id: 'custom-1', builtIn: false, name: '甲', sourceNote: '来源', corpus: '资料', styleDescription: '摘要',
    behaviorRules: '规则', boundaries: '边界', notes: '备注', skillFolder: folder,
  };

  function seed(files: string[]) {
    bridge.put(`${P}/.kavi/character-aura.json`, JSON.stringify({ customAuras: [aura], bindings: [] }));
    for (const f of files) bridge.put(`${research}/${f}`, `原有 ${f}`);
  }
  const written = () => bridge.commands('write_file_atomic').map((c) => String(c.args.path));

  it('rewrites only SKILL.md when all six research files exist', async () => {
    seed(CHARACTER_AURA_RESEARCH_STAGES.map((s) => s.fileName));
    const updated = await updateCustomCharacterAura(P, 'custom-1', { name: '甲改', builtIn: true });
    expect(updated).toMatchObject({ name: '甲改', builtIn: false });
    expect(written()).toEqual([`${P}/.kavi/character-aura.json`, `${folder}/SKILL.md`]);
    const skill = bridge.text(`${folder}/SKILL.md`)!;
    expect(skill).toContain('description: 自定义角色灵魂，基于用户维护的公开或已授权资料生成。');
    expect(skill).toContain('## 核心心智模型\n\n资料');
    expect(skill).toContain('### 06 时间线\n\n原有 06-timeline.md');
    expect(skill).not.toContain('## 生成备注');
  });

  it('recreates just the research file that went missing', async () => {
    seed(CHARACTER_AURA_RESEARCH_STAGES.map((s) => s.fileName).filter((f) => f !== '04-external-views.md'));
    await updateCustomCharacterAura(P, 'custom-1', {});
    expect(written()).toEqual([`${P}/.kavi/character-aura.json`, `${folder}/SKILL.md`, `${research}/04-external-views.md`]);
    expect(bridge.text(`${research}/04-external-views.md`)).toBe(buildResearchFileFromFields({ ...aura }, '04-external-views.md'));
    expect(bridge.text(`${research}/04-external-views.md`)).toMatch(/^# 甲 - 外部评价\n\n## 支持者视角\n来源\n\n## 对手视角\n备注/);
  });

  it('rejects an unknown id and writes nothing', async () => {
    seed([]);
    await expect(updateCustomCharacterAura(P, 'builtin-li-bai', {})).rejects.toThrow('未找到自定义灵魂');
    expect(written()).toEqual([]);
  });

  it('still rejects after saving the record when the documents cannot be written', async () => {
    seed([]);
    bridge.failWhen('write_file_atomic', (a) => (String(a.path).endsWith('SKILL.md') ? '磁盘已满' : null));
    await expect(updateCustomCharacterAura(P, 'custom-1', { name: '甲改' })).rejects.toBe('磁盘已满');
    expect(JSON.parse(bridge.text(`${P}/.kavi/character-aura.json`)!).customAuras[0].name).toBe('甲改');
  });

  it('imports a skill: two research texts written, four placeholders, a punctuation name gives an id-only folder', async () => {
    const record = await createCustomCharacterAuraFromGeneratedSkill(P, {
      name: '「」！',
      sourceNote: 's', corpus: 'c', styleDescription: 'sd', behaviorRules: 'b', boundaries: 'bd', notes: 'n',
      expressionDna: 'e', mentalModel: 'm', decisionHeuristics: 'd', valueAntiPatterns: 'v', honestyBoundaries: 'h',
      skillContent: '# 原样',
      researchFiles: { '02-conversations.md': '对话', '05-decisions.md': '决策' },
    });
    expect(record.skillFolder).toBe(`${P}/.kavi/character-auras/${record.id}-perspective`);
    expect(record.id).toMatch(/^custom-\d+-[0-9a-z]{1,6}$/);
    expect(record).toMatchObject({ category: '拆书角色', webSearchEnabled: false, generationPrompt: '' });
    expect(record).not.toHaveProperty('sourceUrls');
    const r = `${record.skillFolder}/references/research`;
    expect(bridge.text(`${record.skillFolder}/SKILL.md`)).toBe('# 原样');
    expect(bridge.text(`${r}/02-conversations.md`)).toBe('对话');
    expect(bridge.text(`${r}/05-decisions.md`)).toBe('决策');
    expect(bridge.text(`${r}/01-writings.md`)).toBe('# 「」！ - 01 公开资料\n\n（拆书分析未提供该维度）\n');
    const placeholders = CHARACTER_AURA_RESEARCH_STAGES.filter((s) => bridge.text(`${r}/${s.fileName}`)!.includes('（拆书分析未提供该维度）'));
    expect(placeholders).toHaveLength(4);
  });
});
