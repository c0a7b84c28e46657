// The chapter workflow: read the project context, write a task brief, draft the chapter (expanding
// a draft that is too short) and, in strict mode, review, revise, fix locally and audit the result
// against the writer's confirmed plan. Every stage reports itself; a repaired text replaces the
// chapter only after it passed the acceptance rule and a recheck.
import { buildContextPack as defaultBuildContextPack, contextPackToPrompt as defaultContextPackToPrompt, emptyContextPack, trimOutlineToBudget, type ContextPack } from '../../context';
import {
  charsPerToken,
  computeChapterStageBudget,
  maxContextSizeOf,
  maxOutputTokensOf,
  resolveDefaultModel,
  STOP_MESSAGE,
  thinkingFloorTokens,
  throwIfStopped,
  type LlmConfig,
} from '../../llm';
import { useWikiStore } from '../../project/wiki-store';
import type { SearchApiConfig } from '../../agent/web-search';
import { isMeaningfulContract, parseContractLocally, renderExecutionChecklist, type ChapterExecutionContract } from './contract';
import {
  collectWritingEntityWebSearch as defaultEntitySearch,
  entitySearchEventContent,
  entitySearchSources,
  withoutSearchKeys,
  type EntitySearchOptions,
  type EntitySearchResult,
} from './entity-search';
import { runGenerationCall, type StreamChatFn } from './generation-call';
import { buildPlanExecutionSummary } from './plan-summary';
import { analyzePreviousChapters as defaultAnalyze } from './previous-chapters';
import { buildDraftPrompt, buildExpansionPrompt, buildTaskBriefPrompt, chapterLengthTargets, countChars, stagePrefix, type LengthTargets, type ReviewIssue } from './prompts';
import { defaultAuditSteps, runStrictReview, runStrictAudits, type AuditSteps, type ReviewChapterFn } from './strict-stages';
import { ShortModelOutputError, WorkflowReporter, type DeepChapterCallbacks, type DeepChapterInput, type WorkflowMode } from './workflow-events';
import { readContextEntries } from './context-entries';

export interface WorkflowSettings {
  chapterTargetChars?: unknown;
  deepPreviousChaptersAnalysis?: boolean;
  writingWebSearchEnabled?: boolean;
  searchApiConfig?: Partial<SearchApiConfig> | null;
}

export interface DeepChapterDeps extends Partial<AuditSteps> {
  streamChat?: StreamChatFn;
  buildContextPack?: (projectPath: string, task: string, chapterNumber?: number) => Promise<ContextPack>;
  contextPackToPrompt?: (pack: ContextPack, tokenBudget: number, options: { excludeOutline?: boolean }) => string;
  /** The chapter review; without one the strict review stage reports that it could not run. */
  reviewChapter?: ReviewChapterFn;
  collectWritingEntityWebSearch?: (options: EntitySearchOptions) => Promise<EntitySearchResult>;
  analyzePreviousChapters?: typeof defaultAnalyze;
  settings?: () => WorkflowSettings;
  resolveAnalysisConfig?: (writing: LlmConfig) => LlmConfig;
}

export interface DeepChapterResult {
  finalContent: string;
  taskBrief: string;
  draftContent: string;
  reviewResults: ReviewIssue[];
  revised: boolean;
  planCompliance: string;
  executionReport: string;
}

const PROFILES: Record<WorkflowMode, { strict: boolean; title: string; prefix: string }> = {
  fast: { strict: false, title: '完成快速写作', prefix: '快速模式写作完成' },
  standard: { strict: false, title: '完成标准写作', prefix: '标准模式写作完成' },
  strict: { strict: true, title: '完成多任务写作循环', prefix: '多任务写作循环完成' },
};

export function workflowModeOf(value: unknown): WorkflowMode {
  if (value === undefined || value === null || value === '') return 'strict';
  return value === 'fast' || value === 'standard' || value === 'strict' ? value : 'standard';
}

function storeSettings(): WorkflowSettings {
  const s = useWikiStore.getState();
  const nc = (s.novelConfig ?? {}) as Record<string, unknown>;
  return {
    chapterTargetChars: nc.chapterTargetChars,
    deepPreviousChaptersAnalysis: nc.deepPreviousChaptersAnalysis === true,
    writingWebSearchEnabled: nc.writingWebSearchEnabled !== false,
    searchApiConfig: s.searchApiConfig as Partial<SearchApiConfig>,
  };
}

/** The configuration of the analysis calls: the project's main model, else the writing model itself. */
function analysisConfigOf(writing: LlmConfig): LlmConfig {
  const main = resolveDefaultModel(writing);
  return main.model?.trim() ? main : writing;
}

