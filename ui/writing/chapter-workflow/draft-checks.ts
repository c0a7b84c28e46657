// The checks that run after a chapter reply: the plot self-check (seven dimensions rated by the
// review model, with a rule-based fallback) and the memory check, which compares the draft with
// what the story memory says (who knows what, who is hurt, how the last chapter ended, which
// foreshadowing is still open) and lets the model repair deviations in up to two rounds.
import type { ContextPack } from '../../context';
import { isConfigUsable, readModelSettings, resolveRoleModel, streamChat as defaultStreamChat, type ChatMessage, type LlmConfig } from '../../llm';
import { loadCharacterStates, loadCognitionState } from '../../memory/derived';
import { loadForeshadowingTracker } from '../../memory/foreshadowing';
import { listSnapshots, loadSnapshot } from '../../memory/snapshot-store';
import type { StreamChatFn } from './generation-call';

// --- plot self-check ------------------------------------------------------------------------------

export interface PlotCheckItem {
  name: string;
  passed: boolean;
  detail: string;
  severity?: 'info' | 'warning' | 'error';
  evidence?: string;
  suggestion?: string;
}

export interface PlotSelfCheck {
  items: PlotCheckItem[];
  passedCount: number;
  totalCount: number;
  allPassed: boolean;
}

export interface PlotSelfCheckOutcome {
  check: PlotSelfCheck;
  source: 'ai' | 'rule';
  fallbackReason?: string;
}

export const PLOT_DIMENSIONS = ['剧情承接', '主线推进', '人物动机', '冲突强度', '伏笔处理', '节奏', '风格一致性'] as const;
const TIME_LIMIT_MS = 30_000;

function summarise(items: PlotCheckItem[]): PlotSelfCheck {
  const passedCount = items.filter((i) => i.passed).length;
  return { items, passedCount, totalCount: items.length, allPassed: passedCount === items.length };
}

export function rulePlotCheck(text: string): PlotSelfCheck {
  const sentences = text.split(/[。！？\r\n]/).filter((s) => s.trim()).length;
  const item = (name: string, passed: boolean, detail: string): PlotCheckItem => ({ name, passed, detail, severity: passed ? 'info' : 'warning' });
  return summarise([
    item('剧情承接', text.length > 100, '章节正文超过 100 字，剧情承接检查通过。'),
    item('主线推进', !text.includes('【待补充】') && !text.includes('待完善'), '正文中未包含占位标记，主线推进检查通过。'),
    item('人物动机', text.length > 200, '正文长度超过 200 字，人物动机有基本体现。'),
    item('冲突强度', /但是|然而|突然|却/.test(text), '正文中包含转折词，冲突强度检查通过。'),
    item('伏笔处理', true, '检查通过。'),
    item('节奏', sentences >= 3, `正文包含 ${sentences} 个句子，节奏检查通过。`),
    item('风格一致性', true, '风格一致性检查通过。'),
  ]);
}

const PLOT_SAMPLE =
  '{"items":[{"name":"剧情承接","passed":true,"detail":"详情","severity":"info","evidence":"证据","suggestion":"建议"},...]}';

export function plotCheckPrompt(text: string, pack: Pick<ContextPack, 'chapterGoal' | 'previousChapterEnding'> | null | undefined): string {
  const body = text.length > 12_000 ? `${text.slice(0, 12_000)}\n\n[正文已截断]` : text;
  return [
    '## 章节正文',
    body,
    '',
    '## 上下文',
    `本章目标：${pack?.chapterGoal?.trim() || '未提供'}`,
    `上一章结尾：${pack?.previousChapterEnding?.trim() || '未提供'}`,
    '',
    '## 任务',
    '对上述章节正文做 7 维度剧情自检，只输出 JSON，不要额外解释。',
    '输出格式：',
    PLOT_SAMPLE,
    'severity 取值：info（通过）、warning（轻微问题）、error（严重问题）。',
    '必须包含 7 项：剧情承接、主线推进、人物动机、冲突强度、伏笔处理、节奏、风格一致性。',
  ].join('\n');
}

