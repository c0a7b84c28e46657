// Reading a JSON object out of a model's reply: fences stripped, the first balanced object taken,
// and a repair attempt when it does not parse as it stands.
import { jsonrepair } from 'jsonrepair';

/** How many characters of a chapter analysis and review prompts include. */
export const CHAPTER_EXCERPT_MAX_CHARS = 12_000;
export const CHAPTER_EXCERPT_CHAR_LIMIT = CHAPTER_EXCERPT_MAX_CHARS;

const FENCED_BLOCK = /```(?:json)?[ \t]*\r?\n?([\s\S]*?)```/i;

function stripFences(text: string): string {
  const trimmed = text.trim();
  const block = FENCED_BLOCK.exec(trimmed);
  if (block) return block[1].trim();
  return trimmed.replace(/^```(?:json)?[ \t]*\r?\n?/i, '').replace(/\r?\n?```\s*$/, '').trim();
}

function balancedCandidate(text: string): string | null {
  const start = text.indexOf('{');
  if (start < 0) return null;
  let depth = 0;
  let inString = false;
  let escaped = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c === '\\') escaped = true;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === '{') depth++;
    else if (c === '}') {
      depth--;
      if (depth === 0) return text.slice(start, i + 1);
    }
  }
  return text.slice(start);
}

function plainObject(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export function extractJsonObject(text: string): Record<string, unknown> | null {
  const candidate = balancedCandidate(stripFences(text));
  if (candidate === null) return null;
  try {
    const direct = plainObject(JSON.parse(candidate));
    if (direct) return direct;
  } catch {
    // fall through to the repair
  }
  try {
    return plainObject(JSON.parse(jsonrepair(candidate)));
  } catch {
    return null;
  }
}
