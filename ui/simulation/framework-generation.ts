// The story framework a model builds from the extraction: a premise and key nodes over the four
// stages 起承转合. A reply that cannot be used gives an empty fallback framework with a message in
// its premise; only a failed model call rejects.
import type { LlmConfig } from '../llm';
import { PHASES } from '../context/story-framework';
import type { ExtractionResult, SimulationMode, StoryFramework, StoryNode } from './records';
import { collectStream, type SimDeps } from './model-calls';
import { defaultSimContext, type SimContext } from './sim-context';

export function nodeCountForWords(targetWords: number): number {
  if (targetWords <= 10000) return 4;
  if (targetWords <= 30000) return 6;
  return 8;
}

/** The trimmed text, or its first k characters and "…". */
export function cut(text: string, k: number): string {
  const t = (text ?? '').trim();
  const chars = Array.from(t);
  return chars.length <= k ? t : `${chars.slice(0, k).join('')}…`;
}

export const FRAMEWORK_SYSTEM_PROMPT = [
  '你是一位资深的故事架构师。请根据用户提供的已写内容与设定，生成一个遵循"起承转合"四段式结构的故事框架。',
  '',
  '要求：',
  '1. 生成所要求数量的关键节点，覆盖起、承、转、合四个阶段。',
  '2. 每个节点包含字段：phase（只能是"起"、"承"、"转"、"合"之一）、title（简短有力的标题）、coreConflict（核心冲突）、involvedCharacters（涉及角色名数组）、goal（节点目标）、causeFromPrev（承接前因，第一个节点写"故事开端"）、expectedOutcome（预期结果）。',
  '3. 节点之间形成因果链：每个节点的 causeFromPrev 承接上一个节点的 expectedOutcome。',
  '4. premise 用一到两句话概括故事前提。',
  "5. shortTitle 为 4 到 8 个字的侧栏短标题（例如 '指认风波'、'毒影疑云'）。",
  '6. 只输出一个 JSON 对象，不要输出任何其他文字。',
  '',
  '输出格式（严格遵循）：',
  '{',
  '  "premise": "一到两句话的故事前提",',
  '  "shortTitle": "指认风波",',
  '  "nodes": [',
  '    {',
  '      "phase": "起",',
  '      "title": "节点标题",',
  '      "coreConflict": "核心冲突",',
  '      "involvedCharacters": ["角色A", "角色B"],',
  '      "goal": "节点目标",',
  '      "causeFromPrev": "故事开端",',
  '      "expectedOutcome": "预期结果"',
  '    }',
  '  ]',
  '}',
].join('\n');

export function buildFrameworkUserPrompt(input: { extraction: ExtractionResult; mode: string; targetWords: number; userIdea?: string }): string {
  const { extraction: x, mode, targetWords, userIdea } = input;
  const n = nodeCountForWords(targetWords);
  const task = ['# 生成任务', `目标字数：${targetWords}`, `需要生成的节点数量：${n}`, `仿真模式：${mode}`];
  if (userIdea && userIdea.trim()) task.push(`用户思路：${userIdea}`);
  const chars: string[] = ['# 角色信息'];
  if (x.characters.length === 0) chars.push('（暂无已提取角色）');
  for (const c of x.characters) {
    chars.push(`## ${c.name}`);
    if (c.profile) chars.push(`档案：${cut(c.profile, 2000)}`);
    if (c.aura) chars.push(`光环：${JSON.stringify(c.aura)}`);
    if (c.cognition) chars.push(`认知：知道[${c.cognition.knows.join('、')}]；不知道[${c.cognition.doesNotKnow.join('、')}]`);
    if (c.skillContent) chars.push(`技能：${cut(c.skillContent, 1500)}`);
    if (c.soul) chars.push(`灵魂：${cut(c.soul, 1500)}`);
  }
  const chapters = ['# 已写章节概要'];
  if (x.chapterContents.length === 0) chapters.push('（暂无已写章节）');
  for (const c of x.chapterContents) chapters.push(`第${c.chapterNumber}章《${c.title}》：${c.summary || cut(c.content, 800)}`);
  const tracker = x.foreshadowing && x.foreshadowing.items.length > 0 ? JSON.stringify(x.foreshadowing) : '';
  const sections = [
    task.join('\n'),
    chars.join('\n'),
    chapters.join('\n'),
    ['# 世界规则', x.worldRules || '（未提取到世界规则）'].join('\n'),
    ['# 力量体系', x.powerSystem || '（未提取到力量体系）'].join('\n'),
    ['# 伏笔追踪', tracker || '（暂无伏笔记录）'].join('\n'),
    ['# 时间线', x.timeline.length > 0 ? x.timeline.map((e, i) => `${i + 1}. ${e}`).join('\n') : '（暂无时间线事件）'].join('\n'),
    ['# 灵魂文档', x.soulDoc || '（未提取到灵魂文档）'].join('\n'),
    `请基于以上内容生成 ${n} 个节点的故事框架，严格按系统提示要求的 JSON 格式输出。`,
  ];
  return sections.join('\n\n');
}