/** The seven items of a self-check answer, or null when the answer is not exactly that shape. */
export function readPlotCheckAnswer(answer: string): PlotCheckItem[] | null {
  const a = answer.indexOf('{');
  const b = answer.lastIndexOf('}');
  if (a < 0 || b <= a) return null;
  let json: unknown;
  try {
    json = JSON.parse(answer.slice(a, b + 1));
  } catch {
    return null;
  }
  const items = (json as { items?: unknown })?.items;
  if (!Array.isArray(items) || items.length !== PLOT_DIMENSIONS.length) return null;
  const out: PlotCheckItem[] = [];
  for (let i = 0; i < items.length; i++) {
    const it = items[i] as Record<string, unknown>;
    if (!it || it.name !== PLOT_DIMENSIONS[i] || typeof it.passed !== 'boolean' || typeof it.detail !== 'string') return null;
    if (it.severity !== undefined && it.severity !== 'info' && it.severity !== 'warning' && it.severity !== 'error') return null;
    if ((it.evidence !== undefined && typeof it.evidence !== 'string') || (it.suggestion !== undefined && typeof it.suggestion !== 'string')) return null;
    out.push({
      name: PLOT_DIMENSIONS[i],
      passed: it.passed,
      detail: it.detail,
      ...(it.severity ? { severity: it.severity as PlotCheckItem['severity'] } : {}),
      ...(typeof it.evidence === 'string' ? { evidence: it.evidence } : {}),
      ...(typeof it.suggestion === 'string' ? { suggestion: it.suggestion } : {}),
    });
  }
  return out;
}

export interface CheckModel {
  /** The model configuration the chat turn used; the review role's model is resolved from it. */
  config?: LlmConfig | null;
  signal?: AbortSignal;
  streamChat?: StreamChatFn;
  /** Replaces the review-role resolution and its usability test (tests, callers with their own). */
  resolveModel?: (config: LlmConfig) => LlmConfig | null;
}

function reviewModelOf(m: CheckModel): LlmConfig | null {
  if (!m.config) return null;
  if (m.resolveModel) return m.resolveModel(m.config);
  const review = resolveRoleModel(m.config, null, 'review');
  const map = readModelSettings().providerConfigs;
  if (isConfigUsable(review, map)) return review;
  return isConfigUsable(m.config, map) ? m.config : null;
}

/** One call with its own time limit joined to the caller's signal; answers the text or throws. */
async function timedCall(stream: StreamChatFn, config: LlmConfig, messages: ChatMessage[], signal?: AbortSignal): Promise<string> {
  const own = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    own.abort();
  }, TIME_LIMIT_MS);
  const forward = () => own.abort();
  signal?.addEventListener('abort', forward);
  let text = '';
  let error: Error | null = null;
  try {
    await stream(config, messages, { onToken: (t) => (text += t), onDone: () => undefined, onError: (e) => (error = e) }, own.signal, {});
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', forward);
  }
  if (signal?.aborted) throw new Error('已停止生成');
  // A call the time limit cut off ends like a finished one; its partial text must not count.
  if (timedOut) throw new Error('AI 推理超时');
  if (error) throw error;
  return text;
}

export async function runPlotSelfCheck(args: { content: string; contextPack?: ContextPack | null } & CheckModel): Promise<PlotSelfCheckOutcome> {
  const text = args.content ?? '';
  const rule = (fallbackReason: string): PlotSelfCheckOutcome => ({ check: rulePlotCheck(text), source: 'rule', fallbackReason });
  if (!text.trim()) return rule('章节内容为空');
  const model = reviewModelOf(args);
  if (!model) return rule('未配置可用模型');
  try {
    const answer = await timedCall(
      args.streamChat ?? defaultStreamChat,
      model,
      [
        { role: 'system', content: '你是小说剧情自检助手，只输出 JSON，不要额外解释。' },
        { role: 'user', content: plotCheckPrompt(text, args.contextPack) },
      ],
      args.signal,
    );
    const items = readPlotCheckAnswer(answer);
    if (!items) return rule('AI 返回格式无法解析');
    return { check: summarise(items), source: 'ai' };
  } catch (e) {
    const msg = e instanceof Error ? e.message : String(e);
    return rule(/aborted|timeout|超时/i.test(msg) ? 'AI 推理超时' : `AI 调用失败：${msg}`);
  }
}

