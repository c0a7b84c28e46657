// Choosing and registering the tools of one agent run: the project tools, the skill and web tools,
// the chapter workflow when one is supplied, and the virtual tools of a pre-processing chain.
import type { LlmConfig, StreamChatOptions } from '../llm';
import { readFile } from '../project/fs';
import { readTools } from './read-tools';
import { confinedReader, EntryIndex, novelRoot } from './resolve-entry';
import { webTools } from './web-tools';
import { writeTools } from './write-tools';
import { projectFolders, type AgentToolOptions, type SkillLibraryAccess, type SkillRecord } from './tool-options';
import type { AgentTool, ToolEvent, ToolRegistry } from './tool-registry';

export const AGENT_TOOL_ORDER = [
  'read_chapter',
  'read_outline',
  'read_memory',
  'read_deduction',
  'read_chat_history',
  'read_outline_history',
  'search_chapters',
  'list_chapters',
  'list_outlines',
  'list_memories',
  'list_deductions',
  'write_chapter',
  'write_outline_node',
  'write_memory',
  'apply_skill',
  'web_search',
  'read_web_page',
  'summarize_search_results',
  'run_chapter_workflow',
] as const;

// The sentence naming the loaded skills, by the list and the library it was made from: a setup that
// hands the same lists to every run (the writing chat's) has it made once, not for every run.
const availableTexts = new WeakMap<readonly SkillRecord[], { config: unknown; count: number; text: string }>();

function availableSkillsText(config: SkillLibraryAccess | null, userSkills: readonly SkillRecord[]): string {
  const kept = availableTexts.get(userSkills);
  const count = userSkills.length + (config?.skills.length ?? 0);
  if (kept && kept.config === config && kept.count === count) return kept.text;
  const names = [...new Set([...(config?.skills ?? []).map((s) => s.name), ...userSkills.map((s) => s.name)])].sort((a, b) =>
    a < b ? -1 : a > b ? 1 : 0,
  );
  const text = names.length ? `本轮可用名称：${names.join('、')}。` : '本轮没有已加载的 Skill。';
  availableTexts.set(userSkills, { config, count, text });
  return text;
}

function skillTool(options: AgentToolOptions): AgentTool {
  const config = options.getSkillConfig?.() ?? null;
  const userSkills = options.getUserSkills?.() ?? [];
  const available = availableSkillsText(config, userSkills);
  return {
    name: 'apply_skill',
    category: 'action',
    description: `应用写作 Skill。仅支持 Skill ID、完整名称或受控 UI 别名，不支持模糊子串。${available}`,
    parameters: {
      skillName: { type: 'string', description: `Skill 完整名称或受控 UI 别名。${available}` },
      skillId: { type: 'string', description: 'Skill ID，可选，与 skillName 二选一' },
    },
    execute: async (args) => {
      if (!config && userSkills.length === 0) return '错误：技能库配置未加载';
      const id = typeof args.skillId === 'string' ? args.skillId.trim() : '';
      const name = typeof args.skillName === 'string' ? args.skillName.trim() : '';
      const pick = (list: SkillRecord[]) => (id ? list.find((s) => s.id === id) : list.find((s) => s.name === name));
      let skill = pick(userSkills) ?? (config ? pick(config.skills) : undefined);
      if (!skill && !id && name && config?.skillForAlias) skill = config.skillForAlias(name) ?? undefined;
      if (!skill) return `错误：未找到 Skill「${name || id}」`;
      return `Skill「${skill.name}」的写作模板:\n\n${skill.content}`;
    },
  };
}

const WORKFLOW_MODES = new Set(['fast', 'standard', 'strict']);

