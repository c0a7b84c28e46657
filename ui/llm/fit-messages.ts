// Token estimates without a tokenizer, and cutting a conversation down to a token budget without
// losing the system prompt, the current request, or the pairing of tool calls with their results.
import { LlmContextBudgetError } from './budget';
import type { ChatContentPart, ChatMessage } from './types';

/**
 * What one image costs in the estimate. Providers bill images by their pixel size, not by the
 * length of their base64 text, which would make any photo look larger than every window.
 */
export const IMAGE_TOKEN_ESTIMATE = 1_600;

const TAIL_MARKER = '[history truncated]\n';
const HEAD_TAIL_MARKER = '\n[内容已压缩，保留首尾]\n';

/** A token for each character past ASCII (a surrogate pair is one), one per four ASCII ones. A
 * turn's prompt is estimated many times over, so the count reads code units rather than making a
 * string of each character. */
export function estimateTokens(text: string): number {
  const n = text.length;
  let ascii = 0;
  let pairs = 0;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c < 128) ascii++;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
      const low = text.charCodeAt(i + 1);
      if (low >= 0xdc00 && low <= 0xdfff) {
        pairs++;
        i++;
      }
    }
  }
  return n - ascii - pairs + Math.ceil(ascii / 4);
}

function partTokens(part: ChatContentPart): number {
  return part.type === 'image' ? IMAGE_TOKEN_ESTIMATE : estimateTokens(part.text ?? '');
}

function contentTokens(content: ChatMessage['content']): number {
  if (typeof content === 'string') return estimateTokens(content);
  if (!Array.isArray(content)) return 0;
  return content.reduce((n, p) => n + partTokens(p), 0);
}

function toolHeadTokens(m: ChatMessage): number {
  return estimateTokens(`${m.tool_call_id ?? ''}\n${m.name ?? ''}`);
}

export function messageTokens(m: ChatMessage): number {
  let tools = toolHeadTokens(m);
  for (const c of m.tool_calls ?? []) tools += estimateTokens(`${c.id ?? ''}\n${c.function?.name ?? ''}\n${c.function?.arguments ?? ''}`);
  return 4 + contentTokens(m.content) + tools;
}

function callSkeletonTokens(m: ChatMessage): number {
  return (m.tool_calls ?? []).reduce((n, c) => n + estimateTokens(`${c.id ?? ''}\n${c.function?.name ?? ''}\n{}`), 0);
}

export function messageFloor(m: ChatMessage, isProtected: boolean): number {
  return 4 + toolHeadTokens(m) + callSkeletonTokens(m) + (isProtected ? 1 : 0);
}

export function messagesTokens(list: ChatMessage[]): number {
  return list.reduce((n, m) => n + messageTokens(m), 0);
}

function cutAt(chars: string[], length: number, headTail: boolean): string {
  if (!headTail) {
    if (length <= TAIL_MARKER.length) return TAIL_MARKER.slice(0, length);
    return TAIL_MARKER + chars.slice(chars.length - (length - TAIL_MARKER.length)).join('');
  }
  if (length <= HEAD_TAIL_MARKER.length) return chars.slice(0, length).join('');
  const k = length - HEAD_TAIL_MARKER.length;
  const head = Math.ceil(k * 0.55);
  return chars.slice(0, head).join('') + HEAD_TAIL_MARKER + chars.slice(chars.length - (k - head)).join('');
}

