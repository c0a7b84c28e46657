// The plan audits of a finished chapter: the plan-compliance check and the reader of its answer,
// the light deviation repair, the shortening of a long text for these checks, and the acceptance
// rule a repaired text must pass before it may replace the chapter the writer will see.
import { extractJsonObject } from './contract';
import { isSpace } from './repetition';

export type ComplianceStatus = 'compliant' | 'mostly_compliant' | 'partial_deviation' | 'clear_deviation' | 'unknown';

export interface PlanDeviation {
  point: string;
  evidence: string;
  suggestion: string;
}

export interface PlanComplianceResult {
  status: ComplianceStatus;
  summary: string;
  deviations: PlanDeviation[];
  rawText: string;
}

export const COMPLIANCE_LABELS: Record<ComplianceStatus, string> = {
  compliant: '符合',
  mostly_compliant: '基本符合',
  partial_deviation: '部分偏离',
  clear_deviation: '明显偏离',
  unknown: '未知',
};

const CHECK_MARKER = '（正文中段已截断，保留开头与结尾用于检查承接和章末钩子。）';
const CHECK_LIMIT = 12_000;

/** A final text cut to what the checks read: its head and its tail around a marker. */
export function shortenForChecks(text: string): string {
  if (text.length <= CHECK_LIMIT) return text;
  const block = `\n\n${CHECK_MARKER}\n\n`;
  const r = Math.max(200, CHECK_LIMIT - block.length);
  const head = Math.floor(r / 2);
  return `${text.slice(0, head)}${block}${text.slice(text.length - (r - head))}`;
}

export function buildPlanCompliancePrompt(planSummary: string, finalText: string): string {
  return [
    '你是小说章节计划履约度检查助手。',
    '请对照用户已确认的章节计划，检查最终正文是否按计划执行。',
    '',
    '计划履约度检查维度：',
    '1. 场景序列：S1/S2/S3 等场景是否全部出现，顺序是否与计划一致，有无合并或跳过。',
    '2. 场景戏剧功能：每个场景是否完成计划赋予的目的、冲突与转折，而非只走过场。',
    '3. 爽点/期待点：计划中的爽点与期待点是否落地，力度是否足够。',
    '4. 冲突与人物：主要冲突是否按计划升级，人物行为与动机是否符合计划和人设。',
    '5. 信息流：计划要求释放、隐藏、误导的信息是否按要求处理，有无提前泄露。',
    '6. 伏笔动作：计划要求埋设、推进或回收的伏笔是否执行到位。',
    '7. 对话目标：关键对话是否达成计划设定的目标，是否有无用闲聊。',
    '8. 水文风险：是否存在重复描写、空转情节或为凑字数而拖沓的段落。',
    '9. 开头和结尾：开头是否承接前文，结尾是否落在计划确定的章末钩子上。',
    '10. 边界禁忌：是否违背 canon、timeline、cognition、mustAvoid。',
    '',
    '输出要求：',
    '1. 只输出 JSON，不改写正文。',
    '2. status 只能是 compliant / mostly_compliant / partial_deviation / clear_deviation。',
    '3. JSON字段：status、summary、deviations；deviations 最多 5 条，每条含 point/evidence/suggestion。',
    '4. 只有影响正文质量的缺失、顺序错误或边界违背才标 partial_deviation / clear_deviation。',
    '',
    '用户已确认的章节计划：',
    planSummary,
    '',
    '最终正文：',
    shortenForChecks(finalText),
  ].join('\n');
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

function statusOf(value: string, answer: string): ComplianceStatus {
  const both = `${value}\n${answer}`;
  if (/clear_deviation|明显偏离/.test(both)) return 'clear_deviation';
  if (/partial_deviation|部分偏离/.test(both)) return 'partial_deviation';
  if (/mostly_compliant|基本符合/.test(both)) return 'mostly_compliant';
  if (/compliant|履约度[：:]\s*符合/.test(both) || both.split(/\r?\n/).some((l) => l.trim() === '符合')) return 'compliant';
  return 'unknown';
}

function labelledDeviations(answer: string): PlanDeviation[] {
  const out: PlanDeviation[] = [];
  let current: PlanDeviation | null = null;
  for (const raw of answer.split(/\r?\n/)) {
    const line = raw.trim().replace(/^(?:[-*•·]|\d+[.、．)])\s*/, '');
    const m = /^(偏离点|正文证据|建议修正)[：:]\s*(.*)$/.exec(line);
    if (!m) continue;
    if (m[1] === '偏离点') {
      current = { point: m[2].trim(), evidence: '', suggestion: '' };
      out.push(current);
    } else {
      if (!current) {
        current = { point: '', evidence: '', suggestion: '' };
        out.push(current);
      }
      if (m[1] === '正文证据') current.evidence = m[2].trim();
      else current.suggestion = m[2].trim();
    }
  }
  return out;
}

export function readPlanComplianceAnswer(answer: string): PlanComplianceResult {
  const raw = answer ?? '';
  const json = extractJsonObject(raw);
  const status = statusOf(json ? text(json.status) || text(json['履约度']) : '', raw);
  const firstLine = raw.split(/\r?\n/).map((l) => l.trim()).find(Boolean) ?? '';
  const summary = (json && (text(json.summary) || text(json['总评']))) || firstLine;
  let deviations: PlanDeviation[];
  if (json) {
    const list = Array.isArray(json.deviations) ? json.deviations : Array.isArray(json['偏离点']) ? (json['偏离点'] as unknown[]) : [];
    deviations = list
      .filter((d): d is Record<string, unknown> => !!d && typeof d === 'object')
      .map((d) => ({ point: text(d.point) || text(d['偏离点']), evidence: text(d.evidence) || text(d['正文证据']), suggestion: text(d.suggestion) || text(d['建议修正']) }));
  } else {
    deviations = labelledDeviations(raw);
  }
  deviations = deviations.filter((d) => d.point || d.evidence || d.suggestion).slice(0, 5);
  return { status, summary, deviations, rawText: raw };
}

