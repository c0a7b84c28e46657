// The steps that turn a writer's request into the inputs of an agent run, each reading the shared
// context and adding its own fields: route, clarification gate, target chapter, context pack,
// skills, capabilities, soul check, trimmed context and the system prompt in stable and dynamic
// rules. A throwing step is recorded and skipped; only the two stop reasons end the chain early.
import { defaultContextTokenBudget, maxContextSizeOf, type LlmConfig } from '../../../llm';
import { resolveTargetChapterNumber } from '../../../project/chapter-naming';
import { resolveSkillNames } from '../../../project/skills/task-routes';
import { intentInstructionBlock, intentLabel, isWritingIntent, outlineLocatingProtocol, QUERY_INTENTS, routeTask, stripOutlineProtocol, WRITING_INTENTS, type TaskRoute } from './route-task';
import { normalizeWorkflowMode, requestedSkillNames, selectedSkillsPrompt, selectSkills, type TurnSkill, type WorkflowMode } from './select-skills';
import { chapterPlanningProtocol } from './protocols';

export type ContextPack = Record<string, unknown>;

export interface Capability {
  id: string;
  name: string;
  kind: 'web_search' | 'built_in_tool' | 'user_skill';
  permission: 'confirm' | 'auto';
  modes: string[];
  intents: string[];
  toolName?: string;
  skillId?: string;
  source: string;
}

export interface SelectedCapability {
  id: string;
  name: string;
  kind: string;
  permission: string;
  source: string;
  reason: string;
  toolName?: string;
  skillId?: string;
}

export interface ClarificationCandidate {
  intent: string;
  label: string;
  confidence: number;
}

export interface ChainContext {
  userMessage: string;
  projectPath: string;
  agentConfig: { systemPrompt: string; tools: Array<{ name: string }>; llmConfig?: LlmConfig };
  novelMode: boolean;
  taskRoute?: TaskRoute | null;
  effectiveTaskRoute?: TaskRoute | null;
  aiWorkflowMode: string;
  planExecuteEnabled: boolean;
  availableSkills: TurnSkill[];
  selectedSkills?: TurnSkill[];
  selectedFile?: string | null;
  blockedSources?: string[];
  availableCapabilities?: Capability[];
  clarificationNeeded?: boolean;
  clarificationCandidates?: ClarificationCandidate[];
  clarificationUserMessage?: string;
  contextPack?: ContextPack | null;
  routeSource?: string;
  keptSources?: string[];
  classificationFallbackReason?: string;
  classificationVersion?: ClassificationVersion;
  missingSkillNames?: string[];
  selectedCapabilities?: SelectedCapability[];
  enabledToolNames?: string[];
  novelSystemPrompt?: string;
  finalSystemPrompt?: string;
  finalSystemRulesPrompt?: string;
  stableSystemRulesPrompt?: string;
  dynamicSystemRulesPrompt?: string;
}

export interface ClassificationVersion {
  upToDate: boolean;
  currentVersion: number | string | null;
  latestVersion: number | string | null;
  needsUpgrade: boolean;
}

export type StopReason = 'clarification_needed' | 'soul_dialog_confirmation_required';
export type PluginResult = (Partial<ChainContext> & { shouldStop?: boolean; stopReason?: StopReason }) | void;

export interface ChainPlugin {
  name: string;
  priority: number;
  run: (context: ChainContext) => PluginResult | Promise<PluginResult>;
}

export interface ChainResult extends ChainContext {
  shouldStop: boolean;
  stopReason?: StopReason;
  errors: Array<{ pluginName: string; error: string }>;
  executedPlugins: string[];
}

export interface VirtualToolEvent {
  type: 'call_started' | 'result' | 'error';
  callId: string;
  name: string;
  params: Record<string, unknown>;
  result?: string;
  status?: 'done' | 'error';
  timestamp: number;
}

export interface ClassificationConfig {
  routeSource: string;
  fallbackReason?: string;
  version?: ClassificationVersion;
  categoriesFor: (intent: string) => { required: string[]; optional: string[] } | null;
}

