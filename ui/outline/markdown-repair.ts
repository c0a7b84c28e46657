// Generated outlines are saved and rendered as Markdown, so a generation reply is checked for four
// formatting faults — a fence around the whole text, no level-1 title, an unpaired bold marker, a
// table without its separator row — and repaired before it is stored. A repair never changes the
// content: a local fix first, one bounded model call only for small texts, and when nothing passes,
// the version with the fewest faults.
import { streamChat, type LlmConfig } from '../llm';

export type MarkdownIssueCode = 'whole-document-code-fence' | 'missing-title' | 'unpaired-bold' | 'missing-table-separator';

export interface MarkdownIssue {
  code: MarkdownIssueCode;
  message: string;
}

export interface MarkdownInspection {
  valid: boolean;
  issues: MarkdownIssue[];
}

const MESSAGES: Record<MarkdownIssueCode, string> = {
  'whole-document-code-fence': '不要使用代码围栏包裹全文',
  'missing-title': '缺少一级标题',
  'unpaired-bold': '存在未成对的加粗标记',
  'missing-table-separator': 'Markdown 表格缺少分隔行',
};

export const MAX_MODEL_REPAIR_INPUT_TOKENS = 3200;
export const REPAIR_FAILURE_NOTICE = 'Markdown 格式自动修复未完全通过，已保留内容最完整的版本。';
const FALLBACK_TITLE = '# 结构化资料';

// --- reading the text -------------------------------------------------------------------------------

interface Line {
  text: string;
  /** Inside a fenced code block (its fences included). */
  fenced: boolean;
  /** Inline code spans of a line outside fences: [start, end). */
  spans: Array<[number, number]>;
}

function inlineSpans(line: string): Array<[number, number]> {
  const spans: Array<[number, number]> = [];
  let i = 0;
  while (i < line.length) {
    if (line[i] !== '`') {
      i++;
      continue;
    }
    let n = 0;
    while (line[i + n] === '`') n++;
    let j = i + n;
    let close = -1;
    while (j < line.length) {
      if (line[j] === '`') {
        let m = 0;
        while (line[j + m] === '`') m++;
        if (m === n) {
          close = j;
          break;
        }
        j += m;
      } else j++;
    }
    if (close < 0) {
      spans.push([i, line.length]);
      break;
    }
    spans.push([i, close + n]);
    i = close + n;
  }
  return spans;
}