export function buildDeviationRepairPrompt(p: { planSummary: string; check: PlanComplianceResult | string; finalText: string }): string {
  const check = typeof p.check === 'string' ? null : p.check;
  const checkLines = check
    ? [
        `履约状态：${COMPLIANCE_LABELS[check.status]}`,
        check.summary ? `总评：${check.summary}` : '',
        ...(check.deviations.length > 0
          ? check.deviations
              .slice(0, 5)
              .flatMap((d, i) => [`${i + 1}. 偏离点：${d.point || '未说明'}`, `   正文证据：${d.evidence || '未说明'}`, `   建议修正：${d.suggestion || '未说明'}`])
          : [check.rawText]),
      ]
    : [p.check as string];
  return [
    '你是小说章节计划偏离点轻量返修助手。',
    '任务：只修复偏离点，不重写全章；保留原正文结构、叙事节奏、人物口吻和已有有效内容。',
    '禁止：扩写无关情节、替换整章、推翻已完成场景、改变计划之外的设定。',
    '输出：只输出返修后的完整章节正文，不解释。',
    '用户已确认的章节计划执行摘要：',
    p.planSummary,
    '计划履约检查结果：',
    ...checkLines,
    '最终正文：',
    shortenForChecks(p.finalText),
  ]
    .filter((l) => l && l.length > 0)
    .join('\n');
}

// --- acceptance rule ------------------------------------------------------------------------------

export const normalizeForComparison = (t: string) => (t ?? '').replace(/[\s\p{P}\p{S}]/gu, '');

// What one pass over a text needs to know of each UTF-16 unit: whether the comparison drops it (white
// space, punctuation and symbols, as normalizeForComparison), whether the character count leaves it
// out (white space and the low half of a surrogate pair), and whether it opens a pair. Built once,
// from the same expression, so both ways of reading a text agree on every unit.
const DROPPED = 1;
const UNCOUNTED = 2;
const HIGH_HALF = 4;
let unitTable: Uint8Array | null = null;
const ASTRAL_DROPPED = /[\p{P}\p{S}]/uy;

function units(): Uint8Array {
  if (unitTable) return unitTable;
  const table = new Uint8Array(0x10000);
  const codes: number[] = [];
  for (let c = 0; c < 0x10000; c++) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    codes.push(c);
    if (isSpace(c)) table[c] |= UNCOUNTED;
  }
  let bmp = '';
  for (let i = 0; i < codes.length; i += 4096) bmp += String.fromCharCode(...codes.slice(i, i + 4096));
  for (const m of bmp.matchAll(/[\s\p{P}\p{S}]/gu)) table[m[0].charCodeAt(0)] |= DROPPED;
  for (let c = 0xd800; c <= 0xdbff; c++) table[c] = HIGH_HALF;
  for (let c = 0xdc00; c <= 0xdfff; c++) table[c] = UNCOUNTED;
  unitTable = table;
  return table;
}

/** A text as the acceptance rule compares it, and its character count (countChars), in one pass. */
export function comparable(text: string): { normalized: string; chars: number } {
  const t = text ?? '';
  const table = units();
  let chars = 0;
  let out = '';
  let run = 0;
  for (let i = 0; i < t.length; i++) {
    const f = table[t.charCodeAt(i)];
    if (f === 0) {
      chars++;
      continue;
    }
    if (f & HIGH_HALF) {
      chars++;
      const next = i + 1 < t.length ? t.charCodeAt(i + 1) : 0;
      if (next >= 0xdc00 && next <= 0xdfff) {
        ASTRAL_DROPPED.lastIndex = i;
        if (ASTRAL_DROPPED.test(t)) {
          if (i > run) out += t.slice(run, i);
          run = i + 2;
        }
        i++;
      }
      continue;
    }
    if (!(f & UNCOUNTED)) chars++;
    if (f & DROPPED) {
      if (i > run) out += t.slice(run, i);
      run = i + 1;
    }
  }
  return { normalized: run === 0 ? t : out + t.slice(run), chars };
}

function keepsContent(a: string, b: string): boolean {
  if (a.length < 240 || b.length < 240) return true;
  const step = Math.max(80, Math.floor(a.length / 20));
  let windows = 0;
  let found = 0;
  for (let start = 0; windows < 20 && start + 14 <= a.length; start += step) {
    windows++;
    if (b.includes(a.slice(start, start + 14))) found++;
  }
  return found >= Math.max(2, Math.ceil(0.15 * windows));
}

/** Why a repaired text may not replace the one before it, or null when it may. */
export function repairRejection(before: string, after: string): string | null {
  if (!(after ?? '').trim()) return '返修未返回有效正文';
  const a = comparable(before);
  const b = comparable(after);
  if (a.normalized === b.normalized) return '返修正文没有发生有效变化';
  if (a.chars >= 1000) {
    if (b.chars < 0.7 * a.chars) return '返修后正文明显变短';
    if (b.chars > 1.5 * a.chars) return '返修后正文明显变长';
    if (!keepsContent(a.normalized, b.normalized)) return '返修后未保留原正文主要内容';
  }
  return null;
}
