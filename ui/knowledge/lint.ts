// The health check of the knowledge folder: pages nobody links to, pages that link nowhere and links
// to pages that do not exist (no model), plus an optional semantic check by a model — across the
// page summaries, or in novel mode for the open chapter against the novel's context pack.
import { runWithConcurrency } from '../lib/async-pool';
import { getRelativePath, isAbsolutePath, normalizeComparablePath } from '../lib/path-utils';
import { streamChat, type ChatMessage, type LlmConfig } from '../llm';
import { buildOutputLanguageDirective } from '../memory/language';
import { catalogueOf, knowledgeEntries, type CatalogueData, type CatalogueEntry } from '../project/catalogue';
import { readFile, writeFileAtomic } from '../project/fs';
import type { NewReviewItem } from '../project/review-store';
import { listKnowledgePages, PAGE_READ_BATCH, readPagesInBatches, type ListedPage } from './read-pages';

export type LintType = 'orphan' | 'broken-link' | 'no-outlinks' | 'semantic';

export interface LintResult {
  type: LintType;
  severity: 'warning' | 'info';
  /** Relative to the knowledge folder with ".md"; for a semantic result the model's short title. */
  page: string;
  detail: string;
  affectedPages?: string[];
}

export const LINT_TYPE_LABEL: Record<LintType, string> = { orphan: '孤立页面', 'broken-link': '失效链接', 'no-outlinks': '无出站链接', semantic: '语义问题' };

const wikiRoot = (projectPath: string) => `${normalizeComparablePath(projectPath)}/wiki`;
const stem = (name: string) => name.replace(/\.md$/i, '');
const lastSegment = (link: string) => {
  const segs = link.replace(/\\/g, '/').split('/');
  return stem(segs[segs.length - 1]).toLowerCase();
};

// --- structural ------------------------------------------------------------------------------------

/**
 * The trimmed link targets of a page, as `wikiLinkTargets` reads them, found with plain index
 * scans: without a catalogue the check reads every page of the folder, and a regular expression
 * over ten thousand pages costs more than reading them.
 */
export function scanLinkTargets(text: string): string[] {
  const out: string[] = [];
  let i = text.indexOf('[[');
  while (i >= 0) {
    const close = text.indexOf(']', i + 2);
    if (close < 0) break;
    if (text.charCodeAt(close + 1) === 93 /* ] */) {
      const bar = text.indexOf('|', i + 2);
      const end = bar >= 0 && bar < close ? bar : close;
      const labelOk = end === close || close > bar + 1;
      if (end > i + 2 && labelOk) {
        const target = text.slice(i + 2, end).trim();
        if (target) out.push(target);
        i = text.indexOf('[[', close + 2);
        continue;
      }
    }
    i = text.indexOf('[[', i + 1);
  }
  return out;
}

/** The structural findings for pages and their texts (null: unreadable). `extraLinks` are the
 * targets linked from index pages: they count as inbound links though the index is no page. */
export function structuralFindings(pages: ReadonlyArray<{ rel: string; text: string | null }>, extraLinks: readonly string[] = []): LintResult[] {
  return findingsFromLinks(
    pages.map((p) => ({ rel: p.rel, links: p.text === null ? null : scanLinkTargets(p.text) })),
    extraLinks,
  );
}

/** The structural findings for pages and their link targets (null: unreadable). */
export function findingsFromLinks(pages: ReadonlyArray<{ rel: string; links: readonly string[] | null }>, extraLinks: readonly string[] = []): LintResult[] {
  const table = new Map<string, string>();
  const keys = pages.map((p) => stem(p.rel).toLowerCase());
  pages.forEach((p, i) => {
    table.set(keys[i], keys[i]);
    const file = lastSegment(p.rel);
    if (!table.has(file)) table.set(file, keys[i]);
  });
  const inbound = new Map<string, number>();
  const count = (lower: string) => {
    const target = table.get(lower) ?? lower;
    inbound.set(target, (inbound.get(target) ?? 0) + 1);
  };
  const read: Array<{ rel: string; key: string; links: readonly string[]; lower: string[] }> = [];
  pages.forEach((p, i) => {
    if (p.links === null) return;
    const lower = p.links.map((l) => l.toLowerCase());
    lower.forEach(count);
    read.push({ rel: p.rel, key: keys[i], links: p.links, lower });
  });
  for (const l of extraLinks) count(l.toLowerCase());

  const out: LintResult[] = [];
  for (const p of read) {
    if (!inbound.get(p.key)) out.push({ type: 'orphan', severity: 'info', page: p.rel, detail: '没有其他页面链接到此页面。' });
    if (!p.links.length) out.push({ type: 'no-outlinks', severity: 'info', page: p.rel, detail: '此页面没有指向其他页面的 [[wikilink]] 引用。' });
    p.links.forEach((link, j) => {
      if (table.has(p.lower[j]) || table.has(lastSegment(link))) return;
      out.push({ type: 'broken-link', severity: 'warning', page: p.rel, detail: `断链：[[${link}]] — 目标页面不存在。` });
    });
  }
  return out;
}

