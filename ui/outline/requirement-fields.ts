// What plan mode inventories before it writes a plan: one list of requirement fields per scope of
// the requested module (the whole book, a volume, chapters, or one section such as characters),
// each with the options offered when the model gives none.
import { CHAPTER_POSITION_LABELS, ENDING_HOOK_TYPES, OPENING_HOOK_TYPES, VOLUME_OUTLINE_REQUIRED_SECTIONS } from '../project/skills/outline-checks';
import type { RequirementField } from './protocols';
import { findOutlineModule } from './outline-modules';
import { CHANNEL_OPTIONS, GENRES_BY_CHANNEL, LENGTH_OPTIONS, NARRATIVE_OPTIONS, SELLING_POINTS } from './requirements';

export type RequirementScope = 'story' | 'volume' | 'chapter' | 'section';

const has = (name: string, words: string[]) => words.some((w) => name.includes(w));

export function requirementScope(module: string): RequirementScope {
  if (has(module, ['章纲', '章节细纲', '章节大纲', '细纲', '章节规划'])) return 'chapter';
  if (has(module, ['卷纲', '分卷大纲', '卷节拍'])) return 'volume';
  if (has(module, ['新书', '完整新书规划', '故事大纲', '总纲', '全书'])) return 'story';
  return 'section';
}

export const COMMON_FALLBACK_OPTIONS = ['沿用项目里已有的设定', '由 AI 根据已读取资料推断', '我来补充具体描述'];

const field = (key: string, label: string, hint: string, fallbackOptions: readonly string[], required = true): RequirementField => ({ key, label, hint, required, fallbackOptions: [...fallbackOptions] });
const labels = (table: ReadonlyArray<{ label: string }>) => table.map((o) => o.label);

function storyFields(): RequirementField[] {
  return [
    field('length', '篇幅', '长篇、中短篇还是短篇，决定卷章规模。', labels(LENGTH_OPTIONS)),
    field('channel', '频道', '男频还是女频，决定爽点结构和读者预期。', labels(CHANNEL_OPTIONS)),
    field('genre', '题材', '具体题材标签，决定套路模型和可调用 Skill。', labels(GENRES_BY_CHANNEL.auto.filter((g) => g.value !== 'custom').slice(0, 6))),
    field('inspiration', '故事灵感', '一句话核心创意或处理要求，是整本书的起点。', ['延续项目里已有的灵感设定', '由 AI 根据题材推荐一个灵感方向', '我来补充具体灵感']),
    field('sellingPoints', '核心卖点', '主打的爽点类型，决定情绪节奏和兑现节点。', SELLING_POINTS),
    field('scale', '作品规模', '预计总字数与卷数，决定阶段目标拆分粒度。', ['100 万字以上长篇', '50-100 万字中长篇', '30 万字以内']),
    field('characterDirection', '主要人物方向', '主角身份处境与关键配角阵容方向。', ['沿用项目已有的主要人物', '由 AI 按题材推荐人物阵容', '我来补充人物方向']),
    field('worldview', '世界观/背景方向', '时代背景、核心规则与力量体系的大方向。', ['沿用项目已有的世界观设定', '由 AI 按题材推荐世界观框架', '我来补充世界观方向']),
    field('chapterStructure', '预期章节结构', '分几卷、每卷多少章、首批要生成到哪里。', ['单卷推进，先规划前 20 章', '多卷结构，每卷 20-30 章', '由 AI 推荐卷章结构']),
  ];
}

function volumeFields(): RequirementField[] {
  return [
    field('volumeScope', '卷范围', '第几卷、覆盖哪些章节区间。', ['紧接最新已确认卷纲的下一卷', '重做当前正在写的这一卷', '我来指定卷号和章节区间']),
    ...VOLUME_OUTLINE_REQUIRED_SECTIONS.map((item) => field(`volume:${item}`, item, `卷纲必填项「${item}」的方向要求。`, COMMON_FALLBACK_OPTIONS)),
  ];
}

