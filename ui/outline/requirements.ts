// The requirement form of a new outline: its option tables and per-channel genre lists, the genre
// taxonomy that names genres the lists do not hold, the built-in skills a genre calls for, the
// form's validation, the request text sent to the model and the record kept on the message.

export interface NovelGenerationForm {
  task: string;
  length: string;
  channel: string;
  genre: string;
  customGenre: string;
  inspiration: string;
  sellingPoints: string[];
  targets: string[];
  scale: string;
  narrative: string;
  materialSource: string;
  explicit: Partial<Record<keyof Omit<NovelGenerationForm, 'explicit'>, true>>;
}

export interface NovelGenerationRequest {
  version: 1;
  summary: string;
  details: string[];
  modelContent: string;
}

export interface OptionEntry {
  value: string;
  label: string;
}

const entries = (pairs: Array<[string, string]>): OptionEntry[] => pairs.map(([value, label]) => ({ value, label }));

export const TASK_OPTIONS = entries([
  ['newBook', '创建新书大纲'],
  ['fromExisting', '根据已有资料生成大纲'],
  ['volumeOutline', '生成卷纲'],
  ['chapterOutline', '生成章纲'],
  ['modifyOutline', '修改已有大纲/章纲'],
  ['fillMissing', '补全缺失设定'],
]);
export const LENGTH_OPTIONS = entries([
  ['long', '长篇小说'],
  ['short', '短篇小说'],
  ['mediumShort', '中短篇小说'],
  ['auto', '暂不确定，让 AI 判断'],
]);
export const CHANNEL_OPTIONS = entries([
  ['male', '男频'],
  ['female', '女频'],
  ['auto', '暂不确定，让 AI 判断'],
]);
export const NARRATIVE_OPTIONS = entries([
  ['firstPerson', '第一人称'],
  ['thirdPerson', '第三人称'],
  ['multiPov', '多视角'],
  ['auto', 'AI 根据题材推荐'],
]);
export const MATERIAL_OPTIONS = entries([
  ['none', '没有，从零开始'],
  ['project', '读取当前项目文件'],
  ['pasteLater', '有，我稍后粘贴'],
]);
export const SELLING_POINTS = ['升级变强', '打脸逆袭', '情绪拉扯', '悬疑反转', '规则破解', '家国高燃', '事业成长', '感情修复', 'AI 根据灵感推荐'] as const;
export const TARGETS = ['完整新书规划', '总纲', '卷纲', '章节规划表', '章纲', '人物小传', '世界观/设定', '伏笔表'] as const;
export const AI_RECOMMENDS_SELLING_POINT = 'AI 根据灵感推荐';

const CUSTOM_GENRE: OptionEntry = { value: 'custom', label: '其他，由我输入' };

const MALE_GENRES = entries([
  ['dushi', '都市'], ['dushi_yineng', '都市异能'], ['dushi_rixiang', '都市日常'], ['dushi_naodong', '都市脑洞'], ['xuanhuan', '玄幻'],
  ['xiuxian', '修仙'], ['xianxia', '仙侠'], ['gaowu', '高武'], ['xitongliu', '系统流'], ['guizeguaitan', '规则怪谈'], ['xuanyi', '悬疑'],
  ['xianyilingyi', '悬疑灵异'], ['wuxianliu', '无限流'], ['kehuan', '科幻'], ['moshi', '末世'], ['lishi', '历史'], ['lishi_naodong', '历史脑洞'],
  ['wenyu', '文娱娱乐圈'], ['zhibo', '直播文'], ['dianjing', '电竞'], ['zhongtian', '种田'], ['xihuan', '西幻'], ['kesulu', '克苏鲁'],
  ['heian', '黑暗题材'], ['niandai', '年代'], ['kangzhandiezhan', '抗战谍战'],
]);
const FEMALE_GENRES = entries([
  ['xianyan', '现言'], ['xianyan_naodong', '现言脑洞'], ['guyan', '古言'], ['huanxiangyanqing', '幻想言情'], ['haomenzongcai', '豪门总裁'],
  ['gongdouzhaidou', '宫斗宅斗'], ['gouxueyanqing', '狗血言情'], ['zhuiqihuozangchang', '追妻火葬场'], ['tishenwen', '替身文'],
  ['zhichanghunlian', '职场婚恋'], ['qingchuntianchong', '青春甜宠'], ['nvpinxuanyi', '女频悬疑'], ['minguoyanqing', '民国言情'],
  ['shiqing', '世情'], ['zhihuduanpian', '知乎短篇'],
]);