export interface ChainDeps {
  /** The context pack of the turn; the chat passes the Context Hub's pack when it prepared the turn. */
  buildContextPack?: (request: { projectPath: string; userMessage: string; chapterNumber?: number; categories?: string[] }) => Promise<ContextPack>;
  loadClassificationConfig?: (projectPath: string) => Promise<ClassificationConfig>;
  applyRouteRules?: (pack: ContextPack, intent: string) => Promise<{ pack: ContextPack; blockedSources: string[]; keptSources: string[] }> | { pack: ContextPack; blockedSources: string[]; keptSources: string[] };
  /** Renders a pack within a token budget (the context engine's trimming). */
  renderContext?: (pack: ContextPack, tokenBudget: number, options: { excludeOutline: boolean }) => Promise<RenderedContext> | RenderedContext;
  resolveChapter?: typeof resolveTargetChapterNumber;
  /** Whether a character or setting request names no entity the project knows. */
  localEntityMiss?: (projectPath: string, text: string) => Promise<boolean>;
  soulDialogNeeded?: (context: ChainContext) => boolean;
  onVirtualToolEvent?: (event: VirtualToolEvent) => void;
  /** Keep a route the caller already classified and resolved (the chat's plan continuations and chapter targets). */
  keepInputRoute?: boolean;
  onError?: (pluginName: string, error: unknown) => void;
  tokenBudget?: number;
  excludeOutline?: boolean;
  now?: () => number;
}

export interface RenderedContext {
  prompt: string;
  originalChars?: number;
  finalChars?: number;
  trimmedChars?: number;
  trimmedFields?: string[];
  partiallyTrimmedField?: string | null;
}

export interface ChainConfig {
  enabledPlugins?: string[];
  disabledPlugins?: string[];
}

export const SCENARIOS: Readonly<Record<string, ChainConfig>> = {
  general: {},
  chat: {},
  chapter_gen: {},
  outline_gen: { disabledPlugins: ['soul_dialog'] },
  review: { disabledPlugins: ['soul_dialog', 'confidence_gate'] },
};

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));
const routeOf = (c: ChainContext) => c.effectiveTaskRoute ?? c.taskRoute ?? null;

// --- capabilities -----------------------------------------------------------------------------

const DISPLAY_NAMES: Readonly<Record<string, string>> = {
  read_chapter: 'Read Chapter',
  read_outline: 'Read Outline',
  read_memory: 'Read Memory',
  read_deduction: 'Read Deduction',
  read_chat_history: 'Read Chat History',
  read_outline_history: 'Read Outline History',
  search_chapters: 'Search Chapters',
  list_chapters: 'List Chapters',
  list_outlines: 'List Outlines',
  list_memories: 'List Memories',
  list_deductions: 'List Deductions',
  write_chapter: 'Write Chapter',
  write_outline_node: 'Write Outline Node',
  write_memory: 'Write Memory',
  apply_skill: 'Apply Skill',
  web_search: 'External Search',
  read_web_page: 'Read Web Page',
  summarize_search_results: 'Summarize Search Results',
  route_task: 'Route Task',
  load_context: 'Load Context',
  trim_context: 'Trim Context',
  run_chapter_workflow: 'Chapter Workflow',
};

const WEB_TOOLS = ['web_search', 'read_web_page', 'summarize_search_results'];
const ALL_MODES = ['fast', 'standard', 'strict'];
const ALL_TOOL_INTENTS = [...WRITING_INTENTS, 'review_chapter', 'lint_chapter', 'generate_outline', ...QUERY_INTENTS, 'extract_memory', 'general'];

function toolIntents(name: string): string[] {
  if (WEB_TOOLS.includes(name)) return ['external_search', ...QUERY_INTENTS, 'general'];
  if (name === 'write_chapter' || name === 'run_chapter_workflow') return [...WRITING_INTENTS];
  if (name === 'write_outline_node') return ['generate_outline'];
  if (name === 'write_memory') return ['extract_memory'];
  if (name === 'apply_skill') return [...WRITING_INTENTS, 'review_chapter', 'lint_chapter', 'generate_outline'];
  return ALL_TOOL_INTENTS;
}

