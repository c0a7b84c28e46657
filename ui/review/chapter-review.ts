// The chapter review: a model reads one chapter (in up to three pieces at once) against the
// novel's context and answers a JSON array of issues. The review center and the chapter workflow
// both call it.
import { STOP_MESSAGE, type LlmConfig, type LlmRequestTrace } from '../llm';
import { buildOutputLanguageReminder } from '../memory/language';
import { buildCharacterAuraContext } from '../project/auras/context';
import { useWikiStore } from '../project/wiki-store';
import { reviewContextLink, type ReviewContextLink } from './context-link';
import { defaultStream, reviewModel, reviewReasoningMode, sleep, timedStream, type ReviewModel, type StreamFn } from './review-model';

export type IssueSeverity = 'error' | 'warning' | 'info';

export interface ReviewIssue {
  severity: IssueSeverity;
  type: string;
  message: string;
  evidence: string;
  relatedMemory: string;
  suggestion: string;
}

export interface ReviewOptions {
  contextPack?: unknown;
  throwOnFailure?: boolean;
  characterOnly?: boolean;
  planBlueprint?: string;
  onThinking?: (text: string) => void;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
}

export interface ReviewDeps {
  stream: StreamFn;
  model: () => ReviewModel;
  context: () => ReviewContextLink | null;
  auras: (projectPath: string, task: string, matchingText: string) => Promise<string>;
  wait: (ms: number) => Promise<void>;
}

export const defaultReviewDeps: ReviewDeps = {
  stream: defaultStream,
  model: reviewModel,
  context: reviewContextLink,
  auras: (projectPath, task, matchingText) => buildCharacterAuraContext(projectPath, task, { matchingText }),
  wait: sleep,
};

export const PIECE_LIMIT = 12_000;
export const MAX_PIECES = 3;
export const REVIEW_TIMEOUT_MS = 300_000;
export const RETRY_DELAY_MS = 2_000;
export const MAX_RETRIES = 2;
export const REVIEW_TIMEOUT_MESSAGE = '审稿模型输出超时';

export const FULL_CHECKLIST = [
  '是否违背总大纲',
  '是否违背分卷大纲',
  '是否违背章节目标',
  '本章必须完成项是否已完成',
  '本章避免违背项是否存在违背',
  '下一章推进建议是否被忽略或反向推进',
  '是否人设崩坏',
  '是否人物动机不一致',
  '是否角色脱离记忆库设定',
  '是否时间线错误',
  '是否地点错误',
  '是否能力体系崩坏',
  '是否伏笔遗忘',
  '是否提前泄露秘密',
  '是否角色知道了不该知道的信息',
  '是否新增未登记设定',
  '是否剧情水文',
  '是否缺少章节钩子',
];
export const PLAN_CHECK = '是否偏离用户已确认的章节计划（场景序列、信息流、伏笔动作、结尾钩子）';
export const CHARACTER_CHECKLIST = ['是否人设崩坏', '是否人物动机不一致', '是否角色脱离记忆库设定', '是否提前泄露秘密', '是否角色知道了不该知道的信息'];
export const FULL_STAGES = ['阶段1：审查任务识别', '阶段2：上下文检索', '阶段3：章节目标对齐', '阶段4：事实与记忆核对', '阶段5：逐维度审查', '阶段6：阻断判定', '阶段7：二次复核'];
export const CHARACTER_STAGES = ['阶段1：角色提取', '阶段2：记忆库对照', '阶段3：脱离判定', '阶段4：二次复核'];

