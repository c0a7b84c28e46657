// What the writer can do with the last reply: check it as a chapter, save it into the chapter
// library, ask for the next chapter, or continue a deep generation that stopped half way; and the
// short stub that stands for a reply already saved as a chapter when the history goes to the model.
import { loadSnapshot } from '../../../memory/snapshot-store';
import { createDirectory, fileExists, writeFileAtomic } from '../../../project/fs';
import { chineseNumeralValue } from './route-task';
import { chapterFileName, findChapterPath, nextChapterNumber, chapterNumberFromName, uniqueSiblingPath } from '../../../project/chapter-naming';
import { formatChapterParagraphs } from '../../document-text';
import { normalizePath } from '../../../lib/path-utils';
import { cleanChapterText, extractChapterText, type ToolCallLike } from '../reply-text';
import { yamlString } from '../../../lib/yaml-string';

// --- the chapter check -------------------------------------------------------------------------------

export interface ChapterCheck {
  type: 'chapter';
  valid: boolean;
  wordCount: number;
  hasFrontmatter: boolean;
  hasTitle: boolean;
  warnings: string[];
  errors: string[];
  validatedAt: number;
}

const FM_VALUE = (key: string) => new RegExp(`^${key}:\\s*(?:"([^"]*)"|'([^']*)'|(.*?))\\s*$`, 'm');

export function checkChapterResult(text: string, now = Date.now()): ChapterCheck {
  const record = (fields: Partial<ChapterCheck>): ChapterCheck => ({ type: 'chapter', valid: false, wordCount: 0, hasFrontmatter: false, hasTitle: false, warnings: [], errors: [], validatedAt: now, ...fields });
  if (!text.trim()) return record({ errors: ['内容为空'] });
  let body = text;
  let fmTitle = '';
  let hasFrontmatter = false;
  const fm = /^---[ \t]*\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n|$)/.exec(text);
  if (fm) {
    hasFrontmatter = true;
    body = text.slice(fm[0].length);
    const t = FM_VALUE('title').exec(fm[1]);
    fmTitle = t ? (t[1] ?? t[2] ?? t[3] ?? '').trim() : '';
  }
  const firstLine = body.trim().split(/\r?\n/)[0] ?? '';
  const lineIsTitle = /^#\s+\S/.test(firstLine) || /^\s*#*\s*第.+?[章节]/.test(firstLine);
  const hasTitle = !!fmTitle || lineIsTitle;
  const wordCount = body.replace(/\s/g, '').length;
  const errors: string[] = [];
  const warnings: string[] = [];
  if (wordCount < 50) errors.push(`字数过少（${wordCount} 字）`);
  if (wordCount > 20_000) warnings.push(`字数超过上限（${wordCount} 字 / 20000 字上限）`);
  if (!hasFrontmatter) warnings.push('缺少 frontmatter 元数据');
  if (!hasTitle) warnings.push('未检测到章节标题');
  return record({ valid: errors.length === 0 && body.trim() !== '', wordCount, hasFrontmatter, hasTitle, warnings, errors });
}

export function chapterCheckFailure(check: ChapterCheck): string | null {
  if (check.valid) return null;
  const notes = [...check.errors, ...check.warnings];
  return notes.length > 0 ? `章节结果校验未通过：${notes.join('；')}` : '章节结果校验未通过';
}

// --- saving a reply as a chapter -------------------------------------------------------------------------

export function chapterPageText(n: number, title: string, body: string, now = new Date()): string {
  const created = now.toISOString().slice(0, 10);
  return ['---', 'type: chapter', `chapter_number: ${n}`, 'chapter_status: draft', `title: ${yamlString(title)}`, `created: ${created}`, '---', '', `${body.replace(/\s+$/, '')}\n`].join('\n');
}

function numberInText(text: string): number | null {
  const m = /第\s*(\d+|[一二三四五六七八九十百〇零两]+)\s*章/.exec(text);
  if (!m) return null;
  const n = /^\d+$/.test(m[1]) ? Number(m[1]) : chineseNumeralValue(m[1]);
  return n && n > 0 ? n : null;
}

export interface SaveChapterInput {
  projectPath: string;
  content: string;
  toolCalls?: ToolCallLike[];
  selectedFile?: string | null;
  now?: Date;
}

export type SaveChapterResult = { ok: true; chapterNumber: number; path: string; title: string } | { ok: false; message: string };

