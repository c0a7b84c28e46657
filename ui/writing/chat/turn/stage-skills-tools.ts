// Which skills and tools the turn runs with. Skills: the ones the writer named, then the pre-turn
// chain's choice for the mode and the task (the chain may also re-route the turn or ask for
// clarification), shown on the reply as its two stage cards. Tools: every tool of the setup, read
// tools through the Context Hub where it prepared the turn, the chapter workflow in the turn's mode
// and plan, less what the plan phase, a light chat and the chain leave out; the tools the run must
// call; and the context meter of the conversation.
import { maxContextSizeOf } from '../../../llm';
import { ToolRegistry, type AgentTool } from '../../../agent/tool-registry';
import { requiredToolsForTurn } from '../../../agent/run-state';
import { findMentionedSkills } from '../../../project/skills/task-routes';
import type { StageRecord } from '../../../chat/agent-records';
import { useChatStore } from '../chat-store';
import { measureContextUsage } from '../../../chat/context-usage';
import { runPreTurnChain, type ChainDeps, type ChainResult, type ContextPack } from './pre-turn-chain';
import { workflowModeInfo } from './protocols';
import { isWritingIntent, type TaskRoute } from './route-task';
import { selectedSkillsPrompt, skillStageLine, type TurnSkill, type WorkflowMode } from './select-skills';
import type { OpenTurn, TurnContext, TurnEnv, TurnPrompt, TurnSkills, TurnTools } from './turn-record';

const READ_AND_LIST_TOOLS = ['read_chapter', 'read_outline', 'read_memory', 'read_deduction', 'read_chat_history', 'read_outline_history', 'search_chapters', 'list_chapters', 'list_outlines', 'list_memories', 'list_deductions'];
const HUB_READ_TOOLS = ['read_chapter', 'read_outline', 'read_memory', 'read_deduction', 'search_chapters'];

/** The tools of the run after the plan phase, a light chat and the chain's choice have had their say. */
export function toolsForTurn(tools: AgentTool[], rules: { planPhase: boolean; lightChat: boolean; enabledToolNames?: string[] | null }): AgentTool[] {
  let out = tools;
  if (rules.planPhase) out = out.filter((t) => t.name !== 'run_chapter_workflow' && t.category !== 'write');
  if (rules.lightChat) out = out.filter((t) => !READ_AND_LIST_TOOLS.includes(t.name));
  if (rules.enabledToolNames) out = out.filter((t) => rules.enabledToolNames!.includes(t.name));
  return out;
}

/** Whether the turn runs the pre-turn chain to choose its skills (and so reads the project's classification routes). */
export function runsChain(turn: OpenTurn): boolean {
  return turn.settings.novelMode && !!turn.route && (turn.mode !== 'fast' || turn.planExecuteActive);
}

/**
 * The chain's dependencies of one turn, their classification routes asked for at once: the chain
 * runs after the Context Hub's preparation, and the routes' read would otherwise follow it.
 */
export function chainDepsAhead(env: TurnEnv, turn: OpenTurn): ChainDeps | undefined {
  if (!runsChain(turn)) return undefined;
  const deps = env.deps.chainDeps?.();
  deps?.loadClassificationConfig?.(turn.projectPath).catch(() => undefined);
  return deps;
}

function chainToolsOf(setup: OpenTurn['setup'], basePrompt: string): Array<{ name: string }> {
  const registry = new ToolRegistry();
  // It lists no folder for them.
  setup.registerTools(registry, { getPlanBlueprint: () => null, getSelectedSkillsPrompt: () => null, systemPrompt: basePrompt, listAhead: false });
  return registry.list();
}

