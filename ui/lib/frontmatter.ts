// Front matter of knowledge pages: a YAML block between two "---" lines, read with the JSON schema
// so that every value stays plain data. Models often put a line or two of preamble (or a yaml code
// fence) before the block, so a block that starts within the first lines is accepted too.
import { JSON_SCHEMA, load as loadYaml } from 'js-yaml';

export type FrontmatterValue = string | string[];

export interface FrontmatterResult {
  frontmatter: Record<string, FrontmatterValue> | null;
  body: string;
  rawBlock: string;
}

export const FRONTMATTER_MAX_START_LINE = 6;

const AT_START = /^---[ \t]*\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n|$)/;
const AFTER_BREAK = /\n(---[ \t]*\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n|$))/;
const FENCE_OPEN = /^\s*```(?:ya?ml)?[ \t]*\r?\n\s*$/i;
const FENCE_CLOSE = /^[ \t]*```[ \t]*(?:\r?\n|$)/;
const WIKI_LINK_LIST = /^([ \t]*[^:\n]+:[ \t]*)((?:\[\[[^\]\n]+\]\][ \t]*,[ \t]*)+\[\[[^\]\n]+\]\])[ \t]*$/gm;

interface Block {
  payload: string;
  rawBlock: string;
  body: string;
}

function findBlock(text: string): Block | null {
  const head = AT_START.exec(text);
  if (head) return { payload: head[1], rawBlock: head[0], body: text.slice(head[0].length) };
  const later = AFTER_BREAK.exec(text);
  if (!later) return null;
  const before = text.slice(0, later.index + 1);
  const startLine = before.split('\n').length;
  if (startLine > FRONTMATTER_MAX_START_LINE) return null;
  let body = text.slice(later.index + later[0].length);
  if (FENCE_OPEN.test(text.slice(0, later.index + 1))) body = body.replace(FENCE_CLOSE, '');
  return { payload: later[2], rawBlock: later[1], body };
}

function readYaml(payload: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: loadYaml(payload, { schema: JSON_SCHEMA }) };
  } catch {
    return { ok: false };
  }
}

/** `related: [[a]], [[b]]` is not YAML; quote the links into a flow list. */
function repairWikiLinkLists(payload: string): string {
  return payload.replace(WIKI_LINK_LIST, (_m, key: string, links: string) => {
    const items = links.split(',').map((l) => JSON.stringify(l.trim()));
    return `${key}[${items.join(', ')}]`;
  });
}

function asText(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  if (value instanceof Date) return value.toISOString().slice(0, 10);
  return JSON.stringify(value);
}

// A YAML block of "key: value" lines between two "---" lines, at the start or after a line break:
// the front matter of a page, also when a tool's answer quotes the page after a line of its own.
const FRONT_MATTER_BLOCK = /(^|\n)\uFEFF?---[ \t]*\r?\n(?:(?:[A-Za-z_][\w-]*[ \t]*:.*|[ \t]+\S.*|-[ \t].*|[ \t]*)\r?\n)*?---[ \t]*(?:\r?\n|$)/g;

/** A text as the writer reads it: every page front matter in it left out, nothing else changed.
 * For showing pages and tool answers; it never parses the YAML. */
export function withoutFrontMatter(text: string): string {
  return text.includes('---') ? text.replace(FRONT_MATTER_BLOCK, '$1') : text;
}

export function parseFrontmatter(text: string): FrontmatterResult {
  const block = findBlock(text);
  if (!block) return { frontmatter: null, body: text, rawBlock: '' };
  let read = readYaml(block.payload);
  if (!read.ok) read = readYaml(repairWikiLinkLists(block.payload));
  if (!read.ok) return { frontmatter: null, body: block.body, rawBlock: block.rawBlock };
  const value = read.value;
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return { frontmatter: null, body: block.body, rawBlock: block.rawBlock };
  }
  const out: Record<string, FrontmatterValue> = {};
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    out[k] = Array.isArray(v) ? v.map(asText) : asText(v);
  }
  return { frontmatter: out, body: block.body, rawBlock: block.rawBlock };
}