const FULL_REQUIREMENTS = [
  '阶段要求：',
  '1. 审查任务识别：确认目标章节、章纲节点、正文范围、是否缺少必要上下文。',
  '2. 上下文检索：结合大纲、节点、上一章结尾、下一章建议、记忆库、人物信息、伏笔、时间线、角色认知状态。',
  '3. 章节目标对齐：判断正文是否完成本章必须推进项，是否偏离章纲或反向推进。',
  '4. 事实与记忆核对：逐项对照已登记设定、人物认知、伏笔状态、历史事件和相关检索结果。',
  '5. 逐维度审查：每个维度都必须有 pass 或 issue，不要只检查明显错误。',
  '6. 阻断判定：把会影响正式章节保存、后续生成、主线事实或人物一致性的问题标为 error。',
  '7. 二次复核：删除没有正文证据或没有记忆/大纲依据的主观评价，补上遗漏的阻断问题。',
];
const CHARACTER_REQUIREMENTS = [
  '角色一致性专项审查要求：',
  '1. 角色提取：从本章正文中提取所有出现的角色名（含别名、昵称），列出角色清单。',
  '2. 记忆库对照：逐个角色对照上下文中的角色光环/灵魂、人物状态、角色认知状态字段，标注命中状态。',
  '3. 脱离判定：角色行为若违背光环设定、人物状态、认知状态、大纲人物小传，视为脱离记忆库，按严重程度标为 error 或 warning。',
  '4. 二次复核：删除没有正文证据或没有记忆/大纲依据的主观评价，补上遗漏的阻断问题。',
];
const SPECIAL_CHECKS = [
  '请特别核查：',
  '- “本章必须完成”中的事项是否已完成，若未完成请明确指出缺失推进。',
  '- “本章避免违背”中的事项是否存在违背，若违背请指出具体证据。',
  '- “下一章推进建议”是否被完全忽略、被反向推进，或缺少必要承接。',
];
const CHARACTER_MEMORY = [
  '1. 角色提取：先从本章正文中提取所有出现的角色名（含别名、昵称），列出角色清单。',
  '2. 记忆库对照：逐个角色对照上下文中的"角色光环/灵魂"、"人物状态"、"角色认知状态"字段：',
  '   - 标注该角色是否命中记忆库（已注入光环 / 仅有状态 / 完全缺失）。',
  '   - 若角色已命中记忆库，检查正文行为是否符合光环设定（说话方式、心智模型、决策启发式、价值观反模式、诚实边界）。',
  '   - 若角色未命中记忆库但在大纲/人物小传中存在，标注"未命中但应命中"。',
  '3. 脱离判定：角色行为若违背光环设定、人物状态、认知状态（知道/不知道什么）、大纲人物小传，视为"脱离记忆库"，按严重程度标为 error 或 warning。',
  '4. 输出要求：在审查 JSON 中，角色相关问题 type 使用 "character_consistency"，relatedMemory 必须引用对应的光环/状态/认知/大纲原文。',
];
const ISSUE_TEMPLATE = JSON.stringify(
  [{ severity: 'error|warning|info', type: 'character_consistency|timeline|foreshadowing|setting|plot|style', message: '问题描述', evidence: '正文片段', relatedMemory: '相关记忆引用', suggestion: '修改建议' }],
  null,
  2,
);
const PIECE_TAIL = [
  '',
  '请在同一次回复中依次完成阶段1-7和上方全部审查维度：',
  '- 先逐阶段、逐维度列出已核对依据与结论（每个维度给出 pass 或 issue）。',
  '- 再做阶段7二次复核：删除没有正文证据或没有上下文 / 记忆 / 大纲依据的主观评价，补上遗漏的阻断问题。',
  '',
  '最终审查 JSON：',
  '在完成上述全部分析之后，最后只输出最终 JSON 数组，不要输出解释、标题或 markdown。',
];

export const REVIEW_SYSTEM_LINES = ['你是一个专业的小说审稿编辑。你的任务是检查章节内容是否存在连贯性问题。', '请在一次回复里先完成分阶段审查分析，再在最后只输出最终审查 JSON 数组，JSON 之外不要有多余内容。'];

export interface ChapterPiece {
  /** What the model reads, the label included. */
  text: string;
  /** Offsets of the piece's chapter text. */
  start: number;
  end: number;
}

export interface Pieces {
  pieces: ChapterPiece[];
  /** Chapter text beyond what the pieces can carry: [start, end) in characters, or null. */
  unreviewed: { start: number; end: number } | null;
}

const pieceLabel = (i: number, n: number) => `【第${i}段/共${n}段】\n`;

/** Never cuts between the two halves of a surrogate pair. */
function safeCut(text: string, at: number): number {
  if (at <= 0 || at >= text.length) return Math.max(0, Math.min(at, text.length));
  const code = text.charCodeAt(at);
  return code >= 0xdc00 && code <= 0xdfff ? at - 1 : at;
}

/**
 * Cuts a chapter so that each labelled piece fits the piece limit whole: the label's length is
 * taken off the piece's share instead of cutting the end of the text away. What three pieces
 * cannot hold is reported, never passed over in silence.
 */
export function splitChapter(content: string): Pieces {
  if (content.length <= PIECE_LIMIT) return { pieces: [{ text: content, start: 0, end: content.length }], unreviewed: null };
  const size = PIECE_LIMIT - pieceLabel(MAX_PIECES, MAX_PIECES).length;
  const n = Math.min(MAX_PIECES, Math.ceil(content.length / size));
  const pieces: ChapterPiece[] = [];
  let start = 0;
  for (let i = 1; i <= n && start < content.length; i += 1) {
    const end = safeCut(content, Math.min(content.length, start + size));
    pieces.push({ text: pieceLabel(i, n) + content.slice(start, end), start, end });
    start = end;
  }
  return { pieces, unreviewed: start < content.length ? { start, end: content.length } : null };
}

