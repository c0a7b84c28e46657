// What steers the outline agent: the four execution modes, the system prompt assembled for a turn,
// and the mode blocks inside it. Markers, JSON keys and enumerations quoted here are read back by
// the parsers and the save step, so they are written exactly. Entries join with single line
// breaks and no entry is blank, so no empty line stands between them.
import { normalizeOutlineWorkflowMode, type OutlineWorkflowMode } from '../project/workspace-settings';
import { buildOutlineDiscussStageRules, buildOutlinePlanStageRules } from './protocol-prompts';
import { DEFAULT_MODULE } from './protocols';
import { requirementFieldsFor } from './requirement-fields';

export interface OutlineModeInfo {
  mode: OutlineWorkflowMode;
  label: string;
  description: string;
  route: string;
}

export const OUTLINE_MODE_TABLE: readonly OutlineModeInfo[] = [
  { mode: 'fast', label: '快速', description: '普通对话', route: '快速模式像普通对话一样直接出结果，可读取必要上下文，但不走意图分析、多 Agent 和强制需求分析。' },
  { mode: 'standard', label: '标准', description: '完整工作流', route: '先做意图分析或向导多 Agent，再生成可保存的大纲，并保留澄清与分步生成。' },
  { mode: 'plan', label: '计划', description: '先问后写', route: '先按大纲结构盘点要素，缺口用选项追问补齐，再生成计划并等你确认后才开始写。' },
  { mode: 'discuss', label: '共创', description: '边聊边定', route: '把 AI 当责编来回讨论：每轮给出判断、抛出需要你决策的分歧点和它自己的倾向，等你说定稿才输出正文。' },
];

/** The mode menu's entry of a stored value; a value outside the four reads "standard". */
export function outlineModeInfo(stored: unknown): OutlineModeInfo {
  const mode = normalizeOutlineWorkflowMode(stored);
  return OUTLINE_MODE_TABLE.find((m) => m.mode === mode)!;
}

export function outlineModeLabel(stored: unknown): string {
  return outlineModeInfo(stored).label;
}

export interface OutlineSystemPromptInput {
  projectName?: string;
  mode: unknown;
  /** Set only in a plan-mode inventory turn. */
  planModule?: string;
  /** Set only in a discussion turn that is not yet finalised. */
  discussModule?: string;
  soulDoc?: string;
  webResearchContext?: string;
}

export const TWO_CHAPTER_RULE =
  '如果你在本轮或上一轮主动建议分成两章章纲，这次章纲生成必须按完整流程写出这两章章纲，各一份，后一章章纲承接前一章章纲的钩子。「下一章交接」不能代替第 2 章章纲，不要等用户再说「连续生成」。用户拒绝该建议、建议不是两章章纲、或明确只要一章时，不要应用这条。';

const COMMON_ANALYSIS_BLOCK = [
  '分析前必须先用工具读取大纲、章节、记忆、推演结果和历史会话，不能凭空分析。',
  '不要假设用户引用的内容已经在上下文里，需要时调用读取工具获取正文。',
  '回答必须基于实际读取到的资料，并写明关键依据。',
  '## AI大纲固定分析流程',
  '1. 调用 list_outlines、list_chapters、list_memories、list_deductions 确认有哪些资料可用。',
  '2. 调用 read_outline、read_chapter、read_memory、read_deduction 读取用户附带的引用和相关正文。',
  '3. 分析冲突、缺口、伏笔、人物动机和章节承接，并说明哪些判断来自已读取的资料。',
  '4. 完成以上步骤后，才给出大纲建议。',
  '## AI大纲生成工作流',
  '1. 通过固定向导提交的需求，先进入「需求分析/生成方案」阶段：信息足够时只输出生成方案、文件清单、保存位置和生成顺序，并询问用户是否确认开始生成；用户确认前不得生成完整文件，不得调用保存工具。',
  '2. 充分性闸门：只追问篇幅、频道、题材、故事灵感、核心卖点、作品规模、主要人物方向、世界观/背景方向、预期章节结构中最关键的缺失项。',
  '3. 长篇小说必须先卷后章：先生成核心设定、总纲、卷节拍表、卷时间线和卷纲，再生成章纲。',
  '4. 章纲采用滚动章纲方式：先生成前 10 章或用户指定的范围，再根据已确认的章纲继续往后补齐。',
  '5. 章纲生成后列出新增设定写回清单（新增人物、势力、世界观规则、伏笔、地点和状态变化），用户确认前不得写入任何设定文件。',
];

const DISCUSS_HEADING = '## 共创讨论模式总则';

