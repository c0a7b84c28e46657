// The per-module format rules and the request prompts the workflow sends on the writer's behalf:
// a generation request after the scope is settled, a discussion request, and the multi-agent
// request of a wizard form. Quoted keys, file names and markers are read back by other steps.
import { nextStepOutputRules } from './next-step';
import { buildNovelGenerationRequestText, type NovelGenerationForm } from './requirements';
import { volumeSkeletonDigest } from './outline-templates';

const VOLUME_RULES = [
  '## 卷纲输出载体（必须严格遵守）',
  '一次回复里交付三部分：（1）本卷 10 个故事的 Markdown 正文；（2）一个 json 代码块，顶层字段为 volumeOutlineData；（3）一个 outlineSaveRequest，其 content 为上面的 Markdown 正文。',
  '**不要自己写 HTML/CSS/标签**：程序会用 Skill 目录里的 template.html 把 volumeOutlineData 渲染成折叠树。',
  '完整性要求：',
  '1. 必须写满 10 个故事。',
  '2. 每个故事 10 个阶段，依次为「起①起②起③承①承②承③转①转②合①合②」，每个阶段都有 stage、who、use、pay 和包含 3 项的 p。',
  '3. 每个故事必须有 range、deliver、gift、mid、twist、hook、link、climax，以及包含 12 个章节节拍的 beats。',
  '4. 每个故事必须有 line，包含 main、sub、daily 三条线。',
  '5. 顶层台账必须齐全：position、roles、foreshadows、cast、escalation（10 条）、debts、rivals、growth、places。',
  '6. position.structure 要声明本卷采用的一种结构、每个故事各一种结构、每章各一种结构，并说明为什么不用其它结构。',
  '7. 承③ 和 转① 必须使用不同的反转类型。',
  '禁止使用「…」「等等」「略」「参考上文」「其余同理」「此处省略」之类的省略写法，也不要输出方法论面板。',
  '输出顺序：先 Markdown 正文，再 json 代码块，最后保存请求。',
  '输出前自查：10 个故事、每个故事 10 个阶段、全部台账都已写满，没有任何省略。',
];

const CHAPTER_SECTIONS = '§1 基础信息 / §2 上章承接 / §3 本章定位 / §4 浓缩剧情 / §5 核心事件链 / §6 关键词与必要条件 / §7 四段式 / §8 情绪曲线 / §9 爽点与看点 / §10 关键信息与扩写方式 / §11 画面细节 / §12 伏笔与钩子 / §13 出场角色与状态变化 / §14 设定与道具更新 / §15 写作约束 / §16 下一章交接 / §17 写作检查清单';

export const NO_VOLUME_SKELETON = '【卷纲骨架】项目里还没有可用的卷纲结构化数据（伴生 .json），story 骨架必须从卷纲 MD 原文逐字抄写，不得自创。';

function chapterRules(volumeSkeletonDigest: string): string[] {
  return [
    '## 章纲输出载体（必须严格遵守）',
    '每章先写 Markdown 正文，再给一个 json 代码块，顶层字段为 chapterOutlineData（包含 story 骨架和各章数据），保存请求的文件名形如「章纲-第01–12章.md」。',
    `每章必须写满 17 节：${CHAPTER_SECTIONS}。`,
    '每章的七个对齐字段 stage、beat、expect、time、place、seedFores、payFores 必须与卷纲骨架逐字一致。',
    '完整性要求：',
    '1. 章号连续，不跳章、不重复。',
    '2. 每章的阶段和节拍取自卷纲骨架，不得自创。',
    '3. 核心事件链不少于 6 条，场景 2-4 个。',
    '4. 四段式、情绪曲线和爽点与看点逐章写满。',
    '5. 章首钩子和章尾钩子各写一个，章尾钩子要能接住下一章。',
    '6. 时间承接连续：写明时间锚点、章内时间跨度和与上一章的时间差，不得倒退。',
    '7. 本章埋下的伏笔写进 seedFores，本章回收的伏笔写进 payFores，同一伏笔不得在同一章既埋又收。',
    '8. 出场角色与状态变化必须和卷纲人物阵容一致。',
    '9. 设定与道具更新只写本章真正发生的变化。',
    '10. 写作约束列出必须覆盖的节点和本章禁区。',
    '11. 下一章交接写清承接点，但不能代替下一章的章纲。',
    '分批规则：本次只写第 1 批，即本故事的第 1-3 章（故事不足 3 章时按实际章数）；顶层字段用 chapterOutlineBatch；分批输出时不要附加 outlineSaveRequest；每批都必须带上 story 骨架（index、name、range、beats）；先 Markdown 正文，再 json 代码块。',
    volumeSkeletonDigest.trim() || NO_VOLUME_SKELETON,
    '禁止使用「…」「等等」「略」「参考上文」「其余同理」「此处省略」「同上」之类的省略写法。',
    '输出前自查：每章 17 节齐全、对齐字段与卷纲骨架逐字一致、没有任何省略。',
  ];
}

export interface ModuleFormatOptions {
  /** The saved volume skeleton digest, when the project has volume data. */
  volumeSkeletonDigest?: string;
}

