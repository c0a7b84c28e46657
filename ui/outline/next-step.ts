// The next-step recommendation a generation reply ends with, and the removal of every protocol
// block from a reply before it is shown. A reply without a usable block can still offer the two
// default next steps, so the writer always has a way on.
import { findBalancedObject, findBalancedObjectWithin, nextMarker, scanMarkers, stripBlocks, stripBlocksOf } from './protocol-blocks';
import { isRecord, text } from './protocols';
import type { Marker } from './protocol-blocks';

export interface NextStepRecommendation {
  completedModule: string;
  completedScope: string;
  recommendations: Array<{ id: string; label: string; reason: string }>;
}

export type NextStepSource = 'strict' | 'recovered' | 'fallback' | 'none';

export interface NextStepParse {
  cleanText: string;
  recommendation: NextStepRecommendation | null;
  source: NextStepSource;
}

export interface NextStepOptions {
  allowFallback?: boolean;
  completedModule?: string;
  completedScope?: string;
}

// Next steps stay inside the outline: anything asking for body text is dropped.
const BODY_TEXT_LABEL = /生成.*正文|写.*正文|创作.*正文|正文.*生成|正文.*写|生成.*章节内容|章节正文|写章节内容/;

export function fallbackNextStep(options: NextStepOptions = {}): NextStepRecommendation {
  return {
    completedModule: options.completedModule || '当前模块',
    completedScope: options.completedScope || '',
    recommendations: [
      { id: 'A', label: '继续完善当前模块', reason: '继续补充当前大纲模块的细节与一致性。' },
      { id: 'D', label: '自定义', reason: '由你描述下一步需要完善的内容。' },
    ],
  };
}

/** The first balanced object after the opening marker, inside the block when it is closed (a code
 * fence around the JSON holds no brace, so it needs no removing first). */
function readRecommendation(reply: string, from: number, to: number, closed: boolean): NextStepRecommendation | null {
  // A closed block is read on its own; an unclosed one shares the reply's brace pass.
  const found = closed ? findBalancedObjectWithin(reply, from, to) : findBalancedObject(reply, from);
  if (!found || found.end > to) return null;
  const body = reply.slice(found.start, found.end);
  let o: unknown;
  try {
    o = JSON.parse(body);
  } catch {
    return null;
  }
  if (!isRecord(o)) return null;
  const recommendations = (Array.isArray(o.recommendations) ? o.recommendations : [])
    .filter(isRecord)
    .map((r) => ({ id: text(r.id), label: text(r.label) || text(r.title), reason: text(r.reason) || text(r.description) }))
    .filter((r) => r.id && r.label && !BODY_TEXT_LABEL.test(r.label));
  return {
    completedModule: text(o.completedModule) || text(o.completed_module),
    completedScope: text(o.completedScope) || text(o.completed_scope),
    recommendations,
  };
}

const STRAY_WORD = /\/?\bnext_step\b\s*[:：]?/g;
const withoutStrayWord = (part: string) => (part.includes('next_step') ? part.replace(STRAY_WORD, '') : part);

/** The reply without its first complete block, cut at an opening marker still left, without stray
 * closing markers and the bare word a broken marker leaves behind; built from the reply's markers. */
function cleanNextStepText(reply: string, open: Marker | null, close: Marker | null): string {
  let cut = reply.length;
  let skip: [number, number] | null = null;
  if (open) {
    if (close) {
      skip = [open.start, close.end];
      const rest = nextMarker(reply, 'next_step', close.end, false);
      if (rest) cut = rest.start;
    } else cut = open.start;
  }
  const drops: Array<[number, number]> = skip ? [skip] : [];
  for (const m of scanMarkers(reply, 'next_step')) {
    if (m.closing && m.start < cut && !(skip && m.start >= skip[0] && m.start < skip[1])) drops.push([m.start, m.end]);
  }
  drops.sort((a, b) => a[0] - b[0]);
  let out = '';
  let pos = 0;
  for (const [a, b] of drops) {
    if (a >= cut) break;
    if (a > pos) out += withoutStrayWord(reply.slice(pos, a));
    pos = Math.max(pos, b);
  }
  if (pos < cut) out += withoutStrayWord(reply.slice(pos, cut));
  return out.trim();
}

