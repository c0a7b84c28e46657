// The turn's model calls: one agent call streamed into the reply (retried once with reasoning off
// when the model only thought), or a branch of several (a multi-agent run, the character
// biographies, a multi-agent run resumed) whose silent calls the writer does not see. Every
// callback first asks whether the run is still current, so a stopped run changes nothing.
import { ToolRegistry, type ToolEvent } from '../../agent/tool-registry';
import type { ChatMessage as LlmMessage, LlmConfig, TextPart } from '../../llm/types';
import { mergeToolEvent } from '../../chat/agent-records';
import { agentContextSections } from '../multi-agent';
import { resumeMultiAgentBranch, runBiographyBranch, runMultiAgentBranch, type BranchCalls } from './generation-branch';
import { isTruncationMessage, runWithReasoningRetry, type AgentCallResult } from './turn-outcome';
import type { OutlineSkill } from './turn-deps';
import { useOutlineTurnStore } from './turn-store';
import { conversationOf, freshCallState, StaleTurnError, store, systemText, WRITE_TOOLS, type CallPlan, type CallState, type OutlineTurn, type TurnEnv } from './turn-record';

const OUTLINE_SKILL_KINDS = ['outline', 'setting', 'character', 'worldbuilding', 'faction', 'foreshadowing', 'map', 'topic'];

/** The chosen and the project's skills for one call, and the names that were asked for but not found. */
export interface CallSkills {
  userSkills: Array<OutlineSkill & { priority: number; tags: string[] }>;
  chosen: OutlineSkill[];
  missing: string[];
}

/** The project's outline skills (all enabled ones when none is of an outline kind), preferred ones first. */
export function skillsForCall(all: readonly OutlineSkill[], preferred: readonly string[]): CallSkills {
  const outlineKinds = all.filter((s) => (s.kind ?? []).some((k) => OUTLINE_SKILL_KINDS.includes(k)));
  const pool = outlineKinds.length > 0 ? outlineKinds : [...all];
  const matches = (s: OutlineSkill, name: string) => s.name === name || s.id === name;
  const chosen: OutlineSkill[] = [];
  const missing: string[] = [];
  for (const name of preferred) {
    const found = all.find((s) => matches(s, name));
    if (found) {
      if (!chosen.includes(found)) chosen.push(found);
    } else missing.push(name);
  }
  const rest = pool.filter((s) => !chosen.includes(s));
  const userSkills = [
    ...chosen.map((s) => ({ ...s, priority: 1, tags: [...(s.tags ?? []), '本次优先'] })),
    ...rest.map((s) => ({ ...s, priority: s.priority ?? 50, tags: [...(s.tags ?? [])] })),
  ];
  return { userSkills, chosen, missing };
}

function skillDescriptionBlock(skills: readonly OutlineSkill[]): string {
  const blocks = skills.map((s, i) =>
    [`### ${i + 1}. ${s.name}`, ...(s.kind?.length ? [`类型：${s.kind.join(', ')}`] : []), ...(s.description?.trim() ? [`说明：${s.description}`] : []), '规则：', s.content].join('\n'),
  );
  return ['## 本次启用 Skill', '以下 Skill 只用于本次任务的内部写作决策和输出约束。不要在最终回复中解释 Skill、列出 Skill 分析过程，除非用户明确要求。', ...blocks].join('\n\n');
}

function withSkillBlock(content: string | TextPart[], block: string): string | TextPart[] {
  if (!block) return content;
  if (typeof content === 'string') return `${content}\n\n${block}`;
  return [...content, { type: 'text', text: `\n\n${block}` }];
}

/**
 * The turn's generation: a resumed multi-agent run, a multi-agent run, the character biographies of
 * a sent generation turn outside the fast mode, or else one agent call streamed to the writer (a
 * regenerated reply is always one call).
 */
export function callTurn(env: TurnEnv, turn: OutlineTurn, plan: CallPlan): Promise<AgentCallResult> {
  const state = turn.run.state;
  if (turn.resumed) return runBranch(env, { resume: turn.resumed.plan }, plan, state, turn.userText);
  if (turn.multiAgent) return runBranch(env, 'multi-agent', plan, state, turn.userText);
  if (writesBiographies(turn)) return runBranch(env, 'biographies', plan, state, turn.userText);
  return callWithRetry(env, plan, state);
}

