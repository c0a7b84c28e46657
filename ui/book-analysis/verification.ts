// The background quality audit of a published analysis: each extracted unit (a character, the
// style profile, the story map) is asked whether it is backed by the text, predicts what the text
// leaves unsaid and is specific to the book, and is put through small stress tests. The audit never
// changes a result; it writes a JSON record and a Markdown report that say where a re-extraction
// may pay off. Runs are keyed by book and skill: a newer run makes an older one skip its write.
import { resolveCliDefaultModel, type LlmConfig, type LlmRequestTrace } from '../llm';
import { withKeyLock } from '../lib/key-lock';
import { joinPath } from '../lib/path-utils';
import { createDirectory, fileExists, readFile, writeFileAtomic } from '../project/fs';
import { loadBookMetadata } from '../project/book-analysis/library';
import { normBook, projectOfBook } from './analysis-records';
import { createStageCache, type StageCache } from './analysis-cache';
import { askAnalysisModel } from './analysis-model';
import { loadBookCharacters } from './characters-records';
import {
  AUDIT_SYSTEM_PROMPT,
  PRESSURE_KINDS,
  characterProfileText,
  characterPrompt,
  storyDigest,
  storyMainLabel,
  storyPrompt,
  styleProfileText,
  stylePrompt,
  styleSamples,
  type PressureKind,
  type VerifySkill,
} from './verification-prompts';

export type { VerifySkill } from './verification-prompts';

export type VerdictStatus = 'pass' | 'warn' | 'fail';
export type TripleKey = 'crossDomain' | 'predictive' | 'unique';

export interface TripleEntry {
  key: TripleKey;
  label: string;
  status: VerdictStatus;
  detail: string;
  evidenceCount: number;
}

export interface PressureTest {
  id: string;
  kind: PressureKind;
  prompt: string;
  verdict: VerdictStatus;
  reason: string;
}

export interface VerificationUnit {
  id: string;
  name: string;
  triple: TripleEntry[];
  passed: boolean;
  pressureTests: PressureTest[];
}

export interface VerificationReport {
  schemaVersion: 1;
  skill: VerifySkill;
  bookId: string;
  bookPath: string;
  verifiedAt: number;
  costBounded: boolean;
  skippedUnitCount: number;
  units: VerificationUnit[];
  summary: { total: number; passed: number; warn: number; fail: number };
}

export interface VerifyOptions {
  signal?: AbortSignal;
  forceRefresh?: boolean;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
  /** Tests give their own; the book's stage cache otherwise. */
  stageCache?: StageCache;
}

export const VERIFY_CANCELLED = '用户取消验证';
export const NO_VERDICT = 'AI 未返回有效判定';
export const CHARACTER_UNIT_LIMIT = 20;

const TRIPLE_KEYS: readonly TripleKey[] = ['crossDomain', 'predictive', 'unique'];
const TRIPLE_LABELS: Record<TripleKey, string> = { crossDomain: '跨域佐证', predictive: '预测力', unique: '独特性' };
const STATUSES: readonly VerdictStatus[] = ['pass', 'warn', 'fail'];
const VOLATILE_FIELDS = new Set(['createdAt', 'updatedAt', 'generatedAt', 'taskId', 'evidenceIds']);

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v);

interface Unit {
  id: string;
  name: string;
  prompt: string;
  source: unknown;
}

// --- reading an answer ------------------------------------------------------------------------

