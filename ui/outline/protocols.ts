// The machine-readable forms the outline agent asks of the model — the co-creation discussion, the
// plan-mode inventory and the intent analysis — read tolerantly from the reply, normalised, and
// validated with the texts the writer sees when a block cannot be used. An invalid block never
// throws: callers get kind "invalid" with the error and decide what to show.
import { readBlockJson, type BlockJson, type ProtocolName } from './protocol-blocks';
import { firstModuleMatch } from './modules';

export interface ProtocolOption {
  id: string;
  label: string;
  description: string;
}

export const CUSTOM_OPTION_ID = 'CUSTOM';
export const DEFAULT_CUSTOM_LABEL = '其它（我来补充描述）';
export const DEFAULT_MODULE = '大纲';

export interface OutlineDiscussDecision {
  id: string;
  question: string;
  options: ProtocolOption[];
  preferenceId: string;
  preferenceReason: string;
}

export interface OutlineDiscussAgreed {
  id: string;
  question: string;
  value: string;
}

export interface OutlineDiscussProtocol {
  status: 'needs_decision' | 'ready';
  module: string;
  judgment: string;
  nextStep: string;
  decisions: OutlineDiscussDecision[];
  agreed: OutlineDiscussAgreed[];
}

export type ElementSource = 'user' | 'project' | 'inferred';

export interface OutlinePlanElement {
  key: string;
  value: string;
  source: ElementSource;
  satisfied: boolean;
}

export interface OutlinePlanQuestion {
  id: string;
  key: string;
  question: string;
  multiple: boolean;
  options: ProtocolOption[];
}

export interface OutlinePlanStep {
  id: string;
  title: string;
  detail: string;
}

export interface OutlinePlanFile {
  targetFolder: string;
  fileName: string;
  fileType: string;
  writeMode: string;
  elements: string[];
}

export interface OutlinePlan {
  summary: string;
  steps: OutlinePlanStep[];
  files: OutlinePlanFile[];
  order: string;
  risks: string[];
  openQuestions: string[];
}

export interface OutlinePlanProtocol {
  status: 'needs_input' | 'ready';
  module: string;
  elements: OutlinePlanElement[];
  missing: string[];
  questions: OutlinePlanQuestion[];
  plan?: OutlinePlan;
}

export type IntentNormalizationSource = 'canonical' | 'legacy_status' | 'legacy_unclosed' | 'legacy_status_unclosed';

export interface IntentClarityResult {
  clarity: 'clear' | 'needs_input';
  module: string;
  analysis: string;
  detectedScope: string;
  missingItems: string[];
  options: ProtocolOption[];
  question: string;
  normalizationSource: IntentNormalizationSource;
}

/** A requirement field of plan mode (the field lists of the requirement tables). */
export interface RequirementField {
  key: string;
  label: string;
  hint: string;
  required: boolean;
  fallbackOptions: string[];
}

export type ParseResult<T> = { kind: 'none' } | { kind: 'invalid'; error: string } | { kind: 'valid'; protocol: T };

/** The only target folders of a plan, in this order, with their kinds. */
export const OUTLINE_TARGET_FOLDERS = [
  { folder: '大纲', kind: 'story' },
  { folder: '卷纲', kind: 'volume' },
  { folder: '章纲', kind: 'chapter' },
  { folder: '人物小传', kind: 'characters' },
  { folder: '设定', kind: 'settings' },
  { folder: '伏笔', kind: 'foreshadowing' },
  { folder: '组织', kind: 'organizations' },
] as const;

export const OUTLINE_FILE_TYPES = ['outline', 'volume-outline', 'chapter-outline', 'character', 'setting', 'foreshadowing', 'organization', 'quality-report'] as const;

// --- reading values --------------------------------------------------------------------------------

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Any stored value read as trimmed text; a missing or non-text value is "". */
export function text(v: unknown): string {
  if (typeof v === 'string') return v.trim();
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return '';
}

