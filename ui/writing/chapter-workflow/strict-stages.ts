// The stages strict mode adds after the draft: the AI review with one revision, the character
// re-review and the local fix, then the audits against the writer's confirmed plan (execution
// report or plan compliance) whose repairs are adopted only after the acceptance rule and a
// passing recheck — otherwise the text the writer gets stays as it was.
import type { ContextPack } from '../../context';
import { throwIfStopped, type LlmRequestTrace } from '../../llm';
import {
  buildDeviationRepairPrompt,
  buildPlanCompliancePrompt,
  COMPLIANCE_LABELS,
  readPlanComplianceAnswer,
  repairRejection,
  type PlanComplianceResult,
} from './audits';
import {
  buildExecutionContractPrompt,
  buildExecutionReportPrompt,
  readContractAnswer,
  readExecutionReport,
  reportRepairItems,
  type ChapterExecutionContract,
  type ExecutionReport,
} from './contract';
import { buildLocalFixPrompt, buildRevisionPrompt, countChars, type ReviewIssue, type StagePromptBase } from './prompts';
import type { StageHandle, WorkflowReporter } from './workflow-events';

export type ReviewChapterFn = (
  projectPath: string,
  chapterContent: string,
  chapterNumber: number | undefined,
  options: { contextPack?: ContextPack; throwOnFailure?: boolean; characterOnly?: boolean; planBlueprint?: string; onRequestTrace?: (trace: LlmRequestTrace) => void },
  signal?: AbortSignal,
) => Promise<ReviewIssue[]>;

export type ModelCall = (prompt: string, cachePrefix?: string) => Promise<string>;

export interface AuditSteps {
  runChapterExecutionContractBuild: (plan: string, call: ModelCall) => Promise<ChapterExecutionContract | null>;
  runChapterExecutionReportCheck: (checklist: string, finalText: string, call: ModelCall) => Promise<ExecutionReport>;
  /** The raw answer of the compliance check. */
  runChapterPlanComplianceCheck: (planSummary: string, finalText: string, call: ModelCall) => Promise<string>;
  runChapterPlanDeviationRepair: (args: { planSummary: string; check: PlanComplianceResult | string; finalText: string }, call: ModelCall) => Promise<string>;
}

export const defaultAuditSteps: AuditSteps = {
  runChapterExecutionContractBuild: async (plan, call) => {
    const contract = readContractAnswer(await call(buildExecutionContractPrompt(plan)));
    if (!contract) throw new Error('执行清单不是可解析的 JSON');
    return contract;
  },
  runChapterExecutionReportCheck: async (checklist, finalText, call) => readExecutionReport(await call(buildExecutionReportPrompt(checklist, finalText))),
  runChapterPlanComplianceCheck: (planSummary, finalText, call) => call(buildPlanCompliancePrompt(planSummary, finalText)),
  runChapterPlanDeviationRepair: async (args, call) => {
    if (!args.planSummary.trim()) return args.finalText;
    const answer = (await call(buildDeviationRepairPrompt(args))).trim();
    return answer || args.finalText;
  },
};

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));
const SEVERITY: Record<string, string> = { error: '严重', warning: '提醒' };

function issueLines(issues: ReviewIssue[], offset = 0): string[] {
  return issues.flatMap((issue, i) => [
    `${offset + i + 1}. [${SEVERITY[issue.severity] ?? '信息'}] ${issue.message}`,
    ...(issue.evidence ? [`   - 证据：${issue.evidence}`] : []),
    ...(issue.relatedMemory ? [`   - 相关记忆：${issue.relatedMemory}`] : []),
    ...(issue.suggestion ? [`   - 建议：${issue.suggestion}`] : []),
  ]);
}

export function reviewAnalysisText(issues: ReviewIssue[]): string {
  const blocking = issues.filter((i) => i.severity === 'error').length;
  const character = issues.filter((i) => i.type === 'character_consistency');
  const others = issues.filter((i) => i.type !== 'character_consistency');
  return [
    `发现 ${issues.length} 个问题，其中阻断问题 ${blocking} 个。`,
    '【角色命中记忆库报告】',
    ...(character.length ? issueLines(character) : ['无']),
    '【其他审查问题】',
    ...(others.length ? issueLines(others) : ['无']),
  ].join('\n');
}

export interface StrictContext {
  report: WorkflowReporter;
  base: StagePromptBase;
  brief: string;
  prefix: string;
  writingCall: ModelCall;
  signal?: AbortSignal;
  projectPath: string;
  chapterNumber?: number;
  pack: ContextPack;
  planSummary: string;
}