function skillIntents(skill: TurnSkill): string[] {
  const has = (...kinds: string[]) => skill.kind.some((k) => kinds.includes(k));
  const out: string[] = [];
  if (has('structure', 'planning', 'output')) out.push(...WRITING_INTENTS, 'generate_outline');
  if (has('review', 'knowledge')) out.push('review_chapter', 'lint_chapter', ...QUERY_INTENTS);
  if (has('style', 'rewrite')) out.push('polish_chapter', 'rewrite_chapter');
  return out.length > 0 ? [...new Set(out)] : ['general'];
}

export function capabilityCatalogue(toolNames: string[], skills: TurnSkill[]): Capability[] {
  const tools: Capability[] = toolNames.map((name) => ({
    id: `tool:${name}`,
    name: DISPLAY_NAMES[name] ?? name,
    kind: WEB_TOOLS.includes(name) ? 'web_search' : 'built_in_tool',
    permission: name.startsWith('write_') ? 'confirm' : 'auto',
    modes: [...ALL_MODES],
    intents: toolIntents(name),
    toolName: name,
    source: 'built-in',
  }));
  const skillCaps: Capability[] = skills.map((s) => ({
    id: `skill:${s.id}`,
    name: s.name,
    kind: 'user_skill',
    permission: 'auto',
    modes: [...s.modes],
    intents: skillIntents(s),
    skillId: s.id,
    source: s.source,
  }));
  return [...tools, ...skillCaps];
}

const FAST_WRITING = ['read_chapter', 'read_outline', 'load_context', 'trim_context'];
const STRICT_WRITING = ['read_chapter', 'read_outline', 'read_memory', 'search_chapters', 'load_context', 'trim_context', 'run_chapter_workflow', 'write_chapter', 'apply_skill'];
const STRICT_EXTENDED = ['read_deduction', 'read_chat_history', 'read_outline_history', 'list_chapters', 'list_outlines', 'list_memories', 'list_deductions'];
const READ_ONLY = new Set([
  'read_chapter',
  'read_outline',
  'read_memory',
  'read_deduction',
  'read_chat_history',
  'read_outline_history',
  'list_chapters',
  'list_outlines',
  'list_memories',
  'list_deductions',
  'search_chapters',
  'load_context',
  'trim_context',
  ...WEB_TOOLS,
]);
// The plan of a chapter is drafted from what the project holds: the Plan Execute protocol asks the
// model to list chapters, outlines and memories before reading, so a plan turn for a chapter offers
// those listings (and the memory reader the plan's 已知依据 needs) in every mode, not only in strict.
const PLAN_LISTING = ['list_chapters', 'list_outlines', 'list_memories', 'read_memory'];
const SEARCH_WORDS = ['search', 'web', 'internet', 'online', 'external', 'latest', '联网', '搜索', '搜一下', '查一下', '查找', '查资料', '网页', '外部', '外部资料', '最新'];

function builtInReason(tool: string, intent: string, mode: WorkflowMode): string | null {
  if (isWritingIntent(intent)) {
    if (mode === 'fast') return FAST_WRITING.includes(tool) ? 'fast mode minimal writing context' : null;
    if (mode === 'standard') return FAST_WRITING.includes(tool) || tool === 'run_chapter_workflow' ? 'standard mode lightweight writing workflow' : null;
    if (STRICT_WRITING.includes(tool)) return 'writing task capability';
    return STRICT_EXTENDED.includes(tool) ? 'strict mode extended writing context' : null;
  }
  if (intent === 'generate_outline') return ['read_outline', 'load_context', 'trim_context', 'write_outline_node'].includes(tool) ? 'outline task capability' : null;
  if (intent === 'review_chapter' || intent === 'lint_chapter' || QUERY_INTENTS.includes(intent)) {
    return tool.startsWith('read_') || tool.startsWith('list_') || ['search_chapters', 'load_context', 'trim_context'].includes(tool) ? 'query and review task capability' : null;
  }
  if (intent === 'extract_memory') return ['read_chapter', 'write_memory', 'load_context', 'trim_context'].includes(tool) ? 'memory extraction capability' : null;
  return null;
}

export interface CapabilityInput {
  catalogue: Capability[];
  intent: string;
  mode: unknown;
  userMessage: string;
  planExecuteEnabled: boolean;
  localEntityMiss: boolean;
  hasSelectedSkills: boolean;
  hasDeterministicSkills: boolean;
}

