// The texts the chapter workflow sends to the writing models at each stage (task brief, draft,
// revision, expansion, local fix), the chapter length targets they quote, and the golden-three
// block the writing chat adds for a novel's opening chapters. Pure functions of their inputs, so
// the workflow and the chat assemble the same wording.
import { isSpace } from './repetition';
import type { ChapterReviewIssue } from '../../project/workspace-services';

export interface LengthTargets {
  targetChars: number;
  minChars: number;
  draftMaxChars: number;
}

export function chapterLengthTargets(setting: unknown): LengthTargets {
  const n = typeof setting === 'number' ? setting : typeof setting === 'string' && setting.trim() ? Number(setting) : NaN;
  if (!Number.isFinite(n) || n <= 0) return { targetChars: 3000, minChars: 2200, draftMaxChars: 3500 };
  const t = Math.min(10000, Math.max(1000, Math.round(n)));
  if (t === 3000) return { targetChars: 3000, minChars: 2200, draftMaxChars: 3500 };
  return { targetChars: t, minChars: Math.max(300, Math.round((2200 / 3000) * t)), draftMaxChars: t + 500 };
}

export function lengthSentence(t: LengthTargets): string {
  return `目标约 ${t.targetChars} 字；低于 ${t.minChars} 字视为正文初稿未完成。`;
}

/** The character count the workflow speaks of (字): every character that is not white space. */
export function countChars(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    // A surrogate pair is one character: count its high half only.
    if (!isSpace(code) && !(code >= 0xdc00 && code <= 0xdfff)) n++;
  }
  return n;
}

export type ReviewIssue = ChapterReviewIssue;

const TITLE_RULE = '正文第一行必须是章节标题，格式为：# 第X章 标题名（标题4-12字，概括本章核心内容）。';
const NO_REPEAT = '禁止复读、循环输出、重复同一段落或用相同句式堆字数；写到完整结尾后立即停止。';

/** Joins the parts with newlines, leaving out the empty ones. */
export function joinParts(parts: ReadonlyArray<string | undefined | null | false>): string {
  return parts.filter((p): p is string => typeof p === 'string' && p.length > 0).join('\n');
}

const targetLine = (n?: number) => (n && n > 0 ? `目标章节：第${n}章` : '目标章节：用户请求中的章节');
const requestLine = (r: string) => `用户请求：${r}`;

/** The shared prefix every stage prompt starts with: outline header, "上下文：", the context. */
export function stagePrefix(outlineHeader: string, contextText: string): string {
  return joinParts([outlineHeader, '上下文：', contextText]);
}

export function renderIssues(issues: readonly ReviewIssue[]): string {
  if (issues.length === 0) return '未发现问题。';
  return issues
    .map((issue, i) =>
      joinParts([
        `${i + 1}. [${issue.severity}] ${issue.message}`,
        issue.evidence ? `证据：${issue.evidence}` : '',
        issue.relatedMemory ? `相关记忆：${issue.relatedMemory}` : '',
        issue.suggestion ? `建议：${issue.suggestion}` : '',
      ]),
    )
    .join('\n\n');
}

export interface StagePromptBase {
  outlineHeader: string;
  contextText: string;
  userRequest: string;
  chapterNumber?: number;
}

export function buildTaskBriefPrompt(
  p: StagePromptBase & { targets: LengthTargets; planSummary?: string; checklist?: string; skillsPrompt?: string },
): string {
  const len = lengthSentence(p.targets);
  let requirements: string[];
  let plan: string[] = [];
  if (p.checklist?.trim()) {
    requirements = [
      '硬性要求：',
      '1. 只输出任务书，不要写故事片段。',
      '2. 任务书必须逐项承接执行清单中的 S 场景、必须执行、禁止违背和章末钩子。',
      '3. 不得重新设计剧情，不得合并、跳过或调换 S 场景顺序。',
      `4. 后续正文必须按完整章节规划，${len}`,
    ];
    plan = ['', '## 用户确认计划的执行清单', '以下执行清单是本阶段写作任务书的权威依据。不得重新设计剧情，只能把清单落实到正文。', '', p.checklist.trim()];
  } else if (p.planSummary?.trim()) {
    requirements = [
      '硬性要求：',
      '1. 只输出任务书，不要写故事片段。',
      '2. 以用户确认的计划为骨架逐场景落地：必须完成、禁止违背、角色状态、伏笔推进、结尾钩子都与计划一致。',
      '3. 若计划摘要含 S1/S2/S3，任务书必须逐条展开 S1/S2/S3，不得合并、跳过或调换顺序。',
      '4. 不新增计划未涵盖的主线推进、伏笔动作或人物变化；计划有缺失时只给最小补全方向。',
      `5. 后续正文必须按完整章节规划，${len}`,
      '6. 任务书必须覆盖场景推进、冲突升级、人物互动、细节描写、章节节奏曲线、爽点/期待点、对话目标和开头/结尾执行要求。',
    ];
    plan = [
      '',
      '## 用户已确认的章节计划执行摘要',
      '以下计划摘要来自用户确认的完整章节计划，是本阶段写作任务书的权威依据。',
      '严格遵循计划中的场景序列、信息流、伏笔动作、边界禁忌与结尾钩子；不得推翻或新增冲突情节，只补执行细节。',
      '',
      p.planSummary.trim(),
    ];
  } else {
    requirements = [
      '硬性要求：',
      '1. 只输出任务书，不要写故事片段。',
      '2. 必须列出本章必须完成、禁止违背、角色状态、伏笔推进、结尾钩子。',
      '3. 如果上下文不足，写明缺失项，并给出最小补全方向。',
      `4. 后续正文必须按完整章节规划，${len}`,
      '5. 任务书必须覆盖场景推进、冲突升级、人物互动、细节描写、章节节奏曲线、爽点/期待点、主要对话目标、开头承接方式和结尾钩子执行方式。',
    ];
  }
  // The plan block keeps its empty lines: it is assembled apart and joined as one part.
  return joinParts([
    stagePrefix(p.outlineHeader, p.contextText),
    p.skillsPrompt?.trim(),
    '你是小说写作任务规划助手。',
    '请基于上述上下文输出一份写作任务书，供后续创作使用。',
    ...requirements,
    targetLine(p.chapterNumber),
    requestLine(p.userRequest),
    plan.join('\n'),
  ]);
}

