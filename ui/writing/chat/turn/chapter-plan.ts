// The chapter plan a Plan Execute turn ends with: reading it out of the reply, the two follow-up
// texts that send it on, the model's self-check and revision of a plan, and closing a plan the
// writer cancelled.
import type { StageRecord, ToolCallRecord } from '../../../chat/agent-records';
import { closeOpenStages, closeRunningToolCalls } from '../../../chat/agent-records';
import type { ChatMessage } from '../chat-store';

export const PLAN_OPEN = '<!-- chapter_plan -->';
export const PLAN_CLOSE = '<!-- /chapter_plan -->';
export const PLAN_CONTINUATION_PREFIXES = ['章节计划已确认', '跳过章节计划'];
export const PLAN_SHOWN_TEXT = '执行已确认计划';

export function isPlanContinuation(text: string): boolean {
  const t = text.trim();
  return PLAN_CONTINUATION_PREFIXES.some((p) => t.startsWith(p));
}

const SECTION_GROUPS: readonly string[][] = [
  ['本章目标'],
  ['已知依据'],
  ['执行边界'],
  ['分场景执行计划'],
  ['信息流与伏笔'],
  ['验收标准'],
  ['风险与兜底'],
  ['任务目标', '创作目标', '写作目标'],
  ['执行步骤', '执行计划', '写作步骤', '创作步骤'],
  ['缺失资料', '缺失信息', '缺失内容'],
  ['确认后动作', '确认动作', '后续动作'],
  ['计划概览', '创作计划', '写作计划', '章节计划'],
  ['本章概要', '章节概要', '本章简介', '章节简介'],
  ['写作思路', '创作思路', '写作方向', '创作方向'],
  ['情节安排', '剧情安排', '场景安排', '场景计划'],
  ['人物状态', '角色状态', '人物变化', '角色变化'],
  ['伏笔安排', '信息揭示', '信息流安排'],
  ['章末状态', '结尾状态', '收束状态'],
  ['本章计划', '本章策划', '章节策划'],
];
const SECTION_PATTERNS = SECTION_GROUPS.map((names) => new RegExp(`^[ \\t]*(?:#{1,4}[ \\t]*)?(?:\\d+[.、][ \\t]*)?(?:${names.join('|')})`, 'm'));

export function extractChapterPlan(reply: string): { plan: string; body: string } | null {
  const open = reply.indexOf(PLAN_OPEN);
  if (open < 0) {
    const trimmed = reply.trim();
    const matches = SECTION_PATTERNS.filter((p) => p.test(reply)).length;
    if (matches >= 2 || (matches === 1 && [...trimmed].length >= 200)) return { plan: trimmed, body: '' };
    return null;
  }
  const before = reply.slice(0, open).trim();
  const afterOpen = reply.slice(open + PLAN_OPEN.length);
  const close = afterOpen.indexOf(PLAN_CLOSE);
  if (close < 0) {
    const plan = afterOpen.trim();
    return plan ? { plan, body: before } : null;
  }
  const plan = afterOpen.slice(0, close).trim();
  const after = afterOpen.slice(close + PLAN_CLOSE.length).trim();
  return { plan, body: [before, after].filter(Boolean).join('\n') };
}

export function confirmedPlanText(plan: string): string {
  return [
    '章节计划已确认，现在进入执行阶段。',
    '请调用 run_chapter_workflow 工具生成正文，并把下面这份已确认的章节计划原文作为 planBlueprint 参数完整传入。',
    '不要再次输出计划，不要再次等待确认，不要把计划改写或省略，直接进入正文生成。',
    '',
    '=== 已确认的章节计划 ===',
    plan,
  ].join('\n');
}

export const SKIPPED_PLAN_TEXT = '跳过章节计划，现在进入执行阶段。请直接写正文，不要输出计划，不要输出分析过程，不要再次等待确认。';
export const skippedPlanText = () => SKIPPED_PLAN_TEXT;

export type PlanAnswer = 'confirm' | 'skip' | 'cancel' | { modify: string };

/** What a pending answer sends next: the text, its shown text and the blueprint; null for a cancel. */
export function planFollowUp(answer: PlanAnswer, plan: string): { text: string; shownText: string; planBlueprint?: string } | null {
  if (answer === 'cancel') return null;
  if (answer === 'skip') return { text: SKIPPED_PLAN_TEXT, shownText: PLAN_SHOWN_TEXT };
  const chosen = answer === 'confirm' ? plan : answer.modify;
  return { text: confirmedPlanText(chosen), shownText: PLAN_SHOWN_TEXT, planBlueprint: chosen };
}

// --- self-check and revision ----------------------------------------------------------------------

export interface PlanCheckIssue {
  severity: 'error' | 'info' | 'warning';
  problem: string;
  risk: string;
  suggestion: string;
}

