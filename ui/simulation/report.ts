// After a run: the model reads the engine's record and writes the report (character analyses,
// two or three directions, a recommendation); along the chosen direction it drafts one chapter per
// framework node. Both can be exported as Markdown under ".kavi/simulations/exports".
import type { LlmConfig } from '../llm';
import { createDirectory, writeFileAtomic } from '../project/fs';
import { cleanNameText } from '../project/safe-paths';
import { draftExportPath, reportExportPath, simulationPath } from '../context/story-framework';
import { collectStream, type SimDeps } from './model-calls';
import type { SimEvent, StoryDraft, StoryFramework, TimelineEvent } from './records';

export type Probability = 'high' | 'medium' | 'low';

export interface CharacterAnalysis {
  characterId: string;
  name: string;
  behaviors: Array<{ node: string; action: string; motivation: string }>;
  stateChanges: string[];
  consistencyScore: number;
}

export interface ReportBranch {
  title: string;
  summary: string;
  keyEvents: string[];
  probability: Probability;
  pros: string;
  cons: string;
  recommendation: boolean;
}

// A type alias (not an interface), so a report is also the files' open-ended report record.
export type FullReport = {
  frameworkId: string;
  mode: string;
  createdAt: string;
  characterAnalyses: CharacterAnalysis[];
  branches: ReportBranch[];
  recommendation: string;
};

export type DraftChapter = StoryDraft['chapters'][number];

/** Act labels of reports and exports. */
export const ACT_LABELS: Record<string, string> = {
  evaluate: '评价',
  pushPlot: '推动事态',
  observe: '观察',
  react: '反应',
  speak: '对话',
  ally: '示好',
  confront: '对抗',
  conceal: '隐瞒',
  investigate: '调查',
  act: '行动',
  decide: '决策',
  conflict: '冲突',
  cooperate: '合作',
  withhold: '隐瞒',
};
export const actLabel = (type: string) => ACT_LABELS[type] ?? type;

export const PROBABILITY_LABEL: Record<Probability, string> = { high: '高', medium: '中', low: '低' };

const SHAPE = `{
  "characterAnalyses": [
    {
      "characterId": "角色ID",
      "name": "角色名",
      "behaviors": [{ "node": "所属节点标题", "action": "行为概述", "motivation": "动机说明" }],
      "stateChanges": ["状态变更描述"],
      "consistencyScore": "0到100的整数，人设一致性评分"
    }
  ],
  "branches": [
    {
      "title": "走向标题",
      "summary": "走向摘要",
      "keyEvents": ["关键事件"],
      "probability": "high | medium | low",
      "pros": "优势",
      "cons": "不足",
      "recommendation": "true或false，是否推荐"
    }
  ],
  "recommendation": "综合推荐建议"
}`;

export function reportSystemPrompt(framework: StoryFramework, mode: string): string {
  return [
    '你是一位资深的小说推演分析师。请基于仿真引擎产出的角色行为与节点事件记录，生成一份结构化的推演报告。',
    '',
    `当前故事框架：「${framework.title}」，前提：${framework.premise}`,
    `仿真模式：${mode}`,
    '',
    '请严格按以下 JSON 结构输出报告，不要输出任何其他文字：',
    SHAPE,
    '',
    '要求：',
    '1. characterAnalyses：对每个出场角色分析其行为与动机，并给出 0-100 的人设一致性评分。',
    '2. branches：给出 2-3 条可能的剧情走向，每条包含标题、摘要、关键事件、发生概率(高/中/低)、优势、不足、是否推荐。',
    '3. recommendation：给出综合推荐建议。',
    '4. 只输出 JSON 对象，不要包含 markdown 代码块标记或任何解释性文字。',
  ].join('\n');
}

function describeAct(type: string, content: string, target: string | undefined): string {
  switch (type) {
    case 'speak':
      return target ? `对 ${target} 说：「${content}」` : `自言自语：「${content}」`;
    case 'react':
      return `对 ${target ?? ''} 做出反应：${content}`;
    case 'investigate':
      return `调查：${content}`;
    case 'evaluate':
      return `心中评价：${content}`;
    case 'pushPlot':
      return `采取行动：${content}`;
    case 'observe':
      return `观察到：${content}`;
    case 'ally':
      return target ? `向 ${target} 示好结盟：${content}` : `寻求合作：${content}`;
    case 'confront':
      return target ? `与 ${target} 对抗：${content}` : `采取对抗姿态：${content}`;
    case 'conceal':
      return `隐瞒了内心想法：${content}`;
    case 'act':
      return `行动：${content}`;
    case 'decide':
      return `做出决定：${content}`;
    case 'conflict':
      return `与 ${target ?? ''} 发生冲突：${content}`;
    case 'cooperate':
      return `与 ${target ?? ''} 合作：${content}`;
    case 'withhold':
      return `隐瞒信息：${content}`;
    default:
      return `${content}`;
  }
}