export function buildDraftPrompt(p: StagePromptBase & { taskBrief: string; targets: LengthTargets; skillsPrompt?: string }): string {
  return joinParts([
    stagePrefix(p.outlineHeader, p.contextText),
    p.skillsPrompt?.trim(),
    '你是专业小说正文写作助手。',
    '请严格根据上述上下文和下方写作任务书起草章节正文。',
    '输出要求：',
    '1. 只输出可直接保存到章节库的小说正文。',
    `2. ${TITLE_RULE}`,
    '3. 不要输出分析、任务书、审稿说明、引用来源或后续建议。',
    '4. 严格承接上一章结尾，遵守大纲、记忆、人设、伏笔和时间线。',
    '5. 结尾必须留下适合下一章继续推进的钩子。',
    `6. 字数必须接近完整章节长度：${lengthSentence(p.targets)}阶段3正文草稿最多 ${p.targets.draftMaxChars} 字，写到完整结尾后立即停止；不能提前收尾，也不能为了补细节新增额外场景。`,
    '7. 必须写成完整章节，不要只写片段；包含场景铺陈、行动推进、对话交锋、情绪变化、冲突升级和结尾钩子。',
    `8. ${NO_REPEAT}`,
    '9. 不要写成说明文：不解释设计、不替角色总结动机、不用旁白概括冲突；信息必须通过动作、对话、场景细节、人物反应呈现。',
    '10. 开头承接上一章并立刻给当前问题；结尾完成阶段结果，并留下下一章必须解决的动作、信息或危险。',
    '11. 对话必须有目标和攻防，通过试探、隐瞒、压迫、诱导或回避推动关系或信息状态变化，禁止无用闲聊。',
    targetLine(p.chapterNumber),
    requestLine(p.userRequest),
    '写作任务书：',
    p.taskBrief,
  ]);
}

export function buildRevisionPrompt(
  p: StagePromptBase & { taskBrief: string; draft: string; issues: readonly ReviewIssue[]; skillsPrompt?: string },
): string {
  return joinParts([
    stagePrefix(p.outlineHeader, p.contextText),
    p.skillsPrompt?.trim(),
    '你是小说正文返修助手。',
    '请根据审稿问题返修章节正文。',
    '硬性要求：',
    '1. 只输出返修后的小说正文。',
    `2. ${TITLE_RULE}`,
    '3. 不要输出解释、审稿说明、修改清单或后续建议。',
    '4. 优先修复审稿指出的问题，不要无关改写。',
    '5. 必须继续遵守写作任务书和上下文。',
    '6. 不再强制调整到固定字数区间；只修复审稿指出的阻断问题，并保留当前章节的有效剧情容量。',
    `7. ${NO_REPEAT}`,
    targetLine(p.chapterNumber),
    requestLine(p.userRequest),
    '写作任务书：',
    p.taskBrief,
    '审稿问题：',
    renderIssues(p.issues),
    '原始初稿：',
    p.draft,
  ]);
}

export function buildExpansionPrompt(p: StagePromptBase & { taskBrief: string; shortDraft: string; targets: LengthTargets }): string {
  return joinParts([
    stagePrefix(p.outlineHeader, p.contextText),
    '你是小说正文扩写补足助手。',
    '当前章节正文明显过短，请在不推翻已有内容的前提下扩写补足为完整章节。',
    '硬性要求：',
    '1. 只输出扩写补足后的完整小说正文。',
    `2. ${TITLE_RULE}`,
    '3. 必须保留并自然融合原有正文的有效内容，不要输出解释、分析或修改说明。',
    `4. ${lengthSentence(p.targets)}`,
    '5. 扩写时补足场景铺陈、动作细节、对话交锋、心理变化、冲突升级和结尾钩子。',
    '6. 必须严格遵守写作任务书、上下文、人物状态、伏笔和时间线，不要新增会推翻设定的剧情。',
    `7. ${NO_REPEAT}`,
    targetLine(p.chapterNumber),
    requestLine(p.userRequest),
    '写作任务书：',
    p.taskBrief,
    '当前过短正文：',
    p.shortDraft,
  ]);
}

