// The fixed texts a chat turn's system prompt is made of: the three workflow modes, the base
// prompt of the writing chat, and the two protocols a chapter plan is drafted under.
import { outlineLocatingProtocol } from './route-task';

export interface WorkflowModeInfo {
  id: 'fast' | 'standard' | 'strict';
  label: string;
  description: string;
  routeDescription: string;
}

export const WORKFLOW_MODES: readonly WorkflowModeInfo[] = [
  { id: 'fast', label: '快速', description: '普通对话', routeDescription: '快速模式像普通对话一样直接出结果，可读取上下文，但不自动启用 Skill、不走多任务写作循环、不分析剧情走向。' },
  { id: 'standard', label: '标准', description: '轻量直出', routeDescription: '读取上下文、生成任务书和正文初稿后直接完成，不做正文后审核。' },
  { id: 'strict', label: '严格', description: '完整质检', routeDescription: '读取更完整上下文，执行审稿、返修、复审、按需局部修改和计划验收。' },
];

export const WORKFLOW_MODE_TITLE = 'AI 会话执行模式';

export function workflowModeInfo(mode: unknown): WorkflowModeInfo {
  return WORKFLOW_MODES.find((m) => m.id === mode) ?? WORKFLOW_MODES[1];
}

export function getWorkflowModeButtonClass(active: boolean): string {
  return active ? 'bg-primary text-primary-foreground hover:bg-primary/90 hover:text-primary-foreground' : 'text-muted-foreground hover:text-foreground';
}

const modeLabel = (mode: string) => (mode === 'fast' ? '快速' : mode === 'strict' ? '严格' : '标准');

export function chapterPlanningProtocol(mode: string): string {
  return [
    '## 章节主编策划协议（本章策划案）',
    '',
    `当前工作流强度：${modeLabel(mode)}模式，已开启 Plan Execute。写正文前先输出本章策划案供用户确认。`,
    '策划案面向用户阅读，要像主编给作者的执行计划：清楚、有取舍、能落地，不写工具流程，不写正文片段。',
    '',
    '输出规范：',
    '1. 整份策划案必须包裹在 <!-- chapter_plan --> 和 <!-- /chapter_plan --> 标记之间，标记外不要再写计划内容。',
    '2. 策划案只用于确认：用户确认前不得生成正文，本轮只能使用读取类工具。',
    '3. 策划案以本次会话的上下文包为依据；读取前先用列表工具查看候选，不得编造人名、地名或设定；大纲按文件夹分流（大纲为索引入口，设定为硬约束，章纲为本章主要候选，卷纲确认分卷范围），并读取章纲/卷纲正文确认对应本章。',
    '4. 计划总长控制在 1200-1800字，避免堆砌分析维度；用结论和执行项表达。',
    '5. 场景必须用 S1/S2/S3 编号，后续正文会按编号执行。',
    '6. 不要使用旧版分析报告式编号标题。',
    '',
    '必须使用以下结构：',
    '',
    '### 1. 本章目标',
    '- 用 2-4 句话说明本章要完成的剧情推进、人物状态变化、读者期待和章末状态。',
    '- 写明本章的核心问题：本章必须解决、推进或反转什么。',
    '',
    '### 2. 已知依据',
    '- 列出上一章结尾、近期剧情、本章目标、人物状态与认知、时间线、正史规则（canonRules）以及已读取的大纲、记忆和章节。',
    '- 上下文缺失时写成“缺失项”和“最小写作假设”，不得把未读取的内容当成已读事实。',
    '',
    '### 3. 执行边界',
    '- 必须执行：本章一定要落实的剧情、信息和人物变化。',
    '- 禁止违背：人设、设定、时间线和已埋伏笔的硬约束。',
    '- 可自由发挥：只限环境、动作、心理、转场、对话细节和局部节奏。',
    '',
    '### 4. 分场景执行计划',
    '- 列出 2-4 个场景，统一写成 S1/S2/S3。',
    '- 每个场景必须包含：目的、冲突、转折、输出结果、验收标准。',
    '- 输出结果要能在成稿后核对；验收标准要能判断正文是否漏写。',
    '- 场景之间构成完整的起承转合，不能只有一个场景。',
    '',
    '### 5. 信息流与伏笔',
    '- 写明本章揭示、继续隐藏、允许误导的信息，以及埋设、推进、回收的伏笔。',
    '- 写明读者获得的回报和新产生的期待。',
    '- 对话必须改变人物关系、认知、处境或信息状态。',
    '',
    '### 6. 验收标准',
    '- 列出 4-8 条可检查标准，覆盖：章节目标、每个 S 场景输出结果、信息流/伏笔、人物关系变化、章末状态。',
    '- 每条标准都能以正文是否体现、是否完成、是否违背来判断，不写空泛的审美要求。',
    '',
    '### 7. 风险与兜底',
    '- 列出水文、解释腔、人物认知越界、提前泄密、场景断裂、钩子凭空出现等风险，并给出对应兜底做法。',
    '- 章末钩子必须来自本章的推进结果。',
    '',
    '确认后动作：用户点击确认后，把整份计划作为 run_chapter_workflow 的 planBlueprint 参数传入，再进入正文生成，不再重复输出计划。',
    '输出计划后暂停，等用户确认后再进入正文。',
  ].join('\n');
}

