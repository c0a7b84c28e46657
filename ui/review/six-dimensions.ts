// The six-dimension review: one chapter judged along six fixed dimensions of web-fiction craft,
// each by a two-pass conversation (stage analysis, then the JSON result), one after the other.
import type { LlmConfig } from '../llm';
import { useWikiStore } from '../project/wiki-store';
import { reviewContextLink } from './context-link';
import { defaultStream, reviewModel, reviewReasoningMode, timedStream, type ReviewModel, type StreamFn } from './review-model';

export type DimensionKey = 'thrill' | 'consistency' | 'pacing' | 'character' | 'continuity' | 'pull';
export type DimensionStatus = 'error' | 'high' | 'medium' | 'low' | 'pass';

export interface Dimension {
  key: DimensionKey;
  label: string;
  objective: string;
  stages: string[];
  checks: string[];
}

export const DIMENSIONS: readonly Dimension[] = [
  {
    key: 'thrill',
    label: '爽感密度',
    objective: '判断章节是否建立并兑现有效爽点，而不是只检查剧情是否发生。',
    stages: ['爽点预期识别', '压抑与释放链检查', '主角能动性检查', '爽点密度检查', '爽点失效诊断'],
    checks: ['打脸、反杀、成长、揭谜、奖励兑现是否成立', '期待、阻力、升级、反转、兑现链条是否完整', '爽点是否由主角选择、能力或决断推动', '解释、重复和旁人代打是否削弱爽感'],
  },
  {
    key: 'consistency',
    label: '设定自治',
    objective: '判断设定是否能自洽地推动剧情，而不是临时为剧情让路。',
    stages: ['已登记设定读取', '新设定识别', '规则一致性检查', '代价与边界检查', '设定推动剧情检查'],
    checks: ['能力、物品、组织、地点和规则是否违背旧设定', '新增规则是否有边界、代价和触发条件', '设定是否参与冲突和选择', '是否存在作者硬送或临时开挂'],
  },
  {
    key: 'pacing',
    label: '节奏张力',
    objective: '判断章节是否有推进力、压力变化和持续阅读的节奏。',
    stages: ['场景结构拆分', '张力曲线检查', '信息密度检查', '转折频率检查', '拖沓与跳跃诊断'],
    checks: ['每个场景是否有目标、阻力和结果', '张力是否升级或反转', '说明、内心和背景是否压过行动', '是否存在水文、重复、跳转过快或关键冲突没写足'],
  },
  {
    key: 'character',
    label: '人设一致',
    objective: '判断人物行为、语言、认知和情绪是否符合既有人设。',
    stages: ['人物状态读取', '行为动机检查', '语言风格检查', '认知边界检查', '成长弧线检查'],
    checks: ['关键选择是否有动机', '台词是否符合身份、性格和关系', '角色是否知道了不该知道的信息', '变化是否有触发原因和过渡'],
  },
  {
    key: 'continuity',
    label: '叙事衔接',
    objective: '判断本章是否和前文、大纲、记忆库顺畅连接。',
    stages: ['前章结尾对接', '章纲目标对接', '时间线检查', '地点与物品连续性检查', '因果链检查'],
    checks: ['开头是否承接上一章地点、状态、情绪和动作', '正文是否完成当前章纲目标', '时间、地点、伤势、物品和伏笔是否连续', '事件是否有清晰因果'],
  },
  {
    key: 'pull',
    label: '追读引力',
    objective: '判断读者看完本章后是否有继续阅读下一章的动力。',
    stages: ['本章核心悬念识别', '结尾钩子检查', '下一章承诺检查', '情绪停点检查', '假悬念过滤'],
    checks: ['是否留下新危机、新目标、新反转或新信息', '下一章期待是否明确', '结尾是否停在高张力或强情绪点', '悬念是否有正文证据而不是空钩子'],
  },
];

export const DIMENSION_KEYS = DIMENSIONS.map((d) => d.key);

export function dimensionOf(key: string): Dimension | undefined {
  return DIMENSIONS.find((d) => d.key === key);
}

export interface DimensionIssue {
  severity: 'error' | 'warning' | 'info';
  type: string;
  dimensionKey: DimensionKey;
  message: string;
  evidence: string;
  relatedMemory: string;
  suggestion: string;
  impact: string;
  rewriteTarget: string;
}

