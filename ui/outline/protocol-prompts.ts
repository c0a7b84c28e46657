// The texts that ask the model for each protocol block and carry the author's answers back: the
// stage rules of a discussion or inventory turn, the follow-up prompts after a decision or an
// answer, the finalisation prompts, the intent-analysis request and the phase rules. The markers,
// keys and enumerations in them are read back by the parsers, so they are written exactly.
import { closeMarker, openMarker } from './protocol-blocks';
import { DEFAULT_MODULE, OUTLINE_FILE_TYPES, OUTLINE_TARGET_FOLDERS, type OutlineDiscussAgreed, type OutlinePlan, type OutlinePlanElement, type RequirementField } from './protocols';

const lines = (...parts: Array<string | false | null | undefined | string[]>) => parts.flatMap((p) => (Array.isArray(p) ? p : p === false || p == null ? [] : [p])).join('\n');

const DISCUSS_TEMPLATE =
  '{"status":"needs_decision|ready","module":"模块名","judgment":"关键判断","nextStep":"下一步建议","decisions":[{"id":"d1","question":"分歧点","options":[{"id":"A","label":"方案","description":"说明"}],"preferenceId":"A","preferenceReason":"倾向理由"}],"agreed":[{"id":"a1","question":"已拍板问题","value":"已确认方案"}]}';

const PLAN_TEMPLATE =
  '{"status":"needs_input|ready","module":"模块名","elements":[{"key":"要素key","value":"已确认内容","source":"user|project|inferred","satisfied":true}],"missing":["缺失要素"],"questions":[{"id":"q1","key":"要素key","question":"追问","multiple":false,"options":[{"id":"A","label":"选项","description":"说明"}]}],"plan":{"summary":"","steps":[{"id":"s1","title":"","detail":""}],"files":[{"targetFolder":"","fileName":"","fileType":"","writeMode":"","elements":[]}],"order":"","risks":[],"openQuestions":[]}}';

const PLAN_REQUEST_TEMPLATE = '{"status":"needs_input|ready","module":"模块名","elements":[...],"missing":[...],"questions":[...],"plan":{...}}';

export const INTENT_TEMPLATE = '{"clarity":"clear|needs_input","module":"模块名","analysis":"判断依据","detectedScope":"明确范围","missingItems":[],"options":[],"question":""}';
const INTENT_MARKER_RULE = '开闭标记必须成对出现；字段名必须使用 clarity，禁止使用 status。JSON 必须完整且可解析。';

const SAVE_BLOCK_LINE = '生成完成后按 AI 大纲输出协议在末尾附加 outlineSaveRequest 或 outlineSaveRequests JSON 块。';

const pairLine = (item: { question: string; value: string }) => `- ${item.question}：${item.value}`;

export function buildOutlineDiscussStageRules(module: string): string {
  return lines(
    '## 本轮阶段：共创讨论',
    `本轮目标模块：${module || DEFAULT_MODULE}。本轮禁止生成完整大纲正文，禁止调用保存工具，禁止输出 intent_clarity 和 outline_plan。`,
    '1. 先调用 list_outlines、list_chapters、list_memories 确认可用资料，再用 read_outline、read_chapter 读取相关正文。',
    '2. 先用自然语言写出关键判断和下一步建议，再输出一个 outline_discuss 协议块。',
    '3. 还有需要作者拍板的创意分歧时，status 必须是 needs_decision，decisions 只放 1-3 个具体分歧。',
    '4. 每个分歧必须给出至少 2 个具体可选方案，并填写 preferenceId 和 preferenceReason；系统会自动追加自定义输入项。',
    '5. 资料已经足够、没有新的拍板点时，status 才能是 ready，judgment 必须说明为什么可以开写。',
    '6. 已经拍板的内容写入 agreed，不要把同一分歧再问一遍。',
    '## 输出格式（必须严格遵守）',
    openMarker('outline_discuss'),
    DISCUSS_TEMPLATE,
    closeMarker('outline_discuss'),
    '开闭标记必须成对出现，JSON 必须完整可解析。正文里只留判断和下一步，不要输出完整大纲，也不要把协议 JSON 再抄进正文。',
  );
}

export function buildOutlineDiscussAnswers({ module, answers, agreed = [] }: { module: string; answers: Array<{ question: string; value: string }>; agreed?: OutlineDiscussAgreed[] }): string {
  const earlier = agreed.filter((a) => a.question.trim() && a.value.trim());
  return lines(
    `我已对「${module}」的分歧拍板，请继续共创讨论。`,
    '',
    '## 本次拍板',
    answers.map(pairLine),
    earlier.length > 0 && ['', '## 之前已拍板', ...earlier.map(pairLine)],
    '',
    '请把本次拍板并入 agreed，重新判断是否还有需要我拍板的创意分歧。',
    '还有分歧就继续按 outline_discuss 协议抛决策点；没有新分歧就输出 status 为 ready，说明为什么可以定稿。',
  );
}