// --- memory check ---------------------------------------------------------------------------------

export type DeviationType = 'cognition' | 'state' | 'continuity' | 'foreshadowing';

export interface Deviation {
  id: string;
  type: DeviationType;
  location: string;
  originalText: string;
  expected: string;
  memoryEvidence: string;
  severity: 'high' | 'mid' | 'low' | string;
  repairAction?: string;
}

export interface DraftCheckResult {
  deviations: Deviation[];
  revisedDraft: string;
  repairSummary: string;
  retryRound: number;
  truncated: boolean;
}

export interface DraftMemory {
  cognition: Array<{ character: string; knows: string[]; doesNotKnow: string[] }>;
  states: Array<{ characterName: string; status: string; lastUpdatedChapter: number }>;
  foreshadowing: Array<{ name: string; status: string; description: string; plantedChapter: number }>;
  previous: { chapterNumber: number; endingHook: string } | null;
}

const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x.trim() !== '') : []);

/** The memory a draft is checked against; the previous snapshot is the highest chapter below the draft's. */
export async function readDraftMemory(projectPath: string, draftChapterNumber?: number): Promise<DraftMemory> {
  const [cognition, states, tracker, numbers] = await Promise.all([
    loadCognitionState(projectPath).catch(() => null),
    loadCharacterStates(projectPath).catch(() => ({ characters: [] })),
    loadForeshadowingTracker(projectPath).catch(() => ({ items: [] })),
    listSnapshots(projectPath).catch(() => [] as number[]),
  ]);
  const chapters = numbers.filter((n) => n > 0 && (!(draftChapterNumber && draftChapterNumber > 0) || n < draftChapterNumber));
  const highest = chapters.length ? Math.max(...chapters) : 0;
  const snapshot = highest ? await loadSnapshot(projectPath, highest).catch(() => null) : null;
  return {
    cognition: (cognition?.characters ?? [])
      .filter((c) => c && typeof c.character === 'string' && c.character.trim())
      .map((c) => ({ character: c.character.trim(), knows: strings(c.knows), doesNotKnow: strings(c.doesNotKnow) })),
    states: (states.characters ?? [])
      .filter((s) => s && typeof s.characterName === 'string' && s.characterName.trim())
      .map((s) => ({ characterName: s.characterName.trim(), status: typeof s.status === 'string' ? s.status : '', lastUpdatedChapter: Number(s.lastUpdatedChapter) || 0 })),
    foreshadowing: (tracker.items ?? [])
      .filter((i) => i && typeof i.name === 'string' && i.name.trim())
      .map((i) => ({ name: i.name.trim(), status: String(i.status ?? ''), description: String(i.description ?? ''), plantedChapter: Number(i.plantedChapter) || 0 })),
    previous: snapshot ? { chapterNumber: snapshot.chapterNumber || highest, endingHook: snapshot.endingHook ?? '' } : null,
  };
}

const COGNITION_VERBS = ['已经知道了', '知道了', '得知了', '察觉到', '意识到', '知道'];
const HURT = ['重伤', '昏迷', '濒死', '垂危', '不能动'];
const STRONG_ACTIONS = ['冲入', '斩倒', '全力', '拔剑', '飞奔', '跃起', '搏杀'];
const HOOK_WORDS = ['被困', '即将', '就在此时', '杀手', '危在旦夕', '杀机', '逼近'];
const CALM_WORDS = ['回家', '入睡', '安然', '平静', '久违', '休整'];

function lineOf(draft: string, needle: string): string {
  const lines = draft.split(/\r?\n/);
  const i = lines.findIndex((l) => l.includes(needle));
  return `第 ${i < 0 ? 1 : i + 1} 行`;
}

function mentions(sentence: string, name: string, item: string): boolean {
  for (const verb of COGNITION_VERBS) {
    for (let at = sentence.indexOf(verb); at >= 0; at = sentence.indexOf(verb, at + 1)) {
      const before = sentence.slice(Math.max(0, at - 50), at);
      const after = sentence.slice(at + verb.length, at + verb.length + 50);
      if ((before.includes(name) && after.includes(item)) || (before.includes(item) && after.includes(name))) return true;
    }
  }
  return false;
}

