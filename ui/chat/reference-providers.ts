// Where the "@" picker finds things to attach: chapters, memory pages, outlines and simulation
// results of the project (listed from their folders, each with a readable title), skills and
// earlier conversations. Every provider answers an empty list rather than failing.
import { listDirectory, readFile, type DirEntryInfo } from '../project/fs';
import { parseFrontmatter } from '../lib/frontmatter';
import type { ReferenceToken } from './chat-types';

export type ReferenceCategory = 'chapter' | 'memory' | 'outline' | 'deduction' | 'skill' | 'chat_history' | 'outline_history';

export interface ReferenceProvider {
  category: ReferenceCategory;
  fetchItems: (projectPath: string) => Promise<ReferenceToken[]>;
}

export const REFERENCE_TABS: ReadonlyArray<[ReferenceCategory, string]> = [
  ['chapter', '章节'],
  ['memory', '记忆库'],
  ['outline', '大纲'],
  ['deduction', '推演室'],
  ['skill', '技能库'],
  ['chat_history', 'AI对话'],
  ['outline_history', 'AI大纲'],
];

export const MAX_PICKS = 10;

function randomId(): string {
  let s = '';
  while (s.length < 8) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

export function displayTitle(title: string): string {
  const chars = Array.from(title);
  return chars.length > 20 ? `${chars.slice(0, 20).join('')}...` : title;
}

export function makeToken(category: string, title: string, extra: Partial<ReferenceToken> = {}): ReferenceToken {
  return { ...extra, id: randomId(), category, title, displayTitle: displayTitle(title) };
}

/** Adds a pick unless it is already chosen or the limit is reached. */
export function togglePick(picked: ReferenceToken[], item: ReferenceToken): ReferenceToken[] {
  const key = (t: ReferenceToken) => `${t.category}:${t.path ?? t.skillId ?? t.conversationId ?? t.title}`;
  if (picked.some((p) => key(p) === key(item))) return picked.filter((p) => key(p) !== key(item));
  return picked.length >= MAX_PICKS ? picked : [...picked, item];
}

function stripQuotes(s: string): string {
  return s.trim().replace(/^["'](.*)["']$/, '$1').trim();
}

function formatDate(value: unknown): string | null {
  const d = new Date(typeof value === 'number' || typeof value === 'string' ? value : NaN);
  if (Number.isNaN(d.getTime())) return null;
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

function jsonTitle(text: string): string | null {
  let j: Record<string, unknown>;
  try {
    j = JSON.parse(text) as Record<string, unknown>;
  } catch {
    return null;
  }
  if (!j || typeof j !== 'object') return null;
  for (const k of ['shortTitle', 'title']) if (typeof j[k] === 'string' && (j[k] as string).trim()) return (j[k] as string).trim();
  if (typeof j.frameworkTitle === 'string' && j.frameworkTitle) return `当前绑定：${j.frameworkTitle}`;
  const report = (j.report && typeof j.report === 'object' ? j.report : {}) as Record<string, unknown>;
  const branches = Array.isArray(report.branches) ? (report.branches as Array<Record<string, unknown>>) : [];
  const branch = branches.find((b) => b.recommended === true) ?? branches[0];
  if (branch && typeof branch.title === 'string' && branch.title) return `推演结果：${branch.title}`;
  const date = formatDate(report.createdAt);
  return date ? `推演结果：${date}` : null;
}

function deductionMarkdownTitle(text: string): string | null {
  const fm = parseFrontmatter(text).frontmatter as Record<string, unknown> | undefined;
  const fmTitle = typeof fm?.title === 'string' ? stripQuotes(fm.title) : '';
  if (fmTitle && fmTitle !== '推演结果') return fmTitle;
  const lines = text.split(/\r?\n/);
  let heading: string | null = null;
  for (const l of lines) {
    const h = /^###\s+(.+)$/.exec(l);
    if (h) heading = h[1].trim();
    else if (heading && /^\s*-\s*推荐：是\s*$/.test(l)) return `推演结果：${heading}`;
  }
  const branchAt = lines.findIndex((l) => /^##\s+分支/.test(l));
  if (branchAt >= 0) {
    const h = lines.slice(branchAt + 1).find((l) => /^###\s+/.test(l));
    if (h) return `推演结果：${h.replace(/^###\s+/, '').trim()}`;
  }
  return fmTitle || null;
}

function markdownTitle(text: string): string | null {
  const fm = parseFrontmatter(text).frontmatter as Record<string, unknown> | undefined;
  if (typeof fm?.title === 'string' && stripQuotes(fm.title)) return stripQuotes(fm.title);
  const h = /^#\s+(.+)$/m.exec(text);
  return h ? h[1].trim() : null;
}

/** The title when the file itself names none. */
export function fallbackTitle(category: ReferenceCategory, provisional: string, path: string): string {
  if (!/[A-Za-z]/.test(provisional)) return provisional;
  if (category === 'chapter') {
    const m = /chapter[-_ ]?0*(\d+)/i.exec(provisional) ?? /0*(\d+)/.exec(provisional);
    return m ? `第${Number(m[1])}章` : '章节';
  }
  if (category === 'memory') return '记忆条目';
  if (category === 'outline') return '大纲条目';
  if (path.includes('/bindings/')) return '当前绑定';
  if (path.includes('/frameworks/')) return '故事框架';
  if (path.includes('/results/')) return '推演结果';
  return '推演资料';
}

export async function titleOfFile(category: ReferenceCategory, path: string, provisional: string): Promise<string> {
  let found: string | null = null;
  try {
    const text = await readFile(path);
    if (path.toLowerCase().endsWith('.json')) found = jsonTitle(text);
    else if (category === 'deduction') found = deductionMarkdownTitle(text);
    else found = markdownTitle(text);
  } catch {
    found = null; // unreadable: the name decides
  }
  return found ?? fallbackTitle(category, provisional, path);
}

async function walk(folder: string, extensions: string[], entries: DirEntryInfo[], prefix: string[], seen: Set<string>, out: Array<{ path: string; provisional: string }>): Promise<void> {
  for (const e of entries) {
    const path = (e.path || `${folder}/${e.name}`).replace(/\\/g, '/');
    if (e.is_dir) {
      if (seen.has(path)) continue;
      seen.add(path);
      let children = e.children;
      if (!children) children = await listDirectory(path).catch(() => []);
      await walk(path, extensions, children, [...prefix, e.name], seen, out);
    } else if (extensions.some((x) => e.name.toLowerCase().endsWith(x))) {
      out.push({ path, provisional: [...prefix, e.name.replace(/\.[^.]+$/, '')].join('/') });
    }
  }
}

function fileProvider(category: ReferenceCategory, folder: string, extensions: string[]): ReferenceProvider {
  return {
    category,
    fetchItems: async (projectPath) => {
      try {
        const base = `${projectPath.replace(/\\/g, '/').replace(/\/+$/, '')}/${folder}`;
        const found: Array<{ path: string; provisional: string }> = [];
        await walk(base, extensions, await listDirectory(base, { includeHidden: folder.startsWith('.') }), [], new Set([base]), found);
        return await Promise.all(found.map(async (f) => makeToken(category, await titleOfFile(category, f.path, f.provisional), { path: f.path })));
      } catch {
        return [];
      }
    },
  };
}

export const chapterReferences = fileProvider('chapter', 'wiki/chapters', ['.md']);
export const memoryReferences = fileProvider('memory', 'wiki/memory', ['.md']);
export const outlineReferences = fileProvider('outline', 'wiki/outlines', ['.md']);
export const deductionReferences = fileProvider('deduction', '.kavi/simulations', ['.md', '.json']);

export function conversationReferences(category: 'chat_history' | 'outline_history', list: () => Array<{ id: string; title: string }>): ReferenceProvider {
  return { category, fetchItems: async () => list().map((c) => makeToken(category, c.title, { conversationId: c.id })) };
}