export function unreviewedIssue(range: { start: number; end: number }, content: string): ReviewIssue {
  return {
    severity: 'info',
    type: 'unknown',
    message: `本章第 ${range.start + 1}–${range.end} 字超出单次审稿的长度，没有经过审阅。`,
    evidence: content.slice(range.start, range.start + 60),
    relatedMemory: '',
    suggestion: '请把本章拆分成较短的章节，或单独审阅这一部分。',
  };
}

export function buildReviewPrompt(contextPrompt: string, pieceText: string, options: Pick<ReviewOptions, 'characterOnly' | 'planBlueprint'>): string {
  const character = !!options.characterOnly;
  const stages = character ? CHARACTER_STAGES : FULL_STAGES;
  const checklist = character ? CHARACTER_CHECKLIST : [...FULL_CHECKLIST, ...(options.planBlueprint?.trim() ? [PLAN_CHECK] : [])];
  let out = `${contextPrompt}\n\n`;
  out += `${character ? '角色一致性专项审查：' : '阶段式深度审查工作流：'}\n${stages.map((s) => `- ${s}：必须使用高级 thinking，先分析证据，再给结论。`).join('\n')}\n\n`;
  out += `${(character ? CHARACTER_REQUIREMENTS : FULL_REQUIREMENTS).join('\n')}\n\n`;
  out += `请审阅以下章节内容，检查以下维度：\n${checklist.map((c, i) => `${i + 1}. ${c}`).join('\n')}\n\n`;
  if (!character) out += `${SPECIAL_CHECKS.join('\n')}\n\n`;
  out += '\n\n';
  out += '角色命中记忆库检查（必须执行）：\n';
  const plan = options.planBlueprint?.trim();
  if (plan) {
    out += [
      '',
      '用户已确认的章节计划（偏离即 error）：',
      '正文必须遵循以下计划中的场景序列、信息流设计、伏笔动作和结尾钩子。',
      '若正文在计划覆盖的维度上出现偏离（场景被跳过/互换、信息泄露与计划信息差矛盾、',
      '伏笔动作未执行或执行方向相反、结尾钩子与计划设计不一致），必须标为 error，',
      'evidence 引用正文偏离片段，relatedMemory 引用计划原文。',
      '',
      plan,
    ].join('\n');
    out += '\n\n';
  }
  out += `${CHARACTER_MEMORY.join('\n')}\n\n`;
  out += `章节正文：\n${pieceText.slice(0, PIECE_LIMIT)}\n\n`;
  out += `请输出 JSON 数组，每个问题一个对象：\n${ISSUE_TEMPLATE}\n\n如果没有发现问题，输出空数组 []。`;
  return out;
}

/** The JSON array of an answer: from its last "]" back to the matching "[", else first "[" to last "]". */
export function findJsonArray(text: string): string | null {
  const last = text.lastIndexOf(']');
  if (last < 0) return null;
  let depth = 0;
  for (let i = last; i >= 0; i -= 1) {
    const c = text[i];
    if (c === ']') depth += 1;
    else if (c === '[') {
      depth -= 1;
      if (depth === 0) {
        const candidate = text.slice(i, last + 1);
        try {
          JSON.parse(candidate);
          return candidate;
        } catch {
          break;
        }
      }
    }
  }
  const first = text.indexOf('[');
  return first >= 0 && first < last ? text.slice(first, last + 1) : null;
}

const text = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

export function normalizeReviewIssue(raw: unknown): ReviewIssue {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const severity = r.severity === 'error' || r.severity === 'warning' || r.severity === 'info' ? r.severity : 'warning';
  return {
    severity,
    type: text(r.type) || 'unknown',
    message: text(r.message),
    evidence: text(r.evidence),
    relatedMemory: text(r.relatedMemory),
    suggestion: text(r.suggestion),
  };
}

class ReviewStop extends Error {
  constructor() {
    super(STOP_MESSAGE);
  }
}

/** The context prompt of a review: the given pack, else one built for the chapter, with the
 * character auras matched again against the chapter text. Empty without a context engine. */
async function reviewContextPrompt(projectPath: string, content: string, chapterNumber: number | undefined, options: ReviewOptions, deps: ReviewDeps, config: LlmConfig): Promise<string> {
  const link = deps.context();
  if (!link) return '';
  const task = `审稿第${chapterNumber ?? '?'}章`;
  let pack = options.contextPack ?? (await link.build(projectPath, task, chapterNumber));
  try {
    if (pack && typeof pack === 'object') {
      const p = pack as Record<string, unknown>;
      const matching = [text(p.chapterGoal), text(p.outline), text(p.characterStates), text(p.cognitionStates), content].join('\n\n');
      const auras = await deps.auras(projectPath, task, matching);
      if (auras && auras !== p.characterAuras) pack = { ...p, characterAuras: auras };
    }
  } catch (err) {
    console.warn('[Novel Review] 重新匹配角色光环失败，沿用阶段1的光环:', err);
  }
  return link.toPrompt(pack, Number(config.maxContextSize) || 204_800);
}

