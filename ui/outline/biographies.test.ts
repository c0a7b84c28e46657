import { describe, expect, it } from 'vitest';
import { biographyReply, canonicalBiography, characterPlans, extractCharacterDrafts, parseCharacterPlan, runCharacterBiographyAgents, type CharacterPlan } from './biographies';

describe('the character plan', () => {
  it('keeps the first 20, drops repeats and makes unknown roles 配角', () => {
    const characters = Array.from({ length: 25 }, (_, i) => ({ name: `角色${i}`, roleType: i === 1 ? '路人' : '男配' }));
    characters.splice(2, 0, { name: '角色0', roleType: '男配' });
    const reply = '```json\n' + JSON.stringify({ characters }) + '\n```';
    const plan = parseCharacterPlan(reply).characters;
    expect(plan).toHaveLength(20);
    expect(plan[1]).toEqual({ name: '角色1', roleType: '配角' });
    expect(plan.filter((c) => c.name === '角色0')).toHaveLength(1);
  });

  it.each([
    ['prose', '我认为主要角色有林风和苏婉。'],
    ['broken JSON', '```json\n{"characters": [\n```'],
    ['an over-long name only', '{"characters":[{"name":"' + '长'.repeat(21) + '","roleType":"男主"}]}'],
  ])('is empty for %s, so the single agent writes', (_, reply) => {
    expect(parseCharacterPlan(reply).characters).toEqual([]);
  });

  it('builds one task per character in order', () => {
    const plans = characterPlans([{ name: '林风', roleType: '男主' }], '写人物小传', '');
    expect(plans[0].id).toBe('char-0-男主-林风');
    expect(plans[0].taskPrompt.startsWith('请为「林风（男主）」撰写完整的人物小传。')).toBe(true);
    expect(plans[0].taskPrompt).not.toContain('## 项目背景/已有大纲');
  });
});

describe('canonical headings', () => {
  it.each([
    ['## 林风（男主）\n正文', '## 林风（男主）\n正文'],
    ['## 林风 (男主)\n正文', '## 林风（男主）\n正文'],
    ['## 人物小传\n正文', '## 林风（男主）\n\n正文'],
    ['正文', '## 林风（男主）\n\n正文'],
  ])('%j', (text, out) => {
    expect(canonicalBiography(text, '林风', '男主')).toBe(out);
  });
});

describe('the writers', () => {
  const plans = characterPlans(
    [
      { name: '林风', roleType: '男主' },
      { name: '苏婉', roleType: '女主' },
      { name: '赵天', roleType: '反派' },
    ],
    'x',
    '',
  );

  it('keeps plan order, leaves out a failing writer and never runs more than two', async () => {
    let running = 0;
    let peak = 0;
    const delays: Record<string, number> = { 林风: 15, 苏婉: 1, 赵天: 5 };
    const out = await runCharacterBiographyAgents({
      plans,
      maxConcurrency: 5,
      runOne: async (p: CharacterPlan) => {
        running++;
        peak = Math.max(peak, running);
        await new Promise((r) => setTimeout(r, delays[p.characterName]));
        running--;
        if (p.characterName === '苏婉') throw new Error('超时');
        return `${p.characterName}的小传`;
      },
    });
    expect(peak).toBe(2);
    expect(out.characters.map((c) => c.plan.characterName)).toEqual(['林风', '赵天']);
    expect(out.failedCharacters).toEqual([{ plan: plans[1], error: '超时' }]);
    expect(out.combinedMarkdown).toBe('## 林风（男主）\n\n林风的小传\n\n---\n\n## 赵天（反派）\n\n赵天的小传');
    expect(out.characters[1].fileName).toBe('角色-反派-赵天.md');
    expect(biographyReply(out.characters).startsWith('# 人物小传\n\n## 林风（男主）')).toBe(true);
  });
});

describe('splitting Markdown into character drafts', () => {
  it('reads role-first headings with high confidence and skips generic titles', () => {
    const md = '## 世界观（男主）\n设定\n### 男主：林风\n少年剑客\n### 苏婉（女主）\n师姐\n## 反派-赵天\n野心';
    const { drafts } = extractCharacterDrafts(md);
    expect(drafts.map((d) => [d.role, d.name, d.confidence, d.selected])).toEqual([
      ['男主', '林风', 'high', true],
      ['女主', '苏婉', 'high', true],
      ['反派', '赵天', 'high', true],
    ]);
    expect(drafts[0].content).toBe('### 男主：林风\n少年剑客');
    expect(drafts[0].fileName).toBe('角色-男主-林风.md');
  });

  it('takes the role from 角色定位 below the heading with medium confidence', () => {
    const { drafts } = extractCharacterDrafts('## 人物小传：陈玄\n角色定位：导师\n隐世高人');
    expect(drafts.map((d) => [d.role, d.name, d.confidence])).toEqual([['导师', '陈玄', 'medium']]);
  });

  it('falls back to a name field, then to paragraphs, then to the error', () => {
    expect(extractCharacterDrafts('姓名：林风。\n身份：男主\n剑客').drafts.map((d) => [d.role, d.name, d.confidence])).toEqual([['男主', '林风', 'medium']]);
    const para = extractCharacterDrafts('林风，男主，少年剑客\n\n苏婉，女主，师姐');
    expect(para.drafts.map((d) => [d.role, d.name, d.confidence, d.selected])).toEqual([
      ['男主', '林风', 'low', true],
      ['女主', '苏婉', 'low', true],
    ]);
    expect(para.note).toBe('已按段落自动拆分 2 个角色，请检查命名和角色定位是否准确。');
    expect(extractCharacterDrafts('只是一段说明。')).toEqual({ drafts: [], errors: ['未识别到可单独保存的角色，请手动选择保存范围或让 AI 按一人一档重新输出。'] });
  });
});