export function selectCapabilities(input: CapabilityInput): { selectedCapabilities: SelectedCapability[]; enabledToolNames: string[] } {
  const mode = normalizeWorkflowMode(input.mode);
  const text = input.userMessage.toLowerCase();
  const explicitSearch = SEARCH_WORDS.some((w) => text.includes(w));
  const kept: SelectedCapability[] = [];
  for (const cap of input.catalogue) {
    if (!cap.modes.includes(mode)) continue;
    let reason: string | null = null;
    if (cap.kind === 'web_search') {
      if (explicitSearch) reason = 'user explicitly requested external search';
      else if (mode !== 'fast' && input.localEntityMiss && (input.intent === 'character_query' || input.intent === 'setting_query') && cap.intents.includes('external_search')) {
        reason = 'local entity miss may require external search';
      }
    } else if (cap.kind === 'user_skill') {
      if (mode !== 'fast' && (cap.intents.includes(input.intent) || cap.intents.includes('general'))) {
        reason = mode === 'strict' ? 'strict mode selected preselected skill' : 'standard mode selected lightweight skill';
      }
    } else if (cap.toolName) {
      reason = builtInReason(cap.toolName, input.intent, mode);
      if (reason === null && input.planExecuteEnabled && isWritingIntent(input.intent) && PLAN_LISTING.includes(cap.toolName)) reason = 'plan execute project listing';
    }
    if (reason === null) continue;
    kept.push({ id: cap.id, name: cap.name, kind: cap.kind, permission: cap.permission, source: cap.source, reason, toolName: cap.toolName, skillId: cap.skillId });
  }
  let remaining = input.planExecuteEnabled ? kept.filter((c) => !!c.toolName && READ_ONLY.has(c.toolName)) : kept;
  if (input.hasSelectedSkills || input.hasDeterministicSkills) remaining = remaining.filter((c) => c.toolName !== 'apply_skill');
  return { selectedCapabilities: remaining, enabledToolNames: remaining.flatMap((c) => (c.toolName ? [c.toolName] : [])) };
}

// --- the plugins ----------------------------------------------------------------------------------

const CLARIFY_ORDER = ['continue_chapter', 'rewrite_chapter', 'polish_chapter', 'review_chapter', 'general_chat'];
const GATE_LABELS: Readonly<Record<string, string>> = {
  write_chapter: '写新章节',
  continue_chapter: '续写章节',
  rewrite_chapter: '改写章节',
  polish_chapter: '润色章节',
  review_chapter: 'AI 审稿',
  lint_chapter: '连贯性检查',
  generate_outline: '生成大纲',
  search_plot: '剧情搜索',
  extract_memory: '章节摄取',
  character_query: '人物查询',
  foreshadowing_query: '伏笔查询',
  timeline_query: '时间线查询',
  setting_query: '设定查询',
  general_chat: '随便聊聊',
  story_framework_generate: '故事框架生成',
  multi_agent_simulate: '多智能体推演',
  character_interview: '角色采访',
};

export function clarificationCandidates(route: TaskRoute): ClarificationCandidate[] | null {
  if (route.confidence >= 0.5 && route.intent !== 'general_chat') return null;
  const out: ClarificationCandidate[] = [{ intent: route.intent, label: GATE_LABELS[route.intent] ?? route.intent, confidence: route.confidence }];
  for (const intent of CLARIFY_ORDER) {
    if (out.length >= 4) break;
    if (intent !== route.intent) out.push({ intent, label: GATE_LABELS[intent], confidence: 0 });
  }
  return out;
}

function virtualTool(deps: ChainDeps, name: string, params: Record<string, unknown>) {
  const now = deps.now ?? Date.now;
  const callId = `${name}_${now()}`;
  deps.onVirtualToolEvent?.({ type: 'call_started', callId, name, params, timestamp: now() });
  return {
    done: (result: unknown) => deps.onVirtualToolEvent?.({ type: 'result', callId, name, params, result: JSON.stringify(result), status: 'done', timestamp: now() }),
    failed: (err: unknown) => deps.onVirtualToolEvent?.({ type: 'error', callId, name, params, result: message(err), status: 'error', timestamp: now() }),
  };
}

