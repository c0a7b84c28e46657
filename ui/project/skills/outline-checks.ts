// Plain-text checks of volume and chapter outlines against their templates: no model, only the
// headings, fields, counts and tables a filled template must have. Callers show the findings or
// pass them on to a model as a list of what to fix.

export type OutlineCheckStatus = 'pass' | 'warn' | 'error';

export interface OutlineCheckItem {
  category: string;
  status: OutlineCheckStatus;
  message: string;
  details?: string[];
}

export interface ChapterOutlineValidation {
  valid: boolean;
  errors: string[];
  warnings: string[];
  items: OutlineCheckItem[];
}

export type ChapterPhaseType = 'opening' | 'development' | 'buildup' | 'turn' | 'climax' | 'resolution';

export interface ChapterPositionEntry {
  chapterNumber: number;
  type: ChapterPhaseType;
  pressureLevel: number;
  emotionIntensity: number;
  note: string;
}

export const VOLUME_OUTLINE_REQUIRED_SECTIONS = ['本卷目标', '爽点节奏', '情绪弧线', '人物弧线', '伏笔布局', '关键反转'] as const;
export const CHAPTER_OUTLINE_REQUIRED_SECTIONS = [
  '基础信息', '上层依据', '本章目标', '核心事件', '场景顺序', '结构节点', '章首钩子', '爽点设计',
  '章尾钩子', '执行约束', '人物状态', '伏笔与追踪', '待写回设定', '写作约束', 'AI写作提示',
] as const;
export const CHAPTER_PHASE_TYPES: Readonly<Record<string, ChapterPhaseType>> = {
  开场: 'opening', 发展: 'development', 铺垫: 'buildup', 转折: 'turn', 高潮: 'climax', 收束: 'resolution',
};
export const CHAPTER_TYPE_BASELINE: Readonly<Record<ChapterPhaseType, number>> = {
  opening: 10, development: 30, buildup: 25, turn: 15, climax: 15, resolution: 5,
};
/** The hook types a chapter outline's opening and ending hooks are chosen from, in the writer's
 * order (the requirement fields offer these four of each). */
export const OPENING_HOOK_TYPES = ['悬念对话开局', '闪前碎片', '倒计时开局', '神秘独白'] as const;
export const ENDING_HOOK_TYPES = ['突然揭示', '紧急危机', '未完成动作', '身份反转'] as const;
/** The chapter-position labels, in the order of the position table. */
export const CHAPTER_POSITION_LABELS: readonly string[] = Object.keys(CHAPTER_PHASE_TYPES);
const TYPE_ORDER: readonly ChapterPhaseType[] = ['opening', 'development', 'buildup', 'turn', 'climax', 'resolution'];

const CHAPTER_OUTLINE_WORDS = ['章纲', '细纲', '章节细纲', '章节计划', '本章目标', '核心事件', '场景顺序', '章尾钩子'];

export function isChapterOutlineText(text: string, name = ''): boolean {
  const haystack = `${name}\n${text}`;
  return CHAPTER_OUTLINE_WORDS.some((w) => haystack.includes(w));
}

export function readOutlineStatus(text: string): '已确认' | '草稿' | '需修改' | '未知' {
  const m = /当前状态[:：][ \t]*(已确认|草稿|需修改)/.exec(text);
  return (m?.[1] as '已确认' | '草稿' | '需修改' | undefined) ?? '未知';
}

const lines = (text: string) => text.split(/\r?\n/);
const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function isExactHeading(line: string, word: string): boolean {
  return new RegExp(`^#{1,3}\\s*${escapeRe(word)}\\s*$`).test(line.trim());
}

export function extractOutlineSection(text: string, word: string): string {
  const all = lines(text);
  const start = all.findIndex((l) => isExactHeading(l, word));
  if (start < 0) return '';
  const level = /^#+/.exec(all[start].trim())![0].length;
  const stop = new RegExp(`^#{1,${level}}\\s`);
  let end = all.length;
  for (let i = start + 1; i < all.length; i += 1) {
    if (stop.test(all[i].trim())) {
      end = i;
      break;
    }
  }
  return all.slice(start + 1, end).join('\n').trim();
}

