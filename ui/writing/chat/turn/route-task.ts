// Which task a writer's chat message asks for: seventeen intents scored by local text rules, the
// chapter it names, and the texts tied to the route (labels, the per-intent instruction and the
// outline-locating protocol that chapter-writing turns carry). No model is called here.

export type TaskIntent =
  | 'write_chapter'
  | 'continue_chapter'
  | 'rewrite_chapter'
  | 'polish_chapter'
  | 'review_chapter'
  | 'lint_chapter'
  | 'generate_outline'
  | 'search_plot'
  | 'extract_memory'
  | 'character_query'
  | 'foreshadowing_query'
  | 'timeline_query'
  | 'setting_query'
  | 'story_framework_generate'
  | 'multi_agent_simulate'
  | 'character_interview'
  | 'general_chat';

export interface TaskRoute {
  intent: TaskIntent | string;
  confidence: number;
  chapterNumber?: number;
  extractedParams?: { chapterNumber?: string };
  modifyFamily: boolean;
}

const CH = '(?:第\\s*(?:\\d+|[一二三四五六七八九十百〇零两]+)|(?:1[1-9]|[2-9]\\d|[1-9]\\d{2,}))\\s*章';
const re = (source: string, flags = '') => new RegExp(source.replace(/CH/g, CH), flags);

interface IntentRule {
  intent: TaskIntent;
  label: string;
  weight: number;
  instruction: string;
  patterns: RegExp[];
  keywords: string[];
}

const rule = (intent: TaskIntent, label: string, weight: number, instruction: string, patterns: string[], keywords: string[]): IntentRule => ({
  intent,
  label,
  weight,
  instruction,
  patterns: patterns.map((p) => re(p)),
  keywords,
});