const records = (v: unknown): Array<Record<string, unknown>> => (Array.isArray(v) ? v.filter(isRecord) : []);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.map(text).filter((s) => s !== '') : []);
const letter = (i: number) => (i < 26 ? String.fromCharCode(65 + i) : `O${i + 1}`);

export const isCustomId = (id: string) => id.trim().toUpperCase() === CUSTOM_OPTION_ID;

/**
 * Options as the cards show them: objects only, lettered when they come without an id, those with
 * an empty label dropped, and one author's-own-answer option always last (keeping the label the
 * model gave it, if it sent one).
 */
export function cleanOptions(raw: unknown): ProtocolOption[] {
  const list = Array.isArray(raw) ? raw : [];
  const options: ProtocolOption[] = [];
  let custom: ProtocolOption | null = null;
  list.forEach((entry, i) => {
    if (!isRecord(entry)) return;
    const option = { id: text(entry.id) || letter(i), label: text(entry.label), description: text(entry.description) };
    if (!option.label) return;
    if (isCustomId(option.id)) {
      custom ??= option;
      return;
    }
    options.push(option);
  });
  const kept = custom as ProtocolOption | null;
  options.push({ id: CUSTOM_OPTION_ID, label: kept?.label || DEFAULT_CUSTOM_LABEL, description: kept?.description ?? '' });
  return options;
}

export const optionsBesidesCustom = (options: ProtocolOption[]) => options.filter((o) => !isCustomId(o.id)).length;

// --- the common error texts -------------------------------------------------------------------------

interface ErrorTexts {
  noJson: string;
  trailing: string;
  unparsable: string;
  notObject: string;
  badStatus: string;
}

const DISCUSS_ERRORS: ErrorTexts = {
  noJson: '共创协议 JSON 不完整或缺失',
  trailing: '共创协议缺少闭合标记且 JSON 后仍有额外内容',
  unparsable: '共创协议 JSON 无法解析',
  notObject: '共创协议必须是 JSON 对象',
  badStatus: '共创协议缺少有效的 status 字段',
};
const PLAN_ERRORS: ErrorTexts = {
  noJson: '计划协议 JSON 不完整或缺失',
  trailing: '计划协议缺少闭合标记且 JSON 后仍有额外内容',
  unparsable: '计划协议 JSON 无法解析',
  notObject: '计划协议必须是 JSON 对象',
  badStatus: '计划协议缺少有效的 status 字段',
};
const INTENT_ERRORS: ErrorTexts = {
  noJson: '意图分析 JSON 不完整或缺失',
  trailing: '意图分析缺少闭合标记且 JSON 后仍有额外内容',
  unparsable: '意图分析 JSON 无法解析',
  notObject: '意图分析结果必须是 JSON 对象',
  badStatus: '意图分析缺少有效的 clarity 字段',
};

type Read = { kind: 'none' } | { kind: 'invalid'; error: string } | { kind: 'object'; value: Record<string, unknown>; closed: boolean };

function readBlock(reply: string, name: ProtocolName, errors: ErrorTexts): Read {
  const found: BlockJson = readBlockJson(reply, name);
  switch (found.kind) {
    case 'none':
      return found;
    case 'no_json':
      return { kind: 'invalid', error: errors.noJson };
    case 'trailing':
      return { kind: 'invalid', error: errors.trailing };
    case 'unparsable':
      return { kind: 'invalid', error: errors.unparsable };
    case 'not_object':
      return { kind: 'invalid', error: errors.notObject };
    default:
      return found;
  }
}

// --- discussion -----------------------------------------------------------------------------------

