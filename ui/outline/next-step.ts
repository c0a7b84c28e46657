// The next-step recommendation a generation reply ends with, and the removal of every protocol
// block from a reply before it is shown. A reply without a usable block can still offer the two
// default next steps, so the writer always has a way on.
import { findBalancedObject, scanMarkers, stripBlocks, stripClosingMarkers } from './protocol-blocks';
import { isRecord, text } from './protocols';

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

function readRecommendation(inner: string): NextStepRecommendation | null {
  let body = inner.trim().replace(/^```(?:json)?[ \t]*\n?/i, '').replace(/\n?```\s*$/, '');
  const found = findBalancedObject(body);
  if (!found) return null;
  body = body.slice(found.start, found.end);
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

function cleanNextStepText(reply: string): string {
  const markers = scanMarkers(reply, 'next_step');
  let out = reply;
  const open = markers.find((m) => !m.closing);
  if (open) {
    const close = markers.find((m) => m.closing && m.start >= open.end);
    if (close) out = reply.slice(0, open.start) + reply.slice(close.end);
    const rest = scanMarkers(out, 'next_step').find((m) => !m.closing);
    if (rest) out = out.slice(0, rest.start);
  }
  out = stripClosingMarkers(out, 'next_step');
  return out.replace(/\/?\bnext_step\b\s*[:：]?/gi, '').trim();
}

export function parseNextStep(reply: string, options: NextStepOptions = {}): NextStepParse {
  const cleanText = cleanNextStepText(reply);
  const fallback = (): NextStepParse =>
    options.allowFallback ? { cleanText, recommendation: fallbackNextStep(options), source: 'fallback' } : { cleanText, recommendation: null, source: 'none' };
  const markers = scanMarkers(reply, 'next_step');
  const open = markers.find((m) => !m.closing);
  if (!open) return fallback();
  const close = markers.find((m) => m.closing && m.start >= open.end);
  const recommendation = readRecommendation(reply.slice(open.end, close ? close.start : reply.length));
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

/** Removes "details" elements, complete or running unclosed to the end, in one pass. */
function stripDetails(reply: string): string {
  const lower = reply.toLowerCase();
  let at = lower.indexOf('<details');
  if (at < 0) return reply;
  let out = '';
  let pos = 0;
  while (at >= 0) {
    out += reply.slice(pos, at);
    const end = lower.indexOf('</details>', at);
    if (end < 0) return out;
    pos = end + '</details>'.length;
    at = lower.indexOf('<details', pos);
  }
  return out + reply.slice(pos);
}

const FORMAT_TAGS =
  /<\/?(?:table|thead|tbody|tfoot|tr|td|th|caption|colgroup|col|ul|ol|li|dl|dt|dd|h[1-6]|p|div|section|article|header|footer|blockquote|pre|br|hr|span|b|strong|i|em|u|s|del|ins|code|mark|small|sub|sup)\b[^<>]*>/gi;

export function stripProtocolBlocksForDisplay(reply: string): string {
  let out = stripOutlinePlanBlocks(stripOutlineDiscussBlocks(reply));
  out = stripBlocks(out, 'intent_clarity');
  out = stripBlocks(out, 'next_step');
  out = stripDetails(out);
  return out.replace(FORMAT_TAGS, '').replace(/\n{3,}/g, '\n\n').trim();
}