function asObject(v: unknown): Record<string, unknown> | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function tryJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** The first fenced block's content, or the whole text, as an object; else its first "{" to last "}". */
export function parseFrameworkObject(reply: string): Record<string, unknown> | null {
  const text = (reply ?? '').trim();
  if (!text) return null;
  const fenced = /```(?:json)?\s*\n?([\s\S]*?)```/i.exec(text);
  const body = fenced ? fenced[1].trim() : text;
  const direct = asObject(tryJson(body));
  if (direct) return direct;
  const start = body.indexOf('{');
  const end = body.lastIndexOf('}');
  return start >= 0 && end > start ? asObject(tryJson(body.slice(start, end + 1))) : null;
}

const trimmed = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

function names(v: unknown): string[] {
  if (Array.isArray(v)) return v.map((x) => (typeof x === 'string' ? x.trim() : String(x ?? '').trim())).filter(Boolean);
  if (typeof v === 'string') return v.split(/[,，、;；\n]/).map((s) => s.trim()).filter(Boolean);
  return [];
}

function phaseByPosition(p: number, n: number): string {
  const r = p / n;
  return r < 0.25 ? '起' : r < 0.5 ? '承' : r < 0.75 ? '转' : '合';
}

export function normalizeNodes(raw: unknown, n: number): StoryNode[] {
  if (!Array.isArray(raw)) return [];
  return raw.slice(0, n).map((item, p) => {
    const o = asObject(item) ?? {};
    const phase = trimmed(o.phase);
    return {
      index: p,
      phase: PHASES.includes(phase) ? phase : phaseByPosition(p, n),
      title: trimmed(o.title) || `节点 ${p + 1}`,
      coreConflict: trimmed(o.coreConflict),
      involvedCharacters: names(o.involvedCharacters),
      goal: trimmed(o.goal),
      causeFromPrev: trimmed(o.causeFromPrev) || (p === 0 ? '故事开端' : ''),
      expectedOutcome: trimmed(o.expectedOutcome),
    };
  });
}

export interface FrameworkRequest {
  extraction: ExtractionResult;
  mode: SimulationMode;
  targetWords: number;
  userIdea?: string;
  llmConfig: LlmConfig;
  onProgress?: (label: string) => void;
  signal?: AbortSignal;
}

function fallback(req: FrameworkRequest, message: string, ctx: SimContext): StoryFramework {
  const ms = Math.trunc(ctx.now());
  return {
    id: `framework-${ms}`,
    title: '故事框架（生成失败，已回退为空框架）',
    shortTitle: '生成失败',
    premise: message,
    targetWords: req.targetWords,
    simulationMode: req.mode,
    ...(req.userIdea ? { userIdea: req.userIdea } : {}),
    sourceChapters: req.extraction.chapterContents.length,
    nodes: [],
    createdAt: new Date(ms).toISOString(),
  };
}

/** The framework read from a model reply (the fallback when it cannot be used). */
export function frameworkFromReply(reply: string, req: Omit<FrameworkRequest, 'llmConfig'>, ctx: SimContext = defaultSimContext()): StoryFramework {
  const full = { ...req, llmConfig: {} as LlmConfig };
  const obj = parseFrameworkObject(reply);
  if (!obj) return fallback(full, '模型未返回可解析的框架内容，请重试或更换模型。', ctx);
  const n = nodeCountForWords(req.targetWords);
  const nodes = normalizeNodes(obj.nodes, n);
  if (nodes.length === 0) return fallback(full, '模型返回的框架不包含任何节点，请重试或调整目标字数。', ctx);
  const premise = trimmed(obj.premise);
  const idea = (req.userIdea ?? '').trim();
  const short = Array.from(trimmed(obj.shortTitle)).slice(0, 10).join('');
  const ms = Math.trunc(ctx.now());
  return {
    id: `framework-${ms}`,
    title: idea ? cut(idea, 30) : premise ? cut(premise, 30) : '故事框架',
    shortTitle: short || Array.from(idea || premise).slice(0, 8).join('') || '故事框架',
    premise,
    targetWords: req.targetWords,
    simulationMode: req.mode,
    ...(req.userIdea ? { userIdea: req.userIdea } : {}),
    sourceChapters: req.extraction.chapterContents.length,
    nodes,
    createdAt: new Date(ms).toISOString(),
  };
}

export async function generateStoryFramework(req: FrameworkRequest, deps?: SimDeps, ctx: SimContext = defaultSimContext()): Promise<StoryFramework> {
  const progress = req.onProgress ?? (() => undefined);
  progress('正在构建提示词...');
  const user = buildFrameworkUserPrompt(req);
  progress('正在调用模型生成故事框架...');
  const { text, error } = await collectStream(
    deps,
    req.llmConfig,
    [
      { role: 'system', content: FRAMEWORK_SYSTEM_PROMPT },
      { role: 'user', content: user },
    ],
    req.signal,
  );
  if (error) throw error;
  progress('正在解析框架...');
  const framework = frameworkFromReply(text, req, ctx);
  progress('故事框架生成完成');
  return framework;
}