export const GENRES_BY_CHANNEL: Readonly<Record<'male' | 'female' | 'auto', readonly OptionEntry[]>> = {
  male: [...MALE_GENRES, CUSTOM_GENRE],
  female: [...FEMALE_GENRES, CUSTOM_GENRE],
  auto: [{ value: 'auto', label: '暂不确定，让 AI 根据灵感判断' }, ...MALE_GENRES.slice(0, 10), ...FEMALE_GENRES.slice(0, 8), { value: 'custom', label: '其他，由我输入' }],
};

export function genreOptionsForChannel(channel: string): readonly OptionEntry[] {
  return channel === 'male' || channel === 'female' ? GENRES_BY_CHANNEL[channel] : GENRES_BY_CHANNEL.auto;
}

/** The main genres of each channel, for genre values the channel's list does not hold. */
export const GENRE_TAXONOMY: Readonly<Record<'male' | 'female', { label: string; genres: ReadonlyArray<{ key: string; label: string }> }>> = {
  male: {
    label: '男频',
    genres: [
      ['xuanhuan', '玄幻'], ['xianxia', '仙侠'], ['dushi', '都市'], ['lishi', '历史'], ['junshi', '军事'], ['kehuan', '科幻'], ['youxi', '游戏'],
      ['lingyi', '悬疑灵异'], ['wuxia', '武侠'], ['xianshi', '现实'], ['zhutian', '诸天无限'], ['qihuan', '奇幻'], ['tiyu', '体育'],
      ['erciyuan', '二次元'], ['qingxiaoshuo', '轻小说'], ['gaoxiao', '搞笑'], ['duanpian', '短篇'], ['qita', '其他'],
    ].map(([key, label]) => ({ key, label })),
  },
  female: {
    label: '女频',
    genres: [
      ['gudaiyanqing', '古代言情'], ['xiandaiyanqing', '现代言情'], ['xianxiaqingyuan', '仙侠奇缘'], ['langmanqingchun', '浪漫青春'],
      ['tuili', '悬疑推理'], ['kehuanmoshihou', '科幻末世'], ['youxi', '游戏竞技'], ['tongren', '同人衍生'], ['xuanhuanyanqing', '玄幻言情'],
      ['xianshishenghuo', '现实生活'], ['qihuanyanqing', '奇幻言情'], ['wuxiaqingyuan', '武侠情缘'], ['tiyujingji', '体育竞技'],
      ['erciyuan_nv', '二次元'], ['qingxiaoshuo_nv', '轻小说'], ['gaoxiao_nv', '搞笑'], ['duanpian_nv', '短篇'], ['qita', '其他'],
    ].map(([key, label]) => ({ key, label })),
  },
};

export function genreLabel(form: Pick<NovelGenerationForm, 'channel' | 'genre' | 'customGenre'>): string {
  if (form.genre === 'custom') return form.customGenre.trim() || '其他';
  const listed = genreOptionsForChannel(form.channel).find((g) => g.value === form.genre);
  if (listed) return listed.label;
  if (form.channel === 'male' || form.channel === 'female') return GENRE_TAXONOMY[form.channel].genres.find((g) => g.key === form.genre)?.label ?? form.genre;
  return form.genre;
}

// --- skills ----------------------------------------------------------------------------------------

export const BASE_REQUIREMENT_SKILLS = ['outline-master-builder', 'story-plot-seed', 'story-selling-point', 'story-goal-ladder'] as const;

export interface GenreSkillRoute {
  route: string;
  genres: readonly string[];
  skills: readonly string[];
}