/** The longest cut of the text (by characters) whose estimate fits in `limit` tokens. */
export function cutTextToTokens(text: string, limit: number, headTail: boolean): string {
  if (estimateTokens(text) <= limit) return text;
  if (limit <= 0) return '';
  const chars = Array.from(text);
  let lo = 0;
  let hi = chars.length;
  let best = '';
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const cut = cutAt(chars, mid, headTail);
    if (estimateTokens(cut) <= limit) {
      best = cut;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

function hasContent(content: ChatMessage['content']): boolean {
  if (typeof content === 'string') return content.trim() !== '';
  if (!Array.isArray(content)) return false;
  return content.some((p) => p.type === 'image' || (p.type === 'text' && (p.text ?? '').trim() !== ''));
}

function shrinkMessage(m: ChatMessage, target: number, headTail: boolean): ChatMessage {
  const fixed = 4 + toolHeadTokens(m);
  let allowance = Math.max(0, target - fixed - callSkeletonTokens(m));
  let content: ChatMessage['content'];
  if (typeof m.content === 'string') {
    content = cutTextToTokens(m.content, allowance, headTail);
    allowance -= estimateTokens(content);
  } else {
    const kept: ChatContentPart[] = [];
    const parts = Array.isArray(m.content) ? m.content : [];
    for (let i = parts.length - 1; i >= 0 && allowance > 0; i--) {
      const p = parts[i];
      if (p.type === 'image') {
        if (IMAGE_TOKEN_ESTIMATE <= allowance) {
          kept.unshift(p);
          allowance -= IMAGE_TOKEN_ESTIMATE;
        }
        continue;
      }
      const text = cutTextToTokens(p.text ?? '', allowance, headTail);
      if (text !== '') {
        kept.unshift({ ...p, text });
        allowance -= estimateTokens(text);
      }
    }
    content = kept;
  }
  const next: ChatMessage = { ...m, content };
  if (m.tool_calls) {
    let left = Math.max(0, allowance);
    next.tool_calls = m.tool_calls.map((c) => {
      const full = estimateTokens(`${c.id ?? ''}\n${c.function?.name ?? ''}\n${c.function?.arguments ?? ''}`);
      if (full <= left + estimateTokens(`${c.id ?? ''}\n${c.function?.name ?? ''}\n{}`)) {
        left -= full - estimateTokens(`${c.id ?? ''}\n${c.function?.name ?? ''}\n{}`);
        return c;
      }
      return { ...c, function: { ...c.function, arguments: '{}' } };
    });
  }
  return next;
}

export function fitMessagesToBudget(messages: ChatMessage[], budget: number): ChatMessage[] {
  if (messages.length === 0) return messages;
  if (typeof budget !== 'number' || !Number.isFinite(budget) || budget <= 0) throw new LlmContextBudgetError();
  if (messagesTokens(messages) <= budget) return messages;

  let lead = 0;
  while (lead < messages.length && messages[lead].role === 'system') lead++;
  const system = messages.slice(0, lead);
  const rest = messages.slice(lead);

  const groups: ChatMessage[][] = [];
  for (let i = 0; i < rest.length; i++) {
    const m = rest[i];
    if (m.role === 'assistant' && m.tool_calls && m.tool_calls.length > 0) {
      const ids = new Set(m.tool_calls.map((c) => c.id));
      const group = [m];
      while (i + 1 < rest.length && rest[i + 1].role === 'tool' && ids.has(rest[i + 1].tool_call_id ?? '')) group.push(rest[++i]);
      groups.push(group);
    } else {
      groups.push([m]);
    }
  }

  let lastUserGroup = -1;
  groups.forEach((g, i) => {
    if (g.some((m) => m.role === 'user')) lastUserGroup = i;
  });
  const isProtected = (i: number) => i === lastUserGroup || i === groups.length - 1;

  let kept = groups.map((g, i) => ({ g, p: isProtected(i) }));
  const total = () => messagesTokens(system) + kept.reduce((n, k) => n + messagesTokens(k.g), 0);
  while (total() > budget) {
    const drop = kept.findIndex((k) => !k.p);
    if (drop < 0) break;
    kept = kept.slice(0, drop).concat(kept.slice(drop + 1));
  }
  let list = system.concat(kept.flatMap((k) => k.g));
  if (messagesTokens(list) <= budget) return list;

  let lastUser = -1;
  list.forEach((m, i) => {
    if (m.role === 'user') lastUser = i;
  });
  const originalSystemHadContent = list.map((m) => m.role === 'system' && hasContent(m.content));
  const excess = () => messagesTokens(list) - budget;
  const shrinkAt = (i: number, prot: boolean) => {
    const over = excess();
    if (over <= 0) return;
    const cost = messageTokens(list[i]);
    const target = Math.max(messageFloor(list[i], prot), cost - over);
    list = list.slice();
    list[i] = shrinkMessage(list[i], target, prot);
  };
  for (let i = 0; i < list.length && excess() > 0; i++) {
    if (list[i].role !== 'system' && i !== lastUser) shrinkAt(i, false);
  }
  for (let i = 0; i < list.length && excess() > 0; i++) {
    if (list[i].role === 'system') shrinkAt(i, true);
  }
  if (lastUser >= 0 && excess() > 0) shrinkAt(lastUser, true);

  if (excess() > 0) throw new LlmContextBudgetError();
  if (list.some((m, i) => originalSystemHadContent[i] && !hasContent(m.content))) throw new LlmContextBudgetError();
  if (lastUser >= 0 && !hasContent(list[lastUser].content)) throw new LlmContextBudgetError();
  return list;
}

/** The name the writing and memory features use. */
export const compressMessagesToBudget = fitMessagesToBudget;