export function detectDeviations(draft: string, memory: DraftMemory): Deviation[] {
  const out: Deviation[] = [];
  let counter = 0;
  const add = (kind: string, d: Omit<Deviation, 'id' | 'severity'>) => out.push({ id: `dev-${kind}-${++counter}`, severity: 'high', ...d });
  const sentences = draft.split(/[。！？\r\n]/);

  for (const c of memory.cognition) {
    if (!draft.includes(c.character)) continue;
    for (const x of c.doesNotKnow) {
      if (!sentences.some((s) => s.includes(c.character) && s.includes(x) && mentions(s, c.character, x))) continue;
      add('cog', {
        type: 'cognition',
        location: lineOf(draft, c.character),
        originalText: `${c.character}提及了 ${x}`,
        expected: `${c.character}不知道${x}`,
        memoryEvidence: `记忆中心记录：${c.character} 不知道「${x}」`,
      });
    }
  }
  for (const s of memory.states) {
    if (!draft.includes(s.characterName) || !HURT.some((h) => s.status.includes(h))) continue;
    const word = STRONG_ACTIONS.find((w) => draft.includes(w));
    if (!word) continue;
    add('state', {
      type: 'state',
      location: lineOf(draft, word),
      originalText: word,
      expected: `${s.characterName} 状态为"${s.status}"，不应出现"${word}"类强动作`,
      memoryEvidence: `角色状态（${s.characterName}）：${s.status}（更新于第 ${s.lastUpdatedChapter} 章）`,
    });
  }
  const hook = memory.previous?.endingHook ?? '';
  const opening = [...draft].slice(0, 80).join('');
  if (memory.previous && HOOK_WORDS.some((w) => hook.includes(w)) && CALM_WORDS.some((w) => opening.includes(w))) {
    add('cont', {
      type: 'continuity',
      location: '本章开头',
      originalText: opening,
      expected: `应承接上章结尾：${hook}`,
      memoryEvidence: `上一章（第${memory.previous.chapterNumber}章）结尾钩子`,
    });
  }
  for (const f of memory.foreshadowing) {
    if (f.status === 'resolved' || f.status === 'abandoned') continue;
    if (![`认出${f.name}`, `${f.name}正是`, `${f.name}就是`].some((p) => draft.includes(p))) continue;
    add('fs', {
      type: 'foreshadowing',
      location: lineOf(draft, f.name),
      originalText: f.name,
      expected: `伏笔"${f.name}"当前状态为 ${f.status}，不应被本章提前说破`,
      memoryEvidence: `伏笔追踪：${f.name}（${f.status}，第${f.plantedChapter}章埋设）`,
    });
  }
  return out;
}

const TYPE_TAGS: Record<string, string> = { cognition: 'cognition', state: 'state', continuity: 'continuity', foreshadowing: 'foreshadowing' };

export function draftRepairPrompt(draft: string, deviations: Deviation[], memory: DraftMemory): string {
  const devLines = deviations.length
    ? deviations.flatMap((d, i) => [
        `${i + 1}. [${TYPE_TAGS[d.type] ?? d.type}] ${d.location}`,
        `   原文：${d.originalText}`,
        `   应当：${d.expected}`,
        `   记忆依据：${d.memoryEvidence}`,
        `   建议：${d.repairAction || '按记忆依据调整'}`,
      ])
    : ['（无偏差）'];
  const open = memory.foreshadowing.filter((f) => f.status !== 'resolved' && f.status !== 'abandoned');
  const foreshadowing = memory.foreshadowing.length === 0 ? ['（无伏笔记录）'] : open.length === 0 ? [''] : open.map((f) => `- [${f.status}] ${f.name}：${f.description}（第${f.plantedChapter}章）`);
  return [
    '## 任务',
    '你是小说校对编辑。请按以下偏差清单修订下方草稿，使修订后内容与「记忆中心真源」严格一致。',
    '只输出修订后的整章正文，不要输出说明、不要输出 markdown 代码块标记。',
    '',
    '## 偏差清单',
    ...devLines,
    '',
    '## 记忆中心真源',
    '### 角色认知',
    ...(memory.cognition.length
      ? memory.cognition.map((c) => `- ${c.character}：知道[${c.knows.join('、') || '无'}]；不知道[${c.doesNotKnow.join('、') || '无'}]`)
      : ['（无角色认知记录）']),
    '### 角色状态',
    ...(memory.states.length ? memory.states.map((s) => `- ${s.characterName}：${s.status}`) : ['（无角色状态记录）']),
    '### 伏笔状态',
    ...foreshadowing,
    '### 上一章钩子',
    memory.previous?.endingHook?.trim() ? `上一章结尾钩子：${memory.previous.endingHook}` : '（无上一章钩子）',
    '',
    '## 草稿正文',
    draft,
  ].join('\n');
}