const RULES: readonly IntentRule[] = [
  rule('write_chapter', '章节生成', 10, '用户要求生成新章节。请根据上下文包中的大纲、人物状态和伏笔状态，生成完整的章节正文。注意保持人设一致，结尾留有钩子。', [
    '^(写|编写|生成|创作|撰写)\\s*(CH|新章节|下一章)',
    '^(开始|帮我)(写|编写|创作|生成)\\s*(CH|章节)',
    '生成\\s*(CH|新的?一?章)',
    '写\\s*CH',
    '(根据|按照).*(CH).*(章纲|大纲|细纲).*(生成|写|创作|撰写).*(正文|章节)?',
    '(根据|按照).*(章纲|大纲|细纲).*(生成|写|创作|撰写).*(正文|章节)',
  ], ['写章节', '生成章节', '创作章节', '新章节', '写第', '章纲生成正文']),
  rule('continue_chapter', '章节续写', 12, '用户要求续写当前章节。请从上一段结尾处自然衔接，保持风格、节奏一致，不要重复已有内容。', [
    '^(继续|续写|接着写|往下写)',
    '(继续|续)(写|创作)\\s*(CH|当前|这一?章|下去)',
    '继续\\s*(生成|写|创作|撰写)\\s*(CH|下一章|当前|这一?章|正文|章节)?',
    '接着(写|往下)',
  ], ['续写', '继续写', '继续生成', '接着写', '往下写', '继续创作']),
  rule('rewrite_chapter', '章节改写', 9, '用户要求改写章节内容。请根据用户的修改要求重写指定段落，保持整体连贯性。', [
    '^(改写|重写|重新写)\\s*(CH|这一段|这段|这一?章)',
    '(改写|重写|重新)(写|创作)\\s*(CH|这)',
    '把.+(改|重写|换一种写法)',
  ], ['改写', '重写', '重新写', '换一种写法']),
  rule('polish_chapter', '章节润色', 9, '用户要求润色章节。请在保持剧情不变的前提下，优化文笔、增强节奏感和画面感。', [
    '^(润色|优化|美化|修饰|精修)',
    '(润色|优化|精修)\\s*(一下|这段|这一?章|CH)',
    '让.+(更|节奏更紧|文笔更好|更流畅)',
    '帮我.+(润色|优化)',
  ], ['润色', '优化', '精修', '修饰', '更流畅', '文笔']),
  rule('review_chapter', 'AI 审稿', 9, '用户要求审稿。请按照17项审稿维度逐一检查，输出结构化的审稿结果 JSON 数组。', [
    '^(审稿|审阅|检查|审核)\\s*(CH|这一?章|当前)',
    '(帮我|请)(审稿|审阅|检查)',
    '有没有.*(人设崩坏|矛盾|问题|错误)',
    '检查.*(人设|时间线|伏笔|连贯)',
  ], ['审稿', '审阅', '人设崩坏', '矛盾检查']),
  rule('lint_chapter', '连贯性检查', 8, '用户要求连贯性检查。请检查人设、时间线、伏笔、角色认知等维度的一致性，输出结构化检查结果。', [
    '^(连贯性检查|崩坏检查|一致性检查)',
    '(检查|查看).*(连贯|一致|崩坏|时间线错误|地点错误)',
    '有没有.*(时间线|地点|能力体系).*(错误|问题|矛盾)',
  ], ['连贯性检查', '崩坏检查', '时间线错误', '一致性']),
  rule('generate_outline', '大纲生成', 9, '用户要求生成大纲。请根据题材和规模生成结构化的大纲，包含分卷计划、人物设定、伏笔计划。', [
    '^(生成|创建|写)\\s*(大纲|总大纲|分卷大纲|细纲)',
    '(生成|帮我写|创建)\\s*(第?\\s*\\d*\\s*卷?\\s*大纲|细纲)',
    '(大纲|细纲)\\s*(生成|创建)',
  ], ['生成大纲', '创建大纲', '写大纲', '细纲', '分卷大纲']),
  rule('search_plot', '剧情搜索', 7, '用户要求搜索剧情。请根据检索结果回答用户关于剧情内容的问题。', [
    '^(搜索|查找|找|查)\\s*(剧情|情节|伏笔|人物|事件)',
    '(找|搜|查).*(之前|前面|历史|出现过|提到过)',
    '哪一?章.*(提到|出现|发生)',
  ], ['搜索', '查找', '找一下', '哪章提到', '什么时候出现']),
  rule('extract_memory', '章节摄取', 8, '用户要求提取章节记忆。请从章节正文中提取结构化信息（摘要、人物、事件、伏笔等）。', [
    '^(提取|摄取|生成快照|章节摄取)',
    '(提取|摄取|生成)\\s*(记忆|快照|章节信息)',
    '重新(提取|生成)\\s*(快照|记忆)',
  ], ['提取记忆', '生成快照', '章节摄取', '重新提取']),
  rule('character_query', '人物查询', 7, '用户在查询人物信息。请先用本地工具（load_context / read_memory 等）查人物状态与认知；若本地无对应实体或信息不足，主动调用 web_search，必要时再 read_web_page，再据此回答。', [
    '^(.{1,6})(现在|目前|当前)\\s*(在哪|状态|怎么样|情况)',
    '(谁|哪些人物)\\s*(出场|出现|在场)',
    '(.{1,6})(知道|不知道|了解|认识)\\s*(什么|谁|哪些)',
  ], ['人物状态', '在哪里', '知道什么', '不知道什么', '出场人物']),
  rule('foreshadowing_query', '伏笔查询', 8, '用户在查询伏笔状态。请列出当前所有伏笔及其状态（已埋设/推进中/已回收）。', [
    '^(伏笔|还有哪些伏笔|未回收的伏笔)',
    '(还没|未)(回收|解决|揭示)的?(伏笔|悬念|线索)',
    '伏笔.*(状态|进度|回收)',
  ], ['伏笔', '未回收', '悬念', '线索', '回收进度']),
  rule('timeline_query', '时间线查询', 7, '用户在查询时间线。请根据时间线数据回答当前时间进展。', [
    '^(时间线|当前时间|现在是什么时候)',
    '(时间线|时间)\\s*(是|到了|进展到)',
    '现在(是|到了)\\s*(什么时候|哪一天|第几天)',
  ], ['时间线', '什么时候', '第几天', '时间进展']),
  rule('setting_query', '设定查询', 6, '用户在查询设定信息。请先用本地工具查正史设定与世界观；若本地无对应实体或信息不足，主动调用 web_search，必要时再 read_web_page，再据此回答。', [
    '^(设定|世界观|规则|正史)',
    '(什么|哪些)\\s*(设定|规则|正史)',
    '(.{1,8})的?(设定|属性|能力|特点)',
  ], ['设定', '世界观', '正史', '规则', '能力体系']),
  rule('story_framework_generate', '故事框架生成', 10, '用户要求生成故事框架。请跳转到剧情推演室进行框架生成。', [
    '^(生成|创建|写).*(故事框架|剧情框架)',
    '^(故事框架|剧情框架).*(生成|创建)',
  ], ['故事框架', '剧情框架', '生成框架']),
  rule('multi_agent_simulate', '多智能体推演', 10, '用户要求多智能体推演。请跳转到剧情推演室进行推演。', [
    '^(推演|推演一下|推演剧情|推演剧情走向|多智能体推演)',
    '(推演剧情|推演一下|多智能体推演|剧情走向)',
  ], ['推演剧情', '多智能体推演', '剧情走向', '推演一下', '推演剧情走向']),
  rule('character_interview', '角色采访', 10, '用户要求角色采访。请跳转到剧情推演室进行角色采访。', [
    '^(角色采访|采访角色|问角色)',
    '(角色采访|采访角色|问角色)',
  ], ['角色采访', '采访角色', '问角色']),
];