export async function reviewChapter(
  projectPath: string,
  chapterContent: string,
  chapterNumber: number | undefined,
  options: ReviewOptions = {},
  signal?: AbortSignal,
  deps: ReviewDeps = defaultReviewDeps,
): Promise<ReviewIssue[]> {
  if (signal?.aborted) throw new Error(STOP_MESSAGE);
  const fail = (message: string): ReviewIssue[] => {
    if (options.throwOnFailure) throw new Error(message);
    return [];
  };
  const model = deps.model();
  if (!model.usable) return fail('未配置可用的审稿模型');
  if (!useWikiStore.getState().novelMode) return fail('当前项目未启用小说模式');

  const shared = new AbortController();
  const onOuterAbort = () => shared.abort();
  signal?.addEventListener('abort', onOuterAbort);
  try {
    const contextPrompt = await reviewContextPrompt(projectPath, chapterContent, chapterNumber, options, deps, model.config);
    const system = `${REVIEW_SYSTEM_LINES.join('\n')}\n${buildOutputLanguageReminder()}`;
    const { pieces, unreviewed } = splitChapter(chapterContent);
    const n = pieces.length;
    const baseStage = options.characterOnly ? '角色一致性审查' : '深度审查';
    const stageName = (i: number) => (n > 1 ? `${baseStage}（第${i}/${n}段）` : baseStage);
    const bodies = pieces.map(() => '');
    const publish = () => options.onThinking?.(pieces.map((_, i) => `## ${stageName(i + 1)}\n${bodies[i] || '正在分析...'}`).join('\n\n'));

    const reviewPiece = async (piece: ChapterPiece, index: number): Promise<ReviewIssue[]> => {
      const i = index + 1;
      const user = [buildReviewPrompt(contextPrompt, piece.text, options), ...PIECE_TAIL].join('\n');
      for (let attempt = 0; ; attempt += 1) {
        if (shared.signal.aborted) throw new ReviewStop();
        const answer = await timedStream(
          deps.stream,
          model.config,
          [
            { role: 'system', content: system },
            { role: 'user', content: user },
          ],
          REVIEW_TIMEOUT_MS,
          shared.signal,
          { reasoning: { mode: reviewReasoningMode() } as never },
          (answerText, reasoning) => {
            bodies[index] = reasoning && answerText ? `${reasoning}\n\n${answerText}` : reasoning || answerText;
            publish();
          },
          options.onRequestTrace,
        );
        if (answer.timedOut) throw new Error(REVIEW_TIMEOUT_MESSAGE);
        if (shared.signal.aborted) throw new ReviewStop();
        if (!answer.error) {
          const found = findJsonArray(answer.text);
          if (!found) {
            console.warn(`[Novel Review] No JSON array found in chunk ${i}:`, answer.text.slice(0, 500));
            return fail(`第 ${i} 段审稿未返回结构化 JSON 结果`);
          }
          let parsed: unknown;
          try {
            parsed = JSON.parse(found);
          } catch {
            return fail(`第 ${i} 段审稿未返回结构化 JSON 结果`);
          }
          if (!Array.isArray(parsed)) return fail(`第 ${i} 段审稿结果不是 JSON 数组`);
          return parsed.map(normalizeReviewIssue);
        }
        if (attempt >= MAX_RETRIES) throw answer.error;
        bodies[index] = '网络波动，正在重试...';
        publish();
        console.warn(`[Novel Review] Stage "${stageName(i)}" failed, retrying (${attempt + 1}/${MAX_RETRIES})...`);
        await deps.wait(RETRY_DELAY_MS);
      }
    };

    publish();
    const lists = await Promise.all(
      pieces.map((piece, index) =>
        reviewPiece(piece, index).catch((err) => {
          shared.abort();
          throw err;
        }),
      ),
    );
    const issues = lists.flat();
    if (unreviewed) issues.push(unreviewedIssue(unreviewed, chapterContent));
    return issues;
  } catch (err) {
    if (err instanceof ReviewStop || signal?.aborted) throw new Error(STOP_MESSAGE);
    console.error('[Novel Review] Failed:', err);
    if (options.throwOnFailure) throw err instanceof Error ? err : new Error(String(err));
    return [];
  } finally {
    signal?.removeEventListener('abort', onOuterAbort);
  }
}