export function buildOutlineDiscussFinalization({ module, judgment = '', agreed = [] }: { module: string; judgment?: string; agreed?: OutlineDiscussAgreed[] }): string {
  return lines(
    `共创讨论已经定稿，现在进入「${module}」的正文生成阶段。`,
    '请严格按下面已经拍板的判断和方案生成可保存的大纲正文，不要再抛分歧，不要再次等待确认。',
    `禁止再输出 ${openMarker('outline_discuss')} 协议块。${SAVE_BLOCK_LINE}`,
    judgment.trim() !== '' && ['', '## 已确认判断', judgment],
    agreed.length > 0 && ['', '## 已拍板方案', ...agreed.map(pairLine)],
  );
}

export function buildOutlinePlanStageRules(module: string, fields: readonly RequirementField[]): string {
  return lines(
    '## 本轮阶段：计划模式要素盘点',
    `本轮目标模块：${module || DEFAULT_MODULE}。本轮禁止生成大纲正文，禁止调用保存工具，禁止输出 intent_clarity。`,
    '1. 先调用 list_outlines、list_chapters、list_memories 确认可用资料，再用 read_outline、read_chapter 读取相关正文。',
    '2. 逐项盘点下面的要素清单：项目里已经写明的标 source 为 project 且 satisfied 为 true，用户已经说明的标 user，只有你自己推断的标 inferred 且 satisfied 必须为 false。',
    '3. 只要还有必填要素没满足，status 必须是 needs_input，只输出追问，不要输出 plan。',
    '4. 每个追问必须给出至少 3 个具体可选项（选项要来自已读取资料或题材惯例，不要写空泛的“其它”），系统会自动追加自定义输入项。',
    '5. 必填要素全部满足时，status 才能是 ready，并给出 plan：生成步骤、待写文件清单、生成顺序、风险和遗留问题。',
    `6. plan.files 的 targetFolder 只能用这些文件夹名：${OUTLINE_TARGET_FOLDERS.map((f) => f.folder).join('、')}；fileType 只能用 ${OUTLINE_FILE_TYPES.join('、')}。`,
    '7. 已经存在的文件必须用 append、patch 或 replace，只有新建文件才能用 create。',
    '## 要素清单',
    fields.map((f) => `- ${f.key}（${f.label}，${f.required ? '必填' : '可选'}）：${f.hint}`),
    '## 输出格式（必须严格遵守）',
    openMarker('outline_plan'),
    PLAN_TEMPLATE,
    closeMarker('outline_plan'),
    '开闭标记必须成对出现，JSON 必须完整可解析。最终回复只输出这一个协议块，不要输出其它正文。',
  );
}

export function buildOutlinePlanRequest({ module, originalRequest, requestHint }: { module: string; originalRequest?: string; requestHint?: string }): string {
  const parts = [
    `请对以下大纲请求做计划模式要素盘点：「${module}」`,
    originalRequest?.trim() ? `用户原话：${originalRequest.trim()}` : '',
    '## 本模块内容要求',
    requestHint ?? '',
    '先读取项目已有资料，判断要素齐备情况，再按 outline_plan 协议输出结果。',
    '要素没齐就只追问，不要生成正文；齐了就给出生成计划等我确认。',
    '## 输出格式（强制，违反则本轮作废）',
    '最终回复只允许包含下面这一个协议块，开闭标记必须成对出现，JSON 必须完整可解析：',
    openMarker('outline_plan'),
    PLAN_REQUEST_TEMPLATE,
    closeMarker('outline_plan'),
    '禁止只输出普通文字、Markdown 标题或表格来代替该协议块；禁止省略开闭标记。',
  ];
  return parts.filter((p) => p !== '').join('\n');
}

const elementLine = (e: OutlinePlanElement) => `- ${e.key}：${e.value}（来源：${e.source}）`;
const confirmedElements = (elements: readonly OutlinePlanElement[]) => elements.filter((e) => e.satisfied && e.value.trim() !== '');

export function buildOutlinePlanAnswers({ module, answers, collected = [] }: { module: string; answers: Array<{ key: string; label?: string; value: string }>; collected?: OutlinePlanElement[] }): string {
  const kept = confirmedElements(collected);
  return lines(
    `我已补充「${module}」的缺失要素，请继续计划模式要素盘点。`,
    '',
    '## 本次补充',
    answers.map((a) => `- ${a.label || a.key}：${a.value}`),
    kept.length > 0 && ['', '## 之前已确认的要素', ...kept.map(elementLine)],
    '',
    '请把本次补充并入 elements（source 标为 user，satisfied 标为 true），重新判断是否还有必填要素缺失。',
    '仍有缺失就继续按 outline_plan 协议追问；已经齐备就输出 status 为 ready 的生成计划。',
  );
}