const RULE_BY_INTENT = new Map<string, IntentRule>(RULES.map((r) => [r.intent, r]));

export const WRITING_INTENTS: readonly string[] = ['write_chapter', 'continue_chapter', 'rewrite_chapter', 'polish_chapter'];
const MODIFY_FAMILY = new Set(['rewrite_chapter', 'polish_chapter', 'review_chapter', 'lint_chapter']);
export const STORY_SIMULATION_INTENTS: readonly string[] = ['story_framework_generate', 'multi_agent_simulate', 'character_interview'];
export const CHAPTER_ROUTE_INTENTS: readonly string[] = [...WRITING_INTENTS, 'generate_outline'];
export const QUERY_INTENTS: readonly string[] = ['search_plot', 'character_query', 'foreshadowing_query', 'timeline_query', 'setting_query'];

export function isWritingIntent(intent: string | null | undefined): boolean {
  return !!intent && WRITING_INTENTS.includes(intent);
}

export function intentLabel(intent: string): string {
  if (intent === 'general_chat') return '一般对话';
  return RULE_BY_INTENT.get(intent)?.label ?? '未知';
}

// --- numbers --------------------------------------------------------------------------------------

const NUMERAL_DIGITS: Record<string, number> = { 零: 0, 一: 1, 二: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9 };

/** Chinese numerals as chapter headings use them: 十二, 二十, 一百零五, or 一二 / 二〇二 read digit by digit. */
export function chineseNumeralValue(text: string): number | null {
  const chars = [...text.replace(/两/g, '二').replace(/〇/g, '零')];
  if (chars.length === 0) return null;
  if (!chars.includes('十') && !chars.includes('百')) {
    if (chars.some((c) => !(c in NUMERAL_DIGITS))) return null;
    return Number(chars.map((c) => NUMERAL_DIGITS[c]).join(''));
  }
  let total = 0;
  let held: number | null = null;
  for (const c of chars) {
    if (c in NUMERAL_DIGITS) held = NUMERAL_DIGITS[c];
    else if (c === '百') {
      total += (held || 1) * 100;
      held = null;
    } else if (c === '十') {
      total += (held || 1) * 10;
      held = null;
    } else return null;
  }
  return total + (held ?? 0);
}

const NEXT_CHAPTER_WORDS = ['下一章', '下1章', '下章', '新一章', '新的一章'];

export function isNextChapterMessage(text: string): boolean {
  const compact = text.replace(/\s+/g, '');
  return NEXT_CHAPTER_WORDS.some((w) => compact.includes(w));
}

const NAMED_CHAPTER = /(?:第(\d+|[一二三四五六七八九十百〇零两]+)|(1[1-9]|[2-9]\d|[1-9]\d{2,}))章/g;