export function eventLogLine(e: SimEvent): string {
  const head = `[${e.timestamp}] `;
  switch (e.type) {
    case 'node-start':
      return head + (e.node ? `节点开始：第 ${e.node.index + 1} 个节点「${e.node.title}」（${e.node.phase}），核心冲突：${e.node.coreConflict}，目标：${e.node.goal}` : '节点开始（节点信息缺失）');
    case 'node-complete':
      return head + (e.node ? `节点完成：第 ${e.node.index + 1} 个节点「${e.node.title}」` : '节点完成（节点信息缺失）');
    case 'agent-action': {
      const name = e.agent?.name ?? '未知角色';
      const roundPart = typeof e.round === 'number' ? `第 ${e.round + 1} 轮` : '';
      const action: { type: string; content: string; target?: string } = e.action ?? { type: '', content: '' };
      const change = e.stateChanges && e.stateChanges.length > 0 ? `；状态变更：${e.stateChanges.join('，')}` : '';
      return head + `角色行为：${name}（节点「${e.node?.title ?? ''}」${roundPart}）${describeAct(action.type, action.content, action.target)}${change}`;
    }
    default:
      return head + '未知事件';
  }
}

export function reportUserPrompt(framework: StoryFramework, events: readonly SimEvent[]): string {
  const lines = ['【故事框架】', `标题：${framework.title}`, `前提：${framework.premise}`, `目标字数：${framework.targetWords}`, `来源章节数：${framework.sourceChapters}`];
  if (framework.userIdea) lines.push(`用户构想：${framework.userIdea}`);
  lines.push('故事节点：');
  for (const n of framework.nodes) lines.push(`- 节点 ${n.index + 1}「${n.phase}」${n.title}：核心冲突「${n.coreConflict}」，目标「${n.goal}」`);
  lines.push('', '【仿真事件记录】', ...events.map(eventLogLine), '', '请根据以上仿真记录，生成结构化推演报告（只输出 JSON）。');
  return lines.join('\n');
}

const str = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));
const strList = (v: unknown) => (Array.isArray(v) ? v.map(str) : []);

function jsonCandidates(text: string): string[] {
  const out = [text.trim()];
  const fenced = /```(?:json)?\s*([\s\S]*?)```/i.exec(text);
  if (fenced) out.push(fenced[1].trim());
  const a = text.indexOf('{');
  const b = text.lastIndexOf('}');
  if (a >= 0 && b > a) out.push(text.slice(a, b + 1));
  return out;
}

export function clampScore(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, Math.round(n)));
}

export function readProbability(v: unknown): Probability {
  const s = str(v).trim().toLowerCase();
  if (s === 'high' || s === '高') return 'high';
  if (s === 'low' || s === '低') return 'low';
  return 'medium';
}

function readRecommended(v: unknown): boolean {
  if (v === true) return true;
  if (typeof v === 'number') return v !== 0;
  if (typeof v === 'string') return ['true', '1', 'yes', '是', '推荐'].includes(v.trim().toLowerCase());
  return false;
}

const NO_RECOMMENDATION = '模型未提供综合推荐建议';

function textOfObject(o: Record<string, unknown>, keys: readonly string[]): string | null {
  for (const k of keys) if (typeof o[k] === 'string') return o[k] as string;
  return null;
}

function recommendationOf(value: unknown): string {
  if (typeof value === 'string') {
    const t = value.trim();
    if (!t) return NO_RECOMMENDATION;
    if ((t.startsWith('{') && t.endsWith('}')) || (t.startsWith('[') && t.endsWith(']'))) {
      try {
        const parsed: unknown = JSON.parse(t);
        return typeof parsed === 'string' ? parsed : recommendationOf(parsed);
      } catch {
        return t;
      }
    }
    return t;
  }
  if (Array.isArray(value)) {
    return value
      .map((item) => {
        if (typeof item === 'string') return item;
        if (item && typeof item === 'object') return textOfObject(item as Record<string, unknown>, ['text', 'content', 'recommendation']) ?? JSON.stringify(item);
        return str(item);
      })
      .join('；');
  }
  if (value && typeof value === 'object') {
    const o = value as Record<string, unknown>;
    const direct = textOfObject(o, ['text', 'content', 'recommendation', 'summary']);
    if (direct !== null) return direct;
    return Object.values(o)
      .filter((v) => typeof v === 'string' || Array.isArray(v))
      .map((v) => (Array.isArray(v) ? v.map(str).join('、') : (v as string)))
      .join('；');
  }
  return NO_RECOMMENDATION;
}

