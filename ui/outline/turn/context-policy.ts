// Before each outline turn: may the agent read the project again, or must it answer from the
// conversation it already has; what history is sent; and how the @ references travel with the
// message. Ordinary follow-up questions neither re-read the project nor re-send old tool chatter;
// workflow turns keep their full context.
import { CATEGORY_LABELS } from './turn-sources';

export const OUTLINE_READ_TOOLS = [
  'read_chapter',
  'read_outline',
  'read_memory',
  'read_deduction',
  'read_chat_history',
  'read_outline_history',
  'search_chapters',
  'list_chapters',
  'list_outlines',
  'list_memories',
  'list_deductions',
  'apply_skill',
] as const;

export interface ContextDecision {
  mode: 'refresh' | 'reuse';
  disabledTools: string[];
  instruction: string;
  sourceLabel: string;
  reason: string;
}

export interface ContextFacts {
  hasPriorAnswer: boolean;
  referenceCount: number;
  text: string;
  multiAgent?: boolean;
  forceRefresh?: boolean;
  /** The text was written by the system (a card answer, a follow-up turn), not typed. */
  systemGenerated?: boolean;
  mode: string;
  /** "intent_analysis" or "generation" for the two turns of the standard workflow. */
  intentPhase?: string | null;
  planPhase?: boolean;
  discussPhase?: boolean;
}

const READ_AGAIN = /重新(?:读取|加载|分析|整理)|刷新资料|刷新上下文|(?:读取|查看)(?:项目|大纲|章纲|文件|资料|章节|记忆)|搜索|查找|引用|@/;

/** A typed request to read the project again. */
export function asksToReadAgain(text: string): boolean {
  return READ_AGAIN.test(text);
}

export function decideContextRefresh(f: ContextFacts): ContextDecision {
  const workflowPhase = f.intentPhase === 'intent_analysis' || f.intentPhase === 'generation';
  const workflow = f.mode !== 'fast' && (workflowPhase || !!f.planPhase || !!f.discussPhase || !!f.multiAgent);
  const readRequest = !f.systemGenerated && asksToReadAgain(f.text);
  const references = f.referenceCount > 0;
  const refresh = !f.hasPriorAnswer || !!f.forceRefresh || !!f.multiAgent || workflow || references || readRequest;
  if (!refresh) {
    return {
      mode: 'reuse',
      disabledTools: [...OUTLINE_READ_TOOLS],
      instruction: [
        '本轮是同一 AI 大纲会话的后续追问。',
        '请优先复用已有对话历史、上一轮最终结论和用户本轮新输入，不要重新读取项目资料、章节、大纲、记忆、推演、历史会话或 Skill。',
        '只有当用户明确要求重新读取资料，或本轮消息带有新的 @ 引用时，才应该进入刷新上下文流程。',
        '请直接回答用户当前问题，保留必要推理结论和你的判断依据，不要输出工具调用过程和流程说明。',
      ].join('\n'),
      sourceLabel: '已复用上次上下文',
      reason: '后续普通追问未附带新引用，也未要求重新读取资料。',
    };
  }
  let reason = '本轮需要刷新上下文。';
  if (!f.hasPriorAnswer) reason = '首次生成需要建立上下文。';
  else if (f.forceRefresh) reason = '用户手动要求强制刷新上下文。';
  else if (f.multiAgent) reason = '固定生成向导或多 Agent 任务需要完整上下文。';
  else if (workflow && f.planPhase) reason = '计划模式要素盘点需要读取项目已有大纲。';
  else if (workflow && f.discussPhase) reason = '共创讨论需要读取项目已有大纲再抛决策点。';
  else if (workflow) reason = '标准大纲工作流需要完整上下文。';
  else if (references) reason = '本轮带有新的引用资料。';
  else if (readRequest) reason = '用户明确要求读取或刷新资料。';
  return {
    mode: 'refresh',
    disabledTools: [],
    instruction: ['本轮允许按用户需求读取项目资料、调用 Skill 和使用必要工具。', '如果已经有足够上下文，不要重复读取无关文件。'].join('\n'),
    sourceLabel: f.forceRefresh ? '强制刷新上下文' : '本轮将读取必要上下文',
    reason,
  };
}

// --- history ----------------------------------------------------------------------------------------

export interface HistoryMessage {
  role: 'user' | 'assistant' | string;
  content: string;
  [field: string]: unknown;
}

export interface HistoryPolicy<M extends HistoryMessage = HistoryMessage> {
  level: 'low' | 'medium' | 'high';
  messages: M[];
  instruction: string;
  sources: string[];
  showThinkingProcess: boolean;
  showToolProcess: boolean;
  showToolProcessOnError: true;
}

