// The documents of a custom aura: the material index, the skill document at creation and after an
// edit, and the research files rebuilt from an aura's fields (also written for the built-ins).
import {
  CHARACTER_AURA_RESEARCH_STAGES,
  splitLines,
  stripMarkdown,
  truncateText,
  type AuraResearchContext,
  type CharacterAura,
} from './records';

export type ResearchTexts = Record<string, string | undefined>;

function isContext(source: AuraResearchContext | CharacterAura): source is AuraResearchContext {
  return Array.isArray((source as AuraResearchContext).generationNotes);
}

export function buildMaterialIndex(source: AuraResearchContext | CharacterAura): string {
  const ctx = isContext(source) ? source : null;
  const webOn = ctx ? ctx.enableWebSearch === true : (source as CharacterAura).webSearchEnabled === true;
  const queries = ctx?.searchQueries ?? [];
  const results = ctx?.webSearchResults ?? [];
  const failed = ctx?.failedSearchUrls ?? [];
  const notes = ctx?.generationNotes ?? [];
  const prompt = (source.generationPrompt ?? '').trim();
  const urls = splitLines(source.sourceUrls);
  const paths = splitLines(source.localDocumentPaths);
  const lines: string[] = [
    '## 资料索引',
    '### 生成提示词',
    prompt || '- 未填写',
    '### AI 搜索',
    `- 状态：${webOn ? '已开启' : '未开启'}`,
    queries.length ? `- 检索词：${queries.join('；')}` : '- 检索词：未生成',
    '### 网页资料地址',
    ...(urls.length ? urls.map((u) => `- ${u}`) : ['- 未填写']),
    '### 本地文档路径',
    ...(paths.length ? paths.map((p) => `- ${p}`) : ['- 未填写']),
    '### 联网补充来源',
  ];
  if (results.length) {
    for (const r of results.slice(0, 5)) lines.push(`- ${r.title}｜${r.source}`, `  ${r.url}`);
  } else lines.push(webOn ? '- 本次未拿到可用的 AI 搜索结果' : '- 未开启 AI 搜索');
  if (failed.length) lines.push('', '### 联网抓取失败', '', ...failed.map((u) => `- ${u}`));
  if (notes.length) lines.push('', '### 生成备注', '', ...notes.map((n) => `- ${n}`));
  return lines.join('\n');
}

function workflowList(): string {
  return CHARACTER_AURA_RESEARCH_STAGES.map((s, i) => `${i + 1}. ${s.label}：${s.goal}`).join('\n');
}

function researchDigest(texts: ResearchTexts): string {
  const parts = ['## 工作流产出摘要', ''];
  for (const stage of CHARACTER_AURA_RESEARCH_STAGES) {
    const text = (texts[stage.fileName] ?? '').trim();
    parts.push(`### ${stage.label}`, '', text ? truncateText(stripMarkdown(text), 260) : '当前还没有该阶段的研究摘要。', '');
  }
  return parts.join('\n').replace(/\n+$/, '');
}

interface SkillDocumentVariant {
  description: string;
  materialIndex: string;
  notesBlock: string | null;
  timelineLine: string;
  secondCheck: string;
  texts: ResearchTexts;
  profile: Pick<Required<CharacterAura>, 'mentalModel' | 'decisionHeuristics' | 'expressionDna' | 'valueAntiPatterns' | 'honestyBoundaries'>;
}

function skillDocument(aura: CharacterAura, v: SkillDocumentVariant): string {
  const blocks: string[] = [
    ['---', `name: ${aura.name}`, `description: ${v.description}`, '---'].join('\n'),
    `# ${aura.name} · 自定义人物灵魂操作系统`,
    '## 角色扮演规则\n\n只能作为小说角色灵魂使用，不冒充真人，不覆盖人物小传，不替代大纲、正史规则和情节因果。',
    '## 回答工作流\n\n1. 先读取小说大纲、人物小传和当前章节目标。\n2. 再参考本灵魂的表达方式、心智模型和边界。\n3. 最后让角色行为服从当前剧情、认知状态和人物关系。',
    `## 身份卡\n\n- 名称：${aura.name}\n- 分类：${aura.category || '自定义灵魂'}\n- 来源说明：${aura.sourceNote}`,
    `## 资料导入设置\n\n${v.materialIndex}`,
    `## 生成工作流\n\n${workflowList()}`,
  ];
  if (v.notesBlock) blocks.push(v.notesBlock);
  blocks.push(
    `## 核心心智模型\n\n${v.profile.mentalModel}`,
    `## 决策启发式\n\n${v.profile.decisionHeuristics}`,
    `## 表达特征\n\n${v.profile.expressionDna}`,
    `## 人物时间线\n\n${v.timelineLine}`,
    `## 价值观与反模式\n\n${v.profile.valueAntiPatterns}`,
    `## 诚实边界\n\n${v.profile.honestyBoundaries}`,
    `## 研究文件索引\n\n${CHARACTER_AURA_RESEARCH_STAGES.map((s) => `- 研究资料/${s.fileName}：${s.label}`).join('\n')}`,
    researchDigest(v.texts),
    '## 绑定到小说角色时的使用方式\n\n绑定后只增强角色气质、语言倾向和判断方式，不得改写角色既有人设、阵营、记忆和剧情任务。',
    `## 质量校验清单\n\n- 不冒充真人或原作角色。\n${v.secondCheck}\n- 不覆盖小说大纲和人物小传。\n- 不把灵魂当作万能行为解释。`,
  );
  return `${blocks.join('\n\n')}\n`;
}

