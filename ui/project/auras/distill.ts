// Distilling an aura's ten text fields from its research files (by the model, with a template
// fallback), editing a custom aura with its documents, and importing a character skill.
import { createDirectory, readFile, writeFileAtomic } from '../fs';
import { joinPath } from '../../lib/path-utils';
import { auraModel, callAuraModel, errorMessage } from './aura-model';
import {
  CHARACTER_AURA_RESEARCH_STAGES,
  stripMarkdown,
  truncateText,
  type AuraResearchContext,
  type CharacterAura,
} from './records';
import { buildResearchFileFromFields, buildUpdatedSkillDocument, type ResearchTexts } from './skill-documents';
import { changeCharacterAuraStore, confinedCustomFolder, customAuraFolder, FOLDER_OUTSIDE_PROJECT_MESSAGE, newCustomAuraId } from './store';

export const DISTILLED_FIELDS = [
  'sourceNote',
  'styleDescription',
  'behaviorRules',
  'boundaries',
  'notes',
  'expressionDna',
  'mentalModel',
  'decisionHeuristics',
  'valueAntiPatterns',
  'honestyBoundaries',
] as const;

export type DistilledFields = Record<(typeof DISTILLED_FIELDS)[number], string>;

const DISTILL_SYSTEM = '你是一名小说角色灵魂总结助手。只输出 JSON，不要解释，不要代码围栏。';

export function buildDistillationPrompt(context: AuraResearchContext, texts: ResearchTexts): string {
  const lines = [
    `请基于以下 6 份研究文件，为小说角色「${context.name}」总结出结构化角色灵魂。`,
    '只输出 JSON 对象，不要解释，不要代码围栏。',
    '字段必须包含：sourceNote、styleDescription、behaviorRules、boundaries、notes、expressionDna、mentalModel、decisionHeuristics、valueAntiPatterns、honestyBoundaries。',
    '每个字段都必须是内容饱满的中文字符串，不要只写一句泛话。',
    'behaviorRules、boundaries、notes、decisionHeuristics 等字段建议写成多行字符串，包含 3 到 6 条要点。',
    '如果资料不足，要明确说明哪些内容是基于现有资料的推断。',
    `人物分类：${(context.category ?? '').trim() || '自定义灵魂'}`,
    `生成提示词：${(context.generationPrompt ?? '').trim() || '未提供'}`,
    `AI 搜索：${context.enableWebSearch ? '已开启' : '未开启'}`,
  ];
  if (context.generationNotes.length) lines.push(['生成备注：', ...context.generationNotes.map((n) => `- ${n}`)].join('\n'));
  lines.push(
    CHARACTER_AURA_RESEARCH_STAGES.map((s) => `### ${s.label}\n${truncateText(texts[s.fileName] ?? '', 1800)}`).join('\n\n'),
  );
  return lines.join('\n');
}

export function parseDistillationAnswer(answer: string): DistilledFields {
  const fence = /```(?:json)?/i.exec(answer);
  let body = answer;
  if (fence) {
    const rest = answer.slice(fence.index + fence[0].length);
    const end = rest.indexOf('```');
    body = end >= 0 ? rest.slice(0, end) : rest;
  }
  const start = body.indexOf('{');
  const end = body.lastIndexOf('}');
  if (start < 0 || end < start) throw new Error('模型未返回有效 JSON');
  const parsed = JSON.parse(body.slice(start, end + 1)) as Record<string, unknown>;
  const out = {} as DistilledFields;
  for (const key of DISTILLED_FIELDS) {
    const value = parsed?.[key];
    if (typeof value !== 'string' || !value.trim()) throw new Error(`模型结果缺少 ${key}`);
    out[key] = value;
  }
  return out;
}