/** The report read from a model answer; a bad answer keeps its text as the recommendation. */
export function parseReportAnswer(answer: string, base: { frameworkId: string; mode: string; createdAt: string }): FullReport {
  const empty = (recommendation: string): FullReport => ({ ...base, characterAnalyses: [], branches: [], recommendation });
  const trimmed = answer.trim();
  const hasJson = trimmed.includes('{');
  if (!hasJson) return empty(trimmed || '模型未返回可解析的推演报告');
  let obj: Record<string, unknown> | null = null;
  for (const c of jsonCandidates(answer)) {
    try {
      const v: unknown = JSON.parse(c);
      if (v && typeof v === 'object' && !Array.isArray(v)) {
        obj = v as Record<string, unknown>;
        break;
      }
    } catch {
      // the next candidate
    }
  }
  if (!obj) return empty(trimmed || '模型返回的推演报告无法解析');
  return reportFromObject(obj, base);
}

function reportFromObject(obj: Record<string, unknown>, base: { frameworkId: string; mode: string; createdAt: string }): FullReport {
  const analyses = Array.isArray(obj.characterAnalyses) ? obj.characterAnalyses : [];
  const branches = Array.isArray(obj.branches) ? obj.branches : [];
  return {
    ...base,
    characterAnalyses: analyses.map((raw) => {
      const a = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
      return {
        characterId: str(a.characterId),
        name: str(a.name),
        behaviors: (Array.isArray(a.behaviors) ? a.behaviors : []).map((rb) => {
          const b = (rb && typeof rb === 'object' ? rb : {}) as Record<string, unknown>;
          return { node: str(b.node), action: str(b.action), motivation: str(b.motivation) };
        }),
        stateChanges: strList(a.stateChanges),
        consistencyScore: clampScore(a.consistencyScore),
      };
    }),
    branches: branches.map((raw) => {
      const b = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
      return {
        title: str(b.title),
        summary: str(b.summary),
        keyEvents: strList(b.keyEvents),
        probability: readProbability(b.probability),
        pros: str(b.pros),
        cons: str(b.cons),
        recommendation: readRecommended(b.recommendation),
      };
    }),
    recommendation: recommendationOf(obj.recommendation),
  };
}

/** The recommendation as the report panel shows it, cleaned once more. */
export function displayRecommendation(value: unknown): string {
  let v = value;
  if (typeof v === 'string') {
    const t = v.trim();
    if ((t.startsWith('{') && t.endsWith('}')) || (t.startsWith('[') && t.endsWith(']'))) {
      try {
        v = JSON.parse(t);
      } catch {
        return v as string;
      }
    } else return v as string;
  }
  if (typeof v === 'string') return v;
  if (Array.isArray(v)) return v.map((x) => (typeof x === 'string' ? x : x && typeof x === 'object' ? (textOfObject(x as Record<string, unknown>, ['recommendation', 'text', 'content', 'summary', '建议']) ?? JSON.stringify(x)) : str(x))).join('；');
  if (v && typeof v === 'object') {
    const o = v as Record<string, unknown>;
    for (const k of ['recommendation', 'text', 'content', 'summary', '建议']) if (typeof o[k] === 'string' && (o[k] as string).trim()) return o[k] as string;
    return '模型未提供规范格式的综合推荐建议';
  }
  return str(v);
}

/** Reads a report from whatever a result file holds (its recommendation as it was saved). */
export function normalizeReport(raw: unknown): FullReport {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const report = reportFromObject(r, { frameworkId: str(r.frameworkId), mode: str(r.mode), createdAt: str(r.createdAt) });
  return { ...report, recommendation: typeof r.recommendation === 'string' ? r.recommendation : report.recommendation };
}

export async function generateSimulationReport(
  input: { events: readonly SimEvent[]; framework: StoryFramework; mode: string; llmConfig: LlmConfig; onProgress?: (label: string) => void; signal?: AbortSignal; now?: () => number },
  deps?: SimDeps,
): Promise<FullReport> {
  const progress = input.onProgress ?? (() => undefined);
  const createdAt = new Date((input.now ?? Date.now)()).toISOString();
  progress('正在构建推演提示词');
  const messages = [
    { role: 'system' as const, content: reportSystemPrompt(input.framework, input.mode) },
    { role: 'user' as const, content: reportUserPrompt(input.framework, input.events) },
  ];
  progress('正在调用模型生成推演报告');
  const { text, error } = await collectStream(deps, input.llmConfig, messages, input.signal);
  if (error) throw error;
  progress('正在解析推演报告');
  return parseReportAnswer(text, { frameworkId: input.framework.id, mode: input.mode, createdAt });
}

