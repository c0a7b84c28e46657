/// <reference types="vite/client" />
// The 24 built-in skills written into the program rather than into the skill tree. Twenty-one
// have their own Markdown file beside this module; the three short rule lists are given here.
import { SKILL_CATEGORY_IDS } from './categories';
import { normalizeWritingSkill, type SkillKind, type SkillMode, type SkillStage, type WritingSkill } from './writing-skill';

const DOCUMENTS: Readonly<Record<string, string>> = import.meta.glob('./inline/*.md', {
  eager: true,
  query: '?raw',
  import: 'default',
});

const SHORT_TEXTS: Readonly<Record<string, readonly string[]>> = {
  'basic-de-ai': [
    '输出前进行基础去AI味：',
    '1. 删除“这说明、这意味着、由此可见”等替读者总结的句子',
    '2. 减少段尾升华、机械排比和模板化转折',
    '3. 对话不要替作者解释设定或心理',
    '4. 压缩同义反复和无效热闹，空修饰落到具体动作，细节过不了三问就删',
    '5. 保留原剧情、人设、视角和信息密度；不编新进展',
    '6. 最终只输出正文，不说明已去AI味',
  ],
  'review-revision': [
    '返修时按以下顺序处理：',
    '1. 先定位审稿指出的具体问题，不扩大到无关段落',
    '2. 优先修复承接断裂、人物动机缺口、冲突不足和节奏塌陷',
    '3. 保留已成立的剧情、设定、语气和伏笔',
    '4. 每处修改都要服务审稿问题，不做额外润色',
    '5. 返修后输出修正后的正文或修正片段',
  ],
  'post-revision-review': [
    '返修后复审检查：',
    '1. 审稿指出的问题是否已经修到文本里',
    '2. 修复是否引入新的人设、设定、时间线或伏笔冲突',
    '3. 返修段落与前后文语气是否一致',
    '4. 是否仍有解释腔、模板句或过程说明残留',
    '5. 若复审通过，最终只输出正文，不输出复审清单',
  ],
};

type Row = readonly [
  slug: string,
  name: string,
  kind: SkillKind[],
  stages: SkillStage[],
  modes: SkillMode[],
  priority: number | undefined,
  tags: string[] | undefined,
  declaredCategory: string,
  description: string,
];

const S: SkillMode[] = ['standard', 'strict'];
const X: SkillMode[] = ['strict'];
const ALL: SkillMode[] = ['fast', 'standard', 'strict'];