export function normalizeDiscussProtocol(o: Record<string, unknown>, status: OutlineDiscussProtocol['status']): OutlineDiscussProtocol {
  const decisions: OutlineDiscussDecision[] = [];
  (Array.isArray(o.decisions) ? o.decisions : []).forEach((d, i) => {
    if (!isRecord(d)) return;
    const question = text(d.question);
    if (!question) return;
    decisions.push({ id: text(d.id) || `d${i + 1}`, question, options: cleanOptions(d.options), preferenceId: text(d.preferenceId), preferenceReason: text(d.preferenceReason) });
  });
  const agreed: OutlineDiscussAgreed[] = [];
  (Array.isArray(o.agreed) ? o.agreed : []).forEach((a, i) => {
    if (!isRecord(a)) return;
    const question = text(a.question);
    const value = text(a.value);
    if (question && value) agreed.push({ id: text(a.id) || `a${i + 1}`, question, value });
  });
  return { status, module: text(o.module) || DEFAULT_MODULE, judgment: text(o.judgment), nextStep: text(o.nextStep), decisions, agreed };
}

export function parseOutlineDiscussProtocol(reply: string): ParseResult<OutlineDiscussProtocol> {
  const read = readBlock(reply, 'outline_discuss', DISCUSS_ERRORS);
  if (read.kind !== 'object') return read;
  const status = text(read.value.status);
  if (status !== 'needs_decision' && status !== 'ready') return { kind: 'invalid', error: DISCUSS_ERRORS.badStatus };
  return { kind: 'valid', protocol: normalizeDiscussProtocol(read.value, status) };
}

export type DiscussValidation = { kind: 'needs_decision' | 'ready'; protocol: OutlineDiscussProtocol } | { kind: 'invalid'; error: string };

export function validateOutlineDiscussProtocol(protocol: OutlineDiscussProtocol): DiscussValidation {
  if (protocol.status === 'ready') {
    if (!protocol.judgment.trim()) return { kind: 'invalid', error: '共创协议标记为可以定稿，但缺少关键判断' };
    return { kind: 'ready', protocol };
  }
  const { decisions } = protocol;
  if (decisions.length === 0) return { kind: 'invalid', error: '共创协议标记为需要拍板，但没有给出任何分歧点' };
  if (decisions.length > 3) return { kind: 'invalid', error: '共创协议一次最多抛出 3 个分歧点' };
  const thin = decisions.find((d) => optionsBesidesCustom(d.options) < 2);
  if (thin) return { kind: 'invalid', error: `分歧「${thin.question}」的可选项少于 2 个，无法进入拍板` };
  const noPreference = decisions.find((d) => {
    const pref = d.preferenceId.trim().toUpperCase();
    return !pref || pref === CUSTOM_OPTION_ID || !d.options.some((o) => o.id.toUpperCase() === pref);
  });
  if (noPreference) return { kind: 'invalid', error: `分歧「${noPreference.question}」没有标出有效的 AI 倾向` };
  return { kind: 'needs_decision', protocol };
}

// --- plan -----------------------------------------------------------------------------------------

function normalizePlan(raw: unknown): OutlinePlan | undefined {
  if (!isRecord(raw)) return undefined;
  const steps: OutlinePlanStep[] = [];
  (Array.isArray(raw.steps) ? raw.steps : []).forEach((s, i) => {
    if (!isRecord(s) || !text(s.title)) return;
    steps.push({ id: text(s.id) || `s${i + 1}`, title: text(s.title), detail: text(s.detail) });
  });
  const files: OutlinePlanFile[] = records(raw.files)
    .filter((f) => text(f.fileName))
    .map((f) => ({ targetFolder: text(f.targetFolder), fileName: text(f.fileName), fileType: text(f.fileType), writeMode: text(f.writeMode), elements: texts(f.elements) }));
  return { summary: text(raw.summary), steps, files, order: text(raw.order), risks: texts(raw.risks), openQuestions: texts(raw.openQuestions) };
}