/** Non-white-space characters: the draft's word count. */
export const countWords = (text: string) => text.replace(/\s/gu, '').length;

export function wordsPerChapter(targetWords: number, nodeCount: number): number {
  return nodeCount > 0 ? Math.max(1, Math.round(targetWords / nodeCount)) : targetWords;
}

export const DRAFT_SYSTEM_PROMPT = '你是一位专业的小说作者。请根据提供的故事框架与角色行为分析，撰写高质量的章节正文。要求叙事连贯、人物性格一致、冲突推进合理。只输出正文，不要输出章节标题或任何说明性文字。';

export function draftUserPrompt(framework: StoryFramework, report: FullReport, branch: ReportBranch, i: number): string {
  const nodes = framework.nodes;
  const n = nodes.length;
  const node = nodes[i];
  const w = wordsPerChapter(framework.targetWords, n);
  const lines = [
    `当前是第 ${i + 1} / ${n} 章，对应故事框架中的「${node.title}」节点。`,
    '',
    '【当前节点信息】',
    `阶段：${node.phase}`,
    `节点标题：${node.title}`,
    `核心冲突：${node.coreConflict}`,
    `涉及角色：${node.involvedCharacters.length > 0 ? node.involvedCharacters.join('、') : '（未指定）'}`,
    `本章目标：${node.goal}`,
    `预期结果：${node.expectedOutcome}`,
  ];
  if (node.causeFromPrev) lines.push(`承接上文的因果：${node.causeFromPrev}`);
  lines.push('', '【选择的推演走向分支】', `分支标题：${branch.title}`, `分支概要：${branch.summary}`, `关键事件：${branch.keyEvents.length > 0 ? branch.keyEvents.join('；') : '（无）'}`, '', '【相关角色的行为分析】');
  const relevant = report.characterAnalyses.filter((a) => node.involvedCharacters.includes(a.name) || node.involvedCharacters.includes(a.characterId));
  if (relevant.length === 0) lines.push('（无相关角色的行为分析数据）');
  for (const a of relevant) {
    lines.push(`角色：${a.name}`);
    const own = a.behaviors.filter((b) => b.node === node.title);
    for (const b of own.length > 0 ? own : a.behaviors) lines.push(`  - 行为：${b.action}（动机：${b.motivation}）`);
    if (a.stateChanges.length > 0) lines.push(`  状态变化：${a.stateChanges.join('；')}`);
  }
  lines.push(
    '',
    '【写作要求】',
    '1. 请根据以上框架节点、走向分支和角色行为分析，撰写本章正文。',
    `2. 本章目标字数约 ${w} 字。`,
    '3. 只输出正文内容，不要输出章节标题，也不要输出任何说明、标注或元信息。',
    '4. 保持叙事连贯，自然承接上一章。',
  );
  return lines.join('\n');
}

export async function generateStoryDraft(
  input: {
    framework: StoryFramework;
    report: FullReport;
    selectedBranch: ReportBranch;
    llmConfig: LlmConfig;
    onProgress?: (label: string) => void;
    onChapterGenerated?: (chapter: DraftChapter) => void;
    signal?: AbortSignal;
    now?: () => number;
  },
  deps?: SimDeps,
): Promise<StoryDraft> {
  const progress = input.onProgress ?? (() => undefined);
  const nodes = input.framework.nodes;
  const chapters: DraftChapter[] = [];
  let totalWords = 0;
  for (let i = 0; i < nodes.length; i++) {
    progress(`正在生成第 ${i + 1}/${nodes.length} 章：${nodes[i].title}`);
    const { text, error } = await collectStream(
      deps,
      input.llmConfig,
      [
        { role: 'system', content: DRAFT_SYSTEM_PROMPT },
        { role: 'user', content: draftUserPrompt(input.framework, input.report, input.selectedBranch, i) },
      ],
      input.signal,
    );
    if (error) throw error;
    const content = text.trim();
    const chapter: DraftChapter = { title: nodes[i].title, content, correspondingNode: nodes[i].index, rawContent: content };
    chapters.push(chapter);
    totalWords += countWords(content);
    input.onChapterGenerated?.(chapter);
  }
  return { branchId: input.selectedBranch.title, frameworkId: input.framework.id, chapters, totalWords, createdAt: new Date((input.now ?? Date.now)()).toISOString() };
}

const localTime = (ms: number) => new Date(ms).toLocaleString('zh-CN');