function deterministicSkills(context: ChainContext, intent: string): boolean {
  return resolveSkillNames(context.availableSkills, requestedSkillNames(intent, context.userMessage)).skills.length > 0;
}

export function defaultPlugins(deps: ChainDeps = {}): ChainPlugin[] {
  const report = (name: string, err: unknown) => deps.onError?.(name, err);
  return [
    {
      name: 'route_task',
      priority: 10,
      run: (c) => {
        if (!c.novelMode) return;
        const call = virtualTool(deps, 'route_task', { userMessage: c.userMessage });
        const taskRoute = deps.keepInputRoute && c.taskRoute ? c.taskRoute : routeTask(c.userMessage);
        call.done(taskRoute);
        return { taskRoute };
      },
    },
    {
      name: 'confidence_gate',
      priority: 15,
      run: (c) => {
        if (!c.novelMode || !c.taskRoute) return;
        try {
          const candidates = clarificationCandidates(c.taskRoute);
          if (!candidates) return;
          return { shouldStop: true, stopReason: 'clarification_needed', clarificationNeeded: true, clarificationCandidates: candidates, clarificationUserMessage: c.userMessage };
        } catch (err) {
          report('confidence_gate', err);
          return;
        }
      },
    },
    {
      name: 'resolve_chapter',
      priority: 20,
      run: async (c) => {
        if (!c.novelMode || !c.taskRoute) return;
        const route = c.taskRoute;
        try {
          const n = await (deps.resolveChapter ?? resolveTargetChapterNumber)({
            projectPath: c.projectPath,
            userRequest: c.userMessage,
            routeIntent: route.intent,
            routeChapterNumber: route.chapterNumber,
            selectedFile: null,
            lastGeneratedChapterNumber: null,
          });
          if (n && n > 0) return { effectiveTaskRoute: { ...route, chapterNumber: n, extractedParams: { ...route.extractedParams, chapterNumber: String(n) } } };
        } catch (err) {
          report('resolve_chapter', err);
        }
        return { effectiveTaskRoute: route };
      },
    },
    {
      name: 'build_context_pack',
      priority: 30,
      run: async (c) => {
        const route = routeOf(c);
        if (!c.novelMode || !route) return;
        const call = virtualTool(deps, 'build_context_pack', { projectPath: c.projectPath, userMessage: c.userMessage, chapterNumber: route.chapterNumber });
        const out: Partial<ChainContext> = { routeSource: 'default' };
        let categories: string[] | undefined;
        try {
          if (deps.loadClassificationConfig) {
            const config = await deps.loadClassificationConfig(c.projectPath);
            const rule = config.categoriesFor(route.intent);
            if (rule) categories = [...new Set([...rule.required, ...rule.optional])];
            out.routeSource = config.routeSource;
            out.classificationFallbackReason = config.fallbackReason;
            out.classificationVersion = config.version;
          }
        } catch (err) {
          out.routeSource = 'default';
          out.classificationFallbackReason = `分类路由应用失败：${message(err)}`;
        }
        try {
          let pack = deps.buildContextPack ? await deps.buildContextPack({ projectPath: c.projectPath, userMessage: c.userMessage, chapterNumber: route.chapterNumber, categories }) : {};
          if (deps.applyRouteRules) {
            try {
              const applied = await deps.applyRouteRules(pack, route.intent);
              pack = applied.pack;
              out.blockedSources = applied.blockedSources;
              out.keptSources = applied.keptSources;
            } catch (err) {
              out.routeSource = 'default';
              out.classificationFallbackReason = `分类路由应用失败：${message(err)}`;
            }
          }
          out.contextPack = pack;
          call.done({ routeSource: out.routeSource, blockedSources: out.blockedSources ?? [], keptSources: out.keptSources ?? [], classificationFallbackReason: out.classificationFallbackReason });
          return out;
        } catch (err) {
          call.failed(err);
          report('build_context_pack', err);
          return;
        }
      },
    },
    {
      name: 'select_skills',
      priority: 35,
      run: (c) => {
        const route = routeOf(c);
        return selectSkills({
          novelMode: c.novelMode,
          intent: route?.intent ?? null,
          availableSkills: c.availableSkills,
          workflowMode: c.aiWorkflowMode,
          userMessage: c.userMessage,
          pickedSkills: c.selectedSkills,
        }) ?? undefined;
      },
    },
    {
      name: 'select_capabilities',
      priority: 37,
      run: async (c) => {
        const route = routeOf(c);
        if (!c.novelMode || !route) return;
        const mode = normalizeWorkflowMode(c.aiWorkflowMode);
        const needsEntityTest = mode !== 'fast' && (route.intent === 'character_query' || route.intent === 'setting_query');
        let miss = false;
        if (needsEntityTest && deps.localEntityMiss) {
          try {
            miss = await deps.localEntityMiss(c.projectPath, c.userMessage);
          } catch (err) {
            report('select_capabilities', err);
          }
        }
        return selectCapabilities({
          catalogue: c.availableCapabilities ?? capabilityCatalogue(c.agentConfig.tools.map((t) => t.name), c.selectedSkills ?? []),
          intent: route.intent,
          mode,
          userMessage: c.userMessage,
          planExecuteEnabled: c.planExecuteEnabled,
          localEntityMiss: miss,
          hasSelectedSkills: (c.selectedSkills ?? []).length > 0,
          hasDeterministicSkills: deterministicSkills(c, route.intent),
        });
      },
    },
    {
      name: 'soul_dialog',
      priority: 40,
      run: (c) => {
        if (!c.novelMode || !c.contextPack) return;
        const test = deps.soulDialogNeeded ?? ((ctx: ChainContext) => Array.isArray(ctx.contextPack?.characterAuras) && (ctx.contextPack!.characterAuras as unknown[]).length > 0);
        return test(c) ? { shouldStop: true, stopReason: 'soul_dialog_confirmation_required' } : undefined;
      },
    },
    {
      name: 'trim_context',
      priority: 50,
      run: async (c) => {
        if (!c.novelMode || !c.contextPack) return;
        const llm = c.agentConfig.llmConfig;
        const tokenBudget = deps.tokenBudget ?? defaultContextTokenBudget({ maxContextSize: llm ? maxContextSizeOf(llm) : undefined });
        const excludeOutline = deps.excludeOutline ?? false;
        const call = virtualTool(deps, 'trim_context', { tokenBudget, excludeOutline });
        try {
          const rendered = deps.renderContext ? await deps.renderContext(c.contextPack, tokenBudget, { excludeOutline }) : { prompt: '' };
          const { prompt, ...stats } = rendered;
          call.done({ tokenBudget, promptLength: prompt.length, ...stats });
          return { novelSystemPrompt: prompt };
        } catch (err) {
          call.failed(err);
          report('trim_context', err);
          return;
        }
      },
    },
    {
      name: 'build_system_prompt',
      priority: 60,
      run: (c) => {
        if (!c.novelMode) return;
        try {
          return buildChainSystemPrompt(c);
        } catch (err) {
          report('build_system_prompt', err);
          return;
        }
      },
    },
  ];
}