export const GENRE_SKILL_ROUTES: readonly GenreSkillRoute[] = [
  { route: 'male-xuanhuan-xianxia', genres: ['xuanhuan', 'xiuxian', 'xianxia', 'gaowu'], skills: ['world-rules', 'power-system', 'faction-system', 'map-progression'] },
  { route: 'female-xuanhuan-fantasy', genres: ['huanxiangyanqing'], skills: ['relationship-emotion', 'world-rules', 'power-system'] },
  { route: 'male-urban-highmartial', genres: ['dushi', 'dushi_yineng', 'dushi_rixiang'], skills: ['power-system', 'map-progression', 'combat-action'] },
  { route: 'male-urban-system', genres: ['dushi_naodong', 'xitongliu'], skills: ['idea-market-positioning', 'power-system'] },
  { route: 'rule-mystery-suspense', genres: ['guizeguaitan', 'xuanyi', 'xianyilingyi'], skills: ['world-rules', 'foreshadowing-suspense', 'map-progression'] },
  { route: 'male-infinite-sci-fi-apocalypse', genres: ['wuxianliu', 'kehuan', 'moshi'], skills: ['world-rules', 'foreshadowing-suspense', 'map-progression'] },
  { route: 'male-history-alt-history', genres: ['lishi', 'lishi_naodong', 'kangzhandiezhan', 'niandai'], skills: ['idea-market-positioning', 'supporting-cast'] },
  { route: 'entertainment-livestream-esports', genres: ['wenyu', 'zhibo', 'dianjing'], skills: ['idea-market-positioning', 'dialogue-emotion'] },
  { route: 'farming-business-adventure', genres: ['zhongtian'], skills: ['faction-system', 'map-progression'] },
  { route: 'western-fantasy-cosmic-dark', genres: ['xihuan', 'kesulu', 'heian'], skills: ['world-rules', 'foreshadowing-suspense'] },
  { route: 'female-modern-romance', genres: ['xianyan', 'xianyan_naodong'], skills: ['relationship-emotion', 'dialogue-emotion'] },
  { route: 'female-rich-family-ceo', genres: ['haomenzongcai'], skills: ['relationship-emotion', 'dialogue-emotion'] },
  { route: 'female-chasing-wife', genres: ['zhuiqihuozangchang', 'gouxueyanqing'], skills: ['relationship-emotion', 'foreshadowing-suspense'] },
  { route: 'female-substitute-romance', genres: ['tishenwen'], skills: ['relationship-emotion', 'foreshadowing-suspense'] },
  { route: 'female-house-palace', genres: ['guyan', 'gongdouzhaidou'], skills: ['faction-system', 'supporting-cast'] },
  { route: 'female-workplace-youth-sweet', genres: ['zhichanghunlian', 'qingchuntianchong'], skills: ['relationship-emotion', 'dialogue-emotion'] },
  { route: 'female-mystery-republic', genres: ['nvpinxuanyi', 'minguoyanqing'], skills: ['foreshadowing-suspense', 'relationship-emotion'] },
  { route: 'family-drama-short', genres: ['shiqing'], skills: ['short-form-drafting', 'character-design'] },
  { route: 'zhihu-short', genres: ['zhihuduanpian'], skills: ['short-form-drafting', 'foreshadowing-suspense'] },
];

export function selectRequirementSkills(form: Pick<NovelGenerationForm, 'genre' | 'targets' | 'length'>): string[] {
  const chosen = new Set<string>(BASE_REQUIREMENT_SKILLS);
  const route = GENRE_SKILL_ROUTES.find((r) => r.genres.includes(form.genre));
  if (route) [route.route, ...route.skills].forEach((s) => chosen.add(s));
  else ['idea-market-positioning', 'character-design'].forEach((s) => chosen.add(s));
  if (form.targets.some((t) => t.includes('章纲'))) ['outline-final-assembler', 'protagonist-plot-fit'].forEach((s) => chosen.add(s));
  if (form.length === 'short' || form.length === 'mediumShort') chosen.add('short-form-drafting');
  return [...chosen];
}

// --- validation, request text and record -------------------------------------------------------------

/**
 * The longest story idea the wizard takes. Past it the prompt budget would cut the system prompts
 * to a few characters to keep the paste, and the paste would also be embedded for retrieval whole;
 * a long draft belongs in the project, referenced with @.
 */
export const INSPIRATION_MAX_CHARS = 20_000;

export function validateNovelGenerationForm(form: NovelGenerationForm): string | null {
  if (!form.inspiration.trim()) return '请先填写故事灵感或处理要求。';
  const length = [...form.inspiration.trim()].length;
  if (length > INSPIRATION_MAX_CHARS) {
    return `故事灵感或处理要求过长（${length.toLocaleString('zh-CN')} 字），请精简到 ${INSPIRATION_MAX_CHARS.toLocaleString('zh-CN')} 字以内；长篇资料请先导入项目，再用 @ 引用。`;
  }
  if (form.genre === 'custom' && !form.customGenre.trim()) return '请选择题材或填写自定义题材。';
  if (form.targets.length === 0) return '请至少选择一个生成目标。';
  return null;
}

/** The label of a value in its table; a value the table does not hold shows as itself. */
export const optionLabel = (table: readonly OptionEntry[], value: string) => table.find((o) => o.value === value)?.label ?? value;

const WORKFLOW_RULES = [
  '1. 充分性闸门：先判断是否已经具备篇幅、频道、题材、故事灵感、核心卖点、作品规模、主要人物方向、世界观/背景方向、预期章节结构这些必要信息。',
  '2. 信息不足时，只追问最关键的缺失项，不要生成完整大纲，不要调用保存工具。',
  '3. 如果信息足够，请给出生成方案并询问用户是否确认开始生成。',
  '4. 方案阶段只输出生成方案、文件清单、保存位置和生成顺序；用户确认前不得生成完整文件，不得写入文件。',
  '5. 长篇小说必须先卷后章：先生成核心设定、总纲、卷节拍表、卷时间线和卷纲，再生成章纲。',
  '6. 章纲采用滚动章纲方式生成：优先生成前 10 章或用户指定范围，后续根据已确认内容继续补齐，不一次性强行铺完整本。',
  '7. 章纲生成后必须进行质量检查，检查核心事件、场景顺序、CBN/CPNs/CEN、时间承接、钩子、伏笔、人物状态、必须覆盖节点和本章禁区。',
  '8. 生成过程中新增的人物、势力、世界观规则、伏笔、地图地点和状态变化，先进入新增设定写回清单，等待用户确认后再分类保存。',
];