const BAR = `# ${'━'.repeat(40)}`;

export function outlineHeader(outline: string): string {
  if (!outline.trim()) return '';
  return [
    BAR,
    '【强制遵守】作品完整大纲',
    BAR,
    '',
    '**重要：以下是本作品的完整大纲，这是强制性要求。**',
    '你必须严格遵守大纲中的情节发展、角色行为、关键事件、故事走向。',
    '大纲内容必须完整体现在生成的章节中，不可偏离。',
    '',
    outline,
    '',
    BAR,
    '',
  ].join('\n');
}

function budgetsOf(writing: LlmConfig, analysis: LlmConfig) {
  const of = (c: LlmConfig, stage: 'analysis' | 'generation') =>
    computeChapterStageBudget({ maxContextSize: maxContextSizeOf(c), stage, maxOutputTokens: maxOutputTokensOf(c), thinkingFloorTokens: thinkingFloorTokens(c.reasoning) });
  const a = of(analysis, 'analysis');
  const g = of(writing, 'generation');
  return { analysisTokens: a.outputTokens, generationTokens: g.outputTokens, contextBudget: Math.min(a.contextTokenBudget, g.contextTokenBudget) };
}

const shortLine = (n: number, stageText: string, min: number) => `${stageText}仅约 ${n} 字，低于最低完成线 ${min} 字`;

