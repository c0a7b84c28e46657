// After a turn, and when the writer presses "保存为大纲": what in the reply can become outline files,
// offered in a save dialog and never written without the writer's confirmation. Volume and chapter
// outlines that fail their data check get one automatic repair turn per kind and conversation.
import { isReasoningOnlyText, stripModelReasoning } from '../llm/reasoning-text';
import { buildSaveRequestFromText, cleanOutlineText, looksLikeSaveableOutline } from './outline-text';
import { describeSaveRequestErrors, parseOutlineSaveRequests, type OutlineSaveRequest, type SaveRequestCompleter } from './save-requests';
import type { CharacterDraft, OutlineSaveDialogRequest } from './save-queue';

export const NORMAL_DIALOG_TITLE = '请确认要保存的大纲文件';
export const CHARACTER_DIALOG_TITLE = '请确认要保存的人物角色';
export const MANUAL_DIALOG_TITLE = '保存大纲文件';

export type RepairKind = 'volume' | 'chapter';

/** Automatic repairs already spent, per conversation and kind, while the panel is open. */
export class RepairCounters {
  private used = new Set<string>();
  has(conversationId: string, kind: RepairKind): boolean {
    return this.used.has(`${conversationId}\u0000${kind}`);
  }
  mark(conversationId: string, kind: RepairKind): void {
    this.used.add(`${conversationId}\u0000${kind}`);
  }
  clear(): void {
    this.used.clear();
  }
}

export interface DraftExtraction {
  drafts: CharacterDraft[];
  errors: string[];
}

export interface SaveDetectionEnv {
  /** False once the run was stopped or replaced: detection then stops where it is. */
  isCurrent: () => boolean;
  /** The persistent "大纲保存失败" notice, shown once per distinct text. */
  saveFailure: (text: string) => void;
  /** An operation notice (shown only when it reports a failure). */
  operationNotice: (text: string) => void;
  enqueue: (item: OutlineSaveDialogRequest) => void;
  enqueueCharacterAndOutline: (character: OutlineSaveDialogRequest, normal: OutlineSaveDialogRequest | null) => void;
  /** The remembered request, title, last visible user message and conversation title, joined. */
  sourceHint: string;
  repairs: RepairCounters;
  startRepairTurn: (kind: RepairKind, prompt: string, display: string) => void;
  complete?: SaveRequestCompleter;
  extractCharacterDrafts?: (content: string) => DraftExtraction;
  validateVolume?: (reply: string, request: OutlineSaveRequest) => string[];
  validateChapter?: (reply: string, request: OutlineSaveRequest) => string[];
  /** Hands a chapter-outline batch reply to its own flow; true when it took the reply. */
  takeChapterBatch?: (reply: string) => boolean;
  now?: Date;
}

/** "角色-男主-林风.md" names role and name; any other file name is a "角色" named by its stem. */
export function draftFromRequest(request: OutlineSaveRequest, index: number): CharacterDraft {
  const stem = request.fileName.replace(/\.md$/i, '');
  const parts = /^角色-([^-]+)-(.+)$/.exec(stem);
  return {
    id: `draft-${index + 1}`,
    role: parts ? parts[1] : '角色',
    name: parts ? parts[2] : stem.replace(/^角色-/, ''),
    fileName: request.fileName,
    content: request.content,
    selected: true,
    confidence: 'low',
  };
}

const cut = (text: string, n: number) => (Array.from(text).length > n ? `${Array.from(text).slice(0, n).join('')}…` : text);