export interface PlanCheckResult {
  status: 'pass' | 'warning' | 'error' | 'unknown';
  summary: string;
  issues: PlanCheckIssue[];
  formattedText: string;
}

/** One model call with reasoning off; answers the text. */
export type PlanModelCall = (prompt: string) => Promise<string>;

const PACK_FIELDS: ReadonlyArray<[string, string]> = [
  ['chapterGoal', '当前章节目标'],
  ['characterStates', '人物状态'],
  ['cognitionStates', '角色认知状态'],
  ['foreshadowingStates', '伏笔状态'],
  ['timeline', '时间线'],
  ['canonRules', '正史规则'],
  ['mustAvoid', '必须避免'],
];

function packText(value: unknown): string {
  if (typeof value === 'string') return value.trim();
  if (value === null || value === undefined) return '';
  if (Array.isArray(value) && value.length === 0) return '';
  try {
    return JSON.stringify(value).trim();
  } catch {
    return '';
  }
}

export function selfCheckPrompt(plan: string, pack?: Record<string, unknown> | null): string {
  const lines = [
    '你是小说章节计划自检助手。',
    '请轻量检查这份章节计划是否足以指导后续正文生成。',
    '',
    '计划自检清单：',
    '1. 本章目标、已知依据、执行边界、分场景执行计划、信息流与伏笔、验收标准、风险与兜底七个固定段落是否齐全。',
    '2. 本章目标是否写清剧情推进、人物状态变化、读者期待、章末状态和本章核心问题。',
    '3. 已知依据是否区分已读取资料、缺失项和最小写作假设，未读取的内容不得当成事实。',
    '4. 执行边界是否给出必须执行、禁止违背、可自由发挥三层。',
    '5. 分场景执行计划是否包含 2-4 个 S1/S2/S3 场景，且每个场景都有目的、冲突、转折、输出结果、验收标准。',
    '6. 信息流与伏笔是否写明揭示、隐藏、误导、埋设、推进或回收的内容，以及哪些信息不得提前出现。',
    '7. 验收标准是否能用正文是否体现、是否完成、是否违背来检查。',
    '8. 风险与兜底是否覆盖水文、解释腔、人物认知越界、提前泄密、场景断裂、钩子凭空出现。',
    '9. 章末钩子是否来自本章推进结果，并能引出下一章。',
    '10. 对话目标和人物行动是否清楚，并改变关系、认知、处境或信息状态。',
    '',
    '输出要求：',
    '1. 只输出一个 JSON 对象，不改计划、不写正文、不输出 markdown 代码块。',
    '2. 字段：status、summary、issues；status 只能是 pass、warning、error。',
    '3. summary 用一句中文概括；issues 最多 5 条，每条含 severity、problem、risk、suggestion。',
    '4. 缺失段落、缺失场景字段或不可验收的标准必须进入 issues，并给出可直接修订计划的 suggestion。',
    '5. 可确认通过时 status 为 pass，issues 为空数组。',
  ];
  const facts = PACK_FIELDS.flatMap(([key, label]) => {
    const v = packText(pack?.[key]);
    return v ? [`${label}：${v.slice(0, 1200)}`] : [];
  });
  if (facts.length > 0) lines.push('', '项目上下文核对资料：', '请把章节计划逐项对照以下资料，不得只检查计划形式完整性。', ...facts);
  lines.push('', '待自检章节计划：', plan.trim());
  return lines.join('\n');
}

// Models answer the status in more words than the three asked for; an answer without a readable
// status still tells its verdict through its issues. The result is shown in Chinese, and a status
// that cannot be told is left out instead of shown as a code word.
const STATUS_WORDS: ReadonlyArray<[PlanCheckResult['status'], RegExp]> = [
  ['error', /^(error|fail|failed|不通过|未通过|错误|严重|有问题)$/i],
  ['warning', /^(warning|warn|需修改|需完善|需注意|警告|部分通过)$/i],
  ['pass', /^(pass|passed|ok|通过|合格)$/i],
];
export const PLAN_STATUS_LABELS: Record<Exclude<PlanCheckResult['status'], 'unknown'>, string> = { pass: '通过', warning: '需完善', error: '不通过' };
export const PLAN_SEVERITY_LABELS: Record<PlanCheckIssue['severity'], string> = { error: '严重', warning: '警告', info: '提示' };

function readStatus(value: unknown, issues: PlanCheckIssue[]): PlanCheckResult['status'] {
  const word = typeof value === 'string' ? value.trim() : '';
  const named = STATUS_WORDS.find(([, re]) => re.test(word));
  if (named) return named[0];
  if (issues.some((i) => i.severity === 'error')) return 'error';
  return issues.length > 0 ? 'warning' : 'unknown';
}