export async function runDeepChapterGeneration(
  input: DeepChapterInput,
  callbacks: DeepChapterCallbacks = {},
  deps: DeepChapterDeps = {},
  signal?: AbortSignal,
): Promise<DeepChapterResult> {
  const mode = workflowModeOf(input.aiWorkflowMode);
  const profile = PROFILES[mode];
  const n = input.chapterNumber && input.chapterNumber > 0 ? input.chapterNumber : undefined;
  const report = new WorkflowReporter(callbacks, { mode, chapterNumber: n ?? null });
  const settings = (deps.settings ?? storeSettings)();
  const targets: LengthTargets = chapterLengthTargets(settings.chapterTargetChars);
  const stream = deps.streamChat;
  const writing = input.llmConfig;
  const analysis = (deps.resolveAnalysisConfig ?? analysisConfigOf)(writing);
  const budgets = budgetsOf(writing, analysis);
  const audit: AuditSteps = { ...defaultAuditSteps, ...Object.fromEntries(Object.entries(deps).filter(([k, v]) => k in defaultAuditSteps && v)) };
  const callOn = (config: LlmConfig, maxTokens: number) => (prompt: string, cachePrefix?: string) =>
    runGenerationCall({ config, prompt, cachePrefix, maxTokens, signal, onRequestTrace: callbacks.onRequestTrace }, stream);
  const analysisCall = callOn(analysis, budgets.analysisTokens);
  const writingCall = callOn(writing, budgets.generationTokens);

  throwIfStopped(signal);
  const plan = (input.planBlueprint ?? '').trim();
  const contextRequest = plan ? `${input.userRequest}\n\n用户已确认的章节计划：\n${plan}` : input.userRequest;
  const planSummary = plan ? buildPlanExecutionSummary(plan) : '';

  let contract: ChapterExecutionContract | null = null;
  if (profile.strict && plan) {
    try {
      contract = await audit.runChapterExecutionContractBuild(plan, analysisCall);
    } catch (e) {
      throwIfStopped(signal);
      contract = parseContractLocally(plan);
    }
    if (!isMeaningfulContract(contract)) contract = null;
  }
  const checklist = contract ? renderExecutionChecklist(contract) : '';

  // --- stage 1: context ---
  const contextStage = report.stage('chapter_context', '读取上下文', '读取大纲、章节目标、近期剧情、人物状态、伏笔和时间线。');
  let previousAnalysis = '';
  if (mode !== 'fast' && n && n > 1 && settings.deepPreviousChaptersAnalysis) {
    try {
      previousAnalysis = await (deps.analyzePreviousChapters ?? defaultAnalyze)(input.projectPath, n, analysis, 3, signal, {
        streamChat: stream,
        maxTokens: budgets.analysisTokens,
        onRequestTrace: callbacks.onRequestTrace,
      });
    } catch {
      throwIfStopped(signal);
      previousAnalysis = '';
    }
  }
  let pack: ContextPack;
  try {
    pack = await (deps.buildContextPack ?? defaultBuildContextPack)(input.projectPath, contextRequest, n);
  } catch {
    throwIfStopped(signal);
    pack = emptyContextPack(contextRequest);
  }
  if (mode !== 'fast' && settings.writingWebSearchEnabled) {
    const markdown = await entitySearchStep(input, pack, previousAnalysis, plan, settings, deps, stream, analysis, budgets.analysisTokens, report, callbacks, signal);
    if (markdown) pack = { ...pack, searchResults: pack.searchResults?.trim() ? `${pack.searchResults}\n\n${markdown}` : markdown };
  }
  readContextEntries(report, pack, n, profile.strict);
  contextStage.complete('上下文读取完成。', {
    recentSummaryCount: pack.recentSummaries.length,
    hasOutline: Boolean(pack.outline.trim()),
    hasPreviousChapterEnding: Boolean(pack.previousChapterEnding.trim()),
  });

  // --- the shared prefix ---
  const rho = charsPerToken();
  const outline = trimOutlineToBudget(pack.outline ?? '', Math.floor(0.7 * budgets.contextBudget * rho));
  const header = outlineHeader(outline);
  const packText = (deps.contextPackToPrompt ?? defaultContextPackToPrompt)(pack, Math.max(2000, budgets.contextBudget - Math.ceil(outline.length / rho)), { excludeOutline: true });
  const contextText = [previousAnalysis ? `## 前情分析\n\n${previousAnalysis}` : '', packText].filter((t) => t.trim()).join('\n\n');
  const prefix = stagePrefix(header, contextText);
  const base = { outlineHeader: header, contextText, userRequest: input.userRequest, chapterNumber: n };

  // --- stage 2: task brief ---
  report.enter('plot_analysis', '分析剧情走向', '根据章节生成约束包拆解本章目标、关键情节和写作约束。');
  report.entry('plot_analysis', 'stage_input', '接收内容', '章节生成约束包');
  const briefPrompt = buildTaskBriefPrompt({ ...base, targets, planSummary, checklist, skillsPrompt: input.skillsPrompt });
  let taskBrief = await stageCall(report, 'chapter_task_brief', '生成写作任务书', '根据上下文拆解本章目标、关键情节和写作约束。', () => analysisCall(briefPrompt, prefix));
  let briefChars = countChars(taskBrief.text);
  if (briefChars < 100) {
    taskBrief.stage.complete(`${shortLine(briefChars, '写作任务书', 100)}，进入重新生成。\n原文：${taskBrief.text}`, { chars: briefChars, preview: taskBrief.text });
    taskBrief = await stageCall(report, 'chapter_task_brief_retry', '重新生成写作任务书', '上次任务书过短，按同一约束整份重写。', () => analysisCall(briefPrompt, prefix));
    briefChars = countChars(taskBrief.text);
    if (briefChars < 100) {
      const error = new ShortModelOutputError(`写作任务书生成失败：重生成后仅约 ${briefChars} 字，低于最低完成线 100 字。`, briefChars, taskBrief.text);
      taskBrief.stage.fail(error.message, { chars: briefChars, preview: taskBrief.text });
      throw error;
    }
  }
  taskBrief.stage.complete(`写作任务书完成，约 ${briefChars} 字。`, { chars: briefChars });
  const brief = taskBrief.text;
  report.entry('plot_analysis', 'stage_output', '写作任务书', brief);

  // --- stage 3: draft ---
  report.enter('generate_draft', '生成章节草稿', '读取章节生成约束包和写作任务书，生成正文初稿。');
  report.entry('generate_draft', 'stage_input', '接收内容', ['章节生成约束包', '写作任务书', n ? `目标章节：第${n}章` : '目标章节：从用户请求识别'].join('\n'));
  const draftCall = await stageCall(report, 'chapter_draft', '生成章节正文初稿', '按任务书输出本章正文初稿。', () =>
    writingCall(buildDraftPrompt({ ...base, taskBrief: brief, targets, skillsPrompt: input.skillsPrompt }), prefix),
  );
  let draft = draftCall.text;
  let chars = countChars(draft);
  if (chars < targets.minChars) {
    draftCall.stage.complete(`${shortLine(chars, '正文初稿', targets.minChars)}，进入扩写补足。\n原文：${draft}`, { chars, preview: draft });
    const expansion = await stageCall(report, 'chapter_expansion', '正文扩写补足', '初稿低于本章目标字数，补足场景和人物行动。', () =>
      writingCall(buildExpansionPrompt({ ...base, taskBrief: brief, shortDraft: draft, targets }), prefix),
    );
    draft = expansion.text;
    chars = countChars(draft);
    if (chars < targets.minChars) {
      const error = new ShortModelOutputError(`章节正文生成失败：扩写后仅约 ${chars} 字，低于最低完成线 ${targets.minChars} 字。`, chars, draft);
      expansion.stage.fail(error.message, { chars, preview: draft });
      throw error;
    }
    expansion.stage.complete(`正文扩写补足完成，约 ${chars} 字。`, { chars });
  } else {
    draftCall.stage.complete(`正文初稿完成，约 ${chars} 字。`, { chars });
  }
  report.entry('generate_draft', 'stage_output', '章节草稿', `正文初稿完成，约 ${chars} 字。`);

  const result: DeepChapterResult = { finalContent: draft, taskBrief: brief, draftContent: draft, reviewResults: [], revised: false, planCompliance: '', executionReport: '' };
  const deliver = (text: string) => {
    result.finalContent = text;
    callbacks.onFinalContent?.(text);
  };

  if (!profile.strict) {
    report.entry('final_output', 'final_output', '最终正文', `最终正文已生成，约 ${chars} 字。`);
    deliver(draft);
    const done = report.stage('chapter_complete', profile.title, '汇总本次章节生成结果。');
    done.complete(`${profile.prefix}，最终正文约 ${chars} 字。`, { chars, revised: false });
    return result;
  }

  const strictContext = { report, base, brief, prefix, writingCall, signal, projectPath: input.projectPath, chapterNumber: n, pack, planSummary };
  const reviewed = await runStrictReview(strictContext, draft, deps.reviewChapter);
  result.reviewResults = reviewed.issues;
  result.revised = reviewed.revised;
  report.entry('final_output', 'final_output', '最终正文', `最终正文已生成，约 ${countChars(reviewed.text)} 字。`);
  deliver(reviewed.text);

  const audited = await runStrictAudits({ report, analysisCall, signal }, audit, { text: reviewed.text, contract, checklist, planSummary }, deliver);
  result.executionReport = audited.executionReport;
  result.planCompliance = audited.planCompliance;
  const finalChars = countChars(result.finalContent);
  report.stage('chapter_complete', profile.title, '汇总本次章节生成结果。').complete(`${profile.prefix}，最终正文约 ${finalChars} 字。`, { chars: finalChars, revised: result.revised });
  return result;
}