export async function saveReplyAsChapter(input: SaveChapterInput): Promise<SaveChapterResult> {
  try {
    const text = extractChapterText(input.content, input.toolCalls ?? []);
    const failure = chapterCheckFailure(checkChapterResult(text));
    if (failure) return { ok: false, message: failure };
    const cleaned = cleanChapterText(text, true);
    const body = cleaned.content.trim();
    if (!body) return { ok: false, message: '章节正文为空，已取消保存' };
    const project = normalizePath(input.projectPath).replace(/\/+$/, '');
    const named = numberInText(cleaned.title ?? body);
    const selectedName = input.selectedFile ? normalizePath(input.selectedFile).split('/').pop()?.replace(/\.md$/i, '') ?? '' : '';
    const selected = selectedName ? chapterNumberFromName(selectedName) : null;
    let n: number;
    if (named && named !== selected && !(await findChapterPath(project, named))) n = named;
    else n = await nextChapterNumber(project);
    const title = cleaned.title?.trim() || `第${n}章`;
    // A saved reply is named and laid out as a typed chapter ("第N章-标题.md", one "　　" paragraph
    // per line), so the chapter list and every later edit treat it like the writer's own.
    const folder = `${project}/wiki/chapters`;
    await createDirectory(folder);
    const path = await uniqueSiblingPath(folder, chapterFileName(title, n));
    await writeFileAtomic(path, chapterPageText(n, title, formatChapterParagraphs(body), input.now ?? new Date()));
    return { ok: true, chapterNumber: n, path, title };
  } catch (err) {
    return { ok: false, message: `保存失败：${err instanceof Error ? err.message : String(err)}` };
  }
}

export const STOPPED_TEXT = '已停止生成。';

/** Whether a reply came to its end: a failed, cut-off, truncated or stopped reply is only part of
 * a chapter, so it must not be saved as one or continued from. Replies kept from before the flags
 * existed are read by the texts a failure and a stop leave at their end. */
export function replyEndedWhole(message: { content: string; replyFailed?: unknown; replyStopped?: unknown }): boolean {
  if (message.replyFailed === true || message.replyStopped === true) return false;
  const content = message.content.trimEnd();
  if (content === STOPPED_TEXT || content.endsWith(`\n\n${STOPPED_TEXT}`)) return false;
  return !(content.startsWith('出错：') || content.includes('\n\n出错：'));
}

// --- sending on ---------------------------------------------------------------------------------------

export function nextChapterText(target: number): string {
  const t = Number.isFinite(target) && target > 0 ? Math.round(target) : 3000;
  return `请根据当前小说上下文、记忆库、最新章节结尾、下一章推进建议和章纲，继续生成下一章正文。只输出可直接保存到章节库的小说正文，不要解释，不要列提纲。正文必须是完整章节，目标约 ${t} 字，建议 ${t - 200}-${t + 300} 字，低于 ${t - 400} 字视为未完成。`;
}

const UNFINISHED = /深度生成章节失败|继续未完成失败|deep chapter generation failed|continue unfinished failed/i;
const THINK_BLOCK = /<(think|thinking)>[\s\S]*?(?:<\/\1>|$)/i;
const RESUME_MARKER = /<!-- kavi-continue-unfinished-context:([\s\S]*?)-->/g;

export function canContinueUnfinished(content: string): boolean {
  return UNFINISHED.test(content) && THINK_BLOCK.test(content);
}

interface ResumeRecord {
  originalRequest?: string;
  resumeContext: string;
  rootResumeContext?: string;
}

function resumeRecord(content: string): ResumeRecord | null {
  const all = [...content.matchAll(RESUME_MARKER)];
  const last = all.at(-1);
  if (!last) return null;
  try {
    const v: unknown = JSON.parse(decodeURIComponent(last[1]));
    if (!v || typeof v !== 'object') return null;
    const r = v as Record<string, unknown>;
    if (typeof r.resumeContext !== 'string' || !r.resumeContext) return null;
    return {
      resumeContext: r.resumeContext,
      originalRequest: typeof r.originalRequest === 'string' && r.originalRequest.trim() ? r.originalRequest : undefined,
      rootResumeContext: typeof r.rootResumeContext === 'string' && r.rootResumeContext ? r.rootResumeContext : undefined,
    };
  } catch {
    return null;
  }
}

export function shortenResumeContext(text: string): string {
  if (text.length <= 60_000) return text;
  return `${text.slice(0, 12_000)}\n\n【中间过长内容已省略 ${text.length - 60_000} 字，下面保留靠近中断处的内容】\n\n${text.slice(-48_000)}`;
}

export const CONTINUE_UNFINISHED_SHOWN = '继续未完成';