function workflowTool(options: AgentToolOptions, llmConfig: LlmConfig): AgentTool {
  const run = options.runDeepChapterGeneration!;
  return {
    name: 'run_chapter_workflow',
    category: 'action',
    permission: 'auto',
    executeTimeoutMs: 0,
    finalizesRun: true,
    description: [
      '运行小说章节写作工作流。用于生成、续写、改写或润色章节。',
      '调用后会读取项目上下文、生成写作任务书、生成正文，并按当前模式执行审稿、返修；严格模式若有剩余问题再做局部修改。',
      '正文由本工具直接交付给用户，调用成功后本轮任务即结束：不要复述、改写或补充正文。',
      '一次调用只处理一章；保存到项目文件仍需要写入工具和用户确认。',
    ].join('\n'),
    parameters: {
      intent: {
        type: 'string',
        description: '章节任务类型：write_chapter、continue_chapter、rewrite_chapter 或 polish_chapter。',
        enum: ['write_chapter', 'continue_chapter', 'rewrite_chapter', 'polish_chapter'],
      },
      userRequest: { type: 'string', description: '用户原始章节写作请求，必须完整保留。', required: true },
      chapterNumber: { type: 'integer', description: '目标章节号，无法确定时可以省略。' },
      workflowMode: {
        type: 'string',
        description: '执行强度：fast、standard 或 strict。省略时使用当前 AI 会话模式。',
        enum: ['fast', 'standard', 'strict'],
      },
      planBlueprint: {
        type: 'string',
        description: '用户在会话层已确认的章节计划原文。若存在，必须完整透传，作为写作任务书的权威依据；不得改写或省略。',
      },
    },
    buildRequiredToolFallbackParams: ({ taskGoal }) => ({ userRequest: taskGoal }),
    execute: async (args, signal, context) => {
      const userRequest = typeof args.userRequest === 'string' ? args.userRequest.trim() : '';
      if (!userRequest) return '错误：缺少 userRequest，无法运行章节工作流。';
      const rawNumber = typeof args.chapterNumber === 'string' ? Number(args.chapterNumber.trim()) : args.chapterNumber;
      const chapterNumber = typeof rawNumber === 'number' && Number.isFinite(rawNumber) && rawNumber > 0 ? rawNumber : undefined;
      const mode = typeof args.workflowMode === 'string' && WORKFLOW_MODES.has(args.workflowMode) ? args.workflowMode : options.aiWorkflowMode!;
      const plan = (typeof args.planBlueprint === 'string' ? args.planBlueprint.trim() : '') || options.getPlanBlueprint?.()?.trim() || undefined;
      const parentId = context.callId || `run_chapter_workflow:${Date.now()}`;
      const emit = (event: ToolEvent) => {
        context.onToolEvent?.(event);
        if (options.onToolEvent && options.onToolEvent !== context.onToolEvent) options.onToolEvent(event);
      };
      const result = await run(
        {
          projectPath: options.projectPath!,
          userRequest,
          chapterNumber,
          llmConfig,
          aiWorkflowMode: mode,
          planBlueprint: plan,
          skillsPrompt: options.getSelectedSkillsPrompt?.() ?? undefined,
        },
        signal,
        {
          onStage: (stage) => {
            const params: Record<string, unknown> = { title: stage.title, ...(stage.detail ? { detail: stage.detail } : {}), ...(stage.params ?? {}) };
            emit({
              type: stage.status === 'started' ? 'call_started' : stage.status === 'error' ? 'error' : 'result',
              callId: `${parentId}:${stage.stage}`,
              parentCallId: parentId,
              name: stage.stage,
              params,
              result: stage.result ?? stage.detail ?? stage.title,
              timestamp: Date.now(),
            });
          },
          onActivity: (event) => context.onActivityEvent?.({ ...event, callId: event.callId ?? parentId }),
        },
      );
      const final = (result.finalContent ?? '').trim();
      if (final) context.onFinalContent?.(final);
      const lines = [
        '章节工作流完成。',
        `是否返修：${result.revised ? '是' : '否'}`,
        result.taskBrief ? `任务书：${result.taskBrief}` : '',
        result.report ? `执行报告：\n${result.report}` : '',
        result.compliance ? `计划履约度：\n${result.compliance}` : '',
        '最终正文：',
        final,
      ];
      return lines.filter(Boolean).join('\n');
    },
  };
}

