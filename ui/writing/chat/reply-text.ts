// What "the chapter" of an agent reply is: reasoning, workflow chatter, citations, wiki links and
// offers to go on are taken away, a completion notice gives way to the workflow's final text, and
// the references a reply read or linked are collected and found on disk.
import { stripReasoningLeak } from '../../llm/reasoning-text';
import { readFile, listDirectory, type DirEntryInfo } from '../../project/fs';
import { normalizePath } from '../../lib/path-utils';
import { parseAgentResponse } from '../../chat/file-edits';
import type { ReplyReference } from './chat-store';

export interface ToolCallLike {
  id?: string;
  name: string;
  params?: Record<string, unknown>;
  result?: string;
  status?: string;
}

/** Removes reasoning blocks, an unclosed opening tag with all after it, and text before a stray closing tag. */
export function removeReasoningBlocks(text: string): string {
  let out = text.replace(/<(think|thinking)>[\s\S]*?<\/\1>/gi, '');
  out = out.replace(/<(?:think|thinking)>[\s\S]*$/i, '');
  const close = /<\/(?:think|thinking)>\s*/i.exec(out);
  if (close) out = out.slice(close.index + close[0].length);
  return out;
}

const BODY_HEADING = /^\s*(?:#{1,6}\s*)?(?:\*\*)?[【[]?(?:以下是|以下为)?(?:本章)?正文(?:如下)?[】\]]?[:：]?(?:\*\*)?\s*$/;
const TITLE_LINE = /^第\s*(\d+)\s*章\s*(?:[：:\-—–]\s*)?(.{1,40})$/u;
const RULE = /^\s*(?:-{3,}|\*{3,}|_{3,})\s*$/;
const OFFER = /(如果你愿意|我也可以|需要的话).*(继续|下一章|第\s*\d+\s*章|为你写)/;

function skipBlank(lines: string[], i: number): number {
  while (i < lines.length && !lines[i].trim()) i++;
  return i;
}

function skipBodyHeadings(lines: string[], i: number): number {
  i = skipBlank(lines, i);
  while (i < lines.length && BODY_HEADING.test(lines[i])) i = skipBlank(lines, i + 1);
  return i;
}

function titleOf(line: string): string | null {
  const bare = line.replace(/^\s*#+\s*/, '').trim();
  const m = TITLE_LINE.exec(bare);
  if (!m || !m[2].trim() || /完成|重写|已按|生成|工作流/.test(m[2])) return null;
  return bare;
}

export function cleanChapterText(text: string, dropTrailingOffers: boolean): { content: string; title: string | null } {
  let s = removeReasoningBlocks(stripReasoningLeak(text));
  s = s.replace(/\r\n?/g, '\n');
  s = s.replace(/<!--[\s\S]*?-->/g, '');
  s = s.replace(/^\s*\[\d+\]:.*$/gm, '');
  s = s.replace(/\[\[[^\]]*\]\]\s*\[\d+\]/g, '');
  s = s.replace(/\[\[[^\]]*\]\]/g, '');
  s = s.replace(/\[\d+(?:\s*,\s*\d+)*\]/g, '');
  const lines = s.split('\n');
  let i = skipBodyHeadings(lines, 0);
  let title: string | null = null;
  if (i < lines.length) {
    title = titleOf(lines[i]);
    if (title !== null) i = skipBlank(lines, i + 1);
  }
  i = skipBlank(lines, i);
  if (i < lines.length && /^\s*#+\s*第\s*\d+\s*章/.test(lines[i])) i = skipBlank(lines, i + 1);
  while (i < lines.length && /^\s*>/.test(lines[i])) i++;
  i = skipBlank(lines, i);
  if (i < lines.length && RULE.test(lines[i])) i++;
  i = skipBodyHeadings(lines, i);
  let body = lines.slice(i);
  if (dropTrailingOffers) {
    const cut = body.findIndex((l) => OFFER.test(l));
    if (cut >= 0) body = body.slice(0, cut);
  }
  let content = body
    .filter((l) => !RULE.test(l))
    .join('\n')
    .replace(/[ \t]+([，。！？；：、,.!?;:])/g, '$1')
    .replace(/[ \t]+$/gm, '')
    .replace(/\n{3,}/g, '\n\n');
  content = content.replace(/^(?:[ \t]*\n)+/, '').replace(/(?:\n[ \t]*)+$/, '');
  return { content, title };
}

export function chapterTextWithTitle(text: string): string {
  const { content, title } = cleanChapterText(text, false);
  if (content) {
    if (!title) return content;
    const line = text.split(/\r?\n/).find((l) => l.replace(/^\s*#+\s*/, '').trim() === title);
    return `${line ? line.trim() : title}\n\n${content}`;
  }
  const leak = stripReasoningLeak(text);
  return leak.trim() ? text.trim() : '';
}

const nonSpace = (s: string) => s.replace(/\s/g, '').length;

function isCompletionNotice(text: string): boolean {
  if (!text) return true;
  const n = nonSpace(text);
  if (n <= 80) return true;
  return n <= 200 && /已按章纲|重写完成|章节工作流完成|正文已.{0,12}完成|(?:已生成|已重写|已完成).{0,8}正文/s.test(text);
}

function workflowText(toolCalls: ToolCallLike[]): string {
  for (let i = toolCalls.length - 1; i >= 0; i--) {
    const c = toolCalls[i];
    if (c.name !== 'run_chapter_workflow' || c.status === 'error' || c.status === 'cancelled') continue;
    const r = c.result ?? '';
    const at = r.lastIndexOf('最终正文：');
    if (at >= 0) return r.slice(at + '最终正文：'.length).replace(/^\n+/, '').trim();
  }
  return '';
}

export function extractChapterText(content: string, toolCalls: ToolCallLike[] = []): string {
  const parsed = parseAgentResponse(content);
  const chapterEdits = parsed.edits.filter((e) => {
    const p = e.filePath.replace(/\\/g, '/').replace(/^\/+/, '').toLowerCase();
    return p.startsWith('wiki/chapters/') && p.endsWith('.md') && e.replace.trim();
  });
  if (chapterEdits.length > 0) return chapterEdits.map((e) => cleanChapterText(e.replace, true).content).join('\n\n');
  let reply = parsed.hasEdits && parsed.textContent ? parsed.textContent : content;
  reply = reply.replace(/<!--([\s\S]*?)-->/g, (all, inner: string) => (/^\s*\/?chapter_plan\s*$/.test(inner) ? all : ''));
  reply = removeReasoningBlocks(reply);
  reply = reply.replace(/(?:^|\n{1,2})出错：[\s\S]*$/, '').trim();
  const flow = workflowText(toolCalls);
  if (reply && isCompletionNotice(reply) && nonSpace(flow) >= 500 && nonSpace(flow) >= 5 * nonSpace(reply)) return flow;
  return reply || flow || '';
}

export function copyButtonTitle(content: string): string {
  return content.startsWith('出错：') || /\n[ \t]*\n出错：/.test(content) ? '复制已完成的章节正文（不含错误信息）' : '复制到剪贴板';
}

// --- references -----------------------------------------------------------------------------------

export const REFERENCE_KINDS: ReadonlyArray<[string, string]> = [
  ['/entities/', 'entity'],
  ['/concepts/', 'concept'],
  ['/sources/', 'source'],
  ['/queries/', 'query'],
  ['/synthesis/', 'synthesis'],
  ['/comparisons/', 'comparison'],
  ['overview', 'overview'],
  ['raw/sources/', 'clip'],
];

export function referenceKind(path: string): string {
  const p = `/${path.replace(/\\/g, '/')}`;
  return REFERENCE_KINDS.find(([part]) => p.includes(part))?.[1] ?? 'source';
}

/** References from the wiki links of a reply: "[[slug]]" or "[[slug|label]]", each once. */
export function wikiLinkReferences(content: string): ReplyReference[] {
  const out: ReplyReference[] = [];
  const seen = new Set<string>();
  for (const m of content.matchAll(/\[\[([^\]|]+)(?:\|([^\]]+))?\]\]/g)) {
    const slug = m[1].trim();
    if (!slug || seen.has(slug)) continue;
    seen.add(slug);
    out.push({ title: (m[2] ?? slug).trim(), path: slug.includes('/') ? `wiki/${slug}.md` : `wiki/entities/${slug}.md` });
  }
  return out;
}

function referencePathOf(raw: string): string {
  const p = raw.replace(/\\/g, '/');
  const wiki = Math.max(p.lastIndexOf('/wiki/'), p.lastIndexOf('/KZ/'));
  if (wiki >= 0) return p.slice(wiki + 1).replace(/^KZ\//, 'wiki/');
  const kavi = p.lastIndexOf('/.kavi/');
  if (kavi >= 0) return p.slice(kavi + 1);
  return p.replace(/^\/+/, '').replace(/^KZ\//, 'wiki/');
}

export function readReferencesFromToolCalls(toolCalls: ToolCallLike[]): ReplyReference[] {
  const out: ReplyReference[] = [];
  const add = (r: ReplyReference) => {
    if (!out.some((x) => x.path === r.path)) out.push(r);
  };
  for (const c of toolCalls) {
    if (c.status === 'running' || c.result === undefined) continue;
    const r = c.result;
    if (r.startsWith('错误') || r.includes('是目录，不是单个') || r.includes('是目录，但目录下没有找到') || r.includes('已读取大纲快照')) continue;
    const path = typeof c.params?.path === 'string' ? c.params.path : '';
    const name = typeof c.params?.name === 'string' ? c.params.name : '';
    if (['read_chapter', 'read_outline', 'read_memory'].includes(c.name) && path.toLowerCase().endsWith('.md')) {
      const file = path.replace(/\\/g, '/').split('/').pop() ?? path;
      add({ title: name || file.replace(/\.[^.]+$/, ''), path: referencePathOf(path) });
    } else if (c.name === 'read_memory' && name) {
      add({ title: name, path: `wiki/memory/${name}.md` });
    } else if (c.name === 'read_deduction' && name) {
      add({ title: name, path: `.kavi/simulations/${name}.json` });
    }
  }
  return out;
}

const COMPACT_STRIP = /[\s\-_–—，、.。:：;；"'“”‘’《》<>【】[\](){}（）]/g;
export const compactName = (s: string) => s.toLowerCase().replace(COMPACT_STRIP, '');

function chapterNumberIn(name: string): number | null {
  const m = /第\s*(\d{1,5})\s*章|chapter\s*[-_ ]?(\d{1,5})|\bch\s*[-_ ]?(\d{1,5})/i.exec(name);
  if (!m) return null;
  return Number(m[1] ?? m[2] ?? m[3]);
}

async function readable(path: string): Promise<boolean> {
  try {
    await readFile(path);
    return true;
  } catch {
    return false;
  }
}

async function searchFolder(folder: string, fileName: string, name: string, compact: string, number: number | null, depth: number): Promise<string | null> {
  let entries: DirEntryInfo[];
  try {
    entries = await listDirectory(folder);
  } catch {
    return null;
  }
  const files = entries.filter((e) => !e.is_dir && e.name.toLowerCase().endsWith('.md'));
  for (const f of files) if (f.name.toLowerCase() === fileName.toLowerCase() && (await readable(f.path))) return normalizePath(f.path);
  for (const f of files) {
    const stem = f.name.replace(/\.md$/i, '');
    const c = compactName(stem);
    if ((c === compact || (c.startsWith(compact) && (f.name.includes(`${name}-`) || f.name.includes(`${name}—`)))) && (await readable(f.path))) return normalizePath(f.path);
  }
  if (number !== null) {
    const hit = files.find((f) => chapterNumberIn(f.name) === number);
    if (hit) return normalizePath(hit.path);
  }
  if (depth >= 4) return null;
  for (const d of entries.filter((e) => e.is_dir)) {
    const found = await searchFolder(normalizePath(d.path), fileName, name, compact, number, depth + 1);
    if (found) return found;
  }
  return null;
}

export async function resolveReferencePath(projectPath: string, referencePath: string): Promise<string | null> {
  const root = normalizePath(projectPath).replace(/\/+$/, '');
  const path = referencePath.replace(/\\/g, '/').replace(/^\/+/, '');
  const last = path.split('/').pop() ?? path;
  const name = last.replace(/^(?:wiki|KZ)\//, '').replace(/\.md$/i, '');
  const fileName = `${name}.md`;
  const compact = compactName(name);
  const inner = path.replace(/^(?:wiki|KZ)\//, '').replace(/^(?:大纲|outlines)\//, '');
  if (['卷纲', '章纲', '设定', '总纲'].includes(compact) && !path.toLowerCase().endsWith('.md') && (inner === name || inner.endsWith(`/${name}`))) return null;
  const candidates = [
    path,
    path.replace(/^wiki\//, 'KZ/'),
    path.replace(/^KZ\//, 'wiki/'),
    ...['wiki/outlines/', 'KZ/outlines/', 'wiki/chapters/', 'KZ/chapters/', 'wiki/memory/', 'KZ/memory/', 'wiki/entities/', 'wiki/concepts/', 'wiki/sources/', 'wiki/queries/', 'wiki/synthesis/', 'wiki/comparisons/', 'wiki/', 'KZ/'].map((f) => f + fileName),
  ];
  const tried = new Set<string>();
  for (const c of candidates) {
    const key = c.toLowerCase();
    if (tried.has(key)) continue;
    tried.add(key);
    if (!key.endsWith('.md') || c.split('/').includes('..')) continue;
    if (await readable(`${root}/${c}`)) return `${root}/${c}`;
  }
  const number = chapterNumberIn(name);
  for (const folder of ['wiki/chapters', 'KZ/chapters', 'wiki/outlines', 'KZ/outlines', 'wiki/memory', 'KZ/memory']) {
    const found = await searchFolder(`${root}/${folder}`, fileName, name, compact, number, 1);
    if (found) return found;
  }
  return null;
}