/** The turn's skills; a failed chain leaves the writer's own picks. A chain that asks for clarification drops the route. */
export async function chooseSkills(env: TurnEnv, turn: OpenTurn, context: TurnContext, chainDeps?: ChainDeps): Promise<TurnSkills> {
  const { settings, setup, mode, planExecuteActive, trimmed, llm } = turn;
  const { basePrompt, preparation } = context;
  const skillRefs = turn.request.references.filter((r) => r.category === 'skill' || r.skillId).map((r) => ({ skillId: r.skillId, title: r.title }));
  const picked = findMentionedSkills(setup.availableSkills, trimmed, skillRefs);

  let chain: ChainResult | null = null;
  let selectedSkills: TurnSkill[] = picked;
  if (runsChain(turn)) {
    try {
      // The chain reads the tools' names only; a setup that keeps them spares the turn a registry.
      const tools = setup.toolNames?.() ?? chainToolsOf(setup, basePrompt);
      chain = await runPreTurnChain({
        input: {
          userMessage: trimmed,
          projectPath: turn.projectPath,
          agentConfig: { systemPrompt: basePrompt, tools, llmConfig: llm },
          novelMode: true,
          taskRoute: turn.route,
          aiWorkflowMode: mode,
          planExecuteEnabled: planExecuteActive,
          availableSkills: setup.availableSkills,
          selectedSkills: picked,
          selectedFile: settings.selectedFile,
        },
        deps: {
          ...(chainDeps ?? env.deps.chainDeps?.()),
          ...(preparation ? { buildContextPack: async () => preparation.contextPack } : env.deps.buildNovelContextPack ? { buildContextPack: env.deps.buildNovelContextPack } : {}),
          ...(env.deps.renderContextPack ? { renderContext: async (pack: ContextPack, budget: number) => ({ prompt: await env.deps.renderContextPack!(pack, budget) }) } : {}),
          soulDialogNeeded: () => false,
          keepInputRoute: true,
        },
      });
      if (chain.shouldStop && chain.stopReason === 'clarification_needed') turn.route = null;
      else if (chain.effectiveTaskRoute ?? chain.taskRoute) turn.route = chain.effectiveTaskRoute ?? chain.taskRoute ?? turn.route;
      if ((chain.selectedSkills ?? []).length > 0) selectedSkills = chain.selectedSkills!;
    } catch (err) {
      console.error('Pre-plugin chain failed:', err);
      chain = null;
    }
  }
  const planPhase = planExecuteActive && mode !== 'fast';
  const skillsPrompt = selectedSkillsPrompt(selectedSkills);

  if (settings.novelMode) env.patchMessage(turn.assistantId, { agentStages: turnStages(env.now(), mode, planExecuteActive, turn.route, selectedSkills, chain?.missingSkillNames ?? []) });
  return { chain, selectedSkills, skillsPrompt, planPhase };
}

/** The reply's first two stage cards: the route the turn takes and the skills it uses. */
function turnStages(now: number, mode: WorkflowMode, planOn: boolean, route: TaskRoute | null, skills: TurnSkill[], missing: string[]): StageRecord[] {
  const info = workflowModeInfo(mode);
  const understanding = [
    `当前模式：${info.label}模式（${info.description}）。`,
    `执行路线：${info.routeDescription}`,
    `计划执行：${planOn ? '已开启，写正文前会先生成计划并等待确认。' : '未开启，按当前模式直接执行。'}`,
    route && route.intent !== 'general_chat' ? `识别任务：${route.intent}${route.chapterNumber ? `，目标第${route.chapterNumber}章` : ''}。` : '识别任务：普通会话或低置信度写作请求。',
  ].join('\n');
  const skillLines = skills.length
    ? skills.map(skillStageLine)
    : ['本次未启用 Skill：当前任务、模式或阶段没有匹配到可用技能。'];
  if (missing.length) skillLines.push(`缺失或已禁用：${missing.join('、')}。未强制启用。`);
  const stage = (id: string, kind: string, title: string, content: string): StageRecord => ({
    id,
    title,
    status: 'done',
    summary: content.split('\n')[0],
    events: [{ id: `${id}:${now}`, stageId: id, kind, title, content, timestamp: now }],
    startedAt: now,
    finishedAt: now,
  });
  return [stage('task_understanding', 'analysis', '当前执行路线', understanding), stage('capability_selection', 'skill_used', '本次启用 Skill', skillLines.join('\n'))];
}

