import { describe, expect, it } from 'vitest';
import { buildPlanExecutionSummary, PLAN_SUMMARY_NOTE } from './plan-summary';
import {
  buildDraftPrompt,
  buildExpansionPrompt,
  buildTaskBriefPrompt,
  chapterLengthTargets,
  detectGoldenThreeChapters,
  goldenThreeBlock,
  renderIssues,
} from './prompts';
import { findRunawayRepetition, RepetitionGuard, rescanRunawayRepetition } from './repetition';

describe('chapter length targets', () => {
  it.each([
    [5000, 5000, 3667, 5500],
    [500, 1000, 733, 1500],
    [undefined, 3000, 2200, 3500],
    [3000, 3000, 2200, 3500],
    [-5, 3000, 2200, 3500],
    ['abc', 3000, 2200, 3500],
    [20000, 10000, 7333, 10500],
    [1500.4, 1500, 1100, 2000],
  ])('%s → %i / %i / %i', (setting, target, min, max) => {
    expect(chapterLengthTargets(setting)).toEqual({ targetChars: target, minChars: min, draftMaxChars: max });
  });
});

const base = { outlineHeader: '', contextText: '前情：林远逃出城门。', userRequest: '写第3章', chapterNumber: 3 };
const targets = chapterLengthTargets(3000);

describe('stage prompts', () => {
  it('a task brief without skills, plan or checklist has no empty lines and the default requirements follow the role lines', () => {
    const p = buildTaskBriefPrompt({ ...base, targets });
    expect(p.split('\n').some((l) => l === '')).toBe(false);
    const lines = p.split('\n');
    const role = lines.indexOf('请基于上述上下文输出一份写作任务书，供后续创作使用。');
    expect(lines[role + 1]).toBe('硬性要求：');
    expect(lines[role + 3]).toBe('2. 必须列出本章必须完成、禁止违背、角色状态、伏笔推进、结尾钩子。');
    expect(p).toContain('4. 后续正文必须按完整章节规划，目标约 3000 字；低于 2200 字视为正文初稿未完成。');
    expect(lines.slice(-2)).toEqual(['目标章节：第3章', '用户请求：写第3章']);
    expect(lines.slice(0, 2)).toEqual(['上下文：', '前情：林远逃出城门。']);
  });

  it('the plan block keeps its empty lines and the checklist wins over the summary', () => {
    const withPlan = buildTaskBriefPrompt({ ...base, targets, planSummary: '摘要内容', skillsPrompt: '  技能提示  ' });
    expect(withPlan).toContain('\n\n## 用户已确认的章节计划执行摘要\n');
    expect(withPlan).toContain('只补执行细节。\n\n摘要内容');
    expect(withPlan).toContain('前情：林远逃出城门。\n技能提示\n你是小说写作任务规划助手。');
    const withChecklist = buildTaskBriefPrompt({ ...base, targets, planSummary: '摘要内容', checklist: '清单' });
    expect(withChecklist).toContain('## 用户确认计划的执行清单');
    expect(withChecklist).not.toContain('摘要内容');
    expect(withChecklist).toContain('3. 不得重新设计剧情，不得合并、跳过或调换 S 场景顺序。');
  });

  it('draft and expansion prompts quote the targets and the target line falls back without a number', () => {
    const d = buildDraftPrompt({ ...base, chapterNumber: undefined, taskBrief: '任务书', targets: chapterLengthTargets(5000) });
    expect(d).toContain('6. 字数必须接近完整章节长度：目标约 5000 字；低于 3667 字视为正文初稿未完成。阶段3正文草稿最多 5500 字，');
    expect(d).toContain('目标章节：用户请求中的章节');
    expect(d.endsWith('写作任务书：\n任务书')).toBe(true);
    const e = buildExpansionPrompt({ ...base, taskBrief: '任务书', shortDraft: '短稿', targets });
    expect(e).toContain('4. 目标约 3000 字；低于 2200 字视为正文初稿未完成。');
    expect(e.endsWith('当前过短正文：\n短稿')).toBe(true);
  });

  it('issues render with their optional lines, separated by an empty line', () => {
    expect(renderIssues([])).toBe('未发现问题。');
    expect(renderIssues([{ severity: 'error', message: '断章', evidence: '末尾', suggestion: '补完' }, { severity: 'warning', message: '称呼', relatedMemory: '林远' }])).toBe(
      '1. [error] 断章\n证据：末尾\n建议：补完\n\n2. [warning] 称呼\n相关记忆：林远',
    );
  });
});

