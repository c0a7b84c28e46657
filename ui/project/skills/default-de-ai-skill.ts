/// <reference types="vite/client" />
// The fixed de-AI rule document used wherever a skill's rules are missing or blank. It is sent as
// text to a model and never executed or rendered; the shipped form has CRLF line ends.
import source from './default-de-ai-skill.md?raw';

export const DEFAULT_DE_AI_SKILL_DOCUMENT: string = source.replace(/\r?\n/g, '\r\n');

/** The rules to send for a skill: its own trimmed content, or the default document whole. */
export function deAiRulesFor(content: string | null | undefined): string {
  const own = (content ?? '').trim();
  return own || DEFAULT_DE_AI_SKILL_DOCUMENT;
}