// The plan's sections are the seven of the planning protocol, which the self-check and the revision
// look for: naming other sections here would leave a plan that obeys this block with warnings.
const SHARED_PLAN_BLOCK = [
  '计划必须是给用户确认的可执行计划，不要把工具流程说明当成计划。',
  '计划必须整体包裹在 `<!-- chapter_plan -->` 和 `<!-- /chapter_plan -->` 标记中。',
  '输出计划后必须暂停，等待用户确认后再进入正文或执行阶段。',
  '计划必须按章节主编策划协议的七段结构书写：本章目标、已知依据、执行边界、分场景执行计划、信息流与伏笔、验收标准、风险与兜底；已读取的依据与缺失资料都写在“已知依据”中。',
  '读取资料前必须先调用 list_chapters、list_outlines 和 list_memories；大纲按文件夹分流（大纲为索引入口，设定为硬约束，章纲为本章主要候选，卷纲确认分卷范围），只有没有标准文件夹时才参考旧 frontmatter type；写正文前必须读取章纲/卷纲正文。',
  '如果资料缺失，必须在“已知依据”的“缺失项”里说明，写出“最小写作假设”，并基于已读取内容继续制定可执行方案。',
];

const PLAN_PHASE_LINE = '本轮是计划阶段：禁止输出章节正文，禁止调用 run_chapter_workflow。用户确认计划后才进入执行阶段，届时章节生成、续写、改写或润色必须调用 run_chapter_workflow。';

export function planExecuteProtocol(mode: string): string {
  const head = 'Plan Execute：当前已开启计划执行。';
  if (mode === 'fast') {
    return [head, '快速模式：用户已主动开启计划执行，先给出最短可执行计划再直接执行。', '计划最多 3 条，只写将要读取和执行的关键步骤。', ...SHARED_PLAN_BLOCK, '如果需要生成、续写、改写或润色章节，必须调用 run_chapter_workflow；未调用前禁止输出章节终稿。'].join('\n');
  }
  if (mode === 'strict') {
    return [head, '严格模式：必须先计划，再执行，再执行后审查。', '计划必须简短，只写结论和执行项，不写工具流程。', '执行后审查结果是否满足用户请求、项目设定和输出边界。', ...SHARED_PLAN_BLOCK, PLAN_PHASE_LINE].join('\n');
  }
  return [head, '标准模式：先创建轻量计划，再快速执行。', '计划要精炼，不能替代正文，不能把计划混入最终章节正文。', ...SHARED_PLAN_BLOCK, PLAN_PHASE_LINE].join('\n');
}

