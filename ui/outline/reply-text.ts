// What an outline reply's text is, as the turn and the panel both read it: the model's words with
// its reasoning taken out (or nothing but reasoning), and a reply that is only its failure.
import { isReasoningOnlyText, stripModelReasoning } from '../llm/reasoning-text';

/** How a reply that failed before it had any text begins; nothing in it is an outline. */
export const FAILED_REPLY_PREFIX = '生成失败：';

export function filterOutlineGeneratedContent(text: string): { content: string; reasoningOnly: boolean } {
  const trimmed = text.trim();
  if (!trimmed) return { content: '', reasoningOnly: false };
  const stripped = stripModelReasoning(trimmed).trim();
  if (!stripped || (stripped === trimmed && isReasoningOnlyText(trimmed))) return { content: '', reasoningOnly: true };
  return { content: stripped, reasoningOnly: false };
}

/** A reply that is only the failure: nothing in it to keep as an outline. */
export function isFailedReply(content: string): boolean {
  return content.startsWith(FAILED_REPLY_PREFIX);
}
