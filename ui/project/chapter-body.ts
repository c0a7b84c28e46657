// A chapter's body (the text after its front matter and first heading) and the guarded replacement
// of a passage in it: the rewrite tools and the review fixes both work on this body.
import { parseFrontmatter } from '../lib/frontmatter';

const ONE_FENCE = /^```[A-Za-z0-9_+-]*[ \t]*\n([\s\S]*?)\n?```$/;

export function extractChapterBody(markdown: string): string {
  const lines = parseFrontmatter(markdown.replace(/\r\n?/g, '\n')).body.split('\n');
  const at = lines.findIndex((l) => l.startsWith('# '));
  if (at >= 0) lines.splice(at, 1);
  let body = lines.join('\n').trim();
  const fence = ONE_FENCE.exec(body);
  if (fence && !fence[1].includes('\n```')) body = fence[1].trim();
  return body;
}

export interface PassageSelection {
  start: number;
  end: number;
  text: string;
  bodySnapshot: string;
}

export type ReplaceResult = { ok: true; body: string } | { ok: false; reason: 'empty' | 'changed' };

export function replaceSelection(body: string, selection: PassageSelection, replacement: string): ReplaceResult {
  if (!selection.text.trim()) return { ok: false, reason: 'empty' };
  if (selection.bodySnapshot !== body || body.slice(selection.start, selection.end) !== selection.text) return { ok: false, reason: 'changed' };
  return { ok: true, body: body.slice(0, selection.start) + keepParagraphEdges(selection.text, replacement) + body.slice(selection.end) };
}

/** A selection dragged over a paragraph's end takes the line break with it, and a model answers
 * with its text trimmed: the white space at an edge of the selection that holds a line break is
 * kept as it was, so the next paragraph is not joined onto the replacement. */
function keepParagraphEdges(selected: string, replacement: string): string {
  const lead = /^\s*/.exec(selected)![0];
  const trail = /\s*$/.exec(selected.slice(lead.length))![0];
  let out = replacement;
  if (lead.includes('\n')) out = lead + out.replace(/^\s+/, '');
  if (trail.includes('\n')) out = out.replace(/\s+$/, '') + trail;
  return out;
}

