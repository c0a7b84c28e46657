// The prompts of the layered style distillation and the readers of their answers. Answers are read
// leniently but never repaired: what does not parse as it stands gives empty fields, so a garbled
// answer can never put invented structure into a profile.
import { formatStyleMetricsForPrompt, type StyleMetrics } from './style-metrics';
import { WRITING_DNA_CHAR_LIMIT, type StyleDnaLayers } from './style-profile-schema';

export const STYLE_SAMPLE_CHAR_LIMIT = 24_000;
export const SAMPLE_TRUNCATION_MARKER = '…（样本过长已截断）…';
export const CONSTITUTION_HEADING_WORD = '风格硬约束';

export const FALLBACK_STYLE_CONSTITUTION = [
  '1. 叙事优先：每段都要推进剧情、信息或关系，不为氛围而写氛围。',
  '2. 环境描写克制：只写与当前动作/信息相关的具体实物，一般 1-2 句，禁止连续景物抒情。',
  '3. 情绪用动作和具体细节呈现，禁止“他感到/她心中/五味杂陈”式总结，点到即止。',
  '4. 句式以短句和中短句为主，禁止长比喻链、通感堆叠、排比堆字。',
  '5. 比喻克制：每千字不超过 1-2 处，且用日常化喻体。',
  '6. 过渡直接（“第二天”“三天后”），不写“时间一分一秒过去”式空转。',
  '7. 推进要快：能一句带过的时间、路程、重复动作就不展开。',
  '8. 不点题、不抒情、不在段尾总结，结尾只留钩子。',
].join('\n');

const JSON_RULE = '只输出一个 JSON 对象，不要解释，不要 markdown 代码围栏。';
const CONCRETE_RULE = '每个字段都必须具体到能直接指导写作，禁止“节奏适中”“描写生动”这类空话。';

export interface LanguageAndRhythmResult {
  languageDna: string;
  rhythmGuide: string;
  narrativeDensity: string;
  sentenceStyle: string;
  rhetoricDensity: string;
  dialogueStyle: string;
  vocabularyPreferences: string[];
  avoidPatterns: string[];
}

export interface ChapterStyleAnnotation {
  chapterId: string;
  hookType: string;
  structurePattern: string;
  topicTags: string[];
}

export interface StructurePatternResult {
  structurePatterns: string;
  transitionStyle: string;
  descriptionWeight: string;
  emotionRendering: string;
  thematicHabits: string;
  samples: string[];
  chapterMeta: ChapterStyleAnnotation[];
}

export interface CognitiveFrameResult {
  cognitiveFrame: string;
  narrativeVoice: string;
  pointOfView: string;
  humorMechanisms: string[];
  highEnergyMechanisms: string[];
}

export interface StyleEvidenceItem {
  chapterId: string;
  text: string;
  tags: string[];
  reason: string;
  purpose: string;
}

export interface IntegratedDnaResult {
  integratedDna: string;
  constitution: string;
}

// --- cutting -----------------------------------------------------------------------------------

/**
 * The first `limit` UTF-16 units of a text, one fewer when the cut would leave the first half of a
 * surrogate pair alone: a lone half is not valid text and providers reject or mangle it.
 */