function namesChapterAboveThree(compact: string): boolean {
  for (const m of compact.matchAll(NAMED_CHAPTER)) {
    const raw = m[1] ?? m[2];
    const n = /^\d+$/.test(raw) ? Number(raw) : chineseNumeralValue(raw);
    if (n !== null && n > 3) return true;
  }
  return false;
}

const OPENING_PATTERNS = [
  /生成前三章/,
  /写前三章/,
  /黄金三章/,
  /第一章/,
  /第\s*1\s*章/,
  /开篇章节/,
  /小说开头/,
  /(生成|写|创作|撰写)\s*(第二章|第\s*2\s*章|第\s*二\s*章)/,
  /(生成|写|创作|撰写)\s*(第三章|第\s*3\s*章|第\s*三\s*章)/,
];
const OPENING_PHRASE = /(写|生成|创作|撰写|开始)(一?个)?(小说)?(开篇|开局|首章|开头)/;

function isOpeningPhrase(text: string, compact: string): boolean {
  if (OPENING_PHRASE.test(compact)) return true;
  return [...text].length <= 12 && ['开篇', '开局', '首章', '小说开头'].some((w) => text.includes(w));
}

/** The golden-three-chapters route: null when the message is not an opening request, else its chapter (when known). */
function openingRequest(text: string): { chapter?: number } | null {
  const compact = text.replace(/\s+/g, '');
  if (isNextChapterMessage(text) || namesChapterAboveThree(compact)) return null;
  const phrase = isOpeningPhrase(text, compact);
  if (!phrase && !OPENING_PATTERNS.some((p) => p.test(text))) return null;
  const digit = /第\s*([123])\s*章/.exec(text);
  if (digit) return { chapter: Number(digit[1]) };
  if (/首章|第一章|第\s*1\s*章|开篇章节|小说开头|生成前三章|写前三章|黄金三章/.test(text)) return { chapter: 1 };
  if (/第二章|第\s*二\s*章/.test(text)) return { chapter: 2 };
  if (/第三章|第\s*三\s*章/.test(text)) return { chapter: 3 };
  return phrase ? { chapter: 1 } : {};
}

const NUMBER_PATTERNS: ReadonlyArray<[RegExp, boolean]> = [
  [/第\s*(\d+)\s*章/, false],
  [/第\s*([一二三四五六七八九十百〇零两]+)\s*章/, true],
  [/((?:1[1-9]|[2-9]\d|[1-9]\d{2,}))\s*章/, false],
  [/chapter\s*(\d+)/i, false],
  [/ch\.?\s*(\d+)/i, false],
];

function extractChapterNumber(text: string, opening: { chapter?: number } | null): number | undefined {
  if (isNextChapterMessage(text)) return undefined;
  if (opening?.chapter) return opening.chapter;
  for (const [pattern, numeral] of NUMBER_PATTERNS) {
    const m = pattern.exec(text);
    if (!m) continue;
    const n = numeral ? chineseNumeralValue(m[1]) : Number(m[1]);
    return n !== null && Number.isFinite(n) && n > 0 ? n : undefined;
  }
  return undefined;
}

function withChapter(route: TaskRoute, chapter: number | undefined): TaskRoute {
  return chapter ? { ...route, chapterNumber: chapter, extractedParams: { chapterNumber: String(chapter) } } : route;
}

export function routeTask(message: string): TaskRoute {
  const text = message.trim();
  if (!text) return { intent: 'general_chat', confidence: 1, modifyFamily: false };
  const opening = openingRequest(text);
  if (opening) return withChapter({ intent: 'write_chapter', confidence: 1, modifyFamily: false }, opening.chapter);
  let best: IntentRule | null = null;
  let bestScore = 0;
  for (const r of RULES) {
    let score = r.patterns.some((p) => p.test(text)) ? r.weight : 0;
    if (r.keywords.some((k) => text.includes(k))) score += 0.6 * r.weight;
    if (score > bestScore) {
      best = r;
      bestScore = score;
    }
  }
  const chapter = extractChapterNumber(text, null);
  if (!best) return withChapter({ intent: 'general_chat', confidence: 0.5, modifyFamily: false }, chapter);
  return withChapter({ intent: best.intent, confidence: Math.min(bestScore / 16, 1), modifyFamily: MODIFY_FAMILY.has(best.intent) }, chapter);
}