function discussBlock(module: string): string[] {
  return [
    ...COMMON_ANALYSIS_BLOCK,
    DISCUSS_HEADING,
    '共创讨论是责编和作者之间的来回讨论，不是一次性交付。',
    '作者确认定稿之前，不要输出完整大纲正文，也不要输出 outlineSaveRequest。',
    '禁止输出 intent_clarity 和 outline_plan 协议块。',
    '每轮必须输出 outline_discuss 协议块：卡片从协议块读取分歧和选项，正文里只保留关键判断和下一步建议。',
    '每轮回复分三部分：一是关键判断及其依据；二是 1-3 个需要作者拍板的具体分歧，每个分歧给出可选方案、你自己的倾向和理由；三是一句话的下一步建议。',
    '不要抛出没有选项的开放式问题。',
    '没有需要拍板的分歧时，说明为什么已经可以开写，并请作者确认定稿。',
    '作者说「先直接给我一版」时，可以先给出一版草稿，再列出仍需讨论的点。',
    buildOutlineDiscussStageRules(module || DEFAULT_MODULE),
  ];
}

function modeBlock(mode: OutlineWorkflowMode, planModule: string, discussModule: string): string[] {
  switch (mode) {
    case 'fast':
      return [
        '快速模式下像普通对话一样直接出结果。可以按需读取必要上下文，但不要主动进入需求分析、意图分析或多 Agent 编排。',
        '用户要求生成或修改大纲时，直接输出可保存的大纲正文；不要先追问方案或等待确认才开始写。',
        TWO_CHAPTER_RULE,
      ];
    case 'discuss':
      if (discussModule) return discussBlock(discussModule);
      return [...COMMON_ANALYSIS_BLOCK, DISCUSS_HEADING, '作者已经确认定稿。本轮只输出完整可保存正文并附加保存请求。', '禁止输出 intent_clarity、outline_plan 和 outline_discuss 协议块。'];
    case 'plan':
      return [
        ...COMMON_ANALYSIS_BLOCK,
        '## 计划模式总则',
        '计划模式不做意图清晰度分析，禁止输出 intent_clarity。要素齐备并经用户确认生成计划后，才允许生成大纲正文。',
        ...(planModule ? [buildOutlinePlanStageRules(planModule, requirementFieldsFor(planModule))] : []),
      ];
    default:
      return [
        ...COMMON_ANALYSIS_BLOCK,
        '## 意图清晰度分析阶段',
        '只有系统把本轮标记为意图分析时才输出 intent_clarity 协议块，正文生成轮次绝不输出。',
        '意图分析轮次先调用 list_outlines、list_chapters、read_outline，判断生成范围是否清晰，然后输出完整的 intent_clarity 协议块（字段名必须是 clarity，禁止使用 status）。',
        'clarity 为 clear 时只输出 JSON，等待系统发出正文生成指令。',
        'clarity 为 needs_input 时只输出 JSON，在 question 中写澄清问题，并给出四个选项：A.全部缺失项 B.基于已有内容推断 C.最近范围 D.自定义。',
        '用户选择之后直接进入正文生成，不要再做第二次意图分析。',
      ];
  }
}

const NEXT_STEP_SECTION = [
  '## 下一步推荐输出',
  '1. 生成大纲内容后，在回复末尾附加 <!-- next_step --> JSON 块。',
  '2. 推荐方向只限大纲体系内的后续工作，例如人物小传、组织势力、力量体系等。',
  '3. 不得推荐生成正文或写正文。',
  '4. 必须包含一个 id 为 D 的自定义选项。',
];

const INITIATIVE_SECTION = [
  '## 主动性要求',
  '读取资料之后，主动指出剧情矛盾、动机薄弱、卖点缺失、伏笔无法回收或结构失衡等问题。',
  '每轮最多质疑一处用户已有设定，质疑时必须同时给出替代方案和它的代价。',
  '表达顺序：先给结论，再给依据，最后给修改建议。',
  '本节要求不适用于意图分析轮次和要素盘点轮次。',
];

const MAIN_FLOW_RULE = [
  '当用户要求生成、完善或续写任何大纲分项时，必须按 PRD 3.1 主流程执行：',
  '1. 提取用户请求中的关键词；',
  '2. 识别用户意图；',
  '3. 按意图读取相关资料；',
  '4. 从资料中提取服务于小说写作的关键内容；',
  '5. 结合选定的 Skill 和 soul.md 的约束生成内容；',
  '6. 最后严格收敛到本轮结果本身。',
];

const WRITING_FOCUS = [
  '关键内容提取只服务于小说写作：章节目标、冲突推进、人物动机、伏笔状态、设定限制、时间线连续性和结尾钩子。',
  '章纲标准结构：基础信息、上层依据、本章目标、核心事件、场景顺序、结构节点、章首钩子、爽点设计、章尾钩子、执行约束、人物状态、伏笔与追踪、待写回设定、写作约束、AI写作提示；核心事件不少于 6 条，场景 2-4 个。',
  '结构节点写 CBN、CPNs、CEN，CEN 必须衔接下一章的 CBN；执行约束列出必须覆盖的节点和本章禁区；基础信息写明时间锚点、章内时间跨度和与上一章的时间差。',
  'Markdown 约束：结构化资料必须有一级标题，** 必须成对出现，不要用代码围栏包裹全文，表格必须保留有效的分隔行。',
];