function missing(body: string, words: readonly string[]): string[] {
  return words.filter((w) => !body.includes(w));
}

const itemLine = (word: string) => new RegExp(`^\\s*(?:[-*]\\s*)?${word}\\s*\\d+\\s*[:：]`);

function check(category: string, failing: OutlineCheckStatus, message: string, details: string[], pass: string, failed = details.length > 0): OutlineCheckItem {
  return failed ? { category, status: failing, message, details } : { category, status: 'pass', message: pass };
}

export function validateChapterOutline(text: string): ChapterOutlineValidation {
  const all = lines(text);
  const body = (w: string) => extractOutlineSection(text, w);
  const items: OutlineCheckItem[] = [];

  const absent = CHAPTER_OUTLINE_REQUIRED_SECTIONS.filter((name) => !all.some((l) => isExactHeading(l, name)));
  items.push(check('章纲必填章节', 'error', `缺少 ${absent.length} 个章纲必填章节`, absent.map((n) => `缺少「${n}」章节`), '章纲必填章节完整'));

  items.push(
    check('时间承接', 'error', '时间承接字段不完整', missing(body('基础信息'), ['时间锚点', '章内时间跨度', '与上章时间差']).map((w) => `基础信息缺少「${w}」`), '时间锚点、章内时间跨度和与上章时间差完整'),
  );

  const events = body('核心事件');
  const eventCount = lines(events).filter((l) => itemLine('事件').test(l)).length;
  const eventDetails = [
    ...(eventCount < 6 ? [`核心事件至少需要 6 条，当前检测到 ${eventCount} 条`] : []),
    ...missing(events, ['事件内容', '事件作用', '涉及人物', '因果关系', '必须写出的细节']).map((w) => `核心事件缺少「${w}」字段`),
  ];
  items.push(check('核心事件', 'error', '核心事件不完整', eventDetails, '核心事件数量和字段完整'));

  const scenes = body('场景顺序');
  const sceneLines = lines(scenes);
  let sceneCount = sceneLines.filter((l) => /^#{2,4}\s*场景\s*\d/.test(l.trim())).length;
  if (sceneCount === 0) sceneCount = sceneLines.filter((l) => itemLine('场景').test(l)).length;
  const sceneDetails = [
    ...(sceneCount < 2 || sceneCount > 4 ? [`场景顺序需要 2-4 个场景，当前检测到 ${sceneCount} 个`] : []),
    ...missing(scenes, ['场景地点', '出场人物', '场景目标', '冲突点', '关键动作', '关键对白', '情绪变化', '必须出现的信息', '禁止偏离']).map((w) => `场景顺序缺少「${w}」字段`),
  ];
  items.push(check('场景顺序', 'error', '场景顺序不完整', sceneDetails, '场景数量和字段完整'));

  items.push(check('结构节点', 'error', '结构节点不完整', missing(body('结构节点'), ['CBN', 'CPNs', 'CEN']).map((c) => `结构节点缺少 ${c}`), 'CBN、CPNs、CEN 结构节点完整'));

  const hooks = ['章首钩子', '爽点设计', '章尾钩子'].filter((n) => !body(n));
  items.push(check('钩子与爽点', 'error', '钩子或爽点缺失', hooks.map((n) => `缺少「${n}」内容`), '章首钩子、爽点设计和章尾钩子完整'));

  items.push(check('执行约束', 'error', '执行约束不完整', missing(body('执行约束'), ['必须覆盖节点', '本章禁区']).map((w) => `执行约束缺少「${w}」`), '必须覆盖节点和本章禁区完整'));

  items.push(
    check('人物状态', 'warn', '人物状态字段不完整', missing(body('人物状态'), ['主角状态', '关键配角状态', '反派/阻力方状态', '人物关系变化', '本章后人物认知变化']).map((w) => `人物状态缺少「${w}」字段`), '人物状态字段完整'),
  );

  const fore = body('伏笔与追踪');
  if (!fore) items.push({ category: '伏笔与追踪', status: 'error', message: '缺少伏笔与追踪内容' });
  else if (['无新增伏笔', '本章无新增伏笔', '无新伏笔', '本章投放伏笔', '本章回收伏笔', '本章延后处理'].some((w) => fore.includes(w))) {
    items.push({ category: '伏笔与追踪', status: 'pass', message: '伏笔处理已说明' });
  } else {
    items.push({ category: '伏笔与追踪', status: 'warn', message: '伏笔处理不明确', details: ['需要写明本章投放/回收/延后的伏笔，或明确“本章无新增伏笔”'] });
  }

  const hint = body('AI写作提示');
  const constraintDetails = [
    ...missing(body('写作约束'), ['必须遵守', '不允许改变', '不允许出现']).map((w) => `写作约束缺少「${w}」`),
    ...(['严格遵循', '不得改变', '不得自行改写'].some((w) => hint.includes(w)) ? [] : ['AI写作提示缺少严格遵循章纲的约束']),
  ];
  items.push(check('写作约束', 'error', '写作约束不完整', constraintDetails, '写作约束和 AI 写作提示完整'));

  const collect = (status: OutlineCheckStatus) => items.filter((i) => i.status === status).flatMap((i) => (i.details && i.details.length > 0 ? i.details : [i.message]));
  const errors = collect('error');
  return { valid: errors.length === 0, errors, warnings: collect('warn'), items };
}

// --- volume outlines ----------------------------------------------------------------------------

export function parseChapterPositionTable(text: string): ChapterPositionEntry[] {
  const entries: ChapterPositionEntry[] = [];
  let reading = false;
  for (const raw of lines(text)) {
    const line = raw.trim();
    if (!reading) {
      if (line.startsWith('|') && line.includes('章') && line.includes('定位') && (line.includes('压力级') || line.includes('情绪'))) reading = true;
      continue;
    }
    if (!line.startsWith('|') || line.startsWith('|---')) continue;
    const cells = line.split('|').map((c) => c.trim()).filter((c) => c !== '');
    if (cells.length < 4) continue;
    const chapter = /^\d+/.exec(cells[0]);
    const type = Object.hasOwn(CHAPTER_PHASE_TYPES, cells[1]) ? CHAPTER_PHASE_TYPES[cells[1]] : undefined;
    if (!chapter || !type) continue;
    const pressure = Number.parseInt(cells[2], 10);
    const intensity = Number.parseInt(cells[3], 10);
    entries.push({
      chapterNumber: Number(chapter[0]),
      type,
      pressureLevel: pressure >= 1 && pressure <= 5 ? pressure : 1,
      emotionIntensity: intensity >= 1 && intensity <= 10 ? intensity : 1,
      note: cells[4] ?? '',
    });
  }
  return entries;
}

const share = (count: number, n: number) => (count / n) * 100;
const oneDecimal = (v: number) => v.toFixed(1);

function clusterFindings(rows: readonly ChapterPositionEntry[]): string[] {
  const out: string[] = [];
  for (let i = 0; i + 2 < rows.length; i += 1) {
    const [a, b, c] = [rows[i], rows[i + 1], rows[i + 2]];
    if (a.type === b.type && b.type === c.type && [a, b, c].every((r) => r.emotionIntensity > 7)) {
      out.push(`第${a.chapterNumber}、${b.chapterNumber}、${c.chapterNumber}章连续3章类型相同（${a.type}）且情绪强度均>7，建议调整其中至少一章的类型或情绪强度`);
    }
  }
  return out;
}

function distributionFindings(rows: readonly ChapterPositionEntry[]): string[] {
  const n = rows.length;
  const count = (types: ChapterPhaseType[]) => rows.filter((r) => types.includes(r.type)).length;
  const out: string[] = [];
  const high = share(count(['climax', 'turn']), n);
  if (high > 30) out.push(`高压章（高潮+转折）占比 ${oneDecimal(high)}%，超过30%上限`);
  const resolution = share(count(['resolution']), n);
  if (resolution > 10) out.push(`收束章占比 ${oneDecimal(resolution)}%，超过10%上限`);
  for (const type of TYPE_ORDER) {
    const s = share(count([type]), n);
    if (Math.abs(s - CHAPTER_TYPE_BASELINE[type]) > 15) out.push(`章节类型"${type}"占比 ${oneDecimal(s)}%，与基线 ${CHAPTER_TYPE_BASELINE[type]}% 偏差超过15%`);
  }
  return [...out, ...clusterFindings(rows)];
}

// Windows run over the chapter numbers the table covers, from its first chapter to its last, so a
// table for a later volume (starting at chapter 31, say) is checked as fully as the first one.
function rhythmFindings(rows: readonly ChapterPositionEntry[]): string[] {
  const out: string[] = [];
  for (const r of rows) {
    if ((r.type === 'opening' || r.type === 'development') && r.emotionIntensity <= 3) {
      out.push(`第${r.chapterNumber}章为${r.type}类型且情绪强度仅${r.emotionIntensity}，可能存在微爽点/微好奇/期待点不足`);
    }
  }
  const numbers = rows.map((r) => r.chapterNumber);
  const first = Math.min(...numbers);
  const last = Math.max(...numbers);
  const windows = (size: number, wanted: ChapterPhaseType[], advice: string) => {
    for (let start = first; start <= last; start += size) {
      const end = Math.min(start + size - 1, last);
      const inside = rows.filter((r) => r.chapterNumber >= start && r.chapterNumber <= end);
      if (inside.length > 0 && !inside.some((r) => wanted.includes(r.type))) out.push(`第${start}-${end}${advice}`);
    }
  };
  windows(3, ['climax', 'turn'], '章区间内无高潮或转折章，建议每3章至少解决1个冲突');
  windows(7, ['climax'], '章区间内无高潮章，建议每7章至少安排1个大爽点');
  const tail = rows.slice(-3);
  if (rows.length >= 3 && tail.every((r) => r.type === 'resolution' || r.type === 'development')) {
    out.push('结尾连续3章均为收束或发展类型，缺乏期待钩子，建议在最后章节安排钩子或高潮');
  }
  return out;
}

const anyOf = (text: string, words: readonly string[]) => words.some((w) => text.includes(w));

const STRUCTURE_RULES: ReadonlyArray<readonly [readonly string[], string]> = [
  [['对标结构坐标', '结构节点', '1/4 节点'], '缺少对标结构坐标表，建议补充1/4节点、中点、3/4节点、高潮节点的章节安排'],
  [['章首钩子', '钩', '悬念', '开局'], '开篇（5-10%）缺少钩子描述，建议在卷纲中明确开篇钩子内容'],
  [['1/4', '激励事件', '格局转折', '第一转折'], '1/4位置缺少激励/格局转折描述，建议补充'],
  [['中点', '情节逆转', '关键事件'], '中点位置缺少情节逆转描述，建议补充'],
  [['3/4', '最终高潮', '推进至'], '3/4位置缺少情节转折描述，建议补充'],
  [['收束', '结尾', '卷尾'], '结尾缺少收束描述，建议补充'],
  [['下一卷', '伏笔', '未解决问题'], '结尾缺少下一卷钩子，建议补充伏笔或未解决问题'],
  [['情绪弧线', 'W形', '情绪基调'], '缺少情绪弧线描述，建议补充W形折线或其他情绪变化曲线'],
  [['爽点节奏', '爽点类型'], '缺少爽点节奏表，建议补充章节区间对应的爽点安排'],
];

function arcFindings(text: string): string[] {
  if (!anyOf(text, ['情绪弧线', 'W形', '情绪变化', '情绪基调'])) return ['缺少情绪弧线描述，无法检查情绪起伏'];
  const out: string[] = [];
  if (!anyOf(text, ['W形', '折线', '起点', '下降', '回升'])) out.push('情绪弧线未明确描述W形或其他有效形态，建议补充起点→下降→回升→再降→最终回升的路径');
  if (!anyOf(text, ['阶梯', '上升', '递增', '逐级'])) out.push('未检测到明确的阶梯上升描述，建议补充情绪强度递增路径');
  if (!anyOf(text, ['情绪强度', '情绪值', '节点', '压力级'])) out.push('情绪弧线缺少具体数值或节点描述，建议补充各阶段的情绪强度值');
  if (!anyOf(text, ['| 章 | 定位 | 压力级', '| 章 | 定位 | 情绪强度'])) out.push('缺少章节定位分布表，无法逐章追踪情绪强度变化');
  return out;
}

function foreshadowItem(text: string): OutlineCheckItem {
  const records: string[][] = [];
  let inside = false;
  for (const raw of lines(text)) {
    const line = raw.trim();
    if (/^##\s*(本卷伏笔|伏笔布局)/.test(line)) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.startsWith('## ') && !line.includes('伏笔')) {
      inside = false;
      continue;
    }
    if (line.length > 1 && line.startsWith('|') && line.endsWith('|')) {
      const cells = line.split('|').map((c) => c.trim()).filter((c) => c !== '');
      if (cells.length >= 3 && cells[0] !== 'ID' && !cells[0].startsWith('---')) records.push(cells);
    }
  }
  if (records.length === 0) return { category: '伏笔回收', status: 'pass', message: '未检测到伏笔记录' };
  const lacking = records.filter((c) => !c[3] || c[3].startsWith('['));
  if (lacking.length === 0) return { category: '伏笔回收', status: 'pass', message: '所有伏笔均有回收计划' };
  return {
    category: '伏笔回收',
    status: 'warn',
    message: `${lacking.length} 条伏笔缺少回收计划`,
    details: lacking.map((c) => `伏笔「${c[0] || '未命名伏笔'}」缺少预计回收时机`),
  };
}

const counted = (category: string, findings: string[], pass: string, unit = '个问题', failing: OutlineCheckStatus = 'warn'): OutlineCheckItem =>
  findings.length > 0 ? { category, status: failing, message: `发现 ${findings.length} ${unit}`, details: findings } : { category, status: 'pass', message: pass };

export function validateVolumeOutline(text: string): OutlineCheckItem[] {
  const items: OutlineCheckItem[] = [];
  const absent = VOLUME_OUTLINE_REQUIRED_SECTIONS.filter((name) => !new RegExp(`##\\s*${escapeRe(name)}`).test(text));
  items.push(
    absent.length > 0
      ? { category: '卷纲必填项', status: 'error', message: `缺少以下必填字段：${absent.join('、')}`, details: absent.map((n) => `缺少「${n}」章节`) }
      : { category: '卷纲必填项', status: 'pass', message: '所有必填字段均已包含' },
  );
  items.push(counted('八节点结构', STRUCTURE_RULES.filter(([words]) => !anyOf(text, words)).map(([, f]) => f), '八节点结构完整'));
  const arc = arcFindings(text);
  items.push(counted('情绪弧线', arc, '情绪弧线描述完整', '个问题', arc.length > 2 ? 'error' : 'warn'));
  const rows = parseChapterPositionTable(text);
  if (rows.length > 0) {
    items.push(counted('章节定位分布', distributionFindings(rows), '章节定位分布合理'));
    items.push(counted('爽点节律', rhythmFindings(rows), '爽点节律合理'));
    items.push(counted('相邻章情绪', clusterFindings(rows), '相邻章情绪分布合理', '处扎堆'));
  } else {
    items.push({ category: '章节定位分布', status: 'warn', message: '未解析到章节定位分布表，跳过章节级检查' });
  }
  items.push(foreshadowItem(text));
  return items;
}