export function parseNextStep(reply: string, options: NextStepOptions = {}): NextStepParse {
  const open = nextMarker(reply, 'next_step', 0, false);
  const close = open ? nextMarker(reply, 'next_step', open.end, true) : null;
  const cleanText = cleanNextStepText(reply, open, close);
  const fallback = (): NextStepParse =>
    options.allowFallback ? { cleanText, recommendation: fallbackNextStep(options), source: 'fallback' } : { cleanText, recommendation: null, source: 'none' };
  if (!open) return fallback();
  const recommendation = readRecommendation(reply, open.end, close ? close.start : reply.length, !!close);
  if (!recommendation) return fallback();
  return { cleanText, recommendation, source: close ? 'strict' : 'recovered' };
}

export function nextStepOutputRules(): string {
  return [
    '',
    '## 下一步推荐输出要求',
    '生成完成后，在回复末尾附加 <!-- next_step --> 标记块，按 JSON 输出。',
    '字段：completedModule、completedScope、recommendations（每项含 id、label、reason）。',
    '推荐方向仅限大纲体系，不得推荐生成正文或写正文。',
    '必须包含一个 id 为 D 的“自定义”选项。',
  ].join('\n');
}

// --- removing blocks for display ------------------------------------------------------------------

export function stripOutlineDiscussBlocks(reply: string): string {
  return stripBlocks(reply, 'outline_discuss');
}

export function stripOutlinePlanBlocks(reply: string): string {
  return stripBlocks(reply, 'outline_plan');
}

// The formatting elements whose tags (not their text) go from a shown reply.
const FORMAT_TAGS = new Set([
  'table', 'thead', 'tbody', 'tfoot', 'tr', 'td', 'th', 'caption', 'colgroup', 'col', 'ul', 'ol', 'li', 'dl', 'dt', 'dd',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'div', 'section', 'article', 'header', 'footer', 'blockquote', 'pre', 'br', 'hr',
  'span', 'b', 'strong', 'i', 'em', 'u', 's', 'del', 'ins', 'code', 'mark', 'small', 'sub', 'sup',
]);

interface Tag {
  name: string;
  closing: boolean;
  end: number;
}

const isWordCode = (c: number) => (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95;

/** The HTML tag starting at `at` ("<", an optional "/", a name, anything but angle brackets, ">"). */
function tagAt(text: string, at: number): Tag | null {
  let i = at + 1;
  const closing = text.charCodeAt(i) === 47;
  if (closing) i++;
  const nameStart = i;
  while (i < text.length && isWordCode(text.charCodeAt(i))) i++;
  if (i === nameStart) return null;
  const gt = text.indexOf('>', i);
  if (gt < 0) return null;
  const lt = text.indexOf('<', i);
  if (lt >= 0 && lt < gt) return null;
  return { name: text.slice(nameStart, i).toLowerCase(), closing, end: gt + 1 };
}

/** Removes "details" elements (complete, or unclosed to the end) and the tags of formatting
 * elements, keeping their text; one pass over the angle brackets. */
function stripMarkup(reply: string): string {
  let at = reply.indexOf('<');
  if (at < 0) return reply;
  let out = '';
  let pos = 0;
  while (at >= 0) {
    const tag = tagAt(reply, at);
    if (tag && tag.name === 'details' && !tag.closing) {
      out += reply.slice(pos, at);
      let close: Tag | null = null;
      for (let k = reply.indexOf('</', tag.end); k >= 0; k = reply.indexOf('</', k + 2)) {
        const t = tagAt(reply, k);
        if (t && t.name === 'details') {
          close = t;
          break;
        }
      }
      if (!close) return out;
      pos = close.end;
      at = reply.indexOf('<', pos);
      continue;
    }
    if (tag && FORMAT_TAGS.has(tag.name)) {
      out += reply.slice(pos, at);
      pos = tag.end;
    }
    at = reply.indexOf('<', tag ? tag.end : at + 1);
  }
  return out + reply.slice(pos);
}

export function stripProtocolBlocksForDisplay(reply: string): string {
  let out = stripBlocksOf(reply, ['outline_discuss', 'outline_plan', 'intent_clarity', 'next_step']);
  out = stripMarkup(out);
  if (out.includes('\n\n\n')) out = out.replace(/\n{3,}/g, '\n\n');
  return out.trim();
}