describe('golden three chapters', () => {
  it.each([
    ['写第一章', undefined, 1, 'first_chapter_with_directions'],
    ['帮我写个小说开篇', undefined, 1, 'first_chapter_with_directions'],
    ['黄金三章', undefined, 1, 'first_chapter_with_directions'],
    ['写第2章', undefined, 2, 'chapter_only'],
    ['写第三章', undefined, 3, 'chapter_only'],
    ['继续写', 3, 3, 'chapter_only'],
    ['写第一章', 1, 1, 'first_chapter_with_directions'],
  ])('%s (%s) → chapter %i', (request, n, chapter, mode) => {
    expect(detectGoldenThreeChapters(request, n)).toMatchObject({ enabled: true, targetChapter: chapter, outputMode: mode });
  });

  it.each([
    ['写下一章', undefined],
    ['写 下 一 章', undefined],
    ['写新的一章', undefined],
    ['写第一章', 7],
    ['', 1],
    ['随便聊聊', undefined],
  ])('%s (%s) is not golden-three', (request, n) => {
    expect(detectGoldenThreeChapters(request, n).enabled).toBe(false);
    expect(goldenThreeBlock(request, n)).toBe('');
  });

  it('chapter 1 carries both direction lines, later chapters none', () => {
    const first = goldenThreeBlock('写第一章');
    expect(first.split('\n').slice(0, 4)).toEqual([
      '## 黄金三章写作约束',
      '输出策略：只生成第一章正文，正文结束后给出“第二章写作方向”和“第三章写作方向”。',
      '第二章写作方向：强调冲突升级、阻力加重、代价扩大，让主角必须继续行动。',
      '第三章写作方向：明确阶段主线，建立长期期待，并让读者知道后续故事追什么、怕什么、盼什么。',
    ]);
    const third = goldenThreeBlock('写第3章');
    expect(third).toContain('输出策略：只生成第3章正文，不输出后续方向、分析、说明或写作建议。');
    expect(third).not.toContain('写作方向');
    expect(third.split('\n').filter((l) => l.startsWith('- '))).toHaveLength(6);
  });
});

describe('plan execution summary', () => {
  const plan = [
    '感谢确认，下面开始规划。',
    '维度一：本章目标：林远夺回密信',
    '维度四：场景序列：S1 城门脱身；S2 客栈对峙',
    'S3 夜探府衙',
    '维度五：必须推进林远与苏晴的同盟',
    '维度六：禁止提前揭露密信内容',
    '对话目标：苏晴试探林远',
    '伏笔：埋设府衙暗门',
    '维度七：结尾钩子：密信被人掉包',
  ].join('\n');

  it('groups the binding lines and notes the filtered chatter', () => {
    const s = buildPlanExecutionSummary(plan);
    const lines = s.split('\n');
    expect(lines[0]).toBe('用户已确认的章节计划执行摘要：');
    expect(lines).toContain('本章目标：林远夺回密信');
    expect(lines.slice(lines.indexOf('场景序列：') + 1, lines.indexOf('场景序列：') + 4)).toEqual(['S1 城门脱身', 'S2 客栈对峙', 'S3 夜探府衙']);
    expect(s).toContain('禁止违背：禁止提前揭露密信内容');
    expect(s).toContain('结尾钩子：密信被人掉包');
    expect(s).toContain('对话目标：苏晴试探林远');
    expect(s).not.toContain('原计划关键片段');
    expect(s).not.toContain('感谢确认');
    expect(lines[lines.length - 1]).toBe(PLAN_SUMMARY_NOTE);
  });

  it('a plan without key lines is summarised from all its lines without the note', () => {
    const s = buildPlanExecutionSummary('林远走进城。\n老人递来一封信。');
    expect(s).toContain('原计划关键片段：\n林远走进城。\n老人递来一封信。');
    expect(s).not.toContain(PLAN_SUMMARY_NOTE);
  });

  it('a long plan is cut to the limit with the note', () => {
    const long = Array.from({ length: 200 }, (_, i) => `S${i + 1} 场景${'长'.repeat(20)}`).join('\n');
    const s = buildPlanExecutionSummary(long, 1800);
    expect(s.endsWith(`\n${PLAN_SUMMARY_NOTE}`)).toBe(true);
    expect(s.length - PLAN_SUMMARY_NOTE.length - 1).toBe(1800 - PLAN_SUMMARY_NOTE.length);
  });
});

describe('runaway repetition', () => {
  const para = '他推开门，看见院子里站着一个黑衣人，手里握着一把刀，刀锋在月光下泛着冷光。黑衣人没有说话，只是盯着他。';
  const fresh = (n: number) => Array.from({ length: n }, (_, i) => `第${i}句话讲述不同的事情${String.fromCharCode(0x4e00 + i * 7)}。`).join('');

  it('streams one character at a time and cuts after the first repeat of the looping passage', () => {
    const intro = fresh(40);
    const text = intro + `\n${para}`.repeat(20);
    const guard = new RepetitionGuard();
    let cut: string | null = null;
    for (const ch of text) {
      cut = guard.push(ch);
      if (cut !== null) break;
    }
    expect(cut).not.toBeNull();
    expect(cut!.startsWith(intro)).toBe(true);
    // The cut keeps the intro plus about two passages: the first appearance of the 120-character tail ends there.
    const kept = cut!.slice(intro.length).replace(/\s/g, '');
    expect(kept.length).toBeGreaterThan(para.length);
    expect(kept.length).toBeLessThan(para.length * 3);
    expect(rescanRunawayRepetition(guard.value)).toBe(cut!.length);
  });

  it('leaves varied text and short loops alone and agrees with a full rescan', () => {
    const varied = fresh(200);
    expect(findRunawayRepetition(varied)).toBe(-1);
    expect(findRunawayRepetition(para.repeat(3))).toBe(-1);
    const looping = fresh(30) + '哈'.repeat(700);
    expect(findRunawayRepetition(looping)).toBe(rescanRunawayRepetition(looping));
    expect(findRunawayRepetition(looping)).toBeGreaterThan(0);
  });
});