export function fallbackDistillation(context: AuraResearchContext, texts: ResearchTexts): DistilledFields {
  const d = CHARACTER_AURA_RESEARCH_STAGES.map((s) => truncateText(stripMarkdown(texts[s.fileName] ?? ''), 320));
  const [d1, d2, d3, d4, d5, d6] = d;
  const pick = (...options: string[]) => options.find((o) => o) ?? '';
  const prompt = (context.generationPrompt ?? '').trim();
  let sourceNote =
    '基于用户资料整理出的自定义人物灵魂。' +
    (context.enableWebSearch ? '本次生成同时参考了 AI 搜索补充资料。' : '本次生成仅依据你提供的资料。') +
    (prompt ? `提示词重点：${prompt}` : '未提供额外提示词。') +
    '\n核心资料摘要：' +
    pick(d1, '当前可用资料仍然偏少，建议继续补充公开经历、对话样本与关系事件。');
  if (context.distillationFallbackNote) sourceNote += `\n${context.distillationFallbackNote}`;
  const notes = [
    '补充说明：',
    `- 当前外部评价与争议点：${pick(d4, '仍需继续补充外部视角样本。')}。`,
    `- 当前时间线线索：${pick(d6, '仍需继续补充成长阶段、关键事件与关系变化。')}。`,
    '- 若后续补料，优先增加公开讲话、评价、转折事件与决策案例。',
  ];
  if (context.generationNotes.length) notes.push(`- 生成备注：${context.generationNotes.join('；')}`);
  return {
    sourceNote,
    styleDescription: [
      `这个灵魂围绕「${context.name}」构建，强调其公开形象、说话方式、他人观感与决策习惯之间的连动。`,
      `公开资料与外部评价显示：${pick(d1, d4, '当前仍以有限资料推断整体气质。')}`,
      '写作时要优先保留其稳定气场、关系姿态与处事取向，而不是只抓一个标签。',
    ].join('\n'),
    behaviorRules: [
      '写作行为规则：',
      '- 先服从人物小传、当前剧情目标和角色认知状态，再调用灵魂倾向。',
      `- 决策执行时优先参考：${pick(d5, '资料不足时，先判断其要守住什么、愿意牺牲什么。')}。`,
      `- 对话执行时优先参考：${pick(d2, '先给判断，再给理由，保持稳定语气与身份感。')}。`,
      '- 叙述动作要让气质落在细节上，不要只写概念形容词。',
    ].join('\n'),
    boundaries: [
      '安全与边界：',
      '- 不冒充真人，不把灵魂写成真人复刻。',
      '- 不照抄未授权文本，不把外部资料原句大段搬进小说。',
      '- 不覆盖小说既有人设、阵营、记忆、关系与情节因果。',
      '- 对不确定资料保持「可能 / 待核实 / 基于现有资料推断」的表述。',
    ].join('\n'),
    notes: notes.join('\n'),
    expressionDna: `表达特征：${pick(d3, d2, '资料不足时，先把表达写成可辨识的节奏、停顿、锋利度和情绪显影，而不是空泛地写成强势或温柔。')}。`,
    mentalModel: `心智模型：${pick(d5, d1, '先判断角色真正害怕失去什么、想保住什么、长期想要成为什么，再让每次行动服从这条底层逻辑。')}。`,
    decisionHeuristics: `决策启发式：${pick(d5, '面对选择时，先判断优先级与失败代价，再决定保关系、保结果、保秩序还是保自己。')}。`,
    valueAntiPatterns: `价值观反模式：${pick(d4, '不要把角色写成全对、全强、全能的人物；争议、代价和误判同样会定义这个灵魂。')}。`,
    honestyBoundaries: '诚实边界：仅作为小说创作灵魂使用，不声明等同真人或原作人物；对缺失信息明确标注推断性质，不把猜测写成事实。',
  };
}

export async function distillCharacterAura(context: AuraResearchContext, texts: ResearchTexts): Promise<DistilledFields> {
  if (!auraModel().usableConfig()) return fallbackDistillation(context, texts);
  try {
    return parseDistillationAnswer(await callAuraModel(DISTILL_SYSTEM, buildDistillationPrompt(context, texts)));
  } catch (err) {
    context.distillationFallbackNote = `灵魂汇总失败，已降级为结构化模板总结：${errorMessage(err)}`;
    return fallbackDistillation(context, texts);
  }
}

// --- edit and import ---------------------------------------------------------------------------