export function formatOutlinePlan(plan: OutlinePlan): string {
  const sections: string[] = [];
  const section = (title: string, body: string[]) => {
    if (body.length > 0) sections.push([title, ...body].join('\n'));
  };
  section('## 方案概要', plan.summary.trim() ? [plan.summary.trim()] : []);
  section('## 生成步骤', plan.steps.map((s, i) => `${i + 1}. ${s.title}${s.detail ? `：${s.detail}` : ''}`));
  section(
    '## 待写文件',
    plan.files.map((f) => {
      const path = [f.targetFolder, f.fileName].filter((p) => p).join('/');
      const kind = [f.fileType, f.writeMode].filter((p) => p).join('、');
      return `- ${path}${kind ? `（${kind}）` : ''}`;
    }),
  );
  section('## 生成顺序', plan.order.trim() ? [plan.order.trim()] : []);
  section('## 风险', plan.risks.map((r) => `- ${r}`));
  section('## 遗留问题', plan.openQuestions.map((q) => `- ${q}`));
  return sections.join('\n\n').trim();
}

export function buildOutlinePlanConfirmed({ module, elements = [], planText }: { module: string; elements?: OutlinePlanElement[]; planText: string }): string {
  const kept = confirmedElements(elements);
  return lines(
    `生成计划已确认，现在进入「${module}」的正文生成阶段。`,
    '请严格按下面这份已确认的计划生成可保存的大纲正文，不要改写计划，不要再次输出计划或追问，不要再次等待确认。',
    `禁止再输出 ${openMarker('outline_plan')} 协议块。${SAVE_BLOCK_LINE}`,
    kept.length > 0 && ['', '## 已确认要素', ...kept.map(elementLine)],
    '',
    '=== 已确认的生成计划 ===',
    planText.trim(),
  );
}

export function buildIntentAnalysisRequest(module: string, hint: string): string {
  return lines(
    `请对以下请求进行意图分析：「生成${module}」`,
    '',
    '## 任务',
    '1. 调用 list_outlines、list_chapters、read_outline 读取已有资料',
    '2. 判断用户意图是否清晰（能否确定具体生成范围）',
    '',
    '## 本分项内容要求',
    hint,
    '',
    '## 章节类模块判定规则',
    '- 检测已有章节列表，判断是否缺失细纲',
    '- 若能确定范围（如仅3章缺细纲）→ clear',
    '- 若大范围缺细纲或无章节信息 → needs_input',
    '',
    '## 非章节类模块判定规则',
    '- 读取已有设定/角色，判断当前卷范围',
    '- 列出已有项和缺失项',
    '- 若范围明确且缺失项清晰 → clear',
    '- 若卷范围不明确 → needs_input',
    '',
    '## needs_input 时的推荐选项策略',
    '必须提供4类选项：',
    'A. 全部缺失项生成（如「生成前面缺失的细纲」）',
    'B. 基于已有内容推断（如「根据已有章节内容分析后生成后续细纲」）',
    'C. 最近范围生成（如「生成最近5-10章的细纲」）',
    'D. 自定义（由用户描述要生成的内容范围或故事方向）',
    '',
    '## 输出格式（必须严格遵守）',
    openMarker('intent_clarity'),
    INTENT_TEMPLATE,
    closeMarker('intent_clarity'),
    INTENT_MARKER_RULE,
    '',
    'clear 时：只输出上述 JSON，不生成正文。',
    'needs_input 时：只输出上述 JSON，在 question 和 options 中提供澄清问题与推荐选项。',
  );
}

export type OutlineTurnPhase = 'intent_analysis' | 'generation' | string;

export function intentPhaseRules(phase: OutlineTurnPhase | null | undefined): string {
  if (phase === 'intent_analysis') {
    return lines(
      '## 本轮阶段：意图分析',
      '本轮只判断生成范围，不生成大纲正文。最终输出必须包含且只包含一个完整协议块：',
      openMarker('intent_clarity'),
      INTENT_TEMPLATE,
      closeMarker('intent_clarity'),
      INTENT_MARKER_RULE,
    );
  }
  if (phase === 'generation') {
    return lines('## 本轮阶段：正文生成', '意图分析已经完成。直接生成可保存的大纲正文。', '禁止再次输出 intent_clarity 标记，禁止重新进入意图分析。');
  }
  return '';
}