export function normalizePlanProtocol(o: Record<string, unknown>, status: OutlinePlanProtocol['status']): OutlinePlanProtocol {
  const elements: OutlinePlanElement[] = records(o.elements)
    .filter((e) => text(e.key))
    .map((e) => {
      const value = text(e.value);
      const source = text(e.source);
      return { key: text(e.key), value, source: source === 'user' || source === 'project' ? source : 'inferred', satisfied: e.satisfied === true && value !== '' };
    });
  const questions: OutlinePlanQuestion[] = [];
  (Array.isArray(o.questions) ? o.questions : []).forEach((q, i) => {
    if (!isRecord(q)) return;
    const question = text(q.question);
    if (!question) return;
    questions.push({ id: text(q.id) || `q${i + 1}`, key: text(q.key), question, multiple: q.multiple === true, options: cleanOptions(q.options) });
  });
  const protocol: OutlinePlanProtocol = { status, module: text(o.module) || DEFAULT_MODULE, elements, missing: texts(o.missing), questions };
  const plan = normalizePlan(o.plan);
  if (plan) protocol.plan = plan;
  return protocol;
}

export function parseOutlinePlanProtocol(reply: string): ParseResult<OutlinePlanProtocol> {
  const read = readBlock(reply, 'outline_plan', PLAN_ERRORS);
  if (read.kind !== 'object') return read;
  const status = text(read.value.status);
  if (status !== 'needs_input' && status !== 'ready') return { kind: 'invalid', error: PLAN_ERRORS.badStatus };
  return { kind: 'valid', protocol: normalizePlanProtocol(read.value, status) };
}

export type PlanValidation =
  | { kind: 'needs_input'; protocol: OutlinePlanProtocol; downgraded: boolean }
  | { kind: 'ready'; protocol: OutlinePlanProtocol }
  | { kind: 'invalid'; error: string };

const MAX_GENERATED_QUESTIONS = 4;

function fieldQuestion(field: RequirementField): OutlinePlanQuestion {
  const options: ProtocolOption[] = field.fallbackOptions.map((label, i) => ({ id: letter(i), label, description: '' }));
  options.push({ id: CUSTOM_OPTION_ID, label: DEFAULT_CUSTOM_LABEL, description: '' });
  return { id: `auto-${field.key}`, key: field.key, question: `请确认「${field.label}」：${field.hint}`, multiple: false, options };
}

export function validateOutlinePlanProtocol(protocol: OutlinePlanProtocol, fields: readonly RequirementField[]): PlanValidation {
  if (protocol.status === 'needs_input') {
    if (protocol.questions.length === 0) return { kind: 'invalid', error: '计划协议标记为需要补充信息，但没有给出任何追问' };
    const thin = protocol.questions.find((q) => optionsBesidesCustom(q.options) < 3);
    if (thin) return { kind: 'invalid', error: `追问「${thin.question}」的可选项少于 3 个，无法进入问答` };
    return { kind: 'needs_input', protocol, downgraded: false };
  }
  if (!protocol.plan || protocol.plan.steps.length === 0) return { kind: 'invalid', error: '计划协议标记为可执行，但缺少生成步骤' };
  if (protocol.plan.files.length === 0) return { kind: 'invalid', error: '计划协议标记为可执行，但缺少待写文件清单' };
  // A plan may only be written once every required element is really there: a model that only
  // inferred one is sent back to ask the author.
  const unmet = fields.filter((f) => {
    if (!f.required) return false;
    const element = protocol.elements.find((e) => e.key === f.key || e.key === f.label);
    return !element || !element.satisfied;
  });
  if (unmet.length === 0) return { kind: 'ready', protocol };
  const downgraded: OutlinePlanProtocol = {
    status: 'needs_input',
    module: protocol.module,
    elements: protocol.elements,
    missing: unmet.map((f) => f.label),
    questions: unmet.slice(0, MAX_GENERATED_QUESTIONS).map(fieldQuestion),
  };
  return { kind: 'needs_input', protocol: downgraded, downgraded: true };
}

// --- intent ---------------------------------------------------------------------------------------