// --- texts of the route ---------------------------------------------------------------------------

export function intentInstructionBlock(route: TaskRoute): string {
  const r = RULE_BY_INTENT.get(route.intent);
  if (!r) return '';
  const lines = ['', '## 任务类型识别', `意图：${r.label}（置信度 ${Math.round(route.confidence * 100)}%）`, `指令：${r.instruction}`];
  if (isWritingIntent(route.intent) && route.chapterNumber) {
    lines.push(`本次写作目标：第 ${route.chapterNumber} 章。`);
    lines.push('写正文前先 list_outlines（可传 chapterNumber），再按文件夹分流（优先；旧 type 仅兼容）并用 read_outline 读正文，确认对应该章的大纲后再写。');
  }
  lines.push('');
  return lines.join('\n');
}

export const OUTLINE_PROTOCOL_HEADING = '## 大纲定位协议（写章节前必须遵守）';

export function outlineLocatingProtocol(targetChapter?: number | null): string {
  return [
    OUTLINE_PROTOCOL_HEADING,
    '',
    targetChapter && targetChapter > 0
      ? `本次写作目标：第 ${targetChapter} 章。后续找大纲必须以该章号为准。`
      : '写作前必须先明确本次要写的目标章号 N（可从任务路由、list_chapters 的最新章+1，或用户明示获得）。',
    '1. 调用 list_outlines 查看全部大纲候选；优先扫 folder（大纲 / 设定 / 章纲 / 卷纲 / 人物小传等），不要只盯卷纲文件名。',
    '2. 按文件夹分流（主路径；新项目默认无 type）：',
    '   - 大纲：总纲与索引入口；先读索引，找到必须遵守的规则文档和分卷入口，它通常不是本章的剧情大纲。',
    '   - 设定：硬约束与运行机制；写正文前读与本次任务相关的设定，不得按章号匹配设定，也不得把设定当成卷纲。',
    '   - 章纲：本章大纲的主要候选；必须用 read_outline 读正文并定位到目标章节。',
    '   - 卷纲：分卷候选；确认目标章节落在该卷范围内后再读。',
    '   - 人物小传 / 伏笔 / 组织：辅助资料，不是本章大纲。',
    '3. 兼容（非强制）：若几乎无标准文件夹、却有旧 frontmatter type，可参考 overview≈大纲、concept≈设定、outline≈卷纲/章纲；不要求新项目补 type。',
    '4. 文件夹与 type 都缺失时，必须读正文判断是卷纲、章纲、设定还是清单；禁止只看文件名就选定。',
    '5. 确认对应该章的大纲，并已知相关 大纲/设定（或旧 overview/concept）约束后，必须调用 run_chapter_workflow；禁止直接输出终稿正文。',
    '禁止只凭文件名猜测分卷；禁止把设定/人物小传（或旧 concept/overview）当成章节剧情大纲；禁止在未查看 大纲/设定 的情况下只读一份卷纲就开写。',
  ].join('\n');
}

export function splitOutlineProtocol(rules: string, targetChapter?: number | null): { stableRules: string; dynamicRules: string } {
  const protocol = outlineLocatingProtocol(targetChapter);
  const at = rules.indexOf(protocol);
  if (at < 0) return { stableRules: rules, dynamicRules: '' };
  const rest = (rules.slice(0, at) + rules.slice(at + protocol.length)).replace(/\n{3,}/g, '\n\n').trim();
  return { stableRules: rest, dynamicRules: protocol };
}

export function stripOutlineProtocol(text: string): string {
  const at = text.indexOf(OUTLINE_PROTOCOL_HEADING);
  if (at < 0) return text;
  let start = at;
  while (start > 0 && text[start - 1] === '\n') start -= 1;
  const after = text.slice(at + OUTLINE_PROTOCOL_HEADING.length);
  const next = /\n## /.exec(after);
  const end = next ? at + OUTLINE_PROTOCOL_HEADING.length + next.index : text.length;
  return (text.slice(0, start) + text.slice(end)).replace(/\n{3,}/g, '\n\n').trim();
}