export function buildNovelGenerationRequestText(form: NovelGenerationForm, { mode }: { mode?: string } = {}): string {
  const out = [
    '用户已提交小说生成需求：',
    '',
    `- 任务：${optionLabel(TASK_OPTIONS, form.task)}`,
    `- 篇幅：${optionLabel(LENGTH_OPTIONS, form.length)}`,
    `- 频道：${optionLabel(CHANNEL_OPTIONS, form.channel)}`,
    `- 题材：${genreLabel(form)}`,
    `- 故事灵感/处理要求：${form.inspiration.trim()}`,
    `- 核心卖点：${form.sellingPoints.length > 0 ? form.sellingPoints.join('、') : AI_RECOMMENDS_SELLING_POINT}`,
    `- 生成目标：${form.targets.join('、')}`,
    `- 作品规模：${form.scale.trim() || 'AI 根据篇幅和题材推荐'}`,
    `- 叙事要求：${optionLabel(NARRATIVE_OPTIONS, form.narrative)}`,
    `- 已有资料：${optionLabel(MATERIAL_OPTIONS, form.materialSource)}`,
  ];
  if (mode === 'fast') {
    out.push('', '请根据以上需求直接生成可保存的大纲正文，不要进入需求分析、意图分析或多 Agent 编排，不要等待用户确认后再写。');
  } else {
    out.push(
      '',
      '## 本次优先调用 Skill',
      '请优先使用以下 RovizUze Skill 进行需求分析、题材判断和大纲生成，不要输出 Skill 说明：',
      ...selectRequirementSkills(form).map((s, i) => `${i + 1}. ${s}`),
      '',
      '## 固定工作流',
      '请先分析该需求，判断还缺少哪些必要信息。',
      ...WORKFLOW_RULES,
    );
  }
  return out.join('\n');
}

export function buildNovelGenerationRequest(form: NovelGenerationForm, modelContent: string): NovelGenerationRequest {
  const e = form.explicit;
  const details: string[] = [];
  if (e.task) details.push(`生成任务：${optionLabel(TASK_OPTIONS, form.task)}`);
  if (e.length) details.push(`篇幅类型：${optionLabel(LENGTH_OPTIONS, form.length)}`);
  if (e.channel) details.push(`频道方向：${optionLabel(CHANNEL_OPTIONS, form.channel)}`);
  if (e.genre || e.customGenre) details.push(`题材类型：${genreLabel(form)}`);
  if (form.inspiration.trim()) details.push(`故事灵感/处理要求：${form.inspiration.trim()}`);
  if (e.sellingPoints && form.sellingPoints.length > 0) details.push(`核心卖点：${form.sellingPoints.join('、')}`);
  if (e.targets && form.targets.length > 0) details.push(`生成目标：${form.targets.join('、')}`);
  if (e.scale && form.scale.trim()) details.push(`作品规模：${form.scale.trim()}`);
  if (e.narrative) details.push(`叙事要求：${optionLabel(NARRATIVE_OPTIONS, form.narrative)}`);
  if (e.materialSource) details.push(`已有资料：${optionLabel(MATERIAL_OPTIONS, form.materialSource)}`);
  return {
    version: 1,
    summary: `${optionLabel(TASK_OPTIONS, form.task)} · ${genreLabel(form)} · ${form.targets.join('、')}`,
    details,
    modelContent,
  };
}

export function isNovelGenerationRequest(v: unknown): v is NovelGenerationRequest {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Record<string, unknown>;
  return r.version === 1 && typeof r.summary === 'string' && typeof r.modelContent === 'string' && Array.isArray(r.details) && r.details.every((d) => typeof d === 'string');
}

export function defaultNovelGenerationForm(): NovelGenerationForm {
  return {
    task: 'newBook',
    length: 'long',
    channel: 'male',
    genre: GENRES_BY_CHANNEL.male[0]?.value ?? 'custom',
    customGenre: '',
    inspiration: '',
    sellingPoints: [AI_RECOMMENDS_SELLING_POINT],
    targets: ['完整新书规划', '章纲'],
    scale: '',
    narrative: 'thirdPerson',
    materialSource: 'none',
    explicit: {},
  };
}