const SHORTENED_REPLY_CHARS = 1800;
const COMPRESSION_MARK = '[中间内容已压缩，保留首尾关键结论]';

/** The first 55 % and the last 45 % of a long text around a note that the middle was left out. */
export function shortenMiddle(text: string, n: number): string {
  if (text.length <= n) return text;
  const head = Math.floor(n * 0.55);
  return `${text.slice(0, head)}\n\n${COMPRESSION_MARK}\n\n${text.slice(text.length - (n - head))}`;
}

function shortenReply<M extends HistoryMessage>(m: M): M {
  return m.role === 'assistant' ? { ...m, content: shortenMiddle(m.content, SHORTENED_REPLY_CHARS) } : m;
}

/** The first question, the latest answer and the last two messages, each long reply shortened. */
function compressedSet<M extends HistoryMessage>(messages: M[]): M[] {
  const picked: M[] = [];
  const firstUser = messages.find((m) => m.role === 'user');
  if (firstUser) picked.push(firstUser);
  const lastTwo = messages.slice(-2);
  let lastAssistant: M | undefined;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === 'assistant') {
      lastAssistant = messages[i];
      break;
    }
  }
  if (lastAssistant && !lastTwo.includes(lastAssistant)) picked.push(shortenReply(lastAssistant));
  picked.push(...lastTwo.map(shortenReply));
  return picked.filter((m, i) => i === 0 || !(m.role === picked[i - 1].role && m.content === picked[i - 1].content));
}

export function shapeOutlineHistory<M extends HistoryMessage>(
  history: readonly M[],
  decision: Pick<ContextDecision, 'mode'>,
  cachedSummary?: string | null,
  summaryInSystem = false,
): HistoryPolicy<M> {
  const messages = history.filter((m) => typeof m.content === 'string' && m.content.trim() !== '');
  if (decision.mode === 'refresh') {
    return {
      level: 'low',
      messages,
      instruction: '本轮需要刷新上下文，允许保留完整有效对话历史。',
      sources: ['过程: 将显示必要工具过程'],
      showThinkingProcess: true,
      showToolProcess: true,
      showToolProcessOnError: true,
    };
  }
  const total = messages.reduce((sum, m) => sum + m.content.length, 0);
  const level: HistoryPolicy['level'] = messages.length > 6 || total > 6000 ? 'high' : total > 2500 ? 'medium' : 'low';
  const kept = level === 'high' ? compressedSet(messages) : messages.slice(-4);
  const summary = cachedSummary?.trim() ?? '';
  let sent: M[] = kept;
  if (summary) sent = summaryInSystem ? kept.slice(-2) : [{ role: 'assistant', content: summary } as M, ...kept.slice(-2)];
  const instruction = [
    level === 'high' ? '已压缩历史上下文：仅保留首轮目标、最近关键结论和最近对话，避免重复消耗 Token。' : '已裁剪历史上下文：仅保留最近有效对话，避免重复发送旧过程。',
    ...(summary ? ['已复用上下文摘要缓存；摘要只作为历史提要，当前用户新输入优先级更高。'] : []),
    '不要把工具调用过程、来源列表或内部思考当成新的创作事实；以最终大纲结论为准。',
  ];
  return {
    level,
    messages: sent,
    instruction: instruction.join('\n'),
    sources: ['过程: 已隐藏重复工具过程', ...(summary ? ['摘要: 已复用上下文摘要缓存'] : [])],
    showThinkingProcess: false,
    showToolProcess: false,
    showToolProcessOnError: true,
  };
}

// --- references -------------------------------------------------------------------------------------

export interface OutlineReference {
  category: string;
  title?: string;
  displayTitle?: string;
  path?: string;
  conversationId?: string;
  skillId?: string;
}


/** One line per reference, as the message and the Context Hub carry them. */
export function referenceLines(references: readonly OutlineReference[]): string[] {
  return references.map((r, i) => {
    const parts = [`${i + 1}. 类型：${CATEGORY_LABELS[r.category] ?? '引用'}`, `标题：${r.title || r.displayTitle || ''}`];
    if (r.path) parts.push(`路径：${r.path}`);
    if (r.conversationId) parts.push(`会话ID：${r.conversationId}`);
    if (r.skillId) parts.push(`技能ID：${r.skillId}`);
    return parts.join('；');
  });
}

export function formatReferenceBlock(text: string, references: readonly OutlineReference[]): string {
  if (references.length === 0) return text;
  return [
    text,
    '',
    '## 本条消息附带的 @ 引用',
    '请优先使用工具读取引用内容，不要只根据标题猜测。章节用 read_chapter，大纲用 read_outline，记忆用 read_memory，推演用 read_deduction，AI会话用 read_chat_history，AI大纲历史用 read_outline_history。',
    ...referenceLines(references),
  ].join('\n');
}