const isIndexOrLog = (name: string) => name === 'index.md' || name === 'log.md';

/** The structural check from the novel's catalogue (every page's links are listed there, so no page
 * is read); a back end without a catalogue has its folder listed and read. */
export async function structuralLint(projectPath: string): Promise<LintResult[]> {
  let data: CatalogueData | null = null;
  try {
    data = await catalogueOf(projectPath);
  } catch {
    // Listed and read below.
  }
  if (!data) return structuralLintByReading(projectPath);
  const entries = knowledgeEntries(data).filter((e) => e.rel.endsWith('.md'));
  const nameOf = (rel: string) => rel.slice(rel.lastIndexOf('/') + 1);
  const rel = (e: CatalogueEntry) => e.rel.slice('wiki/'.length);
  const pages = entries.filter((e) => !isIndexOrLog(nameOf(e.rel)));
  const extra = entries.filter((e) => nameOf(e.rel) === 'index.md' && !e.unreadable).flatMap((e) => e.links);
  return findingsFromLinks(
    pages.map((e) => ({ rel: rel(e), links: e.unreadable ? null : e.links })),
    extra,
  );
}

async function structuralLintByReading(projectPath: string): Promise<LintResult[]> {
  const root = wikiRoot(projectPath);
  let listed: ListedPage[];
  try {
    listed = await listKnowledgePages(projectPath);
  } catch {
    return [];
  }
  const pages = listed.filter((p) => !isIndexOrLog(p.name));
  const indexes = listed.filter((p) => p.name === 'index.md');
  // A pool rather than batches: one slow read never holds up the fifteen others.
  const read = (list: ListedPage[]) => runWithConcurrency(list, PAGE_READ_BATCH, (p) => readFile(p.path).catch(() => null));
  const [texts, indexTexts] = await Promise.all([read(pages), read(indexes)]);
  const extra = indexTexts.flatMap((t) => (t === null ? [] : scanLinkTargets(t)));
  return structuralFindings(
    pages.map((p, i) => ({ rel: getRelativePath(p.path, root), text: texts[i] })),
    extra,
  );
}

// --- semantic --------------------------------------------------------------------------------------

const BLOCK = /---LINT:([^|\n]*)\|([^|\n]*)\|([^\n-]*)---\n([\s\S]*?)---END LINT---/g;

/** The "---LINT:" blocks of a model answer. */
export function parseLintBlocks(answer: string): LintResult[] {
  const out: LintResult[] = [];
  for (const m of answer.replace(/\r\n/g, '\n').matchAll(BLOCK)) {
    const type = m[1].trim().toLowerCase();
    const severity = m[2].trim().toLowerCase() === 'warning' ? 'warning' : 'info';
    const lines = m[4].split('\n');
    const pagesLine = lines.findIndex((l) => l.trim().startsWith('PAGES:'));
    const affectedPages =
      pagesLine >= 0
        ? lines[pagesLine]
            .trim()
            .slice('PAGES:'.length)
            .split(',')
            .map((s) => s.trim())
            .filter(Boolean)
        : [];
    const body = lines
      .filter((_, i) => i !== pagesLine)
      .join('\n')
      .trim();
    out.push({ type: 'semantic', severity, page: m[3].trim(), detail: `[${type}] ${body}`.trim(), affectedPages });
  }
  return out;
}

const BLOCK_FORMAT = ['---LINT: type | severity | Short title---', 'Description of the issue.'];

export function wikiLintPrompt(summaries: readonly string[]): string {
  const joined = summaries.join('\n\n');
  return [
    'You are a wiki quality analyst. Review the following wiki page summaries and identify issues.',
    '',
    buildOutputLanguageDirective(joined.slice(0, 2000)),
    '',
    'For each issue, output exactly this format:',
    '',
    ...BLOCK_FORMAT,
    'PAGES: page1.md, page2.md',
    '---END LINT---',
    '',
    'Types:',
    '- contradiction: two or more pages make conflicting claims',
    '- stale: information that appears outdated or superseded',
    '- missing-page: an important concept is heavily referenced but has no dedicated page',
    '- suggestion: a question or source worth adding to the wiki',
    '',
    'Severities:',
    '- warning: should be addressed',
    '- info: nice to have',
    '',
    'Only report genuine issues. Do not invent problems. Output ONLY the ---LINT--- blocks, no other text.',
    '',
    '## Wiki Pages',
    '',
    joined,
  ].join('\n');
}