export function reportMarkdown(framework: StoryFramework, report: FullReport, events: readonly TimelineEvent[], now: number): string {
  const lines = [`# 故事推演报告：${framework.title}`, '', `> 推演时间：${localTime(now)}`, `> 仿真模式：${framework.simulationMode}`, `> 目标字数：${framework.targetWords}`];
  if (framework.shortTitle) lines.push(`> 简短标题：${framework.shortTitle}`);
  lines.push('', '---', '', '## 故事前提', '', framework.premise || '（无）', '');
  if (report.recommendation) lines.push('## 综合推荐', '', report.recommendation, '');
  if (events.length > 0) {
    lines.push('## 剧情事件时间线', '');
    const byNode = new Map<number, TimelineEvent[]>();
    for (const e of events) byNode.set(e.nodeIndex, [...(byNode.get(e.nodeIndex) ?? []), e]);
    for (const idx of [...byNode.keys()].sort((a, b) => a - b)) {
      const node = framework.nodes.find((x) => x.index === idx);
      lines.push(`### 节点${idx + 1}【${node?.phase ?? '起'}】${node?.title ?? ''}`, '');
      for (const e of byNode.get(idx)!) lines.push(`- **R${e.round + 1}** ${e.actorName} ${actLabel(e.actionType)}${e.targetName ? ` → ${e.targetName}` : ''}：${e.content}`);
      lines.push('');
    }
  }
  if (report.characterAnalyses.length > 0) {
    lines.push('## 角色行为分析', '');
    for (const a of report.characterAnalyses) {
      lines.push(`### ${a.name}`, '', `- 一致性评分：${a.consistencyScore}/100`);
      if (a.behaviors.length > 0) {
        lines.push('', '**关键行为：**');
        for (const b of a.behaviors) lines.push(`- [${b.node}] ${b.action} — 动机：${b.motivation}`);
      }
      if (a.stateChanges.length > 0) {
        lines.push('', '**状态变化：**');
        for (const c of a.stateChanges) lines.push(`- ${c}`);
      }
      lines.push('');
    }
  }
  if (report.branches.length > 0) {
    lines.push('## 故事走向分支', '');
    report.branches.forEach((b, i) => {
      lines.push(`### 分支${i + 1}：${b.title}`, '', `- 概率：${PROBABILITY_LABEL[b.probability]}`);
      if (b.recommendation) lines.push('- **推荐分支**');
      lines.push(`- 摘要：${b.summary}`);
      if (b.keyEvents.length > 0) {
        lines.push('- 关键事件：');
        for (const k of b.keyEvents) lines.push(`  - ${k}`);
      }
      if (b.pros) lines.push(`- 优势：${b.pros}`);
      if (b.cons) lines.push(`- 风险：${b.cons}`);
      lines.push('');
    });
  }
  return lines.join('\n');
}

export function draftMarkdown(framework: StoryFramework, draft: StoryDraft, now: number): string {
  const lines = [`# ${framework.title}`, '', `> 生成时间：${localTime(now)}`, `> 目标字数：${framework.targetWords}`, `> 实际字数：${draft.totalWords}`];
  if (framework.premise) lines.push('>', `> ${framework.premise}`);
  lines.push('', '---', '');
  for (const c of draft.chapters) lines.push(`## ${c.title}`, '', c.content, '');
  return lines.join('\n');
}

/** The framework's titles as an export's file name takes them: a title from the model may hold
 * line breaks or other control characters, which no file name should. */
function exportTitles(framework: Pick<StoryFramework, 'title' | 'shortTitle'>): Pick<StoryFramework, 'title' | 'shortTitle'> {
  return { title: cleanNameText(framework.title ?? ''), shortTitle: framework.shortTitle ? cleanNameText(framework.shortTitle) : framework.shortTitle };
}

export async function exportSimulationReport(projectPath: string, framework: StoryFramework, report: FullReport, events: readonly TimelineEvent[], now: () => number = Date.now): Promise<string> {
  const ms = now();
  await createDirectory(simulationPath(projectPath, 'exports'));
  const path = reportExportPath(projectPath, exportTitles(framework), new Date(ms).toISOString());
  await writeFileAtomic(path, reportMarkdown(framework, report, events, ms));
  return path;
}

export async function exportStoryDraft(projectPath: string, framework: StoryFramework, draft: StoryDraft, now: () => number = Date.now): Promise<string> {
  const ms = now();
  await createDirectory(simulationPath(projectPath, 'exports'));
  const path = draftExportPath(projectPath, exportTitles(framework), new Date(ms).toISOString());
  await writeFileAtomic(path, draftMarkdown(framework, draft, ms));
  return path;
}