function virtualTools(options: AgentToolOptions): AgentTool[] {
  const ctx = options.virtualToolContext;
  if (!ctx) return [];
  const description = '由管道前置链自动执行，LLM 不直接调用';
  const tools: AgentTool[] = [
    {
      name: 'route_task',
      category: 'virtual',
      description,
      parameters: {},
      execute: async () => JSON.stringify({ intent: ctx.taskRoute?.intent ?? 'general_chat', confidence: ctx.taskRoute?.confidence ?? 0 }),
    },
  ];
  if (ctx.taskRoute) {
    tools.push({
      name: 'load_context',
      category: 'virtual',
      description,
      parameters: {},
      execute: async () => {
        try {
          const pack = (await ctx.loadContext?.()) ?? ctx.contextPack ?? {};
          const soul = typeof pack.soul === 'string' ? pack.soul : '';
          const sources = `【上下文数据源】\n共加载 ${Object.keys(pack).length} 个数据源`;
          return soul ? `【作品灵魂】\n${soul}\n\n${sources}` : sources;
        } catch (err) {
          return `错误：加载上下文失败 - ${err instanceof Error ? err.message : String(err)}`;
        }
      },
    });
  }
  if (ctx.contextPack) {
    tools.push({
      name: 'trim_context',
      category: 'virtual',
      description,
      parameters: {},
      execute: async () => {
        const budget = ctx.tokenBudget ?? 0;
        if (budget <= 0) return '【上下文为空】tokenBudget 为 0，已跳过上下文加载';
        try {
          return String((await ctx.renderContext?.(ctx.contextPack!, budget)) ?? '');
        } catch (err) {
          return `错误：裁剪上下文失败 - ${err instanceof Error ? err.message : String(err)}`;
        }
      },
    });
  }
  return tools;
}

export function registerAgentTools(registry: ToolRegistry, options: AgentToolOptions): void {
  const folders = projectFolders(options.wikiPath);
  // Every read of a tool goes to the file's real place, and only inside the novel.
  const read = confinedReader(novelRoot(options), options.readTextFile ?? readFile);
  const disabled = new Set(options.disabledTools ?? []);
  const enabled = options.enabledToolNames ? new Set(options.enabledToolNames) : null;
  const allowed = (name: string) => !disabled.has(name) && (!enabled || enabled.has(name));
  const workflowConfig = options.chapterWritingLlmConfig ?? options.llmConfig;
  const index = options.entryIndex ?? new EntryIndex();
  const tools: AgentTool[] = readTools(folders, options, read, index);
  if (!options.readToolsOnly) {
    tools.push(...writeTools(folders, options), skillTool(options), ...webTools(options));
    if (options.projectPath && workflowConfig && options.aiWorkflowMode && options.runDeepChapterGeneration) {
      tools.push(workflowTool(options, workflowConfig));
    }
    tools.push(...virtualTools(options));
  }
  for (const tool of tools) if (allowed(tool.name)) registry.register(tool);
  // The chapters folder is the one a large novel makes long to list; listed while the model
  // composes its first answer, a loose chapter name is then matched without waiting for it.
  if (allowed('read_chapter') && options.listAhead !== false) index.listAhead(folders.chapters);
}

export interface AgentRunConfig {
  maxRounds: number;
  tools: AgentTool[];
  systemPrompt: string;
  llmConfig: LlmConfig;
  modelId?: string;
  projectPath?: string;
  requestOverrides?: StreamChatOptions;
  taskGoal?: string;
  requiredToolsOnce?: string[];
  forceRequiredToolsImmediately?: boolean;
  toolResultContextLimit?: number;
}

export function buildAgentConfig(
  modelId: string | undefined,
  systemPrompt: string,
  registry: ToolRegistry,
  options: AgentToolOptions & { llmConfig: LlmConfig; requestOverrides?: StreamChatOptions },
): AgentRunConfig {
  registry.clear();
  const toolsOff = options.llmConfig.functionCallingEnabled === false;
  registerAgentTools(registry, toolsOff ? { ...options, enabledToolNames: [] } : options);
  return {
    maxRounds: 15,
    tools: registry.list(),
    systemPrompt,
    llmConfig: options.llmConfig,
    modelId,
    projectPath: options.projectPath,
    requestOverrides: options.requestOverrides,
  };
}