export function parseIntentClarity(reply: string): { kind: 'none' } | { kind: 'invalid'; error: string } | { kind: 'valid'; result: IntentClarityResult } {
  const read = readBlock(reply, 'intent_clarity', INTENT_ERRORS);
  if (read.kind !== 'object') return read;
  const o = read.value;
  const usesStatus = o.clarity === undefined && o.status !== undefined;
  const clarity = text(usesStatus ? o.status : o.clarity);
  if (clarity !== 'clear' && clarity !== 'needs_input') return { kind: 'invalid', error: INTENT_ERRORS.badStatus };
  const options = records(o.options)
    .map((e) => ({ id: text(e.id), label: text(e.label), description: text(e.description) }))
    .filter((e) => e.id && e.label);
  const scopeText = [text(o.target), text(o.scope), text(o.intent)].join(' ');
  const normalizationSource: IntentNormalizationSource = read.closed
    ? usesStatus ? 'legacy_status' : 'canonical'
    : usesStatus ? 'legacy_status_unclosed' : 'legacy_unclosed';
  return {
    kind: 'valid',
    result: {
      clarity,
      module: text(o.module) || firstModuleMatch(scopeText) || DEFAULT_MODULE,
      analysis: text(o.analysis) || text(o.intent),
      detectedScope: text(o.detectedScope) || text(o.scope) || text(o.target),
      missingItems: texts(o.missingItems),
      options,
      question: text(o.question),
      normalizationSource,
    },
  };
}

// --- stored protocols (conversations loaded from disk) ---------------------------------------------

const isText = (v: unknown): v is string => typeof v === 'string';
const allRecords = (v: unknown, each: (r: Record<string, unknown>) => boolean) => Array.isArray(v) && v.every((x) => isRecord(x) && each(x));
const labelledOptions = (v: unknown) => allRecords(v, (o) => isText(o.label));

export function isStoredOutlineDiscussProtocol(v: unknown): v is OutlineDiscussProtocol {
  if (!isRecord(v)) return false;
  if (v.status !== 'needs_decision' && v.status !== 'ready') return false;
  if (!isText(v.module) || !v.module.trim() || !isText(v.judgment) || !isText(v.nextStep)) return false;
  return allRecords(v.decisions, (d) => isText(d.question) && labelledOptions(d.options)) && allRecords(v.agreed, (a) => isText(a.question) && isText(a.value));
}

export function isStoredOutlinePlanProtocol(v: unknown): v is OutlinePlanProtocol {
  if (!isRecord(v)) return false;
  if (v.status !== 'needs_input' && v.status !== 'ready') return false;
  if (!isText(v.module) || !v.module.trim()) return false;
  if (!allRecords(v.elements, (e) => isText(e.key))) return false;
  if (!allRecords(v.questions, (q) => isText(q.question) && labelledOptions(q.options))) return false;
  if (!Array.isArray(v.missing)) return false;
  if (v.plan !== undefined && !(isRecord(v.plan) && Array.isArray(v.plan.steps) && Array.isArray(v.plan.files))) return false;
  return true;
}

/** The discussion protocol of the last message that carries one. */
export function latestOutlineDiscussProtocol(messages: ReadonlyArray<{ outlineDiscussProtocol?: unknown }>): OutlineDiscussProtocol | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const p = messages[i].outlineDiscussProtocol;
    if (p) return p as OutlineDiscussProtocol;
  }
  return null;
}

const FINALIZE_WORDS = ['定稿', '就按这个写', '按这个写', '开始生成', '可以了', '开始写'];

export function isOutlineFinalizePhrase(input: string): boolean {
  const t = input.trim();
  return t !== '' && Array.from(t).length <= 40 && FINALIZE_WORDS.some((w) => t.includes(w));
}

/** "章纲-第012章-标题.md": the chapter number at least 1, whole, padded to three digits. */
export function chapterOutlineFileName(chapter: number, title = ''): string {
  const n = Math.max(1, Math.floor(Number.isFinite(chapter) ? chapter : 1));
  const cleaned = title
    .trim()
    .replace(/[\\/:*?"<>|]/g, '-')
    .replace(/\s+/g, '')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '');
  return `章纲-第${String(n).padStart(3, '0')}章${cleaned ? `-${cleaned}` : ''}.md`;
}