const REPAIR_LINES: Record<RepairKind, { intro: string; demand: string; display: string; stillLabel: string }> = {
  volume: {
    intro: '系统检测到上一轮卷纲内容不完整，无法渲染折叠树，问题如下：',
    demand:
      '请重新输出完整卷纲：Markdown 正文，加一个 json 代码块 volumeOutlineData，10 个故事 × 10 个阶段，每个阶段写 pay，每个故事写 link，每个 p 写 3 条；顶层写 position（含 structure）、roles、foreshadows、cast、escalation（10 条）、debts、rivals、growth、places；承③ 与 转① 必须不同；保存请求的 content 为 Markdown 正文，不要 HTML；不要省略或缩写。',
    display: '（系统提示：卷纲内容不完整，正在自动补全）',
    stillLabel: '卷纲',
  },
  chapter: {
    intro: '系统检测到上一轮章纲内容不完整，无法渲染章纲卡片流，问题如下：',
    demand:
      '请重新输出完整章纲：每章写齐 17 节和对齐字段，核心事件至少 6 条且每条写 what/cause/action/result/use，写齐四个条件、4 个情绪节点、expand、visual.env 与 visual.memory、castChanges、worldUpdate 和 10 项固定检查；beats 与 story.beats 一致，章尾交接到下一章的 carry.hook，回收的伏笔必须在前文埋设；保存请求命名为「章纲-第XX–XX章.md」，不要 HTML。',
    display: '（系统提示：章纲内容不完整，正在自动补全）',
    stillLabel: '章纲',
  },
};

/** One kind's data check: true when the turn ends here because a repair turn was started. */
function checkKind(kind: RepairKind, conversationId: string, reply: string, request: OutlineSaveRequest | undefined, env: SaveDetectionEnv): boolean {
  const validate = kind === 'volume' ? env.validateVolume : env.validateChapter;
  if (!request || !validate) return false;
  const problems = validate(reply, request);
  if (problems.length === 0) return false;
  const lines = REPAIR_LINES[kind];
  if (!env.repairs.has(conversationId, kind)) {
    env.repairs.mark(conversationId, kind);
    env.startRepairTurn(kind, [lines.intro, `- ${request.fileName}：${problems.join('；')}`, lines.demand].join('\n'), lines.display);
    return true;
  }
  // A problem that ends its own sentence does not get a second full stop.
  env.saveFailure(`${lines.stillLabel}内容仍不完整（${problems.length} 项）：${cut(problems.join('；'), 120).replace(/[。．.]+$/, '')}。可保存当前内容，或让 AI 重新生成。`);
  return false;
}

function characterDialog(drafts: CharacterDraft[]): OutlineSaveDialogRequest {
  return { title: CHARACTER_DIALOG_TITLE, mode: 'character', requests: [], characterDrafts: drafts };
}

function normalDialog(title: string, requests: OutlineSaveRequest[]): OutlineSaveDialogRequest {
  return { title, mode: 'normal', requests, characterDrafts: [] };
}

export function detectSaveableOutline(conversationId: string, reply: string, env: SaveDetectionEnv): void {
  try {
    const text = stripModelReasoning(reply).trim();
    if (!text || !env.isCurrent()) return;
    if (env.takeChapterBatch?.(text)) return;
    const { requests, errors } = parseOutlineSaveRequests(text, env.complete);
    if (!env.isCurrent()) return;

    if (requests.length === 0) {
      if (errors.length > 0) {
        env.saveFailure(describeSaveRequestErrors(errors));
        return;
      }
      const cleaned = cleanOutlineText(text);
      if (!looksLikeSaveableOutline(cleaned)) return;
      const built = buildSaveRequestFromText({ content: text, sourceIntent: '生成完成后自动保存', sourceHint: env.sourceHint, now: env.now, complete: env.complete });
      if (!built) return;
      if (!built.request) {
        if (built.error) env.saveFailure(built.error);
        return;
      }
      if (built.request.fileType === 'character') {
        const drafts = env.extractCharacterDrafts?.(built.request.content).drafts ?? [draftFromRequest(built.request, 0)];
        if (drafts.length > 0) env.enqueue(characterDialog(drafts));
        return;
      }
      env.enqueue(normalDialog(NORMAL_DIALOG_TITLE, [built.request]));
      return;
    }

    const characters = requests.filter((r) => r.fileType === 'character');
    const others = requests.filter((r) => r.fileType !== 'character');
    if (checkKind('volume', conversationId, text, others.find((r) => r.fileType === 'volume-outline'), env)) return;
    if (!env.isCurrent()) return;
    if (checkKind('chapter', conversationId, text, others.find((r) => r.fileType === 'chapter-outline'), env)) return;
    if (!env.isCurrent()) return;

    if (characters.length > 0) {
      const extracted = env.extractCharacterDrafts?.(characters.map((r) => r.content).join('\n\n'));
      let drafts = extracted?.drafts ?? [];
      if (drafts.length === 0) {
        // One draft per file, named from its file name; the writer is told to check them when a
        // splitter ran and found no character in the text.
        drafts = characters.map(draftFromRequest);
        if (extracted) env.operationNotice(['无法自动拆分角色，请在保存前检查文件名和内容。', ...extracted.errors].join('\n'));
      }
      env.enqueueCharacterAndOutline(characterDialog(drafts), others.length > 0 ? normalDialog(NORMAL_DIALOG_TITLE, others) : null);
      return;
    }
    if (others.length > 0) {
      env.enqueue(normalDialog(NORMAL_DIALOG_TITLE, others));
      return;
    }
    if (errors.length > 0) env.saveFailure(errors.slice(0, 2).join('；'));
  } catch (e) {
    env.saveFailure(e instanceof Error ? e.message : String(e));
  }
}