/** The format rules of a module, by the first test its name passes. */
export function outlineModuleFormatRules(module: string, options: ModuleFormatOptions = {}): string {
  if (module.includes('卷纲')) return VOLUME_RULES.join('\n');
  if (['章节细纲', '章纲', '细纲'].some((w) => module.includes(w))) return chapterRules(options.volumeSkeletonDigest ?? volumeSkeletonDigest()).join('\n');
  if (module.includes('人物')) return '按人物输出：人物定位、目标与动机、欲望和恐惧、关系变化、冲突点、成长或崩坏路径、当前状态。';
  if (module.includes('组织') || module.includes('势力')) return '按组织或势力输出：阵营目标、利益诉求、掌握资源、内部矛盾、外部冲突、剧情作用、与主角线关系。';
  if (module.includes('金手指') || module.includes('能力')) return '按能力体系输出：能力规则、限制、代价、成长路径、反制方式、剧情用途、容易制造的冲突。';
  if (module.includes('伏笔')) return '按伏笔输出：伏笔名称、埋设位置、表层误导、真实指向、推进节点、回收位置、关联人物和风险。';
  if (module.includes('地点')) return '按地点输出：地点定位、所属势力、空间规则、资源与限制、可触发事件、剧情作用、与人物线关系。';
  return DEFAULT_FORMAT_RULE;
}

const DEFAULT_FORMAT_RULE = '按可保存的大纲正文输出：标题清楚、条目完整、能直接指导后续小说写作。';

export type OutlineRequestOutputMode = 'single' | 'per_item' | 'per_chapter' | string;

function fileRule(module: string, outputMode: OutlineRequestOutputMode): string {
  if (module.includes('卷纲')) {
    return '一次回复输出 Markdown 正文、一个 volumeOutlineData 代码块（10 个故事 × 10 个阶段，全部写满）和一个 content 为该 Markdown 正文的保存请求；不要输出 HTML。';
  }
  if (['章节细纲', '章纲', '细纲'].some((w) => module.includes(w))) {
    return '本次只输出第 1 批（3 章）：Markdown 正文加一个 chapterOutlineBatch 代码块（含 17 节数据），不要附加保存请求；程序会继续后面的批次，最后一批完成后合并保存。';
  }
  if (outputMode === 'per_chapter') return '每章一个保存请求、一个文件，文件名形如「第N章-章节标题.md」。';
  if (outputMode === 'per_item') return '每个人物、势力或体系各一个保存请求、一个文件，文件名形如「名称.md」。';
  return DEFAULT_FORMAT_RULE;
}

export function buildOutlineGenerationRequest(module: string, moduleHint: string, confirmedScope: string, outputMode: OutlineRequestOutputMode, initialRequest: string, options: ModuleFormatOptions = {}): string {
  const out = [`请按「AI大纲生成工作流」生成「${module}」。`];
  if (initialRequest.trim()) out.push('## 原始用户请求', initialRequest.trim());
  if (confirmedScope.trim()) out.push('## 已确认范围', confirmedScope.trim());
  out.push(
    '## PRD 3.1 主流程要求',
    '意图分析已经完成，禁止再次输出 intent_clarity 标记，不要重新进入意图分析。',
    '1. 提取请求中的关键词；',
    '2. 确认生成意图和范围；',
    '3. 按意图读取相关的大纲、章节和记忆；',
    '4. 提取服务于小说写作的关键内容；',
    '5. 结合选定的 Skill 和 soul.md 的约束生成内容；',
    '6. 严格收敛到本分项的结果。',
    '## 本分项内容要求',
    moduleHint,
    outlineModuleFormatRules(module, options),
    '## 文件输出要求',
    fileRule(module, outputMode),
    '如果资料足够，直接输出完整正文。',
  );
  return `${out.filter((l) => l !== '').join('\n')}\n${nextStepOutputRules()}`;
}

export function buildOutlineDiscussionRequest(module: string, moduleHint: string, initialRequest: string, options: ModuleFormatOptions = {}): string {
  const out = [`本轮进入共创讨论，目标是和我一起把「${module}」讨论清楚，先不要交付正文。`];
  if (initialRequest.trim()) out.push('## 我的原始请求', initialRequest.trim());
  out.push(
    '## 本轮要做的事',
    '1. 读取相关资料，并说明实际看到了什么；',
    '2. 给出关键判断：哪些资料已经够用，哪些互相矛盾或缺失，并写明依据；',
    '3. 列出 1-3 个需要我拍板的具体分歧，每个都给出可选方案、你的倾向和理由；',
    '4. 用一句话给出下一步建议。',
    '## 本分项内容要求（讨论时用来判断缺口，不是本轮的输出格式）',
    moduleHint,
    outlineModuleFormatRules(module, options),
    '在我明确说定稿或开始生成之前，不要输出完整正文，也不要输出保存请求。',
  );
  return out.filter((l) => l !== '').join('\n');
}

export interface SubAgentPlanEntry {
  name: string;
  kind: string;
  skills: string[];
}

/** The wizard request handed to the multi-agent workflow; its sub-agent plan comes from the planner. */
export function buildMultiAgentOutlineRequest(form: NovelGenerationForm, plan: readonly SubAgentPlanEntry[], mode = 'standard'): string {
  return [
    buildNovelGenerationRequestText(form, { mode }),
    '',
    '## 多 Agent 并行生成',
    '模型和运行环境支持时，通过 runOutlineMultiAgentWorkflow 并行执行下面的子 Agent 计划；不支持、并发失败或合并失败时，回退到单 Agent 继续生成，不要打断用户。',
    '子 Agent 不得写入文件；结果先进入编辑区预览，用户确认后才保存。',
    '## 子 Agent 计划',
    '最大并发：3',
    ...plan.flatMap((p, i) => [`${i + 1}. ${p.name}`, `   - 类型：${p.kind}`, `   - Skill：${p.skills.length > 0 ? p.skills.join('、') : '无'}`, '   - 写入权限：禁用']),
    '## 回退规则',
    '回退到单 Agent 时沿用同一份向导参数、引用资料和 Skill 路由。',
  ].join('\n');
}