export interface DimensionResult {
  dimensionKey: DimensionKey;
  score: number;
  status: DimensionStatus;
  summary: string;
  thinking: string;
  issues: DimensionIssue[];
}

export type DimensionResults = Partial<Record<DimensionKey, DimensionResult>>;

export interface DimensionCallbacks {
  onDimensionProgress?: (key: DimensionKey, text: string) => void;
  onDimensionThinking?: (key: DimensionKey, text: string) => void;
  onDimensionResult?: (key: DimensionKey, result: DimensionResult) => void;
}

export const DIMENSION_TIMEOUT_MS = 120_000;
const CHAPTER_LIMIT = 12_000;

const TEMPLATE = (key: DimensionKey) =>
  JSON.stringify(
    {
      score: 0,
      status: 'error|high|medium|low|pass',
      summary: '本维度审查摘要',
      issues: [
        {
          severity: 'error|warning|info',
          type: key,
          message: '问题描述',
          evidence: '正文片段',
          relatedMemory: '相关大纲、记忆或设定',
          suggestion: '修改建议',
          impact: '对本维度的影响',
          rewriteTarget: '建议 AI 修改时定位的原文片段',
        },
      ],
    },
    null,
    2,
  );

export function buildDimensionPrompt(contextPrompt: string, dimension: Dimension, chapterContent: string): string {
  return [
    `${contextPrompt}\n`,
    `六维独立审查维度：${dimension.label}\n审查目标：${dimension.objective}\n`,
    `专业工作流：\n${dimension.stages.map((s, i) => `${i + 1}. ${s}`).join('\n')}\n`,
    `检查标准：\n${dimension.checks.map((c) => `- ${c}`).join('\n')}\n`,
    '阶段分析要求：\n只输出阶段分析，不要输出结构化对象。必须先列已核对依据，再列阶段结论，并明确问题对应的正文证据。\n',
    `结构化结果格式：\n${TEMPLATE(dimension.key)}\n`,
    `章节正文：\n${chapterContent.slice(0, CHAPTER_LIMIT)}`,
  ].join('\n');
}

const text = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));
const STATUSES: readonly string[] = ['error', 'high', 'medium', 'low', 'pass'];

/** Reads the second pass's answer; throws when it holds no JSON object or the object does not parse. */
export function readDimensionAnswer(answer: string, dimension: Dimension, analysis: string): DimensionResult {
  const first = answer.indexOf('{');
  const last = answer.lastIndexOf('}');
  if (first < 0 || last < first) throw new Error(`${dimension.label}审查没有返回 JSON`);
  const parsed = JSON.parse(answer.slice(first, last + 1)) as Record<string, unknown>;
  const raw = parsed && typeof parsed === 'object' && Array.isArray(parsed.issues) ? (parsed.issues as unknown[]) : [];
  const issues = raw.map((item): DimensionIssue => {
    const r = (item && typeof item === 'object' ? item : {}) as Record<string, unknown>;
    const evidence = text(r.evidence);
    return {
      severity: r.severity === 'error' || r.severity === 'warning' || r.severity === 'info' ? r.severity : 'warning',
      type: text(r.type) || dimension.key,
      dimensionKey: dimension.key,
      message: text(r.message),
      evidence,
      relatedMemory: text(r.relatedMemory),
      suggestion: text(r.suggestion),
      impact: text(r.impact),
      rewriteTarget: text(r.rewriteTarget) || evidence,
    };
  });
  const n = typeof parsed.score === 'number' ? parsed.score : typeof parsed.score === 'string' && parsed.score.trim() ? Number(parsed.score) : NaN;
  const score = Number.isFinite(n) ? Math.min(100, Math.max(0, Math.round(n))) : 0;
  const status = (STATUSES.includes(String(parsed.status)) ? parsed.status : issues.length === 0 ? 'pass' : 'medium') as DimensionStatus;
  return { dimensionKey: dimension.key, score, status, summary: text(parsed.summary), thinking: `## ${dimension.label}\n${analysis.trim()}`, issues };
}