const ROWS: readonly Row[] = [
  ['chapter-connection', '章节承接', ['structure'], ['planning'], S, 25, ['衔接', '承接'], '', '检查上一章结尾、人物状态、未解决事件和必须承接的情绪，提供承接强度分级和补强方法。'],
  ['next-chapter-plan', '下一章计划', ['planning'], ['planning'], S, 20, ['计划', '大纲'], '', '生成包含目标、冲突、人物、事件、情绪、伏笔、钩子的完整章节计划。'],
  ['mainline-check', '主线检查', ['structure', 'review'], ['review', 'planning'], X, 30, ['主线', '检查'], '', '诊断本章是否偏离主线，识别偏航类型并给出纠正建议。'],
  ['character-motivation', '人物动机', ['structure'], ['planning', 'review'], S, 30, ['人物', '动机', 'OOC检查'], '', '用动机三角模型检查人物行为的内在驱动力，防止OOC和工具人。'],
  ['conflict-escalation', '冲突升级', ['structure'], ['planning', 'drafting'], S, 25, ['冲突', '张力', '节奏'], '', '从五个层次构建冲突，设计升级路径，控制冲突节奏，确保章节有足够张力。'],
  ['foreshadowing-management', '伏笔管理', ['structure', 'review'], ['planning', 'review'], X, 35, ['伏笔', '线索', '回收'], '', '系统管理伏笔的埋设、推进、提示和回收全生命周期，防止挖坑不填。'],
  ['rhythm-check', '节奏检查', ['review'], ['review'], X, 40, ['节奏', '检查'], '', '诊断章节节奏问题，识别拖沓、塌陷、仓促等常见节奏病并给出治疗方案。'],
  ['ending-hook', '结尾钩子', ['structure', 'planning'], ['planning', 'drafting'], X, 30, ['钩子', '结尾', '悬念'], '', '提供七种钩子类型和强度分级，根据章节类型选择最合适的结尾策略。'],
  ['plot-self-check', '剧情自检', ['review'], ['review'], S, 45, ['自检', '综合检查'], '', '端到端综合检查：承接、主线、动机、冲突、伏笔、节奏、风格七项评分。'],
  ['basic-de-ai', '基础去AI味', ['style', 'rewrite'], ['rewrite', 'output'], ALL, undefined, undefined, '', '降低正文里的解释腔、总结腔、模板句、同义反复和无效热闹。'],
  ['review-revision', '审稿返修', ['review', 'rewrite'], ['review', 'rewrite'], S, undefined, undefined, '', '根据审稿发现的问题执行最小必要返修。'],
  ['post-revision-review', '返修后复审', ['review', 'output'], ['review', 'output'], S, undefined, undefined, '', '返修完成后检查问题是否闭环，避免新增回退。'],
  ['output-protocol', '正文输出协议', ['output'], ['output'], ALL, 10, ['输出', '格式'], '', '确保最终输出只包含纯净的章节正文，严格排除分析、Skill说明、元信息等过程内容。'],
  ['suspense-design', '悬念设计', ['structure'], ['planning', 'drafting'], X, 35, ['悬念', '节奏', '钩子'], '', '通过三个层级的悬念结构和藏三露一原则，系统设计信息释放节奏，制造持续的阅读张力。'],
  ['character-intro', '人物出场', ['style', 'structure'], ['planning', 'drafting'], S, 40, ['人物', '出场', '第一印象'], '', '通过四种出场方式和第一印象三要素，让人物首次出场就鲜明立体，同时为后续发展留足空间。'],
  ['worldbuilding-implant', '世界观植入', ['knowledge', 'structure'], ['planning', 'drafting'], S, 45, ['世界观', '设定', '信息'], '', '用五种植入方式将设定自然融入剧情，避免信息倾倒，让读者在不知不觉中理解世界规则。'],
  ['setting-consistency', '设定一致性', ['knowledge', 'review'], ['planning', 'review'], S, 35, ['设定', '规则', '能力体系'], SKILL_CATEGORY_IDS.setting, '检查大纲、章纲和细纲里的规则、能力边界、信息公开度、代价限制和长期影响是否一致。'],
  ['faction-structure', '势力结构', ['knowledge', 'structure'], ['planning'], S, 35, ['势力', '组织', '阵营'], SKILL_CATEGORY_IDS.faction, '把组织、门派、家族、公司或官方机构设计成能持续制造资源、压力和剧情选择的结构。'],
  ['map-progression', '地图推进', ['knowledge', 'structure'], ['planning'], S, 35, ['地图', '换地图', '势力'], SKILL_CATEGORY_IDS.map, '设计新地图、换地图和阶段地图，让环境、势力、规则、资源和冲突同步升级。'],
  ['scene-description', '场景描写', ['style'], ['drafting'], S, 45, ['场景', '描写', '氛围'], '', '从功能定位出发，运用五感层次描写法构建有画面感、有氛围、服务剧情的场景。'],
  ['dialogue-design', '对话设计', ['style', 'structure'], ['planning', 'drafting'], S, 35, ['对话', '人物', '潜台词'], '', '通过潜台词三层结构和节奏控制技巧，让对话既符合人物又推动剧情还充满张力。'],
  ['scene-transition', '转场过渡', ['structure'], ['drafting'], ['standard'], 55, ['转场', '节奏', '衔接'], '', '掌握五种转场类型和自然衔接技巧，让场景切换流畅不生硬，保持阅读节奏。'],
  ['emotion-rendering', '情绪渲染', ['style'], ['drafting', 'review'], S, 40, ['情绪', '氛围', '共情'], '', '用四种情绪外化方式和节奏曲线，调动读者共情，让情绪表达有力量而不泛滥。'],
  ['quotable-lines', '金句设计', ['style', 'output'], ['drafting', 'output'], ['standard'], 60, ['金句', '台词', '记忆点'], '', '四种金句类型和节制原则，创造有记忆点的台词，点题塑人，宁少勿滥。'],
];

function inlineContent(slug: string): string {
  return SHORT_TEXTS[slug]?.join('\n') ?? DOCUMENTS[`./inline/${slug}.md`] ?? '';
}

export const INLINE_WRITING_SKILLS: readonly WritingSkill[] = ROWS.map(
  ([slug, name, kind, stages, modes, priority, tags, categoryId, description]) =>
    normalizeWritingSkill({
      id: `builtin:${slug}`,
      name,
      description,
      kind,
      stages,
      modes,
      content: inlineContent(slug),
      source: 'built-in',
      priority,
      tags,
      categoryId,
    }),
);