const writesBiographies = (turn: OutlineTurn) => turn.origin === 'send' && turn.kind === 'generation' && turn.settings.mode !== 'fast' && turn.moduleTitle.includes('人物小传');

type Branch = 'multi-agent' | 'biographies' | { resume: NonNullable<OutlineTurn['resumed']>['plan'] };

async function runBranch(env: TurnEnv, branch: Branch, plan: CallPlan, state: CallState, userText: string): Promise<AgentCallResult> {
  const { conversationId, assistantId } = plan;
  const lastTwo = plan.messages.slice(1, -1).slice(-2);
  const systemOf = (rules: string): string | TextPart[] =>
    typeof plan.systemContent === 'string' ? `${plan.systemContent}\n\n${rules}` : [...plan.systemContent, { type: 'text', text: rules } as TextPart];
  const silentCall = async (system: string | TextPart[], user: string, skills: readonly string[]): Promise<string> => {
    const sub = freshCallState();
    try {
      const messages = [{ role: 'system', content: system } as LlmMessage, ...lastTwo, { role: 'user', content: user } as LlmMessage];
      const r = await callWithRetry(env, { ...plan, silent: true, systemContent: system, messages, preferredSkills: [...skills], disabledTools: [...WRITE_TOOLS, ...plan.disabledTools] }, sub);
      if (sub.truncatedMessage) state.truncatedMessage = sub.truncatedMessage;
      return r.text;
    } finally {
      state.runs.push(...sub.runs);
    }
  };
  const calls: BranchCalls = {
    silent: (rules, user, skills, slice) => silentCall(slice !== undefined && plan.subAgentSystem ? plan.subAgentSystem(slice, rules) : systemOf(rules), user, skills),
    planner: (rules, user) => silentCall(plan.plannerSystem ? plan.plannerSystem(rules) : systemOf(rules), user, []),
    streamed: async (user, skills) => (await callWithRetry(env, { ...plan, messages: [...plan.messages.slice(0, -1), { role: 'user', content: user }], preferredSkills: [...skills] }, state)).text,
    single: async () => (await callWithRetry(env, plan, state)).text,
    setRecord: (run) => {
      if (plan.current()) env.patch(conversationId, assistantId, { multiAgentRun: run as unknown as Record<string, unknown> });
    },
    setContent: (text) => {
      if (!plan.current()) return;
      store().setStreamingContent(conversationId, text);
      env.patch(conversationId, assistantId, { content: text });
    },
    setStatus: (text) => {
      if (plan.current()) useOutlineTurnStore.getState().setStatus(conversationId, text);
    },
    setCharacterResults: (results) => env.patch(conversationId, assistantId, { characterMultiAgentResults: results.map((r) => r.content) }),
    availableSkills: async () =>
      (env.deps.loadSkills ? await env.deps.loadSkills(plan.projectPath).catch(() => []) : []).map((s) => ({ name: s.name, description: s.description, stages: s.stages, kind: Array.isArray(s.kind) ? s.kind.join('、') : (s.kind as string | undefined) })),
    now: () => env.now(),
  };
  const pack = plan.subAgentSystem ? plan.preparation?.contextPack : undefined;
  const input = {
    userText,
    preferredSkills: plan.preferredSkills,
    projectContext: conversationOf(conversationId)?.contextSummary?.text ?? '',
    existingModules: [] as string[],
    contextSections: pack ? agentContextSections(pack) : undefined,
  };
  const text =
    branch === 'multi-agent' ? await runMultiAgentBranch(calls, input) : branch === 'biographies' ? await runBiographyBranch(calls, input) : await resumeMultiAgentBranch(calls, input, branch.resume);
  if (!plan.current()) throw new StaleTurnError();
  return { text, reasoning: state.reasoning, truncated: state.truncatedMessage !== null };
}

/** The project's skills: those the turn began reading while it prepared, else read now; a failure counts as none. */
export function readSkills(env: TurnEnv, projectPath: string): Promise<OutlineSkill[]> {
  return env.deps.loadSkills ? env.deps.loadSkills(projectPath).catch(() => [] as OutlineSkill[]) : Promise.resolve([]);
}