function chapterFields(): RequirementField[] {
  return [
    field('chapterRange', '章节范围', '要生成哪些章的章纲，滚动章纲一次不超过 10 章。', ['接着最新已确认章纲往后 1 章', '接着往后 5 章', '接着往后 10 章']),
    field('upstreamBasis', '上层依据', '对应「上层依据」节：总纲目标、卷纲目标、阶段节奏与前后章承接。', COMMON_FALLBACK_OPTIONS),
    field('chapterGoal', '本章目标', '对应「本章目标」节：剧情、人物、情绪、信息释放和结尾效果。', COMMON_FALLBACK_OPTIONS),
    field('coreEventDirection', '核心事件方向', '对应「核心事件」节，不少于 6 条事件的推进方向。', COMMON_FALLBACK_OPTIONS),
    field('sceneCount', '场景数', '对应「场景顺序」节，标准结构为 2-4 个场景。', ['2 个场景', '3 个场景', '4 个场景']),
    field('openingHookType', '章首钩子类型', '对应「章首钩子」节，从章首钩子枚举中选择。', OPENING_HOOK_TYPES.slice(0, 4)),
    field('endingHookType', '章尾钩子类型', '对应「章尾钩子」节，从章尾钩子枚举中选择。', ENDING_HOOK_TYPES.slice(0, 4)),
    field('foreshadowingState', '伏笔状态', '对应「伏笔与追踪」节：本章投放、回收还是延后。', ['本章不新增伏笔，只推进已有伏笔', '本章埋设新伏笔', '本章回收已有伏笔']),
    field('wordCountTarget', '字数目标', '对应「基础信息」节的字数目标。', ['2000 字', '3000 字', '4000 字']),
    field('pov', '视角', '对应「基础信息」节的视角设定。', labels(NARRATIVE_OPTIONS)),
    field('timeAnchor', '时间锚点', '对应「基础信息」节：时间锚点、章内时间跨度与上章时间差。', ['紧接上一章，无时间跳跃', '上一章之后数小时', '上一章之后数天']),
    field('chapterPosition', '章节定位', '对应「基础信息」节的章节定位标签。', CHAPTER_POSITION_LABELS.slice(0, 4), false),
  ];
}

function sectionFields(module: string): RequirementField[] {
  const matched = findOutlineModule(module);
  const perItem = matched?.outputMode === 'per_item';
  const fields = [
    field(
      'generationScope',
      '生成范围',
      perItem ? '要覆盖哪些条目：全部缺失项、指定几项，还是最近范围。' : '要覆盖的范围：整本、当前卷，还是指定部分。',
      ['全部缺失项一次补齐', '只补最近范围内用得到的部分', '我来指定具体条目'],
    ),
    field('existingBaseline', '已有内容与缺口', '项目里已经写好的部分，以及确认缺失的部分。', COMMON_FALLBACK_OPTIONS),
    field('moduleRequirement', '本模块内容要求', matched?.requestHint || `该模块「${module.trim() || '大纲'}」需要覆盖的具体内容要求。`, COMMON_FALLBACK_OPTIONS),
    field('storyConstraints', '上层约束', '总纲、卷纲和设定里必须遵守的既有约束。', COMMON_FALLBACK_OPTIONS),
  ];
  if (perItem) fields.push(field('itemPriority', '条目优先级', '先生成哪些条目，每条写到多细。', ['先做剧情用得最多的几条', '按已有大纲出场顺序推进', '我来指定优先级'], false));
  return fields;
}

export function requirementFieldsFor(module: string): RequirementField[] {
  switch (requirementScope(module)) {
    case 'story':
      return storyFields();
    case 'volume':
      return volumeFields();
    case 'chapter':
      return chapterFields();
    default:
      return sectionFields(module);
  }
}

export function findRequirementField(fields: readonly RequirementField[], keyOrLabel: string): RequirementField | undefined {
  const t = keyOrLabel.trim();
  return fields.find((f) => f.key === t || f.label === t);
}