export async function runStrictReview(ctx: StrictContext, draft: string, reviewChapter: ReviewChapterFn | undefined) {
  const { report, signal } = ctx;
  report.enter('validate_revision', '校验与修正', '检查正文完整性、剧情连续性、人物一致性和阻断问题。');
  let text = draft;
  let issues: ReviewIssue[] = [];
  let reviewFailed = false;

  const review = report.stage('chapter_review', '执行 AI 审稿', '检查正文完整性、剧情连续性、截断和阻断问题。');
  try {
    if (!reviewChapter) throw new Error('审稿功能不可用');
    issues = await reviewChapter(ctx.projectPath, text, ctx.chapterNumber, { contextPack: ctx.pack, throwOnFailure: true, planBlueprint: ctx.planSummary || undefined }, signal);
    const blocking = issues.filter((i) => i.severity === 'error').length;
    review.complete(issues.length === 0 ? 'AI 审稿完成，未发现阻断问题。' : `AI 审稿完成，发现 ${issues.length} 个问题，其中 ${blocking} 个阻断问题。`, {
      issueCount: issues.length,
      blockingIssueCount: blocking,
    });
    report.entry('validate_revision', 'analysis', '审稿分析', reviewAnalysisText(issues));
  } catch (e) {
    throwIfStopped(signal);
    reviewFailed = true;
    issues = [];
    const note = `AI 审稿失败：${message(e)}。已跳过自动返修，请在保存前手动复核正文。`;
    review.fail(note);
    report.entry('validate_revision', 'error', '审稿失败', note);
  }
  const allIssues = [...issues];

  const blocking = issues.filter((i) => i.severity === 'error');
  let revised = false;
  let postBlocking: ReviewIssue[] = [];
  if (reviewFailed) {
    report.stage('chapter_revision', '自动返修').complete('AI 审稿失败，无法安全判断返修项，已跳过自动返修。', { skipped: true, reviewFailed: true });
  } else if (blocking.length === 0) {
    report.stage('chapter_revision', '自动返修').complete('AI审稿未发现阻断问题，跳过自动返修。', { skipped: true });
  } else {
    const stage = report.stage('chapter_revision', '自动返修', '根据阻断问题自动返修一次。', { blockingIssueCount: blocking.length });
    try {
      const answer = await ctx.writingCall(buildRevisionPrompt({ ...ctx.base, taskBrief: ctx.brief, draft: text, issues: blocking }), ctx.prefix);
      if (!answer.trim()) throw new Error('返修未返回有效正文');
      text = answer;
      revised = true;
      stage.complete(`检测到 ${blocking.length} 个阻断问题，已自动返修一次。返修后正文约 ${countChars(text)} 字。`);
    } catch (e) {
      // A revision that fails leaves the draft as it was; the stage says why.
      throwIfStopped(signal);
      stage.fail(message(e));
    }
  }
  report.entry('validate_revision', 'stage_output', '修正结果', revised ? '已根据阻断问题完成一次自动返修。' : '未执行自动返修，当前正文进入最终审查。');

  if (revised) {
    const stage = report.stage('chapter_post_revision_review', '返修后复审', '对返修后的正文做角色一致性专项复审。');
    try {
      const again = await reviewChapter!(ctx.projectPath, text, ctx.chapterNumber, { contextPack: ctx.pack, throwOnFailure: true, characterOnly: true }, signal);
      postBlocking = again.filter((i) => i.severity === 'error');
      allIssues.push(...again);
      stage.complete(`返修后复审完成，发现 ${postBlocking.length} 个阻断问题。`);
    } catch (e) {
      throwIfStopped(signal);
      stage.fail(`返修后复审失败：${message(e)}`);
    }
  }

  const remaining = reviewFailed ? [] : revised ? postBlocking : issues.filter((i) => i.severity === 'error' || i.severity === 'warning');
  const polish = report.stage('chapter_final_polish', '简单审查与修改', '按剩余问题做局部修改。');
  if (remaining.length === 0) {
    polish.complete('未发现剩余问题，跳过阶段6。', { skipped: true, chars: countChars(text) });
  } else {
    try {
      const answer = await ctx.writingCall(buildLocalFixPrompt({ ...ctx.base, taskBrief: ctx.brief, text, issues: remaining }), ctx.prefix);
      if (answer.trim()) text = answer;
      polish.complete(`简单审查与修改完成，最终正文约 ${countChars(text)} 字。`);
    } catch (e) {
      throwIfStopped(signal);
      const note = `简单审查与修改失败：${message(e)}。已保留修改前的正文。`;
      polish.fail(note);
      report.entry('final_polish', 'error', '简单审查与修改失败', note);
    }
  }
  return { text, issues: allIssues, revised };
}

