// The texts of AI polish and de-AI rewriting: the prompts, the cleaning of a de-AI answer, the
// chapter body a whole-chapter rewrite works on, and the guarded replacement of a selected passage.
// The writing chat takes its de-AI texts from here too.
import type { ChatMessage } from '../../llm';
import { stripReasoningParagraphs } from '../../llm';
import { DEFAULT_DE_AI_SKILL_DOCUMENT } from '../../project/skills/default-de-ai-skill';

export const POLISH_SYSTEM_PROMPT = [
  '请在不改动核心剧情事实、人物关系、时间线和关键设定的前提下润色表达。',
  '保留原段落的叙事视角、信息密度和情绪走向。',
  '增强画面感、节奏感、动作细节和文字流畅度，但不要扩写成新的剧情。',
  '输出仅返回润色后的正文片段，不要解释。',
].join('\n');

export const POLISH_USER_PREFIX = '请润色下面选中的小说正文片段。\n\n输出仅返回润色后的正文片段，不要解释。\n\n正文如下：\n\n';
export const DE_AI_USER_PREFIX = '请严格按照 KZ-QUAI skill 规则处理下面正文。\n\n输出仅返回改写后的正文，不要解释。\n\n正文如下：\n\n';

export const DE_AI_TASK_PREFIX = [
  '请保持剧情一致，并用更自然、更像真人网文作者的方式输出。',
  '减少套话、总结腔和机械解释。',
  '压缩同义反复和无效热闹，提高信息密度；不要为了有进展而编造剧情。',
  '注意中文小说适配：保留角色声线、对白毛边、叙事节奏和必要停顿，不要按非虚构文章规则硬删副词或压缩到固定字数。',
  '',
  '任务内容：',
  '',
].join('\n');

export const DE_AI_EMPTY_RESULT = '去AI味未返回正文';

export function buildPolishMessages(text: string): ChatMessage[] {
  if (!text.trim()) throw new Error('润色内容为空，无法处理');
  return [
    { role: 'system', content: POLISH_SYSTEM_PROMPT },
    { role: 'user', content: POLISH_USER_PREFIX + text },
  ];
}

/** The skill's rule document as written, or the built-in document when the skill has none. */
export function resolveDeAiSkillText(content: string): string {
  return content.trim() ? content.trim() : DEFAULT_DE_AI_SKILL_DOCUMENT;
}

export function deAiSkillText(content?: string | null): string {
  return resolveDeAiSkillText(content ?? '');
}

export function buildDeAiMessages(text: string, skillContent: string): ChatMessage[] {
  if (!text.trim()) throw new Error('去AI味内容为空，无法处理');
  return [
    { role: 'system', content: resolveDeAiSkillText(skillContent) },
    { role: 'user', content: DE_AI_USER_PREFIX + text },
  ];
}

export function withDeAiTaskPrefix(text: string, on: boolean): string {
  return on ? DE_AI_TASK_PREFIX + text : text;
}

// Models answering with a de-AI skill often echo its first instruction before the text.
const STYLE_SENTENCE = /^(?:先核对(?:工作区)?是否有风格文档[，,]再按规则逐句处理正文。\s*)+/;

export function cleanDeAiOutput(answer: string): string {
  return stripReasoningParagraphs(answer).trim().replace(STYLE_SENTENCE, '').trim();
}

export { extractChapterBody, replaceSelection, type PassageSelection, type ReplaceResult } from '../../project/chapter-body';

export const SELECTION_CHANGED_TEXT = '正文内容已变化，请重新选中文本后再试';
