// Chapter identity in a page's front matter: number, status and title, read from the parsed block
// and rewritten line by line so the writer's own formatting of the block survives.
import { parseFrontmatter, type FrontmatterValue } from '../lib/frontmatter';
import { normalizeChapterStatus, type ChapterStatus } from './chapter-naming';
import { yamlString } from '../lib/yaml-string';

type FrontMatter = Record<string, FrontmatterValue> | null | undefined;

export interface ChapterFrontMatter {
  chapterNumber: number;
  status: ChapterStatus;
  outlineType?: 'chapter-outline' | 'volume-outline' | 'story-outline';
  frameworkId?: string;
}

export function parseChapterNumber(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value !== 'string' || !value.trim()) return null;
  const n = Number(value.trim());
  return Number.isFinite(n) ? n : null;
}

export function readChapterMeta(fm: FrontMatter): ChapterFrontMatter | null {
  const n = parseChapterNumber(fm?.chapter_number);
  if (!fm || n === null) return null;
  const out: ChapterFrontMatter = { chapterNumber: n, status: normalizeChapterStatus(fm.chapter_status) };
  const ot = fm.outline_type;
  if (ot === 'chapter-outline' || ot === 'volume-outline' || ot === 'story-outline') out.outlineType = ot;
  if (typeof fm.framework_id === 'string' && fm.framework_id.trim()) out.frameworkId = fm.framework_id.trim();
  return out;
}

export function isChapterPage(fm: FrontMatter): boolean {
  return !!fm && (fm.type === 'chapter' || parseChapterNumber(fm.chapter_number) !== null);
}

export function isFinalChapter(fm: FrontMatter): boolean {
  return !!fm && normalizeChapterStatus(fm.chapter_status) === 'final';
}

function syncIdentityLines(block: string, fm: Record<string, FrontmatterValue>, title?: string): string {
  let out = block;
  const n = parseChapterNumber(fm.chapter_number);
  if (n !== null) out = out.replace(/^chapter_number:.*$/m, `chapter_number: ${n}`);
  const t = title ?? (typeof fm.title === 'string' ? fm.title : '');
  if (t) out = out.replace(/^title:.*$/m, () => `title: ${yamlString(t)}`);
  const created = typeof fm.created === 'string' ? fm.created.trim() : '';
  if (created) out = out.replace(/^created:.*$/m, () => `created: ${created}`);
  return out;
}

export function setChapterStatus(page: string, status: ChapterStatus): string {
  const { frontmatter, body, rawBlock } = parseFrontmatter(page);
  if (!rawBlock) return page;
  let block = rawBlock;
  const statusLine = /^chapter_status:[ \t]*(?:"[\w-]*"|'[\w-]*'|[\w-]*)[ \t]*$/m;
  if (statusLine.test(block)) block = block.replace(statusLine, `chapter_status: ${status}`);
  else {
    const nl = block.includes('\r\n') ? '\r\n' : '\n';
    const typeLine = /^type: chapter[ \t]*$/m.exec(block);
    if (typeLine) {
      const at = typeLine.index + typeLine[0].length;
      block = `${block.slice(0, at)}${nl}chapter_status: ${status}${block.slice(at)}`;
    } else {
      const close = /(\r?\n)---[ \t]*(\r?\n)?$/.exec(block);
      if (close) block = `${block.slice(0, close.index)}${nl}chapter_status: ${status}${block.slice(close.index)}`;
    }
  }
  if (frontmatter) block = syncIdentityLines(block, frontmatter);
  return block + body;
}

const FIRST_H1 = /^# [^\n]*(?:\n|$)/m;

export function setChapterTitle(page: string, title: string): string {
  const t = title.trim();
  const { frontmatter, body, rawBlock } = parseFrontmatter(page);
  const rest = body.replace(FIRST_H1, '').replace(/^(?:[ \t]*\r?\n)+/, '');
  const nextBody = t ? `# ${t}\n${rest ? `\n${rest}` : ''}` : rest;
  if (!rawBlock || !frontmatter) return rawBlock + nextBody;
  return syncIdentityLines(rawBlock, frontmatter, t || undefined) + nextBody;
}

export function firstHeading(body: string): string {
  const m = /^# (.*)$/m.exec(body);
  return m ? m[1].trim() : '';
}

export function syncTitleFromHeading(page: string): string {
  const { frontmatter, body, rawBlock } = parseFrontmatter(page);
  if (!rawBlock || !frontmatter) return page;
  const heading = firstHeading(body);
  if (!heading) return page;
  const block = syncIdentityLines(rawBlock, frontmatter, heading);
  return block === rawBlock ? page : block + body;
}