/** The answer's object: a fenced block's body or the whole text, from the first "{" to the last "}". */
function answerObject(answer: string): Rec | null {
  const fenced = /```[^\n]*\n([\s\S]*?)```/.exec(answer);
  const body = fenced ? fenced[1] : answer;
  const start = body.indexOf('{');
  const end = body.lastIndexOf('}');
  if (start < 0 || end <= start) return null;
  try {
    const parsed = JSON.parse(body.slice(start, end + 1)) as unknown;
    return isRec(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

const statusOf = (v: unknown): VerdictStatus => (STATUSES.includes(v as VerdictStatus) ? (v as VerdictStatus) : 'fail');
const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

export interface ReadAnswer {
  triple: TripleEntry[];
  pressure: Array<Omit<PressureTest, 'id'>>;
}

/** Lenient reading: whatever the answer got right is kept; an unreadable answer gives nothing. */
export function readAuditAnswer(answer: string): ReadAnswer {
  const o = answerObject(answer);
  if (!o) return { triple: [], pressure: [] };
  const triple: TripleEntry[] = [];
  for (const raw of Array.isArray(o.triple) ? o.triple : []) {
    if (!isRec(raw) || !TRIPLE_KEYS.includes(raw.key as TripleKey)) continue;
    const key = raw.key as TripleKey;
    if (triple.some((t) => t.key === key)) continue;
    const n = raw.evidenceCount;
    triple.push({ key, label: TRIPLE_LABELS[key], status: statusOf(raw.status), detail: text(raw.detail), evidenceCount: typeof n === 'number' && Number.isFinite(n) && n >= 0 ? Math.floor(n) : 0 });
  }
  const pressure: ReadAnswer['pressure'] = [];
  for (const raw of Array.isArray(o.pressure) ? o.pressure : []) {
    if (!isRec(raw) || !text(raw.prompt)) continue;
    pressure.push({ kind: raw.kind as PressureKind, prompt: text(raw.prompt), verdict: statusOf(raw.verdict), reason: text(raw.reason) });
  }
  return { triple, pressure };
}

/** Strict check: an answer complete enough to be reused from the cache. */
export function isCompleteAuditAnswer(answer: string, kinds: readonly PressureKind[]): boolean {
  const o = answerObject(answer);
  if (!o || !Array.isArray(o.triple) || !Array.isArray(o.pressure)) return false;
  const triple = o.triple.filter(isRec);
  const pressure = o.pressure.filter(isRec);
  const tripleOk = TRIPLE_KEYS.every((key) => {
    const entries = triple.filter((t) => t.key === key);
    const n = entries[0]?.evidenceCount;
    return entries.length === 1 && STATUSES.includes(entries[0].status as VerdictStatus) && text(entries[0].detail) !== '' && Number.isInteger(n) && (n as number) >= 0;
  });
  const pressureOk = kinds.every((kind) => {
    const entries = pressure.filter((p) => p.kind === kind);
    return entries.length === 1 && STATUSES.includes(entries[0].verdict as VerdictStatus) && text(entries[0].prompt) !== '' && text(entries[0].reason) !== '';
  });
  return tripleOk && pressureOk;
}

// --- units ------------------------------------------------------------------------------------

function stripVolatile(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(stripVolatile);
  if (!isRec(value)) return value;
  return Object.fromEntries(Object.entries(value).filter(([k]) => !VOLATILE_FIELDS.has(k)).map(([k, v]) => [k, stripVolatile(v)]));
}

async function readUnitFile(path: string, what: string): Promise<Rec | null> {
  if (!(await fileExists(path))) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(await readFile(path));
  } catch (err) {
    throw new Error(`${what}无法读取：${err instanceof Error ? err.message : String(err)}`);
  }
  if (!isRec(parsed)) throw new Error(`${what}无法读取：内容不是对象`);
  return parsed;
}

async function bookTitle(book: string): Promise<string> {
  const meta = await loadBookMetadata(book);
  return (meta && typeof meta.title === 'string' && meta.title.trim()) || book.split('/').pop() || book;
}

async function buildUnits(skill: VerifySkill, book: string): Promise<{ units: Unit[]; skipped: number } | null> {
  if (skill === 'characters') {
    const all = [...(await loadBookCharacters(book))].sort((a, b) => (Number(b.importance) || 0) - (Number(a.importance) || 0));
    const chosen = all.slice(0, CHARACTER_UNIT_LIMIT);
    return {
      units: chosen.map((c) => ({ id: c.id, name: c.name, prompt: characterPrompt(c.name, characterProfileText(c as unknown as Rec), String(c.corpus ?? '')), source: c })),
      skipped: all.length - chosen.length,
    };
  }
  if (skill === 'style') {
    const profile = await readUnitFile(joinPath(book, 'style-profile.json'), '文风画像文件');
    if (!profile) return null;
    return { units: [{ id: 'style', name: '作品文风', prompt: stylePrompt(await bookTitle(book), styleProfileText(profile), styleSamples(profile)), source: profile }], skipped: 0 };
  }
  const map = await readUnitFile(joinPath(book, 'story-map.json'), '故事导图文件');
  if (!map) return null;
  const title = text(map.bookTitle) || (await bookTitle(book));
  return { units: [{ id: 'story', name: `${storyMainLabel(map)}导图`, prompt: storyPrompt(title, storyDigest(map)), source: map }], skipped: 0 };
}

// --- auditing one unit ------------------------------------------------------------------------

interface AuditContext {
  skill: VerifySkill;
  book: string;
  config: LlmConfig;
  options: VerifyOptions;
  cache: StageCache;
}

async function auditAnswer(unit: Unit, ctx: AuditContext, kinds: readonly PressureKind[]): Promise<string> {
  const cacheCtx = { bookPath: ctx.book, projectPath: projectOfBook(ctx.book), stage: `verification-${ctx.skill}`, llmConfig: ctx.config, materials: { prompt: unit.prompt, source: stripVolatile(unit.source) } };
  const key = await ctx.cache.createKey(cacheCtx);
  if (key && !ctx.options.forceRefresh) {
    const hit = await ctx.cache.read(cacheCtx, key);
    if (typeof hit === 'string' && isCompleteAuditAnswer(hit, kinds)) return hit;
  }
  const answer = (
    await askAnalysisModel(
      ctx.config,
      [
        { role: 'system', content: [{ type: 'text', text: AUDIT_SYSTEM_PROMPT, cacheControl: true }] },
        { role: 'user', content: [{ type: 'text', text: unit.prompt, cacheControl: true }] },
      ],
      { signal: ctx.options.signal, onRequestTrace: ctx.options.onRequestTrace, stage: 'verification' },
    )
  ).trim();
  if (key && isCompleteAuditAnswer(answer, kinds) && (await ctx.cache.createKey(cacheCtx)) === key) await ctx.cache.write(cacheCtx, key, answer, ctx.options.signal);
  return answer;
}

async function auditUnit(unit: Unit, ctx: AuditContext): Promise<VerificationUnit> {
  const kinds = PRESSURE_KINDS[ctx.skill];
  let read: ReadAnswer = { triple: [], pressure: [] };
  try {
    read = readAuditAnswer(await auditAnswer(unit, ctx, kinds));
  } catch (err) {
    console.warn(`[verify] 单元校验调用失败（${unit.name}）：`, err);
  }
  const triple = [...read.triple];
  for (const key of TRIPLE_KEYS) {
    if (!triple.some((t) => t.key === key)) triple.push({ key, label: TRIPLE_LABELS[key], status: 'fail', detail: NO_VERDICT, evidenceCount: 0 });
  }
  const pressureTests = read.pressure
    .filter((p) => kinds.includes(p.kind))
    .slice(0, kinds.length)
    .map((p, i) => ({ id: `${unit.id}-p${i}`, ...p }));
  return { id: unit.id, name: unit.name, triple, passed: triple.every((t) => t.status !== 'fail'), pressureTests };
}

// --- the run ----------------------------------------------------------------------------------

const newestRun = new Map<string, number>();
let runCounter = 0;

function summaryOf(units: VerificationUnit[]): VerificationReport['summary'] {
  const passed = units.filter((u) => u.passed && u.triple.every((t) => t.status === 'pass')).length;
  const warn = units.filter((u) => u.passed).length - passed;
  return { total: units.length, passed, warn, fail: units.length - passed - warn };
}

export async function runVerification(skill: VerifySkill, bookPath: string, llmConfig: LlmConfig, options: VerifyOptions = {}): Promise<VerificationReport> {
  const { signal } = options;
  const cancelled = () => {
    if (signal?.aborted) throw new Error(VERIFY_CANCELLED);
  };
  cancelled();
  const startedAt = Date.now();
  const book = normBook(bookPath);
  const config = await resolveCliDefaultModel(llmConfig);
  const key = `${book}:${skill}`;
  const token = ++runCounter;
  newestRun.set(key, token);
  const isNewest = () => newestRun.get(key) === token;
  const built = await buildUnits(skill, book);
  cancelled();
  const report: VerificationReport = {
    schemaVersion: 1,
    skill,
    bookId: book.split('/').pop() || book,
    bookPath: book,
    verifiedAt: startedAt,
    costBounded: (built?.skipped ?? 0) > 0,
    skippedUnitCount: built?.skipped ?? 0,
    units: [],
    summary: { total: 0, passed: 0, warn: 0, fail: 0 },
  };
  if (!built) return report;
  const ctx: AuditContext = { skill, book, config, options, cache: options.stageCache ?? createStageCache() };
  for (const unit of built.units) {
    cancelled();
    report.units.push(await auditUnit(unit, ctx));
  }
  cancelled();
  report.summary = summaryOf(report.units);
  if (!isNewest()) return report;
  await withKeyLock(`verify:${key}`, async () => {
    if (!isNewest()) return;
    cancelled();
    const folder = joinPath(book, 'verification');
    await createDirectory(folder);
    if (!isNewest()) return;
    await writeFileAtomic(joinPath(folder, `${skill}-verification.json`), JSON.stringify(report, null, 2));
    await writeFileAtomic(joinPath(folder, `${skill}-verification.md`), renderVerificationMarkdown(report));
  });
  return report;
}

/** Started by a publish without waiting; its failure never touches the analysis result. */
export function verifyInBackground(bookPath: string, skill: VerifySkill, llmConfig: LlmConfig, options: VerifyOptions = {}): void {
  runVerification(skill, bookPath, llmConfig, options).catch((err) => {
    console.warn(`[verify] ${skill} 审计未完成（不影响拆书结果）：`, err);
  });
}

// --- the Markdown report ----------------------------------------------------------------------

const SKILL_TITLES: Record<VerifySkill, string> = { characters: '角色提取', style: '文风提取', story: '故事导图' };
const RESULT_NAMES: Record<VerdictStatus, string> = { pass: '通过', warn: '降级', fail: '未通过' };

export function renderVerificationMarkdown(report: VerificationReport): string {
  const s = report.summary;
  const lines = [
    `# 拆书${SKILL_TITLES[report.skill]}质量审计报告`,
    '',
    `> 校验时间：${new Date(report.verifiedAt).toLocaleString('zh-CN')} · 单元 ${s.total} 个（通过 ${s.passed} / 降级 ${s.warn} / 未通过 ${s.fail}）${report.skippedUnitCount > 0 ? ` · 因数量上限跳过 ${report.skippedUnitCount} 个` : ''}`,
    '',
    '> 本报告为后台审计记录：未通过的单元不会被剔除，仅提示提取质量，可据此重新提取。',
    '',
  ];
  for (const unit of report.units) {
    lines.push(`## ${unit.name}${unit.passed ? '' : '（未通过）'}`, '', '| 验证项 | 结果 | 佐证数 | 说明 |', '| --- | --- | --- | --- |');
    for (const t of unit.triple) lines.push(`| ${t.label} | ${RESULT_NAMES[t.status]} | ${t.evidenceCount} | ${t.detail.replace(/\|/g, '｜').replace(/\r?\n/g, ' ')} |`);
    if (unit.pressureTests.length) {
      lines.push('', '**压力测试**');
      for (const p of unit.pressureTests) lines.push(`- [${p.verdict}] ${p.prompt} —— ${p.reason}`);
    }
    lines.push('');
  }
  return lines.join('\n');
}
