import { describe, expect, it } from 'vitest';
import { confirmedPlanText, extractChapterPlan, planCancelledPatch, planFollowUp, readPlanCheck, reviseChapterPlan, selfCheckChapterPlan, selfCheckPrompt } from './chapter-plan';

describe('extractChapterPlan', () => {
  it('takes everything after a lone opening marker as the plan', () => {
    expect(extractChapterPlan('先读资料。\n<!-- chapter_plan -->\n### 1. 本章目标\n夺回城门')).toEqual({ plan: '### 1. 本章目标\n夺回城门', body: '先读资料。' });
    expect(extractChapterPlan('说明<!-- chapter_plan -->   ')).toBeNull();
  });

  it('needs 200 characters for an unmarked reply with one section heading', () => {
    const head = '### 本章目标\n';
    expect(extractChapterPlan(head + '甲'.repeat(150 - head.length))).toBeNull();
    expect(extractChapterPlan(head + '甲'.repeat(250 - head.length))?.plan).toHaveLength(250);
    expect(extractChapterPlan('## 1. 本章目标\n甲\n## 2、验收标准\n乙')?.body).toBe('');
  });

  it('joins the text around both markers as the body', () => {
    expect(extractChapterPlan('前言\n<!-- chapter_plan -->计划<!-- /chapter_plan -->\n后记')).toEqual({ plan: '计划', body: '前言\n后记' });
  });
});

describe('plan answers', () => {
  it('sends an edited plan both as the text after the marker and as the blueprint', () => {
    const next = planFollowUp({ modify: '改过的计划' }, '原计划')!;
    expect(next).toEqual({ text: confirmedPlanText('改过的计划'), shownText: '执行已确认计划', planBlueprint: '改过的计划' });
    expect(next.text.startsWith('章节计划已确认')).toBe(true);
    expect(next.text.endsWith('=== 已确认的章节计划 ===\n改过的计划')).toBe(true);
    expect(planFollowUp('skip', '原计划')).toEqual({ text: expect.stringMatching(/^跳过章节计划/), shownText: '执行已确认计划' });
    expect(planFollowUp('cancel', '原计划')).toBeNull();
  });

  it('closes a cancelled plan message', () => {
    const patch = planCancelledPatch({ id: 'a1', role: 'assistant', content: '计划', timestamp: 0, conversationId: 'c', agentToolCalls: [{ id: 't', name: 'read_chapter', params: {}, result: '', status: 'running', startedAt: 0, finishedAt: 0 }] }, 5);
    expect(patch.content).toBe('计划\n\n已取消计划，未进入正文生成。');
    expect((patch.agentToolCalls as Array<{ status: string }>)[0].status).toBe('cancelled');
    expect((patch.agentStages as Array<{ id: string; title: string }>).at(-1)).toMatchObject({ id: 'chapter_plan_cancelled:a1:5', title: '已取消计划' });
  });
});

describe('self-check and revision', () => {
  it('formats a JSON answer and falls back to the raw answer', () => {
    const answer = 'x {"status":"warning","summary":"缺场景","issues":[{"severity":"bad","problem":"缺 S2","risk":"断裂","suggestion":"补 S2"},{"severity":"error"}]} y';
    expect(readPlanCheck(answer).formattedText).toBe('状态：需完善\n缺场景\n\n1. [警告] 缺 S2\n风险：断裂\n建议：补 S2');
    expect(readPlanCheck('不是 JSON')).toMatchObject({ status: 'unknown', formattedText: '不是 JSON' });
  });

  it.each([
    ['a status in capitals', '{"status":"PASS","summary":"可以写","issues":[]}', 'pass', '状态：通过\n可以写'],
    ['a status in Chinese', '{"status":"不通过","summary":"缺场景"}', 'error', '状态：不通过\n缺场景'],
    ['no status but an error issue', '{"summary":"缺段落","issues":[{"severity":"error","problem":"缺风险与兜底"}]}', 'error', '状态：不通过\n缺段落\n\n1. [严重] 缺风险与兜底'],
    ['no status but a hint', '{"status":"","issues":[{"severity":"info","problem":"可补对话目标"}]}', 'warning', '状态：需完善\n\n1. [提示] 可补对话目标'],
    ['an unreadable status and nothing else', '{"status":"maybe","summary":"整体可用"}', 'unknown', '整体可用'],
    ['an empty object', '{}', 'unknown', '自检完成，未返回具体结果。'],
  ])('reads %s and shows the verdict in Chinese', (_name, answer, status, text) => {
    const result = readPlanCheck(answer);
    expect(result.status).toBe(status);
    expect(result.formattedText).toBe(text);
    expect(result.formattedText).not.toMatch(/unknown|pass|warning|error|info/);
  });

  it('puts the project facts before the plan, cut to 1,200 characters', () => {
    const prompt = selfCheckPrompt(' 计划 ', { chapterGoal: '夺门', timeline: 't'.repeat(1300), mustAvoid: [] });
    expect(prompt).toContain('项目上下文核对资料：\n请把章节计划逐项对照以下资料，不得只检查计划形式完整性。\n当前章节目标：夺门\n时间线：' + 't'.repeat(1200) + '\n\n待自检章节计划：\n计划');
    expect(prompt).not.toContain('必须避免');
  });

  it('refuses without plan, check or model, and an empty revision', async () => {
    await expect(selfCheckChapterPlan(async () => '', '  ')).rejects.toThrow('没有可自检的章节计划');
    await expect(selfCheckChapterPlan(null, '计划')).rejects.toThrow('AI 会话模型尚未就绪，无法自检计划');
    await expect(reviseChapterPlan(async () => '', '计划', '检查')).rejects.toThrow('修订失败：模型未返回修订计划。');
    await expect(reviseChapterPlan(async () => '新', '计划', ' ')).rejects.toThrow('没有可用于修订的自检结果');
    await expect(reviseChapterPlan(async () => ' 新计划 ', '计划', '检查')).resolves.toBe('新计划');
  });
});