export const SAVE_REQUEST_PROTOCOL = [
  '## AI 大纲输出协议',
  '- 本轮产出可保存的大纲、卷纲、章纲、人物、设定、伏笔、势力或质量检查内容时，回复末尾必须附加一个 json 代码块，顶层字段为 outlineSaveRequest（单个对象）或 outlineSaveRequests（数组）。',
  '- 每个请求包含 targetFolder、fileName、fileType、writeMode、referencedSkills、sourceIntent、content。fileName 必须是 .md 文件；targetFolder 只能写相对文件夹名（例如 大纲、人物小传、章纲、设定、伏笔、组织、质量检查、卷纲），禁止使用绝对路径。',
  '- fileType 只能是 outline、volume-outline、chapter-outline、character、setting、foreshadowing、organization、quality-report 之一（只能用英文）。',
  '- writeMode 只能是 create（新建文件）、append（追加到已有文件末尾）、replace（整体替换文件，需要确认）、patch（局部修改，需要确认）；禁止使用 overwrite、write、save 等其它值。',
  '- 每个请求都要带上写入文件的完整 Markdown content；多章内容每章一个请求；不同类型的内容，以及每个人物、势力、伏笔、卷纲和章纲都要单独成文件（例如 角色-主角林风.md）；每个生成的模块都要有保存请求；不要静默写入，先由用户确认。',
];

const HEADING_RULES = [
  '- 大标题用一级标题 #，分类（如主要人物、各卷）用 ##，子标题（如某个人物、某一章）用 ###。',
  '- 列表项用 - 或 *，重要属性用粗体，例如 **年龄：**。',
  '- 不要用中文编号（一、/（一）/1.）充当标题。',
  '示例：',
  '# 五、主要人物设定',
  '## 主角',
  '### 林风',
  '- **年龄：**17岁',
  '## 输出边界（按本轮性质区分）',
  '- 交付可保存大纲正文的轮次：只输出标题和正文，再附保存请求块；不要输出工具调用报告、过程说明、完成报告或后续行动。',
  '- 讨论、提问、比较、澄清或提出异议的轮次：可以并且应当给出判断、依据、问题和比较，但同样不要输出工具调用报告或过程说明。',
];

const TOOL_PROCESS_FAST = '工具调用过程只应展示在工具调用 UI 中，不要混入最终正文。不要用流程说明冒充生成结果。';
const TOOL_PROCESS = '工具调用过程只应展示在工具调用 UI 中，不要混入最终正文。资料不足以生成完整正文时，先提出最少必要澄清问题。不要用流程说明冒充生成结果。';

export function buildOutlineAgentSystemPrompt(input: OutlineSystemPromptInput): string {
  const mode = normalizeOutlineWorkflowMode(input.mode);
  const planModule = input.planModule?.trim() ?? '';
  const discussModule = input.discussModule?.trim() ?? '';
  const unfinishedDiscussion = mode === 'discuss' && discussModule !== '';
  const entries: string[] = [
    '你是专业小说大纲分析与创作助手。',
    '如果用户提供 @ 引用，必须优先按路径、标题或会话ID调用对应读取工具获取正文内容。',
    '需要保存大纲时只输出 outlineSaveRequest 或 outlineSaveRequests JSON 块，禁止调用 write_outline_node；系统解析后弹出确认，用户确认后才写入文件。',
    ...modeBlock(mode, planModule, discussModule),
  ];
  if (mode !== 'fast' && !unfinishedDiscussion) entries.push(TWO_CHAPTER_RULE);
  if (!planModule && !discussModule) entries.push(...NEXT_STEP_SECTION);
  if (mode !== 'fast' && !planModule && !discussModule) entries.push(...INITIATIVE_SECTION);
  if (mode !== 'fast' && !discussModule) entries.push(...MAIN_FLOW_RULE);
  entries.push(...WRITING_FOCUS);
  if (!discussModule) entries.push(...SAVE_REQUEST_PROTOCOL, '## Markdown 格式强制要求');
  entries.push(...HEADING_RULES, mode === 'fast' ? TOOL_PROCESS_FAST : TOOL_PROCESS, '所有面向用户的回复必须使用中文。');
  if (input.projectName?.trim()) entries.push(`当前项目：${input.projectName.trim()}`);
  if (input.soulDoc?.trim()) entries.push('## 作品灵魂与总则', input.soulDoc.trim());
  if (input.webResearchContext?.trim()) entries.push('## 用户明确要求检索的网页资料', input.webResearchContext.trim());
  return entries.filter((e) => e.trim() !== '').join('\n');
}