/** Runs one model call as its own stage; a failure ends the stage in error and the workflow. */
async function stageCall(report: WorkflowReporter, name: string, title: string, detail: string, call: () => Promise<string>) {
  const stage = report.stage(name, title, detail);
  try {
    return { stage, text: await call() };
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    stage.fail(message === STOP_MESSAGE ? STOP_MESSAGE : message);
    throw e;
  }
}

async function entitySearchStep(
  input: DeepChapterInput,
  pack: ContextPack,
  previousAnalysis: string,
  plan: string,
  settings: WorkflowSettings,
  deps: DeepChapterDeps,
  stream: StreamChatFn | undefined,
  analysis: LlmConfig,
  maxTokens: number,
  report: WorkflowReporter,
  callbacks: DeepChapterCallbacks,
  signal: AbortSignal | undefined,
): Promise<string> {
  let started = false;
  let queryText = '';
  try {
    const r = await (deps.collectWritingEntityWebSearch ?? defaultEntitySearch)({
      projectPath: input.projectPath,
      userRequest: input.userRequest,
      outline: pack.entitySearchOutline || pack.outline,
      planBlueprint: plan,
      contextPack: pack,
      chapterNumber: input.chapterNumber,
      previousChaptersAnalysis: previousAnalysis,
      streamChat: stream,
      llmConfig: analysis,
      searchApiConfig: settings.searchApiConfig,
      signal,
      maxTokens,
      onRequestTrace: callbacks.onRequestTrace,
      onSearchStart: (queries) => {
        started = true;
        queryText = queries.join('、');
        report.event('started', 'web_search', '联网搜索', undefined, { query: queryText });
      },
    });
    if (!started && r.notes.length === 0) return '';
    const content = JSON.stringify({ content: entitySearchEventContent(r), searchedNames: r.searchedNames, notes: r.notes, items: r.items.map((i) => ({ name: i.name, results: i.results.map(({ title, url, snippet, source }) => ({ title, url, snippet, source })) })) });
    const failed = r.attempted && r.searchedNames.length === 0 && r.notes.length > 0;
    report.event(failed ? 'error' : 'completed', 'web_search', '联网搜索', content, { query: queryText, title: '联网搜索', sources: entitySearchSources(r) });
    return r.markdown;
  } catch (e) {
    throwIfStopped(signal);
    if (started) report.event('error', 'web_search', '联网搜索', `实体补搜失败：${withoutSearchKeys(e instanceof Error ? e.message : String(e), settings.searchApiConfig)}`, { query: queryText });
    return '';
  }
}