export interface ManualSaveEnv {
  hasProject: boolean;
  hasConversation: boolean;
  error: (text: string) => void;
  operationNotice: (text: string) => void;
  enqueue: (item: OutlineSaveDialogRequest) => void;
  /** The last reply's parallel character results (their Markdown), when it has any. */
  parallelCharacterResults?: () => string[];
  extractCharacterDrafts?: (content: string) => DraftExtraction;
  complete?: SaveRequestCompleter;
  now?: Date;
}

/** The reply's "保存为大纲" button. */
export function saveOutlineAsFile(text: string, env: ManualSaveEnv): void {
  if (!env.hasProject) return env.error('请先打开一个项目，再保存大纲');
  if (!env.hasConversation) return env.error('当前没有活跃的对话，无法保存大纲');
  if (isReasoningOnlyText(text) || (text.trim() !== '' && stripModelReasoning(text).trim() === '')) {
    return env.error('内容仅包含模型思考过程，无法保存为大纲');
  }
  const built = buildSaveRequestFromText({ content: stripModelReasoning(text), sourceIntent: '手动保存 AI 大纲结果', now: env.now, complete: env.complete });
  if (!built) return env.error('内容为空，无法保存为大纲');
  if (!built.request) return env.error(built.error ?? '内容为空，无法保存为大纲');
  const request = built.request;
  if (request.fileType !== 'character') {
    env.enqueue(normalDialog(MANUAL_DIALOG_TITLE, [request]));
    return;
  }
  const parallel = env.parallelCharacterResults?.() ?? [];
  let drafts: CharacterDraft[];
  if (parallel.length > 0) {
    drafts = parallel
      .map((r) => stripModelReasoning(r).trim())
      .filter((r) => r !== '')
      .map((content, i) => {
        const one = buildSaveRequestFromText({ content, sourceIntent: '保存人物小传', now: env.now })?.request;
        const draft = draftFromRequest(one ?? { ...request, content }, i);
        return { ...draft, content: one?.content ?? content, confidence: 'high' as const };
      });
    if (drafts.length === 0) return env.error('人物小传仅包含模型思考过程，无法保存');
  } else {
    const extracted = env.extractCharacterDrafts?.(request.content);
    drafts = extracted?.drafts ?? [draftFromRequest(request, 0)];
    if (drafts.length === 0) {
      env.operationNotice(['无法自动拆分角色，请在保存前检查文件名和内容。', ...(extracted?.errors ?? [])].join('\n'));
      return;
    }
  }
  env.enqueue(characterDialog(drafts));
}