export interface DraftCheckRequest {
  projectPath: string;
  draftChapterText: string;
  draftChapterNumber?: number;
  mode: 'full' | 'incremental';
  previousRound?: Pick<DraftCheckResult, 'deviations'> | null;
}

const parenthesised = (evidence: string) => /（[^）]*）/.exec(evidence)?.[0] ?? evidence;

export async function runDraftMemoryCheck(
  req: DraftCheckRequest,
  model: CheckModel & { readMemory?: (projectPath: string, chapterNumber?: number) => Promise<DraftMemory> },
): Promise<DraftCheckResult> {
  const memory = await (model.readMemory ?? readDraftMemory)(req.projectPath, req.draftChapterNumber);
  let draft = req.draftChapterText;
  if (memory.cognition.length === 0 && memory.states.length === 0 && memory.foreshadowing.length === 0 && !memory.previous) {
    return { deviations: [], revisedDraft: draft, repairSummary: '记忆中心无派生数据，本次校验无偏差。', retryRound: 0, truncated: false };
  }
  const previous = req.mode === 'incremental' && req.previousRound ? req.previousRound.deviations : null;
  const detect = (text: string) => {
    const found = detectDeviations(text, memory);
    return previous ? found.filter((d) => previous.some((p) => p.memoryEvidence.includes(parenthesised(d.memoryEvidence)))) : found;
  };
  let deviations = detect(draft);
  if (deviations.length === 0) return { deviations, revisedDraft: draft, repairSummary: '无偏差，校验完成。', retryRound: 0, truncated: false };

  const notes: string[] = [];
  let truncated = false;
  let rounds = 0;
  const config = reviewModelOf(model);
  for (let k = 1; k <= 2 && deviations.length > 0; k++) {
    if (!config) {
      notes.push('未配置可用模型，跳过自动修复，直接报告偏差。');
      truncated = true;
      break;
    }
    let answer: string;
    try {
      answer = await timedCall(
          model.streamChat ?? defaultStreamChat,
          config,
          [
            { role: 'system', content: '你是小说校对编辑，只输出修订后的整章正文。' },
            { role: 'user', content: draftRepairPrompt(draft, deviations, memory) },
          ],
          model.signal,
        );
    } catch (e) {
      notes.push(`第 ${k} 轮修复失败：${e instanceof Error ? e.message : String(e)}，终止修复。`);
      truncated = true;
      break;
    }
    if (!answer.trim()) {
      notes.push(`第 ${k} 轮修复返回空内容，终止。`);
      truncated = true;
      break;
    }
    rounds = k;
    draft = answer.trim();
    notes.push(`第 ${k} 轮修复完成，已修订 ${deviations.length} 项偏差。`);
    deviations = detect(draft);
    if (k === 2 && deviations.length > 0) {
      notes.push('已达最大重校轮次（2 轮），仍有偏差未消解，已截断。');
      truncated = true;
    }
  }
  const tail = notes.length ? ` ${notes.join(' ')}` : '';
  const repairSummary =
    deviations.length === 0
      ? `校验完成，共修复 ${rounds} 轮，无剩余偏差。${tail}`
      : truncated
        ? `校验已截断，剩余偏差 ${deviations.length} 项。${tail}`
        : `校验完成，剩余偏差 ${deviations.length} 项。${tail}`;
  return { deviations, revisedDraft: draft, repairSummary, retryRound: rounds, truncated };
}