/** The run's tool registry and tool list, the tools it must call, and the setting of the conversation's context meter. */
export function chooseTools(env: TurnEnv, turn: OpenTurn, context: TurnContext, skills: TurnSkills, prompt: TurnPrompt): TurnTools {
  const { settings, setup, mode, route, llm, convId } = turn;
  const { preparation, lightChat } = context;
  const { chain, skillsPrompt, planPhase } = skills;
  const { systemContent, rulesText } = prompt;
  const planBlueprint = turn.request.planBlueprint;

  const registry = new ToolRegistry();
  // The chapters folder a read tool matches loose names against is listed once the request has
  // left (a long novel's listing and its merge would otherwise stand before it); a light chat
  // offers no read tool and lists nothing. A setup that cannot list later lists as it registers.
  const listLater = !lightChat && !!setup.listChaptersAhead;
  const extra = { getPlanBlueprint: () => planBlueprint ?? null, getSelectedSkillsPrompt: () => skillsPrompt || null, systemPrompt: typeof systemContent === 'string' ? systemContent : rulesText, listAhead: !lightChat && !listLater };
  setup.registerTools(registry, extra);
  if (preparation?.readFile) {
    const throughHub = new ToolRegistry();
    // Only its read tools are taken: the rest are not built a second time.
    setup.registerTools(throughHub, { ...extra, readTextFile: preparation.readFile, readToolsOnly: true });
    for (const name of HUB_READ_TOOLS) {
      const t = throughHub.get(name);
      if (t && registry.has(name)) registry.register(t);
    }
  }
  const workflow = registry.get('run_chapter_workflow');
  if (workflow) {
    registry.register({
      ...workflow,
      execute: (args, signal, ctx) => {
        const own = typeof args.planBlueprint === 'string' && args.planBlueprint.trim() ? args.planBlueprint : undefined;
        return workflow.execute({ ...args, workflowMode: mode, ...(planBlueprint ? { planBlueprint: own ?? planBlueprint } : {}) }, signal, ctx);
      },
    });
  }
  const tools = toolsForTurn(registry.list(), { planPhase, lightChat, enabledToolNames: chain?.enabledToolNames ?? null });

  const required = requiredToolsForTurn({ novelMode: settings.novelMode, planExecuteActive: planPhase, intent: route?.intent, mode, enabledToolNames: tools.map((t) => t.name) });

  // Measuring the prompt and the tools' definitions, and the meter's render, wait for the request.
  const meter = () =>
    useChatStore.getState().setConversationContextUsage(
      convId,
      measureContextUsage({
        windowTokens: maxContextSizeOf(llm),
        rulesText,
        toolDefinitionsJson: JSON.stringify(tools.map((t) => ({ name: t.name, description: t.description, parameters: t.parameters }))),
        stableTokens: preparation?.stableTokens,
        summaryTokens: preparation?.summaryTokens,
        dynamicTokens: preparation?.dynamicTokens,
        historyTexts: prompt.modelHistory.map((m) => m.content),
        currentInput: prompt.userText,
      }),
    );
  const readsChapters = listLater && tools.some((t) => t.name === 'read_chapter');
  // A writing turn asks for the finished-chapter notice's permission early, so its prompt shows
  // while the chapter is written; it is a bridge call that need not stand before the request.
  const asksPermission = !!route && isWritingIntent(route.intent) && !!env.deps.notifier;
  const afterRequest =
    readsChapters || asksPermission
      ? () => {
          if (asksPermission) void env.deps.notifier!.ensurePermission().catch(() => false);
          if (readsChapters) setup.listChaptersAhead!();
        }
      : undefined;
  return { registry, tools, required, meter, afterRequest };
}