export function readPlanCheck(answer: string): PlanCheckResult {
  const start = answer.indexOf('{');
  const end = answer.lastIndexOf('}');
  let parsed: Record<string, unknown> | null = null;
  if (start >= 0 && end > start) {
    try {
      const v: unknown = JSON.parse(answer.slice(start, end + 1));
      if (v && typeof v === 'object' && !Array.isArray(v)) parsed = v as Record<string, unknown>;
    } catch {
      parsed = null;
    }
  }
  if (!parsed) return { status: 'unknown', summary: answer, issues: [], formattedText: answer || '自检完成，未返回具体结果。' };
  const summary = typeof parsed.summary === 'string' ? parsed.summary.trim() : '';
  const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
  const issues = (Array.isArray(parsed.issues) ? parsed.issues : [])
    .filter((i): i is Record<string, unknown> => !!i && typeof i === 'object')
    .map((i) => ({
      severity: (i.severity === 'error' || i.severity === 'info' ? i.severity : 'warning') as PlanCheckIssue['severity'],
      problem: str(i.problem),
      risk: str(i.risk),
      suggestion: str(i.suggestion),
    }))
    .filter((i) => i.problem || i.risk || i.suggestion)
    .slice(0, 5);
  const status = readStatus(parsed.status, issues);
  const lines = status === 'unknown' ? [] : [`状态：${PLAN_STATUS_LABELS[status]}`];
  if (summary) lines.push(summary);
  if (issues.length > 0) {
    lines.push('');
    issues.forEach((i, n) => {
      lines.push(`${n + 1}. [${PLAN_SEVERITY_LABELS[i.severity]}] ${i.problem}`);
      if (i.risk) lines.push(`风险：${i.risk}`);
      if (i.suggestion) lines.push(`建议：${i.suggestion}`);
    });
  }
  const formattedText = lines.join('\n').trim() || '自检完成，未返回具体结果。';
  return { status, summary, issues, formattedText };
}

export async function selfCheckChapterPlan(call: PlanModelCall | null, plan: string, pack?: Record<string, unknown> | null): Promise<string> {
  if (!plan.trim()) throw new Error('没有可自检的章节计划');
  if (!call) throw new Error('AI 会话模型尚未就绪，无法自检计划');
  return readPlanCheck(await call(selfCheckPrompt(plan, pack))).formattedText;
}

export function revisionPrompt(plan: string, check: string): string {
  return [
    '你是小说章节计划修订助手。',
    '请基于自检结果对原章节计划做最小必要修订。',
    '',
    '硬性要求：',
    '1. 只输出修订后的章节计划，不要输出解释、改动说明或正文。',
    '2. 保留原计划中合理的章节目标、场景序列、人物动机、伏笔动作和结尾钩子。',
    '3. 只修复自检指出的问题：缺固定段落、缺场景字段、信息流矛盾、伏笔不明、执行边界不足、验收标准不可检查。',
    '4. 必须补足对话目标、人物行动结果、信息状态变化、章末钩子来源和水文风险兜底。',
    '5. 修订后的计划必须保持 7 段结构：本章目标、已知依据、执行边界、分场景执行计划、信息流与伏笔、验收标准、风险与兜底。',
    '',
    '原章节计划：',
    plan.trim(),
    '',
    '计划自检结果：',
    check.trim(),
  ].join('\n');
}

export async function reviseChapterPlan(call: PlanModelCall | null, plan: string, check: string): Promise<string> {
  if (!plan.trim()) throw new Error('没有可修订的章节计划');
  if (!check.trim()) throw new Error('没有可用于修订的自检结果');
  if (!call) throw new Error('AI 会话模型尚未就绪，无法修订计划');
  const answer = (await call(revisionPrompt(plan, check))).trim();
  if (!answer) throw new Error('修订失败：模型未返回修订计划。');
  return answer;
}

// --- cancelling ---------------------------------------------------------------------------------------

export function planCancelledPatch(message: ChatMessage, now = Date.now()): Partial<ChatMessage> {
  const stages = closeOpenStages((message.agentStages as StageRecord[] | undefined) ?? [], 'cancelled', now);
  const id = `chapter_plan_cancelled:${message.id}:${now}`;
  const text = '用户取消了章节计划确认，未进入正文生成。';
  const stage: StageRecord & { stage: string } = {
    id,
    stage: 'write_confirmation',
    title: '已取消计划',
    status: 'cancelled',
    summary: text,
    events: [{ id: `${id}:event`, stageId: id, kind: 'stage_output', title: '已取消计划', content: text, timestamp: now }],
    startedAt: now,
    finishedAt: now,
  };
  const content = message.content ? `${message.content}\n\n已取消计划，未进入正文生成。` : '已取消计划，未进入正文生成。';
  return {
    agentStages: [...stages, stage],
    agentToolCalls: closeRunningToolCalls((message.agentToolCalls as ToolCallRecord[] | undefined) ?? [], 'cancelled', now),
    content,
    isAgentRunning: false,
  };
}
