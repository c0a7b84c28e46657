// What the quality audit asks the model about one extracted unit: the shared rule blocks, the
// prompt per skill, and the unit texts (a character profile, a style profile, a story-map digest)
// that the prompts quote. Pure text building, so the wording can be checked line by line.

export type VerifySkill = 'characters' | 'style' | 'story';
export type PressureKind = 'apply' | 'boundary' | 'confusion';

export const PRESSURE_KINDS: Readonly<Record<VerifySkill, readonly PressureKind[]>> = {
  characters: ['apply', 'boundary'],
  style: ['apply', 'boundary', 'confusion'],
  story: ['apply', 'boundary', 'confusion'],
};

export const AUDIT_SYSTEM_PROMPT = '你是严格的拆书质量审计员，只输出要求的 JSON。';

const TRIPLE_RULES = [
  '对下面的提取单元执行三重验证，逐项判定：',
  '- crossDomain（跨域佐证）：单元的关键特征在提供的原文证据中是否有至少 2 处相互独立的佐证；evidenceCount 填命中的佐证条数。',
  '- predictive（预测力）：用这个单元能否回答一个原文没明说的新问题（如预测后续剧情/新场景的写法）；不能则 fail。',
  '- unique（独特性）：内容是否具体到这本作品独有，而不是任何小说都适用的套话；套话判 fail。',
  'status 取值：pass（通过）/ warn（勉强通过，有瑕疵）/ fail（不通过），detail 用中文说明判定依据。',
];

const PRESSURE_RULES = [
  '再对单元做压力测试抽检，为指定类型的场景各构造 1 条并判定：',
  '- apply（换场景运用）：把单元迁移到一个新的写作场景，判断是否仍自洽可用。',
  '- boundary（边界反例）：构造一个不应套用该单元的场景，判断单元描述是否明确排除了它。',
  '- confusion（混淆取舍）：构造一个容易与相邻单元混淆的场景，判断能否正确取舍。',
  '每条包含：kind、prompt（测试场景一句话）、verdict（pass/warn/fail）、reason（判定原因）。',
];

const OUTPUT = [
  '只输出一个 JSON 对象（不要围栏、不要解释）：',
  '{',
  '  "triple": [{"key": "crossDomain|predictive|unique", "status": "pass|warn|fail", "detail": "...", "evidenceCount": 0}],',
  '  "pressure": [{"kind": "apply|boundary|confusion", "prompt": "...", "verdict": "pass|warn|fail", "reason": "..."}]',
  '}',
];

type Rec = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const strings = (v: unknown) => (Array.isArray(v) ? v.map(str).filter(Boolean) : []);
const orMissing = (v: string) => v || '未提取';

export function characterPrompt(name: string, profile: string, corpus: string): string {
  return [
    '你是拆书质量审计员。请审计下面这个从小说中提取的角色档案的「可复用性」。',
    '',
    `角色：${name}`,
    '',
    '角色档案（被审计单元）：',
    profile.slice(0, 4000),
    '',
    '原文语料片段（用于跨域佐证核对）：',
    corpus.trim() ? corpus.slice(0, 6000) : '（无原文语料，crossDomain 无法核对请判 fail）',
    '',
    ...TRIPLE_RULES,
    '',
    ...PRESSURE_RULES,
    '角色单元的相邻单元是同书其他角色（confusion 场景用「容易认错/混淆的两个角色」构造）。',
    '',
    ...OUTPUT,
  ].join('\n');
}

export function stylePrompt(title: string, profile: string, samples: string[]): string {
  const sampleText = samples.map((s, i) => `样本${i + 1}：${s}`).join('\n\n').slice(0, 6000);
  return [
    '你是拆书质量审计员。请审计下面这本作品提取的「文风画像」的可复用性。',
    '',
    `作品：《${title}》`,
    '',
    '文风画像（被审计单元）：',
    profile.slice(0, 4000),
    '',
    '代表原文样本（用于跨域佐证核对）：',
    sampleText || '（无样本，crossDomain 无法核对请判 fail）',
    '',
    ...TRIPLE_RULES,
    '文风的 predictive 判定示例：能否据此预测本书未提供章节的句子长度、对话密度、比喻用法。',
    '',
    ...PRESSURE_RULES,
    '文风单元的相邻单元是同书角色 Skill（confusion 场景用「文风约束 vs 角色说话方式」构造）。',
    '',
    ...OUTPUT,
  ].join('\n');
}

export function storyPrompt(title: string, digest: string): string {
  return [
    '你是拆书质量审计员。请审计下面这本作品提取的「故事导图（主线+分支）」的可复用性。',
    '',
    `作品：《${title}》`,
    '',
    '故事导图摘要（被审计单元，章节→主线事件→分支）：',
    digest.slice(0, 8000),
    '',
    ...TRIPLE_RULES,
    '导图的判定口径：crossDomain=主线事件链与分支是否各自有明确章节来源与触发关系；predictive=能否据此预测后续章节的推进节奏；unique=主线/分支归类是否具体，而非「主角变强」这类泛化套话。',
    '',
    ...PRESSURE_RULES,
    '故事单元的压力测试类型：apply=迁移到新书能否复用节奏；boundary=什么样的题材不该套用此导图；confusion=主线事件与分支事件混淆时如何取舍。',
    '',
    ...OUTPUT,
  ].join('\n');
}

