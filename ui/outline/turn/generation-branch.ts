// The two generations a turn can run instead of one agent call: the multi-agent run (planner,
// read-only sub-agents, merge; any failure falls back to the single agent) and the character
// biographies (planner, two writers at a time, one combined reply). The calls come from the turn,
// so this file decides only what is asked, in which order, and what the writer sees meanwhile.
import {
  PLANNER_RULES,
  biographyReply,
  buildCharacterPlannerPrompt,
  buildCharacterWriterPrompt,
  characterPlans,
  parseCharacterPlan,
  runCharacterBiographyAgents,
  type CharacterResult,
} from '../biographies';
import {
  LIMITS,
  agentContextSlice,
  buildAgentPlannerPrompt,
  mergeBlocks,
  mergePrompt,
  parseAgentPlan,
  planOutlineAgentsStatic,
  resumeOutlineMultiAgentWorkflow,
  runOutlineMultiAgentWorkflow,
  type OutlineAgentTask,
  type ResumeablePlan,
} from '../multi-agent';
import { applyMergePhase, applySchedulerEvent, finishRunRecord, resumeRunRecord, startRunRecord, type MultiAgentRun } from '../multi-agent-record';

export interface BranchCalls {
  /**
   * One model call whose text is not shown; write tools are always off. A sub-agent passes its
   * slice of the context pack, which stands in for the turn's whole context.
   */
  silent: (rules: string, user: string, skills: readonly string[], slice?: string) => Promise<string>;
  /** The task-graph planner's call: silent, no skills, on the compact prompt without the project's context. */
  planner: (rules: string, user: string) => Promise<string>;
  /** One model call streamed into the reply, with `user` as the last message. */
  streamed: (user: string, skills: readonly string[]) => Promise<string>;
  /** The turn's ordinary single-agent call. */
  single: () => Promise<string>;
  setRecord: (run: MultiAgentRun) => void;
  setContent: (text: string) => void;
  setStatus: (text: string) => void;
  setCharacterResults: (results: readonly CharacterResult[]) => void;
  availableSkills: () => Promise<Array<{ name: string; description?: string; stages?: readonly string[]; kind?: string }>>;
  now: () => number;
}

export interface BranchInput {
  userText: string;
  preferredSkills: readonly string[];
  projectContext: string;
  existingModules: readonly string[];
  /** The turn's context pack by section title, when the Context Hub prepared one. */
  contextSections?: Readonly<Record<string, string>>;
}

const sliceFor = (t: OutlineAgentTask, input: BranchInput) => (input.contextSections ? agentContextSlice(t.kind, input.contextSections) : undefined);

const PLANNER_LINE = '你只负责规划大纲子 Agent 任务图，不执行大纲生成，不调用工具，只输出 JSON。';
const SUB_AGENT_RULES = (name: string) =>
  ['## 子 Agent 运行规则', `当前身份：${name}`, '你只能处理本 Agent 负责的维度，禁止写入文件。', '必须输出符合 AI 大纲子 Agent JSON 协议的 JSON，不要输出额外说明。'].join('\n');
const MERGE_RULES = ['## 合并 Agent 运行规则', '你负责合并多个子 Agent 的结构化结果，形成最终可预览的大纲草稿。', '输出必须是用户可直接阅读和保存的大纲正文，不要输出内部调度报告。'].join('\n');

/**
 * What a first run and a resume share: the record kept on the reply as the scheduler reports, the
 * sub-agent calls on their slices, and the streamed merge.
 */
function runHooks(calls: BranchCalls, input: BranchInput, plan: readonly OutlineAgentTask[], first: MultiAgentRun) {
  let run = first;
  calls.setRecord(run);
  const update = (next: MultiAgentRun) => {
    run = next;
    calls.setRecord(run);
  };
  const names = new Map(plan.map((t) => [t.id, t.name]));
  return {
    hooks: {
      runSubAgent: (t: OutlineAgentTask, prompt: string) => {
        calls.setStatus(`多 Agent 并行生成中...\n正在运行：${names.get(t.id) ?? t.name}`);
        return calls.silent(SUB_AGENT_RULES(t.name), prompt, t.skillNames, sliceFor(t, input));
      },
      onEvent: (e: Parameters<typeof applySchedulerEvent>[1]) => update(applySchedulerEvent(run, e, calls.now())),
      onMerge: (phase: Parameters<typeof applyMergePhase>[1], detail: Parameters<typeof applyMergePhase>[2]) => update(applyMergePhase(run, phase, detail, calls.now())),
      mergeResults: async (results: Parameters<typeof mergeBlocks>[0]) => {
        calls.setStatus('多 Agent 已完成，正在合并大纲结果...');
        const text = await calls.streamed(`${MERGE_RULES}\n\n${mergePrompt(input.userText, mergeBlocks(results))}`, input.preferredSkills);
        if (!text.trim()) throw new Error('合并结果为空');
        return text;
      },
    },
    finish: (outcome: Parameters<typeof finishRunRecord>[1]) => update(finishRunRecord(run, outcome, calls.now())),
  };
}