export function buildChainSystemPrompt(c: ChainContext): Partial<ChainContext> {
  const route = routeOf(c);
  const final: string[] = [];
  const rules: string[] = [];
  const stable: string[] = [];
  const dynamic: string[] = [];
  const add = (text: string | undefined, ...groups: string[][]) => {
    if (text && text.trim()) for (const g of groups) g.push(text);
  };
  add(stripOutlineProtocol(c.agentConfig.systemPrompt ?? ''), final, rules, stable);
  add(c.novelSystemPrompt, final);
  add(selectedSkillsPrompt(c.selectedSkills ?? []), final, rules, dynamic);
  if ((c.missingSkillNames ?? []).length > 0) {
    add(
      `## Skill 路由诊断\n以下确定性 Skill 缺失或已被用户禁用，禁止通过 apply_skill 强制启用：${c.missingSkillNames!.join('、')}。请按已加载规则继续，并向用户保留该诊断。`,
      final,
      rules,
      dynamic,
    );
  }
  if (route && isWritingIntent(route.intent)) add(outlineLocatingProtocol(route.chapterNumber), final, rules, dynamic);
  if (c.planExecuteEnabled && c.aiWorkflowMode) add(chapterPlanningProtocol(c.aiWorkflowMode), final, rules, dynamic);
  if (route) add(intentInstructionBlock(route).trim(), final, rules, dynamic);
  return {
    finalSystemPrompt: final.join('\n\n'),
    finalSystemRulesPrompt: rules.join('\n\n'),
    stableSystemRulesPrompt: stable.join('\n\n'),
    dynamicSystemRulesPrompt: dynamic.join('\n\n'),
  };
}