function readLines(text: string): Line[] {
  const out: Line[] = [];
  let fence: { char: string; len: number } | null = null;
  for (const raw of text.split('\n')) {
    const trimmed = raw.trimStart();
    if (fence) {
      const run = /^(`{3,}|~{3,})\s*$/.exec(trimmed);
      if (run && run[1][0] === fence.char && run[1].length >= fence.len) fence = null;
      out.push({ text: raw, fenced: true, spans: [] });
      continue;
    }
    const open = /^(`{3,}|~{3,})/.exec(trimmed);
    if (open) {
      fence = { char: open[1][0], len: open[1].length };
      out.push({ text: raw, fenced: true, spans: [] });
      continue;
    }
    out.push({ text: raw, fenced: false, spans: inlineSpans(raw) });
  }
  return out;
}

const inSpan = (spans: Array<[number, number]>, i: number) => spans.some(([a, b]) => i >= a && i < b);

/** Positions of the bold markers of a line outside code, left to right without overlap. */
function boldMarkers(line: Line): number[] {
  if (line.fenced) return [];
  const t = line.text;
  const out: number[] = [];
  for (let i = 0; i < t.length - 1; i++) {
    if (t[i] !== '*' || t[i + 1] !== '*' || inSpan(line.spans, i)) continue;
    if (i > 0 && t[i - 1] === '\\') continue;
    if (t[i + 2] === '/') continue;
    out.push(i);
    i++;
  }
  return out;
}

/** The cells of a table row, or null when the line is not one. */
function tableCells(line: Line): string[] | null {
  if (line.fenced) return null;
  const t = line.text.trim();
  if (t.length < 2 || !t.startsWith('|') || !t.endsWith('|')) return null;
  const offset = line.text.indexOf(t);
  const cells: string[] = [];
  let start = 1;
  for (let i = 1; i < t.length; i++) {
    if (t[i] !== '|' || inSpan(line.spans, offset + i)) continue;
    let slashes = 0;
    for (let k = i - 1; k >= 0 && t[k] === '\\'; k--) slashes++;
    if (slashes % 2 === 1) continue;
    cells.push(t.slice(start, i));
    start = i + 1;
  }
  return cells.length >= 2 ? cells : null;
}

const isSeparatorCells = (cells: string[]) => cells.every((c) => /^\s*:?-{3,}:?\s*$/.test(c));

/** Indexes of header rows that lack the separator row after them. */
function headersWithoutSeparator(lines: Line[]): number[] {
  const out: number[] = [];
  for (let i = 0; i + 1 < lines.length; i++) {
    const cells = tableCells(lines[i]);
    if (!cells || isSeparatorCells(cells)) continue;
    if (i > 0 && tableCells(lines[i - 1])) continue;
    const next = tableCells(lines[i + 1]);
    if (next && next.length === cells.length && !isSeparatorCells(next)) out.push(i);
  }
  return out;
}

interface WholeFence {
  tag: string;
  body: string;
}

function wholeFence(text: string): WholeFence | null {
  const lines = text.trim().split('\n');
  if (lines.length < 3) return null;
  const open = /^```([\w+-]*)\s*$/.exec(lines[0].trim());
  if (!open || lines[lines.length - 1].trim() !== '```') return null;
  return { tag: open[1].toLowerCase(), body: lines.slice(1, -1).join('\n') };
}

const hasTitle = (lines: Line[]) => lines.some((l) => !l.fenced && /^# +\S/.test(l.text));

export function inspectOutlineMarkdown(input: string): MarkdownInspection {
  const text = input.replace(/\r\n?/g, '\n');
  const codes: MarkdownIssueCode[] = [];
  const fence = wholeFence(text);
  if (fence) codes.push('whole-document-code-fence');
  const lines = readLines(fence ? fence.body : text);
  if (!hasTitle(lines)) codes.push('missing-title');
  if (lines.reduce((n, l) => n + boldMarkers(l).length, 0) % 2 === 1) codes.push('unpaired-bold');
  if (headersWithoutSeparator(lines).length > 0) codes.push('missing-table-separator');
  return { valid: codes.length === 0, issues: codes.map((code) => ({ code, message: MESSAGES[code] })) };
}

// --- content ----------------------------------------------------------------------------------------

function codeSignature(code: string): string {
  return `\u0001${Array.from(code, (c) => c.codePointAt(0)!.toString(36)).join('.')}\u0001`;
}

/** The text with formatting taken away: what two versions must share to hold the same content. */
export function normalizedContent(input: string): string {
  let text = input.replace(/\r\n?/g, '\n');
  const fence = wholeFence(text);
  if (fence && (fence.tag === 'markdown' || fence.tag === 'md')) text = fence.body;
  const out: string[] = [];
  let fencedBlock = '';
  for (const line of readLines(text)) {
    if (line.fenced) {
      fencedBlock += `${line.text}\n`;
      continue;
    }
    if (fencedBlock) {
      out.push(codeSignature(fencedBlock));
      fencedBlock = '';
    }
    const cells = tableCells(line);
    if (cells && isSeparatorCells(cells)) continue;
    const bold = new Set(boldMarkers(line));
    let s = '';
    let i = 0;
    while (i < line.text.length) {
      const span = line.spans.find(([a]) => a === i);
      if (span) {
        s += codeSignature(line.text.slice(span[0], span[1]));
        i = span[1];
        continue;
      }
      if (bold.has(i)) {
        i += 2;
        continue;
      }
      s += line.text[i];
      i++;
    }
    out.push(s.replace(/^\s*(?:#{1,6}(?=\s|$)|>+|[-*+](?=\s)|\d+[.)](?=\s))\s*/, ''));
  }
  if (fencedBlock) out.push(codeSignature(fencedBlock));
  return out.join('\n').replace(/\s+/g, '');
}

export function keepsContent(a: string, b: string): boolean {
  return normalizedContent(a) === normalizedContent(b);
}

// --- local fix --------------------------------------------------------------------------------------

const LIST_LINE = /^\s*(?:[-*+]\s|\d+[.)](?!\d))/;

function looksStructured(text: string): boolean {
  const lines = readLines(text);
  const listLines = lines.filter((l) => !l.fenced && LIST_LINE.test(l.text)).length;
  const tableRows = lines.filter((l) => tableCells(l)).length;
  const headings = lines.some((l) => !l.fenced && /^#{1,6}\s/.test(l.text));
  const boldLines = lines.filter((l) => !l.fenced && /\*\*[^*]+\*\*/.test(l.text)).length;
  if (listLines >= 2 || tableRows >= 2) return true;
  return [headings, listLines >= 2, tableRows >= 2, boldLines >= 2].filter(Boolean).length >= 2;
}

function addTitle(text: string): string {
  const lines = text.split('\n');
  const first = lines.findIndex((l) => l.trim() !== '');
  if (first < 0) return FALLBACK_TITLE;
  const line = lines[first];
  if (/^#{2,6}\s/.test(line.trim())) {
    lines[first] = line.trim().replace(/^#{2,6}/, '#');
    return lines.join('\n');
  }
  const asLine: Line = { text: line, fenced: false, spans: inlineSpans(line) };
  if (Array.from(line.trim()).length <= 80 && !LIST_LINE.test(line) && !tableCells(asLine) && !/^(`{3,}|~{3,})/.test(line.trim())) {
    lines[first] = `# ${line.trim()}`;
    return lines.join('\n');
  }
  return `${FALLBACK_TITLE}\n\n${text}`;
}

function dropLastBold(text: string): string {
  const lines = readLines(text);
  const markers: Array<[number, number]> = [];
  lines.forEach((l, i) => boldMarkers(l).forEach((p) => markers.push([i, p])));
  if (markers.length % 2 === 0) return text;
  const [li, pos] = markers[markers.length - 1];
  const raw = lines.map((l) => l.text);
  raw[li] = raw[li].slice(0, pos) + raw[li].slice(pos + 2);
  return raw.join('\n');
}

function addSeparators(text: string): string {
  const lines = readLines(text);
  const headers = new Set(headersWithoutSeparator(lines));
  if (headers.size === 0) return text;
  const out: string[] = [];
  lines.forEach((l, i) => {
    out.push(l.text);
    if (headers.has(i)) out.push(`| ${tableCells(l)!.map(() => '---').join(' | ')} |`);
  });
  return out.join('\n');
}

export function localMarkdownFix(text: string): string {
  const fence = wholeFence(text);
  let body = fence ? fence.body : text;
  if (!hasTitle(readLines(body))) body = addTitle(body);
  return addSeparators(dropLastBold(body));
}

// --- model repair -----------------------------------------------------------------------------------

/** Words of ASCII letters and digits count a fifth of their length; every other visible character one. */
export function estimateRepairTokens(text: string): number {
  let tokens = 0;
  const words = /[A-Za-z0-9]+(?:['-][A-Za-z0-9]+)*/g;
  let last = 0;
  const countOthers = (part: string) => {
    for (const c of part) if (c === '\n' || !/\s/.test(c)) tokens++;
  };
  for (let m = words.exec(text); m; m = words.exec(text)) {
    countOthers(text.slice(last, m.index));
    tokens += Math.max(1, Math.ceil(m[0].length / 5));
    last = m.index + m[0].length;
  }
  countOthers(text.slice(last));
  return tokens;
}

export function repairOutputBudget(tokens: number): number {
  return Math.min(4096, Math.max(256, Math.ceil(tokens * 1.1) + 128));
}

export function repairPrompt(content: string): string {
  return ['只修复下列正文的 Markdown 格式，不增删、改写或总结内容。', '规则：保留一级标题；** 必须成对；不要用代码围栏包裹全文；表格保留或补齐分隔行。', '只返回修复后的正文。', content].join('\n\n');
}

export interface ModelRepairRequest {
  content: string;
  config: LlmConfig;
  signal?: AbortSignal;
  maxTokens: number;
}

/** One model call; the streamed text, trimmed. */
export async function repairMarkdownWithModel({ content, config, signal, maxTokens }: ModelRepairRequest): Promise<string> {
  let text = '';
  let failure: Error | null = null;
  await streamChat(
    config,
    [{ role: 'user', content: repairPrompt(content) }],
    {
      onToken: (t) => {
        text += t;
      },
      onDone: () => undefined,
      onError: (e) => {
        failure = e;
      },
    },
    signal,
    { temperature: 0, max_tokens: maxTokens, skipUserMemory: true },
  );
  if (failure) throw failure;
  return text.trim();
}

export interface RepairOptions {
  enabled?: boolean;
  /** The one model call; absent or failing counts as no answer. */
  repairWithModel?: (content: string, maxTokens: number) => Promise<string>;
  /** Called when nothing passed and the most complete version is returned. */
  onFailure?: () => void;
}

/** A trailing json fence holding a save request stays exactly as it came. */
function splitSaveBlock(text: string): { body: string; block: string | null } {
  const trimmed = text.replace(/\s+$/, '');
  if (!trimmed.endsWith('```')) return { body: text, block: null };
  const at = trimmed.lastIndexOf('```json');
  if (at < 0) return { body: text, block: null };
  const block = trimmed.slice(at);
  const inner = block.slice('```json'.length, -3);
  if (!/^[ \t]*\n/.test(inner) || !/outlineSaveRequests?/.test(inner)) return { body: text, block: null };
  return { body: trimmed.slice(0, at).replace(/\s+$/, ''), block };
}

function fewestIssues(candidates: string[]): string {
  let best = candidates[0];
  let bestCount = inspectOutlineMarkdown(best).issues.length;
  for (const c of candidates.slice(1)) {
    const n = inspectOutlineMarkdown(c).issues.length;
    if (n < bestCount) {
      best = c;
      bestCount = n;
    }
  }
  return best;
}

export async function repairOutlineMarkdown(input: string, options: RepairOptions = {}): Promise<string> {
  if (options.enabled === false) return input;
  const text = input.replace(/\r\n?/g, '\n');
  const { body, block } = splitSaveBlock(text);
  const withBlock = (b: string) => (block ? `${b}\n\n${block}` : b);
  const fence = wholeFence(body);
  const markdownFence = !!fence && (fence.tag === 'markdown' || fence.tag === 'md');
  if (!markdownFence && !looksStructured(body)) return input;
  if (inspectOutlineMarkdown(body).valid) return input;

  const local = localMarkdownFix(body);
  const localKeeps = keepsContent(local, body);
  if (localKeeps && inspectOutlineMarkdown(local).valid) return withBlock(local);
  const candidates = localKeeps ? [body, local] : [body];
  const target = localKeeps ? local : body;

  const tokens = estimateRepairTokens(target);
  const fail = () => {
    options.onFailure?.();
    return withBlock(fewestIssues(candidates));
  };
  if (tokens + 80 > MAX_MODEL_REPAIR_INPUT_TOKENS || !options.repairWithModel) return fail();
  let answer = '';
  try {
    answer = (await options.repairWithModel(target, repairOutputBudget(tokens))).trim();
  } catch {
    answer = '';
  }
  if (answer) {
    const answerKeeps = keepsContent(answer, body);
    if (answerKeeps && inspectOutlineMarkdown(answer).valid) return withBlock(answer);
    if (answerKeeps) candidates.push(answer);
  }
  return fail();
}