export function buildLocalFixPrompt(p: StagePromptBase & { taskBrief: string; text: string; issues: readonly ReviewIssue[] }): string {
  return joinParts([
    stagePrefix(p.outlineHeader, p.contextText),
    '你是小说正文简单审查与局部修改助手。',
    '请只根据下方剩余问题清单，对当前正文做局部修改。',
    '处理目标：',
    '1. 只修改清单中指出的有问题部分。',
    '2. 保留原有剧情事实、人物关系、时间线、伏笔和章节结尾钩子，不要另起新剧情。',
    '3. 不再强制压缩到固定字数区间；禁止为了凑字数复读。',
    `4. ${TITLE_RULE}`,
    '5. 只输出修改后的完整小说正文，不要输出审查报告、解释或修改说明。',
    targetLine(p.chapterNumber),
    requestLine(p.userRequest),
    '写作任务书：',
    p.taskBrief,
    '剩余问题：',
    renderIssues(p.issues),
    '待局部修改正文：',
    p.text,
  ]);
}

// --- golden three chapters ------------------------------------------------------------------------

export interface GoldenThreeDetection {
  enabled: boolean;
  targetChapter?: number;
  outputMode?: 'first_chapter_with_directions' | 'chapter_only';
  requestedFirstThree: boolean;
}

const FIRST_THREE = /生成前三章|写前三章|黄金三章/;
const OPENING = /第一章|第1章|开篇章节|小说开头|(?:写|生成|创作|撰写|开始)(?:一个|个)?(?:小说)?(?:开篇|开局|首章|开头)/;

function goldenChapter(n: number, requestedFirstThree: boolean): GoldenThreeDetection {
  return { enabled: true, targetChapter: n, outputMode: n === 1 ? 'first_chapter_with_directions' : 'chapter_only', requestedFirstThree };
}

export function detectGoldenThreeChapters(request: string, chapterNumber?: number): GoldenThreeDetection {
  const text = (request ?? '').trim();
  if (!text) return { enabled: false, requestedFirstThree: false };
  const firstThree = FIRST_THREE.test(text);
  if (chapterNumber !== undefined && chapterNumber !== null && Number.isFinite(chapterNumber)) {
    if (chapterNumber >= 1 && chapterNumber <= 3) return goldenChapter(chapterNumber, firstThree);
    return { enabled: false, requestedFirstThree: firstThree };
  }
  const compact = text.replace(/\s+/g, '');
  if (/下一章|下1章|下章|新一章|新的一章/.test(compact)) return { enabled: false, requestedFirstThree: firstThree };
  if (firstThree || OPENING.test(compact)) return goldenChapter(1, firstThree);
  if (/第二章|第2章/.test(compact)) return goldenChapter(2, firstThree);
  if (/第三章|第3章/.test(compact)) return goldenChapter(3, firstThree);
  return { enabled: false, requestedFirstThree: firstThree };
}

export function goldenThreeChapterConstraints(d: GoldenThreeDetection): string {
  if (!d.enabled || !d.targetChapter) return '';
  const strategy =
    d.targetChapter === 1
      ? [
          '输出策略：只生成第一章正文，正文结束后给出“第二章写作方向”和“第三章写作方向”。',
          '第二章写作方向：强调冲突升级、阻力加重、代价扩大，让主角必须继续行动。',
          '第三章写作方向：明确阶段主线，建立长期期待，并让读者知道后续故事追什么、怕什么、盼什么。',
        ]
      : [`输出策略：只生成第${d.targetChapter}章正文，不输出后续方向、分析、说明或写作建议。`];
  return [
    '## 黄金三章写作约束',
    ...strategy,
    '硬性边界：',
    '- 前 300-500 字内必须进入主体事件、危机、任务、冲突或异常。',
    '- 主角必须尽早登场，并用行动推动局面变化。',
    '- 穿越、前世、背景、设定只一笔带过，不展开成独立剧情。',
    '- 禁止长环境描写、长氛围描写、长心理描写和大段世界观说明。',
    '- 每段必须推动故事、冲突、人物关系、行动或期待。',
    '- 第一章结尾必须留下可承接第二章的钩子。',
  ].join('\n');
}

/** The golden-three block for a request, empty when it is not about one of the first three chapters. */
export function goldenThreeBlock(request: string, chapterNumber?: number): string {
  return goldenThreeChapterConstraints(detectGoldenThreeChapters(request, chapterNumber));
}
