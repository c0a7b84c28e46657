// The "引用资料" lines under an outline reply: where its context came from, the writer's @ references,
// what the agent read with its tools, and the skills it asked for but could not find.
import type { ToolCallRecord } from '../../agent/run-state';

/** What the writer calls each kind of @ reference. */
export const CATEGORY_LABELS: Readonly<Record<string, string>> = {
  chapter: '章节',
  memory: '记忆',
  outline: '大纲',
  deduction: '推演',
  chat_history: 'AI会话',
  outline_history: 'AI大纲',
  skill: '技能',
};

export interface SourceReference {
  category: string;
  title?: string;
  displayTitle?: string;
}

/** The placeholder's first lines: the context decision, the history policy and one line per reference. */
export function placeholderSources(sourceLabel: string, reason: string, policyLines: readonly string[], references: readonly SourceReference[]): string[] {
  return [
    `上下文: ${sourceLabel}`,
    `原因: ${reason}`,
    ...policyLines,
    ...references.map((r) => `@${CATEGORY_LABELS[r.category] ?? '引用'}: ${r.title || r.displayTitle || ''}`),
  ];
}

const READ_TOOL_LABELS: Readonly<Record<string, string>> = {
  read_outline: '大纲',
  read_chapter: '章节',
  search_chapters: '章节',
  read_memory: '记忆',
  read_deduction: '推演',
  read_chat_history: 'AI会话',
  read_outline_history: 'AI大纲',
};

function argText(params: Record<string, unknown>): string {
  for (const key of ['name', 'path', 'keyword', 'conversationId', 'conversation_id', 'title']) {
    const v = params[key];
    if (typeof v === 'string' && v.trim() !== '') return v.trim();
  }
  return '';
}

/** One line per finished read call; a line with nothing after its label is dropped. */
export function readToolSources(calls: readonly Pick<ToolCallRecord, 'name' | 'params' | 'status'>[]): string[] {
  const out: string[] = [];
  for (const call of calls) {
    const label = READ_TOOL_LABELS[call.name];
    if (!label || call.status !== 'done') continue;
    const line = `${label}: ${argText((call.params ?? {}) as Record<string, unknown>)}`.trim();
    if (!line.endsWith(':')) out.push(line);
  }
  return out;
}

export function missingSkillLines(names: readonly string[]): string[] {
  return names.map((n) => `Skill 缺失（未强制启用）: ${n}`);
}

/** The reply's sources, each line once, in the order first given. */
export function replySources(placeholder: readonly string[], research: readonly string[], reads: readonly string[], missingSkills: readonly string[]): string[] {
  return [...new Set([...placeholder, ...research, ...reads, ...missingSkillLines(missingSkills)])];
}