interface AuditContext {
  report: WorkflowReporter;
  analysisCall: ModelCall;
  signal?: AbortSignal;
}

export interface AuditInput {
  text: string;
  contract: ChapterExecutionContract | null;
  checklist: string;
  planSummary: string;
}

const EXECUTION_LABEL: Record<string, string> = { pass: '通过', warning: '有警告', fail: '需返修', unknown: '检查失败' };

function executionSummary(r: ExecutionReport, items: string[], repaired: boolean): string {
  const passed = r.sceneResults.filter((s) => s.passed).map((s) => s.id);
  return [
    `执行状态：${repaired ? '已返修' : EXECUTION_LABEL[r.status]}`,
    `完成场景：${passed.length ? passed.join('/') : '无'}`,
    `待处理偏离项：${items.length ? items.join('；') : '无'}`,
  ].join('\n');
}

export async function runStrictAudits(ctx: AuditContext, steps: AuditSteps, input: AuditInput, deliver: (text: string) => void) {
  const out = { executionReport: '', planCompliance: '' };
  if (input.contract) out.executionReport = await executionAudit(ctx, steps, input, deliver);
  else if (input.planSummary) out.planCompliance = await complianceAudit(ctx, steps, input, deliver);
  return out;
}

async function executionAudit(ctx: AuditContext, steps: AuditSteps, input: AuditInput, deliver: (text: string) => void): Promise<string> {
  const { report, signal } = ctx;
  // The stages still open when a call fails, so each ends in error rather than hanging as started.
  const open: StageHandle[] = [];
  try {
    const stage = report.stage('chapter_execution_report', '检查执行清单', '按场景验收标准逐项检查最终正文。');
    let r: ExecutionReport;
    try {
      r = await steps.runChapterExecutionReportCheck(input.checklist, input.text, ctx.analysisCall);
    } catch (e) {
      stage.fail(message(e));
      throw e;
    }
    const items = reportRepairItems(r);
    stage.complete(executionSummary(r, items, false), { status: r.status, repairItemCount: items.length });
    let summary = executionSummary(r, items, false);
    report.entry('execution_report', 'stage_output', '执行报告', summary);
    if (items.length === 0) return summary;

    const repair = report.stage('chapter_execution_repair', '返修执行失败项', '只修复执行报告中的失败项，不重写全章。');
    open.push(repair);
    const repaired = await steps.runChapterPlanDeviationRepair({ planSummary: input.checklist, check: items.join('\n'), finalText: input.text }, ctx.analysisCall);
    const rejection = repairRejection(input.text, repaired);
    if (rejection) {
      repair.fail(rejection);
      return summary;
    }
    const recheckStage = report.stage('chapter_execution_recheck', '复检执行清单', '返修后再次检查执行清单失败项是否消除。');
    open.push(recheckStage);
    const recheck = await steps.runChapterExecutionReportCheck(input.checklist, repaired, ctx.analysisCall);
    const left = reportRepairItems(recheck);
    recheckStage.complete(executionSummary(recheck, left, false), { status: recheck.status, repairItemCount: left.length });
    if (left.length > 0 || recheck.status === 'fail' || recheck.status === 'unknown') {
      repair.fail('返修后执行清单复检仍未通过');
      return summary;
    }
    summary = executionSummary(recheck, [], true);
    const chars = countChars(repaired);
    report.entry('execution_recheck', 'stage_output', '执行复检', summary);
    repair.complete(`执行失败项返修完成，正文约 ${chars} 字。`, { chars, changed: true });
    deliver(repaired);
    return summary;
  } catch (e) {
    throwIfStopped(signal);
    for (const s of open.reverse()) s.fail(message(e));
    return `执行报告生成失败，已保留正文：${message(e)}`;
  }
}