export function dimensionFailure(dimension: Dimension, error: unknown): DimensionResult {
  const m = error instanceof Error ? error.message : '未知错误';
  return {
    dimensionKey: dimension.key,
    score: 0,
    status: 'error',
    summary: `${dimension.label}审查失败：${m}`,
    thinking: `## ${dimension.label}\n审查失败：${m}`,
    issues: [
      {
        severity: 'error',
        type: dimension.key,
        dimensionKey: dimension.key,
        message: `${dimension.label}审查失败：${m}`,
        evidence: '',
        relatedMemory: '',
        suggestion: '请检查模型设置后重新审查此维度。',
        impact: '该维度暂时没有可用审查结果。',
        rewriteTarget: '',
      },
    ],
  };
}

export interface DimensionDeps {
  stream: StreamFn;
  model: () => ReviewModel;
  contextPrompt: (projectPath: string, task: string, chapterNumber: number | undefined, config: LlmConfig) => Promise<string>;
}

async function linkedContextPrompt(projectPath: string, task: string, chapterNumber: number | undefined, config: LlmConfig): Promise<string> {
  const link = reviewContextLink();
  if (!link) return '';
  return link.toPrompt(await link.build(projectPath, task, chapterNumber), Number(config.maxContextSize) || 204_800);
}

export const defaultDimensionDeps: DimensionDeps = { stream: defaultStream, model: reviewModel, contextPrompt: linkedContextPrompt };

export async function reviewDimension(
  input: { llmConfig: LlmConfig; contextPrompt: string; chapterContent: string; dimension: Dimension; callbacks?: DimensionCallbacks; signal?: AbortSignal },
  deps: Pick<DimensionDeps, 'stream'> = defaultDimensionDeps,
): Promise<DimensionResult> {
  const { dimension, callbacks } = input;
  const think = (t: string) => callbacks?.onDimensionThinking?.(dimension.key, t);
  think(`## ${dimension.label}\n正在读取上下文...`);
  const prompt = buildDimensionPrompt(input.contextPrompt, dimension, input.chapterContent);
  const system = `你是专业网文审稿编辑，当前只负责“${dimension.label}”这一项审查。输出必须使用中文。`;
  const pass = async (user: string, shownBefore: string) => {
    const answer = await timedStream(
      deps.stream,
      input.llmConfig,
      [
        { role: 'system', content: system },
        { role: 'user', content: user },
      ],
      DIMENSION_TIMEOUT_MS,
      input.signal,
      { reasoning: { mode: reviewReasoningMode() } as never },
      (t) => think(`## ${dimension.label}\n${shownBefore}${t}`),
    );
    if (answer.error) console.warn(`[Dimension Review] ${dimension.key} stream error:`, answer.error);
    return answer.text.trim();
  };
  const analysis = await pass(prompt, '');
  const second = [prompt, '', '阶段分析结果：', analysis, '', '最终 JSON：', '只输出最终 JSON 对象，不要输出解释、标题或 markdown。'].join('\n');
  const final = await pass(second, analysis ? `${analysis}\n\n` : '');
  return readDimensionAnswer(final, dimension, analysis);
}

export async function runSixDimensionReview(
  input: { projectPath: string; chapterContent: string; chapterNumber: number | undefined; dimensionKeys?: DimensionKey[]; callbacks?: DimensionCallbacks; signal?: AbortSignal },
  deps: DimensionDeps = defaultDimensionDeps,
): Promise<DimensionResults> {
  const model = deps.model();
  if (!model.usable || !useWikiStore.getState().novelMode) return {};
  const contextPrompt = await deps.contextPrompt(input.projectPath, `六维审查第${input.chapterNumber ?? '?'}章`, input.chapterNumber, model.config);
  const keys = input.dimensionKeys ?? DIMENSION_KEYS;
  const out: DimensionResults = {};
  for (const key of keys) {
    const dimension = dimensionOf(key);
    if (!dimension) continue;
    input.callbacks?.onDimensionProgress?.(key, `${dimension.label}：正在开始专业审查`);
    let result: DimensionResult;
    try {
      result = await reviewDimension({ llmConfig: model.config, contextPrompt, chapterContent: input.chapterContent, dimension, callbacks: input.callbacks, signal: input.signal }, deps);
    } catch (err) {
      result = dimensionFailure(dimension, err);
      input.callbacks?.onDimensionThinking?.(key, result.thinking);
    }
    out[key] = result;
    input.callbacks?.onDimensionResult?.(key, result);
  }
  return out;
}