/** The text sent for "继续未完成"; `earlierUserTexts` are the user messages before the reply, nearest first. */
export function continueUnfinishedText(content: string, earlierUserTexts: string[]): string {
  const record = resumeRecord(content);
  const failedOutput = content.replace(RESUME_MARKER, '').trim();
  const request =
    record?.originalRequest ?? earlierUserTexts.find((t) => t.trim() && t.trim() !== CONTINUE_UNFINISHED_SHOWN) ?? earlierUserTexts[0] ?? '未找到上一条用户原始请求，请根据已有思考过程继续完成本章。';
  const root = record?.rootResumeContext ?? record?.resumeContext ?? failedOutput;
  const latest = record?.resumeContext ?? failedOutput;
  const lines = ['继续未完成的深度章节生成。', '', '原始用户请求：', request, '', '上一次已经生成出来的思考过程和阶段内容如下。请把它当作已完成上下文，不要从头重复生成这些阶段：', shortenResumeContext(root)];
  if (latest !== root) lines.push('', '最近一次“继续未完成”失败时的输出如下。它只作为补充参考，不能覆盖上面的原始阶段链：', shortenResumeContext(latest));
  lines.push(
    '',
    '续写要求：',
    '1. 先判断原始阶段链最后停在哪个阶段，从第一次未完成的那个缺口继续。',
    '2. 不要重复阶段1上下文分析、阶段2任务书等已经完成的大段内容。',
    '3. 如果上方已有正文草稿，就继续后续审查、返修、简单审查与局部修改或补全正文；如果还没有正文草稿，就从正文生成阶段继续。',
    '4. 最近一次失败输出如果和原始阶段链冲突，以原始阶段链为准。',
    '5. 这次重点是节省 token：不要复述已有思考，不要解释为什么继续，直接把未完成的章节内容补完整。',
    '6. 最终输出必须是可直接保存到章节库的完整章节正文；如果需要少量承接说明，请放在思考中，不要混入正文。',
  );
  return lines.join('\n');
}

// --- saved chapters in the history ---------------------------------------------------------------------

export const STUB_MIN_CHARS = 1500;

export interface HistoryMessageLike {
  role: string;
  content: string;
  chapterRef?: unknown;
  agentToolCalls?: unknown;
}

function positive(v: unknown): number | null {
  const n = typeof v === 'string' && v.trim() ? Number(v.trim()) : typeof v === 'number' ? v : NaN;
  return Number.isFinite(n) && n > 0 ? n : null;
}

export function savedChapterNumber(message: HistoryMessageLike): number | null {
  const ref = message.chapterRef as { chapterNumber?: unknown } | null | undefined;
  const fromRef = positive(ref?.chapterNumber);
  if (fromRef) return fromRef;
  const calls = Array.isArray(message.agentToolCalls) ? (message.agentToolCalls as Array<{ name?: string; params?: Record<string, unknown> }>) : [];
  for (const c of calls) {
    if (c.name !== 'run_chapter_workflow') continue;
    const n = positive(c.params?.chapterNumber);
    if (n) return n;
  }
  for (const c of calls) {
    if (c.name !== 'write_chapter' || typeof c.params?.name !== 'string') continue;
    const digits = /\d{1,4}/.exec(c.params.name);
    const n = digits ? positive(digits[0]) : chapterNumberFromName(c.params.name);
    if (n && n > 0) return n;
  }
  return numberInText(message.content);
}

export interface StubDeps {
  fileExists?: (path: string) => Promise<boolean>;
  findChapterPath?: (projectPath: string, n: number) => Promise<string | null>;
  chapterSummary?: (projectPath: string, n: number) => Promise<string | undefined>;
}

async function defaultSummary(projectPath: string, n: number): Promise<string | undefined> {
  const snap = (await loadSnapshot(projectPath, n)) as { summary?: unknown } | null;
  return typeof snap?.summary === 'string' && snap.summary.trim() ? snap.summary.trim() : undefined;
}

/** The history as the model gets it: replies already saved as chapters become a three-line stub. */
export async function stubSavedChapters<M extends HistoryMessageLike>(projectPath: string, history: M[], deps: StubDeps = {}): Promise<M[]> {
  const project = normalizePath(projectPath).replace(/\/+$/, '');
  const exists = deps.fileExists ?? fileExists;
  const find = deps.findChapterPath ?? findChapterPath;
  const summaryOf = deps.chapterSummary ?? defaultSummary;
  const found = new Map<number, string | null>();
  const out: M[] = [];
  for (const m of history) {
    if (m.role !== 'assistant' || m.content.length < STUB_MIN_CHARS || m.content.includes('<!-- chapter_plan -->')) {
      out.push(m);
      continue;
    }
    try {
      const n = savedChapterNumber(m);
      if (!n) {
        out.push(m);
        continue;
      }
      if (!found.has(n)) {
        const canonical = `${project}/wiki/chapters/chapter-${String(n).padStart(3, '0')}.md`;
        found.set(n, (await exists(canonical)) ? canonical : await find(project, n));
      }
      const path = found.get(n);
      if (!path) {
        out.push(m);
        continue;
      }
      const rel = normalizePath(path).startsWith(`${project}/`) ? normalizePath(path).slice(project.length + 1) : path;
      const summary = await summaryOf(project, n).catch(() => undefined);
      const lines = [`[第${n}章正文已入库，未在此重复注入｜原文约 ${m.content.length} 字｜${rel}]`];
      if (summary) lines.push(`提要：${summary}`);
      lines.push('需要正文细节时用 read_chapter 读取该章节，以盘上版本为准。');
      out.push({ ...m, content: lines.join('\n') });
    } catch {
      out.push(m);
    }
  }
  return out;
}
