import { describe, expect, it } from 'vitest';
import type { RequirementField } from '../protocols';
import { REPEATED_INTENT_ERROR, phaseAfterProtocol, readReplyProtocols } from './turn-protocols';

const FIELDS: RequirementField[] = [{ key: 'length', label: '篇幅', hint: '长篇还是短篇。', required: true, fallbackOptions: ['长篇小说'] }];
const block = (name: string, o: unknown) => `<!-- ${name} -->${JSON.stringify(o)}<!-- /${name} -->`;
const READY = {
  status: 'ready',
  module: '故事大纲',
  elements: [{ key: 'length', value: '长篇', source: 'user', satisfied: true }],
  plan: { summary: '概要', steps: [{ title: '写总纲' }], files: [{ targetFolder: '大纲', fileName: '总纲.md' }] },
};
const NEXT = block('next_step', { completedModule: '总纲', recommendations: [{ id: 'A', label: '生成卷纲', reason: '接着写' }] });
const generation = { intentPhase: 'generation' as const, planTurn: false, discussDecisionTurn: false };

describe('readReplyProtocols', () => {
  it('blocks a repeated intent analysis in a generation reply and offers no next step', () => {
    const r = readReplyProtocols(`# 总纲\n${block('intent_clarity', { clarity: 'clear', module: '总纲' })}\n${NEXT}`, generation, '总纲', []);
    expect(r.intentError).toBe(REPEATED_INTENT_ERROR);
    expect(r.intentResult).toBeUndefined();
    expect(r.nextStep).toBeNull();
  });

  it('reads the next steps of a generation reply, with the fallback when the model gave none', () => {
    const r = readReplyProtocols(`# 总纲\n\n正文\n${NEXT}`, generation, '总纲', []);
    expect(r.nextStep?.recommendations.map((x) => x.label)).toEqual(['生成卷纲']);
    expect(r.textWithoutNextStep).toBe('# 总纲\n\n正文');
    expect(readReplyProtocols('# 总纲', generation, '总纲', []).nextStep?.recommendations.length).toBeGreaterThan(0);
    expect(readReplyProtocols('闲聊', { planTurn: false, discussDecisionTurn: false }, '', []).nextStep).toBeNull();
  });

  it.each([
    ['an intent turn without its block', 'text', { intentPhase: 'intent_analysis' as const, planTurn: false, discussDecisionTurn: false }, 'intentError', '意图分析格式无效，尚未开始生成：模型未返回 intent_clarity 协议块'],
    ['a plan turn without its block', 'text', { planTurn: true, discussDecisionTurn: false }, 'planError', '计划协议格式无效，尚未开始生成：模型未返回 outline_plan 协议块'],
    ['a plan turn with a broken block', '<!-- outline_plan -->[]<!-- /outline_plan -->', { planTurn: true, discussDecisionTurn: false }, 'planError', '计划协议格式无效，尚未开始生成：计划协议必须是 JSON 对象'],
    ['a decision turn without its block', 'text', { planTurn: false, discussDecisionTurn: true }, 'discussError', '共创协议格式无效，尚未开始生成：模型未返回 outline_discuss 协议块'],
  ])('%s', (_n, text, kind, field, error) => {
    expect(readReplyProtocols(text, kind, '总纲', FIELDS)[field as 'planError']).toBe(error);
  });

  it('moves a ready plan to waiting for confirmation and a plan with questions to collecting', () => {
    const ready = readReplyProtocols(block('outline_plan', READY), { planTurn: true, discussDecisionTurn: false }, '故事大纲', FIELDS);
    expect(ready.planProtocol?.status).toBe('ready');
    expect(ready.nextStep).toBeNull();
    expect(phaseAfterProtocol('collecting_requirements', ready)).toBe('waiting_user_confirm');
    const asking = readReplyProtocols(block('outline_plan', { ...READY, elements: [] }), { planTurn: true, discussDecisionTurn: false }, '故事大纲', FIELDS);
    expect(asking.planProtocol?.status).toBe('needs_input');
    expect(phaseAfterProtocol('idle', asking)).toBe('collecting_requirements');
  });
});