function complianceEntry(c: PlanComplianceResult, decision: string): string {
  return [
    `履约状态：${COMPLIANCE_LABELS[c.status]}`,
    `偏离点数量：${c.deviations.length}`,
    `处理决定：${decision}`,
    ...(c.status === 'unknown' ? ['原因：模型未按结构返回，已避免误改正文'] : []),
    ...(c.summary ? [`总评：${c.summary}`] : []),
    ...c.deviations.flatMap((d, i) => [`${i + 1}. ${d.point}`, ...(d.evidence ? [`   正文证据：${d.evidence}`] : []), ...(d.suggestion ? [`   建议修正：${d.suggestion}`] : [])]),
  ].join('\n');
}

async function complianceAudit(ctx: AuditContext, steps: AuditSteps, input: AuditInput, deliver: (text: string) => void): Promise<string> {
  const { report, signal } = ctx;
  const stage = report.stage('chapter_plan_compliance', '检查计划履约度', '对照用户确认的章节计划检查最终正文是否按计划执行。');
  let answer: string;
  try {
    answer = await steps.runChapterPlanComplianceCheck(input.planSummary, input.text, ctx.analysisCall);
  } catch (e) {
    throwIfStopped(signal);
    const note = `计划履约度检查失败：${message(e)}`;
    stage.fail(note);
    return note;
  }
  stage.complete(answer.trim() ? '计划履约度检查完成。' : '计划履约度检查完成，未返回具体结果。');
  const check = readPlanComplianceAnswer(answer);
  const deviating = check.status === 'partial_deviation' || check.status === 'clear_deviation';
  const actionable = deviating && check.deviations.some((d) => d.point || d.suggestion);
  report.entry('plan_compliance', 'stage_output', '计划履约度', complianceEntry(check, actionable ? '触发轻量返修' : deviating ? '未触发返修' : '无需返修'));
  const complianceText = answer.trim();
  if (!actionable) return complianceText;

  const repair = report.stage('chapter_plan_deviation_repair', '返修计划偏离点', '只修复计划履约检查发现的偏离点，不重写全章。');
  try {
    const repaired = await steps.runChapterPlanDeviationRepair({ planSummary: input.planSummary, check, finalText: input.text }, ctx.analysisCall);
    const a = countChars(input.text);
    const b = countChars(repaired);
    const rejection = repairRejection(input.text, repaired);
    if (rejection) {
      repair.fail(rejection);
      report.entry('plan_deviation_repair', 'error', '计划偏离点返修', ['返修结果异常，已保留原正文。', `原因：${rejection}。`, `返修前：约 ${a} 字。`, `返修后：约 ${b} 字。`].join('\n'));
      return complianceText;
    }
    const recheckStage = report.stage('chapter_plan_deviation_recheck', '复检计划履约度', '返修后再次检查计划偏离点是否消除。');
    let recheckAnswer: string;
    try {
      recheckAnswer = await steps.runChapterPlanComplianceCheck(input.planSummary, repaired, ctx.analysisCall);
    } catch (e) {
      recheckStage.fail(message(e));
      throw e;
    }
    recheckStage.complete(recheckAnswer.trim() ? '计划返修复检完成。' : '计划返修复检未返回具体结果。');
    const recheck = readPlanComplianceAnswer(recheckAnswer);
    if (recheck.status !== 'compliant' && recheck.status !== 'mostly_compliant') {
      repair.fail(`返修后计划履约复检仍未通过：${recheckAnswer.trim()}`);
      report.entry('plan_deviation_recheck', 'error', '计划偏离复检', '返修后计划履约复检仍未通过，已保留原正文。');
      return complianceText;
    }
    const handled = check.deviations.filter((d) => d.point || d.suggestion);
    repair.complete(`计划偏离点返修完成，正文约 ${b} 字。`, { chars: b, changed: true });
    report.entry('plan_deviation_repair', 'stage_output', '计划偏离点返修', ['正文已更新：已按计划履约偏离点完成轻量返修。', `返修前：约 ${a} 字。`, `返修后：约 ${b} 字。`, '处理范围：只修复履约偏离点，未重写全章。'].join('\n'));
    deliver(repaired);
    return [
      '计划偏离点返修：已完成',
      `返修前履约状态：${COMPLIANCE_LABELS[check.status]}`,
      `已处理偏离点数量：${handled.length}`,
      `返修前：约 ${a} 字。`,
      `返修后：约 ${b} 字。`,
      '最终正文已按计划偏离点轻量返修结果更新。',
      ...handled.map((d, i) => `${i + 1}. ${d.point || d.suggestion}`),
    ].join('\n');
  } catch (e) {
    throwIfStopped(signal);
    repair.fail(message(e));
    return complianceText;
  }
}