export function cutAtCodeUnits(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let end = Math.max(0, limit);
  const last = text.charCodeAt(end - 1);
  if (end > 0 && last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

export function cutStyleSample(sample: string | null | undefined): string {
  if (!sample) return '';
  if (sample.length <= STYLE_SAMPLE_CHAR_LIMIT) return sample;
  return `${cutAtCodeUnits(sample, STYLE_SAMPLE_CHAR_LIMIT)}\n\n${SAMPLE_TRUNCATION_MARKER}`;
}

// --- prompts -----------------------------------------------------------------------------------

function fieldLine(no: number, key: string, text: string): string {
  return `${no}. \`${key}\`${text}`;
}

const INDENT = '   ';

export function buildLanguageAndRhythmPrompt(metrics: StyleMetrics, sample: string, bookTitle: string): string {
  return [
    `你是小说文风分析专家。下面给出《${bookTitle}》若干章节的**确定性统计结果**和对应原文样本。`,
    '统计数字已经由脚本精确算出，你的任务是解读它们对应什么写法，并结合原文验证，不要重新估算这些数字。',
    '',
    '=== 脚本统计结果 ===',
    formatStyleMetricsForPrompt(metrics),
    '',
    '=== 原文样本 ===',
    cutStyleSample(sample),
    '',
    JSON_RULE,
    '字段要求：',
    fieldLine(1, 'languageDna', '（L1 语言 DNA，600-1200 字中文）：解读句长分布、标点习惯、高频词与二元搭配、对白口语度。必须引用上面的具体数字，说明这些数字对应作者的什么习惯，并从原文举例印证。'),
    fieldLine(2, 'rhythmGuide', '（L6 排版与节奏，400-800 字中文）：解读段落长度分布、一句一段的使用时机、长段出现在什么场景、用什么方式分隔场景、章标题格式。同样要引用数字。'),
    fieldLine(3, 'narrativeDensity', '：叙事密度与推进速度，3-6 句。'),
    fieldLine(4, 'sentenceStyle', '：句式与句长、口语化程度，3-6 句。'),
    fieldLine(5, 'rhetoricDensity', '：比喻与通感的密度和喻体取材，3-6 句。'),
    fieldLine(6, 'dialogueStyle', '：对白风格（口语度、毛边、潜台词、对白标签用词），3-6 句。'),
    fieldLine(7, 'vocabularyPreferences', '：字符串数组，列出稳定的词汇、动词和口语偏好，优先取自上面的高频词表。'),
    fieldLine(8, 'avoidPatterns', '：字符串数组，列出仿写这种文风时应避免的写法。'),
    '',
    '硬性要求：',
    '- 只分析语言与排版，不要分析剧情走向或人物性格。',
    `- ${CONCRETE_RULE}`,
    '- 统计结果里标注为近似的词频表，解读时要说明其局限，不要当成精确词表下结论。',
    '- JSON 之外不要输出任何内容。',
  ].join('\n');
}

export function buildStructurePatternPrompt(sample: string, bookTitle: string): string {
  return [
    `你是小说结构分析专家。请阅读《${bookTitle}》的章节原文样本，提炼这本书**每一章是怎么搭起来的**。`,
    '注意：分析的是可复用的结构骨架，不是复述剧情。',
    '',
    JSON_RULE,
    '字段要求：',
    fieldLine(1, 'structurePatterns', '（L2 章节结构模板，800-1500 字中文）：按章节类型（如推进章、冲突章、过渡章、爆点章）分别给出可复用骨架，每类写成这种形式：'),
    `${INDENT}开场 hook 类型 + 大致字数 → 第一个转折点怎么出现 → 正文如何组织场景 → 章尾钩子类型。`,
    `${INDENT}同时说明：单章通常几个场景、场景之间怎么切、叙述与对白与描写的大致配比。`,
    fieldLine(2, 'transitionStyle', '：场景与时间过渡的具体做法，3-6 句。'),
    fieldLine(3, 'descriptionWeight', '：环境描写的比重与取材（具体实物 vs 抒情），3-6 句。'),
    fieldLine(4, 'emotionRendering', '：情绪呈现方式（动作外显 vs 内心独白、克制度），3-6 句。'),
    fieldLine(5, 'thematicHabits', '：点题、总结、抒情的习惯与位置，3-6 句。'),
    fieldLine(6, 'samples', '：从上面提供的原文中**原样摘抄** 4~6 段最能体现结构与文风的片段（每段 80~300 字）。必须原文照抄，不得改写或自编。'),
    fieldLine(7, 'evidence', '：3~8 个代表片段，每项含 chapterId、text、tags、reason、purpose。chapterId 必须取自样本标题里的章节 ID，text 必须是 80~300 字原文短片段，不得改写。'),
    fieldLine(8, 'chapterMeta', '：为样本里**每一章**返回一条标注，每项含：'),
    `${INDENT}\`chapterId\`（取自样本标题）、`,
    `${INDENT}\`hookType\`（开场 hook 类型，只能取：冲突式 / 场景式 / 对白式 / 悬念式 / 叙述式 / 问题式）、`,
    `${INDENT}\`structurePattern\`（章节结构类型，只能取：推进章 / 冲突章 / 过渡章 / 爆点章 / 信息章）、`,
    `${INDENT}\`topicTags\`（2-4 个题材标签，用于日后按题材检索相似章节，例如“宗门试炼”“家族斗争”“炼丹”）。`,
    '',
    '硬性要求：',
    '- 结构模板必须覆盖至少 2 种章节类型；样本里只看得出 1 种时，明确说明只观察到 1 种。',
    '- chapterMeta 必须覆盖样本里出现的每一个章节 ID，不得遗漏也不得编造未出现的 ID。',
    `- ${CONCRETE_RULE}`,
    '- samples 与 evidence 必须来自提供的原文，不得虚构。',
    '- evidence 的 tags 要标明章尾钩子、场景切换、对白节奏等可检索特征。',
    '- JSON 之外不要输出任何内容。',
    '',
    '=== 原文样本 ===',
    cutStyleSample(sample),
  ].join('\n');
}

export function buildCognitiveFramePrompt(sample: string, bookTitle: string): string {
  return [
    `你是小说叙事分析专家。请阅读《${bookTitle}》的章节原文样本，提炼作者**怎么想**——`,
    '也就是他在推进情节时的取舍标准、细节素材的取材习惯、以及反复出现的价值判断。',
    '',
    JSON_RULE,
    '字段要求：',
    fieldLine(1, 'cognitiveFrame', '（L3-L5 合并，1000-1800 字中文），必须包含以下三个小节，用 markdown 三级标题分隔：'),
    `${INDENT}\`### 推进取舍（L3）\`：什么时候进冲突、什么详写什么一句带过、哪类场景作者根本不写、爽点和压抑段的间隔节奏。`,
    `${INDENT}\`### 细节素材（L4）\`：偏好哪些感官通道、专业术语与数字的使用密度、生活细节从哪里取材、如何处理设定信息的投放。`,
    `${INDENT}\`### 价值判断（L5）\`：作者反复出现的核心命题（至少 3 条，且必须是不显而易见的）、他认为什么算“爽”、什么样的人物行为被默认为正当。`,
    fieldLine(2, 'narrativeVoice', '：叙述视角与叙述者声音，3-6 句。'),
    fieldLine(3, 'pointOfView', '：明确叙事人称与限知范围。'),
    fieldLine(4, 'humorMechanisms', '：字符串数组，说明幽默如何产生（如反差、一本正经地补刀、误解递进）；无明显幽默时返回空数组。'),
    fieldLine(5, 'highEnergyMechanisms', '：字符串数组，说明高燃段落如何抬压、加速和兑现；无明显特征时返回空数组。'),
    '',
    '硬性要求：',
    '- 核心命题必须从原文归纳，不能套用通用网文常识。',
    '- 不要复述剧情，不要评价作品好坏。',
    `- ${CONCRETE_RULE}`,
    '- JSON 之外不要输出任何内容。',
    '',
    '=== 原文样本 ===',
    cutStyleSample(sample),
  ].join('\n');
}

function layerOrMissing(text: string | undefined): string {
  return text && text.trim() ? text : '（未提取）';
}

export function buildDnaIntegrationPrompt(layers: StyleDnaLayers, metrics: StyleMetrics, bookTitle: string): string {
  return [
    `你是文风蒸馏专家。下面是《${bookTitle}》已完成的分层分析结果和脚本统计。`,
    `请把它们整合成一份可直接喂给 AI 复刻文风的总纲，**总字数不超过 ${WRITING_DNA_CHAR_LIMIT} 字**。`,
    '超出上限说明没蒸馏干净——要压掉重复和形容词，保留可执行的规则和具体数字。',
    '',
    '直接输出 markdown 正文，不要 JSON，不要代码围栏，不要任何前言后语。必须包含以下小节：',
    '',
    '## 语言特征',
    '句长与短句比例的目标区间、标点习惯、必用与禁用词汇。要带上具体数字。',
    '',
    '## 章节结构',
    '按章节类型给出骨架，每类不超过 6 行。',
    '',
    '## 推进与素材取舍',
    '什么详写什么略写、细节从哪些感官通道取。',
    '',
    '## 核心认知框架',
    '作者反复出现的核心命题，不超过 5 条。',
    '',
    '## 排版与节奏',
    '段落长度目标、一句一段的使用时机、场景分隔方式。',
    '',
    '## 风格硬约束',
    '8~12 条编号硬约束，每条一行，格式为「数字. 约束内容，因为作者的理由」。',
    '每条必须是可直接执行的写作指令（写什么/不写什么、多少字以内），不能是空泛原则。',
    '这一节会被单独抽出来注入生成，必须自洽可独立阅读。',
    '',
    '=== 脚本统计 ===',
    formatStyleMetricsForPrompt(metrics),
    '',
    '=== L1 语言 DNA ===',
    layerOrMissing(layers.languageDna),
    '',
    '=== L2 章节结构模板 ===',
    layerOrMissing(layers.structurePatterns),
    '',
    '=== L3-L5 叙事视角与认知框架 ===',
    layerOrMissing(layers.cognitiveFrame),
    '',
    '=== L6 排版与节奏 ===',
    layerOrMissing(layers.rhythmGuide),
  ].join('\n');
}

export function buildLayerAggregatePrompt(layerLabel: string, parts: readonly string[], bookTitle: string): string {
  return [
    `你是文风汇总专家。以下是《${bookTitle}》不同章节区块各自得出的「${layerLabel}」分析结果。`,
    '请合并成一份：去掉重复、剔除只在单个区块出现的偶发特征、保留所有具体数字和可执行规则。',
    '直接输出合并后的正文，保持与输入相同的语言和 markdown 结构，不要 JSON，不要代码围栏，不要前言。',
    '不得引入未分析章节的内容，不得复述剧情。',
    '',
    ...parts.map((part, index) => `=== 区块 ${index + 1} ===\n${part}`),
  ].join('\n\n');
}

// --- reading answers ---------------------------------------------------------------------------

const JSON_FENCE = /```(?:json)?[^\S\n]*\n?([\s\S]*?)```/i;
const MARKDOWN_FENCE = /```(?:markdown|md)?[^\S\n]*\n?([\s\S]*?)```/i;

function answerObject(answer: string): Record<string, unknown> {
  const text = answer ?? '';
  const fenced = JSON_FENCE.exec(text);
  const body = fenced ? fenced[1] : text;
  const start = body.indexOf('{');
  const end = body.lastIndexOf('}');
  if (start < 0 || end <= start) return {};
  try {
    const parsed: unknown = JSON.parse(body.slice(start, end + 1));
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    // No repair: a broken answer yields empty fields, as every caller expects.
    return {};
  }
}

function textField(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

function listField(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.filter((item): item is string => typeof item === 'string').map((item) => item.trim()).filter(Boolean);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

export function parseLanguageAndRhythmResult(answer: string): LanguageAndRhythmResult {
  const o = answerObject(answer);
  return {
    languageDna: textField(o.languageDna),
    rhythmGuide: textField(o.rhythmGuide),
    narrativeDensity: textField(o.narrativeDensity),
    sentenceStyle: textField(o.sentenceStyle),
    rhetoricDensity: textField(o.rhetoricDensity),
    dialogueStyle: textField(o.dialogueStyle),
    vocabularyPreferences: listField(o.vocabularyPreferences),
    avoidPatterns: listField(o.avoidPatterns),
  };
}

export function parseStructurePatternResult(answer: string): StructurePatternResult {
  const o = answerObject(answer);
  const meta = Array.isArray(o.chapterMeta) ? o.chapterMeta : [];
  return {
    structurePatterns: textField(o.structurePatterns),
    transitionStyle: textField(o.transitionStyle),
    descriptionWeight: textField(o.descriptionWeight),
    emotionRendering: textField(o.emotionRendering),
    thematicHabits: textField(o.thematicHabits),
    samples: listField(o.samples).slice(0, 6),
    chapterMeta: meta
      .filter((item): item is Record<string, unknown> => isObject(item) && textField(item.chapterId) !== '')
      .map((item) => ({
        chapterId: textField(item.chapterId),
        hookType: textField(item.hookType),
        structurePattern: textField(item.structurePattern),
        topicTags: listField(item.topicTags).slice(0, 6),
      })),
  };
}

export function parseStyleEvidenceResult(answer: string): StyleEvidenceItem[] {
  const o = answerObject(answer);
  if (!Array.isArray(o.evidence)) return [];
  return o.evidence
    .filter((item): item is Record<string, unknown> => isObject(item) && textField(item.chapterId) !== '' && textField(item.text) !== '')
    .map((item) => ({
      chapterId: textField(item.chapterId),
      text: textField(item.text),
      tags: listField(item.tags),
      reason: textField(item.reason),
      purpose: textField(item.purpose),
    }))
    .slice(0, 8);
}

export function parseCognitiveFrameResult(answer: string): CognitiveFrameResult {
  const o = answerObject(answer);
  return {
    cognitiveFrame: textField(o.cognitiveFrame),
    narrativeVoice: textField(o.narrativeVoice),
    pointOfView: textField(o.pointOfView),
    humorMechanisms: listField(o.humorMechanisms),
    highEnergyMechanisms: listField(o.highEnergyMechanisms),
  };
}

function markdownBody(answer: string): string {
  const text = answer ?? '';
  const fenced = MARKDOWN_FENCE.exec(text);
  return (fenced ? fenced[1] : text).trim();
}

export function parseLayerAggregateResult(answer: string): string {
  return markdownBody(answer);
}

const HEADING = /^#{1,4}(?!#)(?:\s|$)/;
const CONSTITUTION_HEADING = new RegExp(`^#{1,4}(?!#)\\s*${CONSTITUTION_HEADING_WORD}`);
const NUMBERED_LINE = /^\s*\d+[.、].*\S/;

/** Where the constitution section lies: its heading line and the line that ends it. */
function constitutionSection(lines: readonly string[]): { heading: number; end: number } | null {
  const heading = lines.findIndex((line) => CONSTITUTION_HEADING.test(line));
  if (heading < 0) return null;
  let end = heading + 1;
  while (end < lines.length && !HEADING.test(lines[end])) end++;
  return { heading, end };
}

export function parseIntegratedDnaResult(answer: string): IntegratedDnaResult {
  const body = markdownBody(answer);
  if (!body) return { integratedDna: '', constitution: FALLBACK_STYLE_CONSTITUTION };
  const lines = body.split('\n');
  const section = constitutionSection(lines);
  let constitution = '';
  if (section && section.heading < lines.length - 1) {
    constitution = lines.slice(section.heading + 1, section.end).join('\n').trim();
  }
  if (!constitution) {
    constitution = lines
      .filter((line) => NUMBERED_LINE.test(line))
      .join('\n')
      .trim();
  }
  return { integratedDna: body, constitution: constitution || FALLBACK_STYLE_CONSTITUTION };
}

export function stripConstitutionSection(markdown: string): string {
  const text = markdown ?? '';
  const lines = text.split('\n');
  const section = constitutionSection(lines);
  if (!section) return text.trim();
  const kept = [...lines.slice(0, section.heading), ...lines.slice(section.end)];
  return kept.join('\n').replace(/\n{3,}/g, '\n\n').trim();
}