export function chapterLintPrompt(packPrompt: string, chapterText: string): string {
  return [
    '你是一个小说连贯性检查编辑。请根据小说上下文包检查本章是否存在连贯性和执行偏差问题。',
    '',
    packPrompt,
    '',
    '请重点检查：',
    '1. 本章必须完成：是否已完成，若未完成请指出缺失推进。',
    '2. 本章避免违背：是否存在违背设定、时间线、人设、认知状态的问题。',
    '3. 下一章推进建议：是否被完全忽略、反向推进，或缺少必要承接。',
    '4. 若正文出现与上下文包冲突的信息，也要报告。',
    '',
    buildOutputLanguageDirective(chapterText),
    '',
    '输出格式必须严格为：',
    '',
    ...BLOCK_FORMAT,
    'PAGES: 当前章节',
    '---END LINT---',
    '',
    'Types:',
    '- contradiction: 与大纲、设定、人物状态、认知状态冲突',
    '- stale: 沿用了已过期或已被后文修正的信息',
    '- suggestion: 建议补足承接、回收伏笔、强化章节目标推进',
    '',
    'Severities:',
    '- warning: 应当修正',
    '- info: 建议优化',
    '',
    '章节正文：',
    chapterText.slice(0, 12000),
  ].join('\n');
}

/** "### path" and the first 500 characters of every page except log.md (index.md included). */
export async function lintSummaries(projectPath: string): Promise<string[]> {
  const root = wikiRoot(projectPath);
  const listed = (await listKnowledgePages(projectPath)).filter((p) => p.name !== 'log.md');
  const texts = await readPagesInBatches(listed);
  const out: string[] = [];
  listed.forEach((p, i) => {
    const t = texts[i];
    if (t === null) return;
    out.push(`### ${getRelativePath(p.path, root)}\n${t.slice(0, 500)}${t.length > 500 ? '...' : ''}`);
  });
  return out;
}

export async function callLintModel(model: LlmConfig, prompt: string, signal?: AbortSignal): Promise<string> {
  const messages: ChatMessage[] = [{ role: 'user', content: prompt }];
  let text = '';
  let failure: Error | null = null;
  await streamChat(model, messages, { onToken: (t) => void (text += t), onDone: () => undefined, onError: (e) => void (failure = e) }, signal);
  if (failure) throw failure;
  return text;
}

// --- pages named by results -------------------------------------------------------------------------

/** A page a result names, as a path inside the knowledge folder; null when the name would leave it
 * (a model may write "../../soul" or an absolute path). */
export function knowledgePagePath(projectPath: string, page: string): string | null {
  const p = page.trim().replace(/\\/g, '/');
  if (!p || isAbsolutePath(p) || /^[A-Za-z]:/.test(p) || p.split('/').some((seg) => seg === '..')) return null;
  return `${wikiRoot(projectPath)}/${p.replace(/^(\.\/)+/, '')}`;
}

/** The first readable of the page and the page with ".md": its path and text. */
export async function readNamedPage(projectPath: string, page: string): Promise<{ path: string; text: string } | { path: string | null; text: null }> {
  const first = knowledgePagePath(projectPath, page);
  if (!first) return { path: null, text: null };
  for (const path of [first, `${first}.md`]) {
    try {
      return { path, text: await readFile(path) };
    } catch {
      // try the next spelling
    }
  }
  return { path: first, text: null };
}

// --- fixes -----------------------------------------------------------------------------------------

/** Puts the orphan into wiki/index.md once; a missing index starts as "# Wiki 索引". */
export async function addOrphanToIndex(projectPath: string, page: string): Promise<boolean> {
  const path = `${wikiRoot(projectPath)}/index.md`;
  const text = await readFile(path).catch(() => '# Wiki 索引\n');
  const name = stem(page.replace(/\\/g, '/').split('/').pop() ?? page);
  const entry = `- [[${name}]]`;
  if (text.includes(entry)) return false;
  await writeFileAtomic(path, `${text.trimEnd()}\n${entry}\n`);
  return true;
}

/** The review item that hands a finding to the review queue (orphans are fixed directly). Pages
 * the model named are kept only when they stay inside the knowledge folder. */
export function lintReviewItem(projectPath: string, r: LintResult): NewReviewItem | null {
  const skip = { label: '跳过', action: 'Skip' };
  if (r.type === 'broken-link') {
    return {
      type: 'confirm',
      title: `修复 ${r.page} 中的失效链接`,
      description: r.detail,
      affectedPages: [r.page],
      options: [{ label: '打开编辑', action: `open:${r.page}` }, { label: '删除页面', action: `delete:${wikiRoot(projectPath)}/${r.page}` }, skip],
    };
  }
  if (r.type === 'no-outlinks') {
    return {
      type: 'suggestion',
      title: `为 ${r.page} 添加交叉引用`,
      description: '此页面没有出站 [[wikilinks]]。建议添加与相关实体和概念的交叉引用。',
      affectedPages: [r.page],
      options: [{ label: '打开编辑', action: `open:${r.page}` }, skip],
    };
  }
  if (r.type === 'semantic') {
    const named = r.affectedPages?.length ? r.affectedPages : [r.page];
    const safe = named.filter((p) => knowledgePagePath(projectPath, p) !== null);
    return {
      type: 'confirm',
      title: r.detail.slice(0, 80).trim() || '待审阅的语义问题',
      description: r.detail,
      affectedPages: safe,
      options: [...(safe.length ? [{ label: '打开编辑', action: `open:${safe[0]}` }] : []), skip],
    };
  }
  return null;
}