// --- the runner --------------------------------------------------------------------------------------

function effectiveConfig(config: ChainConfig | undefined, scenario: string | undefined): ChainConfig {
  const base = scenario ? SCENARIOS[scenario] ?? {} : {};
  const enabledPlugins = config?.enabledPlugins ?? base.enabledPlugins;
  const disabledPlugins = [...new Set([...(base.disabledPlugins ?? []), ...(config?.disabledPlugins ?? [])])];
  return { enabledPlugins, disabledPlugins };
}

export async function runPreTurnChain(args: { input: ChainContext; deps?: ChainDeps; config?: ChainConfig; scenario?: string; plugins?: ChainPlugin[] }): Promise<ChainResult> {
  const { enabledPlugins, disabledPlugins } = effectiveConfig(args.config, args.scenario);
  const plugins = [...(args.plugins ?? defaultPlugins(args.deps))]
    .sort((a, b) => a.priority - b.priority)
    .filter((p) => !(disabledPlugins ?? []).includes(p.name) && (!enabledPlugins || enabledPlugins.includes(p.name)));
  let context: ChainContext = { ...args.input };
  const errors: ChainResult['errors'] = [];
  const executedPlugins: string[] = [];
  for (const plugin of plugins) {
    try {
      const result = await plugin.run(context);
      executedPlugins.push(plugin.name);
      if (!result) continue;
      const { shouldStop, stopReason, ...fields } = result;
      context = { ...context, ...fields };
      if (shouldStop) return { ...context, shouldStop: true, stopReason, errors, executedPlugins };
    } catch (err) {
      executedPlugins.push(plugin.name);
      errors.push({ pluginName: plugin.name, error: message(err) });
    }
  }
  return { ...context, shouldStop: false, errors, executedPlugins };
}

// --- the trace ------------------------------------------------------------------------------------------

export interface ContextTraceInfo {
  intent: string;
  confidence: number;
  workflowMode: string;
  contextHub?: unknown;
  routeSource: string;
  loadedSources: string[];
  blockedSources: string[];
  webSearches: Array<Record<string, unknown>>;
  selectedSkills: Array<Pick<TurnSkill, 'id' | 'name' | 'description' | 'kind' | 'stages' | 'modes' | 'content' | 'source'>>;
  selectedCapabilities: Array<Pick<SelectedCapability, 'id' | 'name' | 'kind' | 'permission' | 'source' | 'reason'>>;
  retrievalHits: unknown[];
  trimmedSections: unknown[];
  fallbackReason?: string;
  classificationVersion?: ClassificationVersion;
  requiredToolDiagnostics?: unknown;
  resultProtocol?: unknown;
  postWriteCheck?: unknown;
  postWriteCheckMeta?: unknown;
}

export function buildContextTraceInfo(route: TaskRoute, chain: Partial<ChainResult> | null | undefined, extra: { workflowMode: string; contextHub?: unknown }): ContextTraceInfo {
  return {
    intent: route.intent,
    confidence: route.confidence,
    workflowMode: extra.workflowMode,
    contextHub: extra.contextHub,
    routeSource: chain?.routeSource ?? 'default',
    loadedSources: [],
    blockedSources: chain?.blockedSources ?? [],
    webSearches: [],
    selectedSkills: (chain?.selectedSkills ?? []).map(({ id, name, description, kind, stages, modes, content, source }) => ({ id, name, description, kind, stages, modes, content, source })),
    selectedCapabilities: (chain?.selectedCapabilities ?? []).map(({ id, name, kind, permission, source, reason }) => ({ id, name, kind, permission, source, reason })),
    retrievalHits: [],
    trimmedSections: [],
    fallbackReason: chain?.classificationFallbackReason,
    classificationVersion: chain?.classificationVersion,
  };
}

export { intentLabel };
