// A conversation turned into what the model is sent: the text each message stands for, the history
// without running or empty messages, the split of a conversation for regenerating its last reply,
// and the test that tells a generation request from a question.
import type { OutlineConversation, OutlineMessage } from './outline-chat-types';

export interface HistoryEntry {
  role: 'user' | 'assistant';
  content: string;
  reasoning_content?: string;
}

export function messageModelText(message: OutlineMessage): string {
  if (typeof message.modelContent === 'string' && message.modelContent.trim()) return message.modelContent;
  const fromRequest = message.novelGenerationRequest?.modelContent;
  if (typeof fromRequest === 'string' && fromRequest.trim()) return fromRequest;
  return message.content;
}

export function conversationHistory(messages: readonly OutlineMessage[]): HistoryEntry[] {
  const out: HistoryEntry[] = [];
  for (const m of messages) {
    if (m.isAgentRunning) continue;
    const content = messageModelText(m);
    if (!content.trim()) continue;
    const entry: HistoryEntry = { role: m.role, content };
    if (typeof m.reasoning_content === 'string' && m.reasoning_content) entry.reasoning_content = m.reasoning_content;
    out.push(entry);
  }
  return out;
}

/** A user message the system wrote: marked internal, or one of the older conversations' forms. */
export function isInternalOutlineMessage(message: OutlineMessage): boolean {
  if (message.visibility === 'internal') return true;
  if (message.role !== 'user') return false;
  const t = message.content.trim();
  if (t.startsWith('✓ 意图明确（') && t.includes('开始生成')) return true;
  return t.startsWith('请按「AI大纲生成工作流」生成「') && t.includes('## PRD 3.1 主流程要求') && t.includes('禁止再次输出 intent_clarity');
}

// The outline's own documents (卷纲, 章纲, 细纲) count too: the assistant's next step "生成章节细纲"
// is a generation, not a plain follow-up without the project.
const TARGET_WORDS = /(?:人物|角色)(?:设定|小传|关系|弧光)?|世界观|大纲|总纲|分卷|卷纲|章纲|细纲|章节规划|剧情|故事线|伏笔|势力|地点设定|场景设定|当前模块/;
const MAKE_VERBS = ['生成', '创作', '撰写', '编写', '设计', '构建', '制定', '产出'];
const CONTINUE_VERBS = ['继续', '完善', '补充', '扩写', '细化', '深化'];

export function isOutlineGenerationIntent(input: string, { generationContext = false }: { generationContext?: boolean } = {}): boolean {
  const t = input.replace(/\s+/g, '');
  if (!t || !TARGET_WORDS.test(t)) return false;
  if (MAKE_VERBS.some((v) => t.includes(v))) return true;
  return generationContext && CONTINUE_VERBS.some((v) => t.includes(v));
}

export const REGENERATE_FALLBACK_REQUEST = '请基于已有大纲重新生成。';

export function splitForRegeneration(messages: readonly OutlineMessage[]): { request: string; structuredGeneration: boolean; history: OutlineMessage[] } {
  const usable = messages.filter((m) => m.content.trim() && !m.isAgentRunning);
  let last = -1;
  for (let i = usable.length - 1; i >= 0; i--) {
    if (usable[i].role === 'user') {
      last = i;
      break;
    }
  }
  if (last < 0) return { request: REGENERATE_FALLBACK_REQUEST, structuredGeneration: true, history: usable };
  const message = usable[last];
  const request = messageModelText(message);
  return {
    request,
    structuredGeneration: !!message.novelGenerationRequest || isOutlineGenerationIntent(request),
    history: usable.filter((_, i) => i !== last),
  };
}

export function exportOutlineConversations(conversations: readonly OutlineConversation[]): Array<{ id: string; title: string; messages: HistoryEntry[] }> {
  return conversations.map((c) => ({ id: c.id, title: c.title, messages: conversationHistory(c.messages) }));
}