export async function runMultiAgentBranch(calls: BranchCalls, input: BranchInput): Promise<string> {
  let plan: OutlineAgentTask[] = planOutlineAgentsStatic({ preferredSkills: input.preferredSkills, taskPrompt: input.userText, maxConcurrency: LIMITS.concurrency });
  calls.setStatus('正在动态规划 Agent 任务…');
  try {
    const skills = await calls.availableSkills();
    const reply = await calls.planner(
      PLANNER_LINE,
      buildAgentPlannerPrompt({ userTask: input.userText, projectSummary: input.projectContext, existingModules: input.existingModules, skills }),
    );
    const parsed = parseAgentPlan(reply, skills.map((s) => s.name), input.userText);
    if (parsed.ok) plan = parsed.plan;
  } catch {
    // an unusable planner keeps the static plan, as a failed parse does
  }
  const run = runHooks(calls, input, plan, startRunRecord(plan, LIMITS.concurrency));
  const outcome = await runOutlineMultiAgentWorkflow({
    plan,
    userTask: input.userText,
    maxConcurrency: LIMITS.concurrency,
    ...run.hooks,
    runSingleAgentFallback: async () => {
      calls.setStatus('多 Agent 生成未能完成，正在按单 Agent 大纲生成继续输出。');
      return calls.single();
    },
  });
  run.finish(outcome);
  return outcome.finalText;
}

/**
 * Runs again only the failed tasks of a kept plan and merges them with the results already in
 * hand. There is no single-agent fallback here: the reply already holds one, so a resume that
 * cannot merge ends with empty text and the reason on the record.
 */
export async function resumeMultiAgentBranch(calls: BranchCalls, input: BranchInput, record: MultiAgentRun & { resumeablePlan: ResumeablePlan }): Promise<string> {
  const kept = record.resumeablePlan;
  const run = runHooks(calls, input, kept.plan, resumeRunRecord(record));
  calls.setStatus('正在继续未完成的多 Agent 任务…');
  const outcome = await resumeOutlineMultiAgentWorkflow({
    plan: kept.plan,
    completedResults: kept.completedResults,
    failedAgentIds: kept.failedAgentIds,
    userTask: input.userText,
    maxConcurrency: record.maxConcurrency || LIMITS.concurrency,
    ...run.hooks,
  });
  run.finish(outcome);
  return outcome.finalText;
}

export async function runBiographyBranch(calls: BranchCalls, input: BranchInput, concurrency = 2): Promise<string> {
  calls.setStatus('正在分析需要生成的角色清单...');
  calls.setContent('# 人物小传生成中\n\n正在分析角色清单，请稍候...');
  let characters: Array<{ name: string; roleType: string }> = [];
  try {
    characters = parseCharacterPlan(await calls.silent(PLANNER_RULES, buildCharacterPlannerPrompt({ userPrompt: input.userText, projectContext: input.projectContext }), [])).characters;
  } catch {
    characters = []; // a failed planner is an empty plan: the single agent writes instead
  }
  if (characters.length === 0) {
    calls.setStatus('角色规划未识别到明确角色，按单 Agent 模式生成...');
    calls.setContent('');
    return calls.single();
  }
  calls.setContent(`# 人物小传生成中\n\n共识别到 ${characters.length} 个角色，正在并行生成...`);
  const plans = characterPlans(characters, input.userText, input.projectContext);
  const out = await runCharacterBiographyAgents({
    plans,
    maxConcurrency: concurrency,
    runOne: (p) => calls.silent(buildCharacterWriterPrompt(p), p.taskPrompt, input.preferredSkills),
    onComplete: (done) => calls.setContent(biographyReply(done)),
  });
  if (out.characters.length === 0) {
    calls.setContent('');
    return calls.single();
  }
  calls.setCharacterResults(out.characters);
  return `# 人物小传\n\n${out.combinedMarkdown}`;
}