export interface ChatSystemPromptInput {
  novelMode: boolean;
  projectName?: string | null;
  ingestMode?: boolean;
  planPhase: boolean;
  workflowMode?: string | null;
  planExecuteEnabled: boolean;
  outlineProtocolChapter?: number | null;
  /** True when the outline-locating protocol is requested for this turn. */
  outlineProtocol?: boolean;
  writingWebSearchEnabled?: boolean;
  chatEditModeEnabled?: boolean;
  boundFrameworkTitle?: string | null;
}

export function buildChatSystemPrompt(input: ChatSystemPromptInput): string {
  const lines: string[] = [];
  const mode = input.workflowMode ?? null;
  lines.push(
    input.novelMode
      ? '你是专业澜笺AI写作。请通过可用工具读取项目资料、章节、记忆、大纲、推演结果和历史对话，再完成用户要求。'
      : '你是专业资料库问答助手。请通过可用工具读取项目资料、记忆、大纲、推演结果和历史对话，再回答用户问题。',
  );
  lines.push('不要假设 @ 引用内容已经注入上下文；用户提供引用时，必须优先使用对应工具读取具体内容。');
  lines.push('如果需要修改或写入项目内容，先确认目标文件和用户意图，再使用写入类工具。');
  lines.push('所有面向用户的回复必须使用中文，除非用户明确要求其他语言。');
  if (input.projectName) lines.push(`当前项目：${input.projectName}`);
  if (input.ingestMode) lines.push('当前处于资料写入模式，用户可能希望把对话内容整理写入资料库。');
  if (input.novelMode) {
    if (input.planPhase) {
      lines.push('当前处于章节计划阶段：本轮只输出章节创作计划并等待用户确认，禁止输出章节正文，禁止调用 run_chapter_workflow 等正文生成类工具。');
    } else if (mode === 'fast') {
      lines.push(
        '小说模式下，如果用户要求生成、续写或改写章节，只输出可直接放入章节库的正文。',
        '章节生成、续写或改写任务的最终回复必须只包含章节正文，不要把工具读取过程、写作计划或执行过程展示给用户。',
        '不要输出读取说明、执行总结、完成目标表格、章节结构、后续建议、引用来源或 Markdown 表格；章节标题和正文以外的内容都不要输出。',
      );
    } else {
      lines.push(
        '章节正文由 run_chapter_workflow 直接交付给用户，工具执行成功后本轮任务即结束。',
        '禁止复述、改写、摘要或续写工具已交付的正文，也不要输出读取说明、执行总结、完成目标表格、章节结构、后续建议、引用来源或 Markdown 表格。',
        '一次只处理一章：即使用户要求多章，也只调用一次 run_chapter_workflow，交付后结束并让用户再发下一章请求。',
      );
    }
    if (input.outlineProtocol) lines.push(outlineLocatingProtocol(input.outlineProtocolChapter));
    if (mode === 'fast') lines.push('快速模式下可以读取必要上下文；除非用户明确要求使用工作流或 Skill，否则不要主动调用 run_chapter_workflow。');
    else if (!input.planPhase) lines.push('章节生成、续写、改写或润色必须调用 run_chapter_workflow 工具；未调用前禁止输出章节终稿正文。');
  }
  if (mode) {
    if (mode === 'fast') lines.push('快速模式：像普通对话一样直接出结果，不自动启用 Skill，不走多任务写作循环，不分析剧情走向。');
    else if (mode === 'strict') lines.push('严格模式：读取更完整上下文，执行更严格的审稿、返修和一致性检查。');
    else lines.push('标准模式：读取上下文，生成任务书和正文初稿后直接完成，不做正文后审核。');
    if (input.writingWebSearchEnabled && mode !== 'fast') lines.push('会联网搜索。如果有外部搜索需求，必须使用 web_search 工具，不得声称已经搜索。未使用联网资料时，在回复末尾注明。');
    if (input.planExecuteEnabled && mode !== 'fast') lines.push(planExecuteProtocol(mode));
  }
  if (input.chatEditModeEnabled) lines.push('用户已开启编辑章节模式，如涉及章节修改，请优先定位目标章节并使用章节读写工具。');
  if (input.boundFrameworkTitle) lines.push(`当前绑定故事框架：${input.boundFrameworkTitle}`);
  return lines.join('\n');
}