export function characterProfileText(c: Rec): string {
  const quotes = (Array.isArray(c.representativeQuotes) ? c.representativeQuotes : []).map((q) => str((q as Rec)?.text)).filter(Boolean).join(' / ').slice(0, 800);
  const aliases = strings(c.aliases).join('、') || '无';
  const count = Number.isFinite(Number(c.appearanceCount)) ? Number(c.appearanceCount) : 0;
  return [
    `姓名：${str(c.name)}（别名：${aliases}）`,
    `分类：${orMissing(str(c.category))} · 重要度：${typeof c.importance === 'number' ? c.importance : '未提取'} · 出场 ${count} 次`,
    `性格：${orMissing(str(c.personality))}`,
    `动机：${orMissing(str(c.motivation))}`,
    `说话方式：${orMissing(str(c.speechStyle))}`,
    `行为模式：${orMissing(str(c.behaviorPatterns))}`,
    `目标：${orMissing(strings(c.goals).join('；'))}`,
    `恐惧：${orMissing(strings(c.fears).join('；'))}`,
    `代表台词：${orMissing(quotes)}`,
  ].join('\n');
}

const listText = (v: unknown) => (Array.isArray(v) ? strings(v).join('；') : str(v)) || '无';
const constitutionText = (v: unknown) => (Array.isArray(v) ? v.map((x) => (typeof x === 'string' ? x : str((x as Rec)?.text) || JSON.stringify(x))).join('\n') : str(v));

export function styleProfileText(p: Rec): string {
  const layers = (p.layers && typeof p.layers === 'object' ? p.layers : {}) as Rec;
  const parts: Array<[string, string]> = [
    ['整合文档：', str(p.integratedDna)],
    ['L1 语言 DNA：', str(layers.languageDna)],
    ['L2 章节结构：', str(layers.structurePatterns)],
    ['L3-L5 认知框架：', str(layers.cognitiveFrame)],
    ['L6 排版与节奏：', str(layers.rhythmGuide)],
  ];
  const constitution = `风格宪法：\n${constitutionText(p.constitution)}`;
  if (parts.some(([, text]) => text)) {
    return [...parts.filter(([, text]) => text).map(([label, text]) => `${label}\n${text}`), constitution].join('\n\n');
  }
  return [
    `叙事密度：${listText(p.narrativeDensity)}`,
    `描写比重：${listText(p.descriptionWeight)}`,
    `情绪呈现：${listText(p.emotionRendering)}`,
    `句式：${listText(p.sentenceStyle)}`,
    `修辞密度：${listText(p.rhetoricDensity)}`,
    `过渡方式：${listText(p.transitionStyle)}`,
    `叙事视角：${listText(str(p.pointOfView) || p.narrativeVoice)}`,
    `对白风格：${listText(p.dialogueStyle)}`,
    `点题习惯：${listText(p.thematicHabits)}`,
    `幽默机制：${listText(p.humorMechanisms)}`,
    `热血机制：${listText(p.highEnergyMechanisms)}`,
    `词汇偏好：${listText(p.vocabularyPreferences)}`,
    `禁用写法：${listText(p.avoidPatterns)}`,
    constitution,
  ].join('\n');
}

export function styleSamples(p: Rec): string[] {
  return (Array.isArray(p.samples) ? p.samples : []).map((s) => (typeof s === 'string' ? s : str((s as Rec)?.text))).filter((s) => s.trim());
}

const KIND_NAMES: Record<string, string> = { sub: '支线', task: '任务', foreshadow: '伏笔', world: '世界观', emotion: '情感' };

export function storyMainLabel(map: Rec): string {
  return str(map.mainLineLabel) || '主线';
}

export function storyDigest(map: Rec): string {
  const lines = [`主线：${storyMainLabel(map)}`, `主线概括：${str(map.mainSummary)}`];
  for (const raw of Array.isArray(map.chapters) ? map.chapters : []) {
    const ch = (raw ?? {}) as Rec;
    lines.push(`第 ${ch.order ?? ''} 章 ${str(ch.title)}：${str(ch.summary)}`);
    (Array.isArray(ch.mainEvents) ? ch.mainEvents : []).forEach((raw2, i) => {
      const e = (raw2 ?? {}) as Rec;
      const spin = str(e.spinoff);
      lines.push(`  主线${i + 1}：${str(e.label)}（${strings(e.beats).join('；')}）${spin ? ` → 悬念：${spin}` : ''}`);
    });
    for (const raw3 of Array.isArray(ch.branches) ? ch.branches : []) {
      const b = (raw3 ?? {}) as Rec;
      const events = (Array.isArray(b.events) ? b.events : []).map((e) => str((e as Rec)?.label)).filter(Boolean).join('；');
      lines.push(`  [${KIND_NAMES[str(b.kind)] ?? KIND_NAMES.sub}] ${str(b.label)} ← 触发于：${str(b.triggeredBy) || '未标注'}（${events}）`);
    }
  }
  return lines.join('\n');
}