export function buildCreationSkillDocument(aura: CharacterAura, context: AuraResearchContext, texts: ResearchTexts): string {
  const notes = [...context.generationNotes];
  const fallback = (context.distillationFallbackNote ?? '').trim();
  if (fallback) notes.push(fallback);
  return skillDocument(aura, {
    description: '自定义角色灵魂，基于用户提供的公开或已授权资料生成。',
    materialIndex: buildMaterialIndex(context),
    notesBlock: notes.length ? `## 生成备注\n\n${notes.map((n) => `- ${n}`).join('\n')}` : null,
    timelineLine: '请重点参考 `06-timeline.md` 中的阶段梳理，再结合当前小说人物小传落地到具体剧情。',
    secondCheck: '- 不照搬未授权文本。',
    texts,
    profile: {
      mentalModel: aura.mentalModel ?? '',
      decisionHeuristics: aura.decisionHeuristics ?? '',
      expressionDna: aura.expressionDna ?? '',
      valueAntiPatterns: aura.valueAntiPatterns ?? '',
      honestyBoundaries: aura.honestyBoundaries ?? '',
    },
  });
}

export function buildUpdatedSkillDocument(aura: CharacterAura, texts: ResearchTexts): string {
  return skillDocument(aura, {
    description: '自定义角色灵魂，基于用户维护的公开或已授权资料生成。',
    materialIndex: buildMaterialIndex(aura),
    notesBlock: null,
    timelineLine: '请重点参考 `06-timeline.md` 的时间线整理，再结合当前人物小传安排成长弧线。',
    secondCheck: '- 不照抄未授权文本。',
    texts,
    profile: {
      mentalModel: aura.mentalModel ?? aura.corpus,
      decisionHeuristics: aura.decisionHeuristics ?? aura.behaviorRules,
      expressionDna: aura.expressionDna ?? aura.styleDescription,
      valueAntiPatterns: aura.valueAntiPatterns ?? aura.notes,
      honestyBoundaries: aura.honestyBoundaries ?? aura.boundaries,
    },
  });
}

/** The research file of one stage, rebuilt from an aura's stored fields. */
export function buildResearchFileFromFields(aura: CharacterAura, fileName: string): string {
  const orElse = (a: string | undefined, b: string) => (a ? a : b);
  const or = (a: string | undefined, b: string) => (a === undefined ? b : a);
  const section = (heading: string, content: string) => `## ${heading}\n${content}`;
  const doc = (title: string, sections: string[]) => `# ${aura.name} - ${title}\n\n${sections.join('\n\n')}`;
  switch (fileName) {
    case '01-writings.md':
      return doc('公开资料', [
        section(
          '核心结论',
          [
            `- 角色定位：${aura.category || '自定义灵魂'}。`,
            `- 气质说明：${orElse(aura.sourceNote, '待补充')}。`,
            `- 生成提示词：${orElse((aura.generationPrompt ?? '').trim(), '未填写')}。`,
          ].join('\n'),
        ),
        section('证据线索', `${orElse(aura.corpus, '待用户继续补充资料文本。')}\n\n${buildMaterialIndex(aura)}`),
        section(
          '可写入小说的细节',
          `- 表达特征：${or(aura.expressionDna, aura.styleDescription)}\n- 心智模型：${or(aura.mentalModel, aura.corpus)}`,
        ),
        section('未确认点', '- 若要继续增强灵魂稳定度，建议补充更完整的公开经历、对话样本、评价和时间线资料。'),
      ]);
    case '02-conversations.md':
      return doc('对话方式', [
        section('说话节奏', orElse(aura.styleDescription, '待补充')),
        section('常用表达策略', or(aura.expressionDna, aura.styleDescription)),
        section('冲突中的说话方式', or(aura.decisionHeuristics, aura.behaviorRules)),
        section('示例句式', '- 写作时先给立场，再给理由，再根据关系强弱控制锋利度与停顿。'),
      ]);
    case '03-expression-dna.md':
      return doc('表达特征', [
        section('词汇偏好', or(aura.expressionDna, aura.styleDescription)),
        section('情绪显影', orElse(aura.styleDescription, '待补充')),
        section('叙事镜头感', orElse(aura.sourceNote, '待补充')),
        section('表达禁区', or(aura.honestyBoundaries, aura.boundaries)),
      ]);
    case '04-external-views.md':
      return doc('外部评价', [
        section('支持者视角', orElse(aura.sourceNote, '待补充')),
        section('对手视角', or(aura.valueAntiPatterns, aura.notes)),
        section('旁观者视角', orElse(aura.styleDescription, '待补充')),
        section('争议点', or(aura.valueAntiPatterns, aura.notes)),
      ]);
    case '05-decisions.md':
      return doc('决策记录', [
        section('核心优先级', or(aura.mentalModel, aura.corpus)),
        section('高压下的选择', or(aura.decisionHeuristics, aura.behaviorRules)),
        section('典型取舍', or(aura.valueAntiPatterns, aura.notes)),
        section('失败代价', or(aura.honestyBoundaries, aura.boundaries)),
      ]);
    case '06-timeline.md':
      return doc('时间线', [
        section('起点', orElse(aura.corpus, '待用户补充出身、早期处境和最初欲望。')),
        section('关键转折', orElse(aura.sourceNote, '待补充')),
        section('关系变化', orElse(aura.notes, orElse(aura.valueAntiPatterns, '待补充'))),
        section('未来可延展线索', '- 后续可围绕未完成承诺、旧关系回收、立场变化和代价兑现继续补料。'),
      ]);
    default:
      throw new Error(`未知的研究文件：${fileName}`);
  }
}