export async function updateCustomCharacterAura(projectPath: string, auraId: string, patch: Partial<CharacterAura>): Promise<CharacterAura> {
  const updated = await changeCharacterAuraStore(projectPath, (store) => {
    const at = store.customAuras.findIndex((a) => a.id === auraId);
    if (at < 0) throw new Error('未找到自定义灵魂');
    const record: CharacterAura = { ...store.customAuras[at], ...patch, builtIn: false, updatedAt: Date.now() };
    // A folder the project file points outside the project's aura folder is neither written nor kept.
    if (record.skillFolder && !confinedCustomFolder(record.skillFolder, projectPath)) throw new Error(FOLDER_OUTSIDE_PROJECT_MESSAGE);
    const customAuras = [...store.customAuras];
    customAuras[at] = record;
    return { store: { customAuras, bindings: store.bindings }, result: record };
  });
  if (updated.skillFolder) {
    const folder = confinedCustomFolder(updated.skillFolder, projectPath);
    if (!folder) throw new Error(FOLDER_OUTSIDE_PROJECT_MESSAGE);
    const research = joinPath(folder, 'references', 'research');
    await createDirectory(folder);
    await createDirectory(research);
    const kept: ResearchTexts = {};
    for (const stage of CHARACTER_AURA_RESEARCH_STAGES) {
      try {
        const text = await readFile(joinPath(research, stage.fileName));
        if (text.trim()) kept[stage.fileName] = text;
      } catch {
        // An unreadable research file counts as missing and is rebuilt below.
      }
    }
    await writeFileAtomic(joinPath(folder, 'SKILL.md'), buildUpdatedSkillDocument(updated, kept));
    for (const stage of CHARACTER_AURA_RESEARCH_STAGES) {
      if (kept[stage.fileName] === undefined) await writeFileAtomic(joinPath(research, stage.fileName), buildResearchFileFromFields(updated, stage.fileName));
    }
  }
  return updated;
}

export interface GeneratedCharacterSkill {
  name: string;
  category?: string;
  sourceNote: string;
  corpus: string;
  styleDescription: string;
  behaviorRules: string;
  boundaries: string;
  notes: string;
  expressionDna: string;
  mentalModel: string;
  decisionHeuristics: string;
  valueAntiPatterns: string;
  honestyBoundaries: string;
  generationPrompt?: string;
  skillContent: string;
  researchFiles?: Record<string, string>;
}

/** Writes a generated soul's documents and answers its record, not yet in the store: a caller that
 * checks and adds several souls in one store change (the reference-book hand-off) adds it there. */
export async function writeGeneratedSkillAura(projectPath: string, skill: GeneratedCharacterSkill): Promise<CharacterAura> {
  const now = Date.now();
  const id = newCustomAuraId(now);
  const skillFolder = customAuraFolder(projectPath, id, skill.name);
  const record: CharacterAura = {
    id,
    builtIn: false,
    name: skill.name,
    category: skill.category || '拆书角色',
    sourceNote: skill.sourceNote,
    corpus: skill.corpus,
    styleDescription: skill.styleDescription,
    behaviorRules: skill.behaviorRules,
    boundaries: skill.boundaries,
    notes: skill.notes,
    expressionDna: skill.expressionDna,
    mentalModel: skill.mentalModel,
    decisionHeuristics: skill.decisionHeuristics,
    valueAntiPatterns: skill.valueAntiPatterns,
    honestyBoundaries: skill.honestyBoundaries,
    generationPrompt: skill.generationPrompt ?? '',
    webSearchEnabled: false,
    skillFolder,
    createdAt: now,
    updatedAt: now,
  };
  const research = joinPath(skillFolder, 'references', 'research');
  await createDirectory(skillFolder);
  await createDirectory(research);
  await writeFileAtomic(joinPath(skillFolder, 'SKILL.md'), skill.skillContent);
  for (const stage of CHARACTER_AURA_RESEARCH_STAGES) {
    const given = skill.researchFiles?.[stage.fileName];
    await writeFileAtomic(joinPath(research, stage.fileName), given ?? `# ${skill.name} - ${stage.label}\n\n（拆书分析未提供该维度）\n`);
  }
  return record;
}

export async function createCustomCharacterAuraFromGeneratedSkill(projectPath: string, skill: GeneratedCharacterSkill): Promise<CharacterAura> {
  const record = await writeGeneratedSkillAura(projectPath, skill);
  return changeCharacterAuraStore(projectPath, (store) => ({
    store: { customAuras: [...store.customAuras, record], bindings: store.bindings },
    result: record,
  }));
}
