// Text steps before a body is rendered: wiki links become ordinary Markdown links, hand-made blank
// zones become quotations, and the few inline HTML marks a writer may use become private markers.
// Everything else that looks like HTML stays text: the renderer never interprets raw HTML.

// Private-use characters cannot come from a keyboard; a marker is OPEN kind ARG SEP … CLOSE.
export const MARK_OPEN = '\uE000';
export const MARK_SEP = '\uE001';
export const MARK_CLOSE = '\uE002';

export type MarkKind = 'color' | 'u' | 'mark' | 'align' | 'sup' | 'sub';

/** Applies `fn` to the text outside fenced code blocks and inline code spans. */
export function outsideCode(text: string, fn: (plain: string) => string): string {
  const out: string[] = [];
  let inFence = false;
  let buffer: string[] = [];
  const flush = () => {
    if (buffer.length) out.push(outsideSpans(buffer.join('\n'), fn));
    buffer = [];
  };
  for (const line of text.split('\n')) {
    if (/^\s*(```|~~~)/.test(line)) {
      if (!inFence) flush();
      inFence = !inFence;
      out.push(line);
    } else if (inFence) out.push(line);
    else buffer.push(line);
  }
  flush();
  return out.join('\n');
}

function outsideSpans(text: string, fn: (plain: string) => string): string {
  const re = /(`+)[\s\S]*?\1/g;
  let at = 0;
  let out = '';
  for (let m = re.exec(text); m; m = re.exec(text)) {
    out += fn(text.slice(at, m.index)) + m[0];
    at = m.index + m[0].length;
  }
  return out + fn(text.slice(at));
}

const WIKI_LINK = /\[\[([^\]|\n]+)(?:\|([^\]\n]+))?\]\]/g;

export function convertWikiLinks(text: string): string {
  return outsideCode(text, (plain) =>
    plain.replace(WIKI_LINK, (_m, slug: string, label?: string) => {
      const shown = (label ?? slug).replace(/[[\]]/g, (c) => `\\${c}`);
      return `[${shown}](#${encodeURIComponent(slug.trim())})`;
    }),
  );
}

const ZONE_HEADING = /^###\s*作者手搓留白(?:[（(][^）)\n]*[）)])?\s*$/;
export const ZONE_QUOTE_HEAD = '> **作者手搓留白**：以下内容需要你手工填充，AI 不会代写';

export function quoteHandcraftZones(text: string): string {
  const lines = text.split('\n');
  const out: string[] = [];
  let inZone = false;
  for (const line of lines) {
    if (ZONE_HEADING.test(line)) {
      inZone = true;
      out.push(ZONE_QUOTE_HEAD);
      continue;
    }
    if (inZone && line.startsWith('### ')) inZone = false;
    out.push(inZone ? (line ? `> ${line}` : '>') : line);
  }
  return out.join('\n');
}

function marker(kind: MarkKind, arg: string, inner: string): string {
  return `${MARK_OPEN}${kind}${arg ? `:${arg}` : ''}${MARK_SEP}${inner}${MARK_CLOSE}`;
}

/** Scripts and event attributes go first, so a mark can never carry one. */
export function convertInlineMarks(text: string): string {
  return outsideCode(text, (plain) =>
    plain
      .replace(/[\uE000-\uE002]/g, '')
      .replace(/<script\b[\s\S]*?(?:<\/script\s*>|$)/gi, '')
      .replace(/\s+on[a-z]+\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+)/gi, '')
      .replace(/<span style="color:\s*(#[0-9a-fA-F]{6})\s*;?">([^<]*)<\/span>/g, (_m, c: string, t: string) => marker('color', c, t))
      .replace(/<u>([^<]*)<\/u>/g, (_m, t: string) => marker('u', '', t))
      .replace(/==([^=\n]+)==/g, (_m, t: string) => marker('mark', '', t))
      .replace(/<p style="text-align:\s*(left|center|right)\s*;?">([^<]*)<\/p>/g, (_m, a: string, t: string) => marker('align', a, t))
      .replace(/<sup>([^<]*)<\/sup>/g, (_m, t: string) => marker('sup', '', t))
      .replace(/<sub>([^<]*)<\/sub>/g, (_m, t: string) => marker('sub', '', t)),
  );
}

export function prepareMarkdown(body: string, highlightHandcraftZones: boolean): string {
  let text = convertWikiLinks(body);
  if (highlightHandcraftZones) text = quoteHandcraftZones(text);
  return convertInlineMarks(text);
}

export interface MarkToken {
  kind: MarkKind;
  arg: string;
  text: string;
}

/** Splits a text node into plain text and marks; stray marker characters are dropped. */
export function splitMarks(text: string): Array<string | MarkToken> {
  const re = /\uE000(color|u|mark|align|sup|sub)(?::([^\uE001]*))?\uE001([^\uE000-\uE002]*)\uE002/g;
  const out: Array<string | MarkToken> = [];
  let at = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > at) out.push(text.slice(at, m.index).replace(/[\uE000-\uE002]/g, ''));
    out.push({ kind: m[1] as MarkKind, arg: m[2] ?? '', text: m[3] });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at).replace(/[\uE000-\uE002]/g, ''));
  return out;
}

const SAFE_LINK = /^(?:https?:|mailto:|tel:)/i;

/** Link targets that survive rendering: wiki anchors and the schemes the opener accepts. */
export function safeLinkTarget(url: string): string | null {
  const u = url.trim();
  if (u.startsWith('#')) return u;
  return SAFE_LINK.test(u) ? u : null;
}