async function callWithRetry(env: TurnEnv, plan: CallPlan, state: CallState): Promise<AgentCallResult> {
  const skills = await (plan.skills ?? readSkills(env, plan.projectPath));
  if (!plan.current()) throw new StaleTurnError();
  const picked = skillsForCall(skills, plan.preferredSkills);
  state.missingSkills = picked.missing;
  return runWithReasoningRetry({
    reasoningOff: plan.llm.reasoning?.mode === 'off',
    signal: plan.signal,
    call: ({ reasoningOff }) => callOnce(env, plan, state, picked, reasoningOff),
    onRetry: (status) => {
      if (!plan.current() || plan.silent) return;
      state.streamed = '';
      store().setStreamingContent(plan.conversationId, '');
      env.patch(plan.conversationId, plan.assistantId, { content: '' });
      useOutlineTurnStore.getState().setStatus(plan.conversationId, status);
    },
  });
}

async function callOnce(env: TurnEnv, plan: CallPlan, state: CallState, skills: CallSkills, reasoningOff: boolean): Promise<AgentCallResult> {
  const { conversationId, assistantId, current } = plan;
  const llm: LlmConfig = reasoningOff ? { ...plan.llm, reasoning: { ...(plan.llm.reasoning ?? {}), mode: 'off' } } : plan.llm;
  const registry = new ToolRegistry();
  const systemContent = withSkillBlock(plan.systemContent, skills.chosen.length ? skillDescriptionBlock(skills.chosen) : '');
  const messages: LlmMessage[] = [{ ...plan.messages[0], content: systemContent }, ...plan.messages.slice(1)];
  const config = env.deps.buildAgentConfig(undefined, systemText(systemContent), registry, {
    wikiPath: `${plan.projectPath.replace(/\/+$/, '')}/wiki`,
    projectPath: plan.projectPath,
    llmConfig: llm,
    disabledTools: [...plan.disabledTools, ...(plan.preferredSkills.length ? ['apply_skill'] : [])],
    readTextFile: plan.preparation?.readFile,
    getUserSkills: () => skills.userSkills.map((s) => ({ id: s.id, name: s.name, content: s.content })),
    getChatConversations: env.deps.chatConversations,
    getOutlineConversations: env.deps.outlineConversations,
    getSearchApiConfig: env.deps.searchApiConfig as never,
    requestOverrides: { max_tokens: plan.outputTokens, userMemorySurface: 'ai-outline', userMemoryProjectKey: plan.projectPath, userMemorySessionKey: conversationId },
  });
  let text = '';
  let reasoning = '';
  let failure: Error | null = null;
  state.truncatedMessage = null;
  const showText = (shown: string) => {
    state.streamed = shown;
    store().setStreamingContent(conversationId, shown);
    env.patch(conversationId, assistantId, { content: shown });
  };
  const onTool = (event: ToolEvent) => {
    plan.preparation?.afterRequest?.();
    if (!current()) return;
    if (plan.showToolProcess) {
      state.toolCalls = mergeToolEvent(state.toolCalls, event as never);
      env.patch(conversationId, assistantId, { agentToolCalls: state.toolCalls });
    } else state.heldToolCalls = mergeToolEvent(state.heldToolCalls, event as never);
  };
  // The hub's stores go once the model answers: the first word of any kind from the run.
  const answered = () => plan.preparation?.afterRequest?.();
  const record = await env.deps.runner.run(
    config,
    registry,
    messages,
    {
      onTextToken: (tok) => {
        answered();
        if (!current()) return;
        text += tok;
        if (!plan.silent) showText(text);
      },
      onText: (final) => {
        if (!current() || !final) return;
        text = final;
        if (!plan.silent) showText(final);
      },
      onReasoningToken: (tok) => {
        answered();
        if (!current()) return;
        reasoning += tok;
        env.patch(conversationId, assistantId, { reasoning_content: `${state.reasoning}${reasoning}` });
      },
      onToolEvent: onTool,
      onUsage: (usage) => {
        if (current()) state.lastUsage = usage;
      },
      onError: (err) => {
        failure = err;
      },
    },
    plan.signal,
  );
  answered();
  state.record = record;
  state.runs.push(record);
  state.reasoning = [state.reasoning, reasoning].filter((r) => r.trim() !== '').join('\n\n');
  if (plan.signal.aborted) throw failure ?? new Error('aborted');
  const failed = failure as Error | null;
  // A truncation keeps what came; any other error (a reasoning-only one included) fails the call.
  if (failed && !isTruncationMessage(failed.message)) throw failed;
  if (failed) state.truncatedMessage = failed.message;
  return { text: text || record.finalText || '', reasoning, truncated: state.truncatedMessage !== null };
}
