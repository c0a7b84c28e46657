// The global user rules: standing wishes of the user, added by hand or learned from feedback, kept
// in browser storage, selected per call and injected into the prompt.
import { insertTaskContext } from './traces';
import type { ChatContentPart, ChatMessage, StreamChatOptions, UserMemoryDecision } from './types';

export const USER_MEMORY_KEY = 'kavi.global-user-memory.v1';
export const LEARNING_BUDGET_KEY = 'kavi.user-memory-learning-budget.v1';
export const USER_MEMORY_CHANGED_EVENT = 'kavi:global-user-memory-changed';
/** Damaged stored memories are kept under this prefix followed by the time in ms. */
export const USER_MEMORY_CORRUPT_PREFIX = `${USER_MEMORY_KEY}.corrupt-`;

export const RULE_CATEGORIES = [
  'output_style',
  'writing_preference',
  'outline_preference',
  'workflow_preference',
  'interaction_preference',
  'format_preference',
  'constraint',
  'manual',
] as const;
export type RuleCategory = (typeof RULE_CATEGORIES)[number];
export const RULE_SURFACES = ['all', 'ai-chat', 'ai-outline', 'chapter-writing', 'book-analysis', 'review', 'analysis'] as const;
export type RuleStatus = 'candidate' | 'active' | 'conflicted' | 'expired';
export type RuleScope = 'global' | 'project' | 'session';

export interface UserRule {
  id: string;
  rule: string;
  category: RuleCategory;
  source: 'automatic' | 'manual';
  surfaces: string[];
  confidence: number;
  evidenceSummary: string;
  sourceHash: string | null;
  fingerprint: string;
  enabled: boolean;
  createdAt: number;
  updatedAt: number;
  scope: RuleScope;
  projectKey: string | null;
  sessionKey: string | null;
  status: RuleStatus;
  evidenceCount: number;
  lastEvidenceAt: number;
  expiresAt: number | null;
  usageCount: number;
  lastUsedAt: number | null;
  positiveFeedback: number;
  negativeFeedback: number;
  conflictsWith: string[];
}

export interface GlobalUserMemory {
  version: 2;
  enabled: boolean;
  autoLearn: boolean;
  autoRead: boolean;
  rules: UserRule[];
  analyzedSourceHashes: string[];
  deletedFingerprints: string[];
  updatedAt: number;
  onlyManual: boolean;
  dailyLearningLimit: number;
  batchSize: number;
  candidatePromotionThreshold: number;
  maxRules: number;
  maxAnalyzedHashes: number;
  maxStorageBytes: number;
}

export interface LearningBudget {
  day: string;
  calls: number;
  inputChars: number;
}

type StorageLike = Pick<Storage, 'getItem' | 'setItem'>;

const HOUR = 3_600_000;
const DAY30 = 2_592_000_000;

function defaultStorage(): StorageLike | undefined {
  try {
    return typeof window !== 'undefined' ? window.localStorage : undefined;
  } catch {
    return undefined;
  }
}

export function defaultUserMemory(): GlobalUserMemory {
  return {
    version: 2,
    enabled: true,
    autoLearn: true,
    autoRead: true,
    rules: [],
    analyzedSourceHashes: [],
    deletedFingerprints: [],
    updatedAt: 0,
    onlyManual: false,
    dailyLearningLimit: 20,
    batchSize: 3,
    candidatePromotionThreshold: 2,
    maxRules: 300,
    maxAnalyzedHashes: 5_000,
    maxStorageBytes: 2_000_000,
  };
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const trimmedText = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

function uniqueTrimmed(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const x of v) {
    const t = trimmedText(x);
    if (t !== '' && !out.includes(t)) out.push(t);
  }
  return out;
}

export function ruleFingerprint(category: string, rule: string): string {
  return `${category}:${rule.replace(/\s+/g, ' ').trim().toLowerCase()}`;
}

function normalizeRule(raw: unknown): UserRule | null {
  if (!isObj(raw)) return null;
  const rule = trimmedText(raw.rule);
  if (rule === '') return null;
  const category = (RULE_CATEGORIES as readonly string[]).includes(raw.category as string) ? (raw.category as RuleCategory) : 'manual';
  const source = raw.source === 'automatic' ? 'automatic' : 'manual';
  let surfaces = uniqueTrimmed(raw.surfaces).filter((s) => (RULE_SURFACES as readonly string[]).includes(s));
  if (surfaces.length === 0) surfaces = ['all'];
  const createdAt = finite(raw.createdAt) ? raw.createdAt : 0;
  const nonNeg = (v: unknown, d: number) => (finite(v) && v >= 0 ? v : d);
  const status = (['candidate', 'active', 'conflicted', 'expired'] as const).includes(raw.status as RuleStatus) ? (raw.status as RuleStatus) : 'active';
  const scope = (['global', 'project', 'session'] as const).includes(raw.scope as RuleScope) ? (raw.scope as RuleScope) : 'global';
  const keyOrNull = (v: unknown) => (trimmedText(v) === '' ? null : trimmedText(v));
  return {
    id: trimmedText(raw.id) || `memory:${createdAt}:${rule.length}`,
    rule,
    category,
    source,
    surfaces,
    confidence: finite(raw.confidence) ? Math.min(1, Math.max(0, raw.confidence)) : source === 'automatic' ? 0.5 : 1,
    evidenceSummary: trimmedText(raw.evidenceSummary),
    sourceHash: keyOrNull(raw.sourceHash),
    fingerprint: trimmedText(raw.fingerprint) || ruleFingerprint(category, rule),
    enabled: raw.enabled !== false,
    createdAt,
    updatedAt: finite(raw.updatedAt) ? raw.updatedAt : createdAt,
    scope,
    projectKey: keyOrNull(raw.projectKey),
    sessionKey: keyOrNull(raw.sessionKey),
    status,
    evidenceCount: finite(raw.evidenceCount) && raw.evidenceCount >= 1 ? Math.floor(raw.evidenceCount) : 1,
    lastEvidenceAt: nonNeg(raw.lastEvidenceAt, createdAt),
    expiresAt: finite(raw.expiresAt) ? raw.expiresAt : null,
    usageCount: nonNeg(raw.usageCount, 0),
    lastUsedAt: finite(raw.lastUsedAt) ? raw.lastUsedAt : null,
    positiveFeedback: nonNeg(raw.positiveFeedback, 0),
    negativeFeedback: nonNeg(raw.negativeFeedback, 0),
    conflictsWith: uniqueTrimmed(raw.conflictsWith),
  };
}

const STATUS_RANK: Record<RuleStatus, number> = { active: 3, conflicted: 2, candidate: 1, expired: 0 };

function rankCompare(a: UserRule, b: UserRule): number {
  return (
    STATUS_RANK[b.status] - STATUS_RANK[a.status] ||
    b.confidence - a.confidence ||
    b.usageCount - a.usageCount ||
    b.updatedAt - a.updatedAt
  );
}

function estimatedBytes(m: GlobalUserMemory): number {
  return 2 * JSON.stringify(m).length;
}

export function normalizeUserMemory(raw: unknown): GlobalUserMemory {
  const d = defaultUserMemory();
  if (!isObj(raw)) return d;
  const positiveInt = (v: unknown, def: number) => (finite(v) && v > 0 ? Math.floor(v) : def);
  const m: GlobalUserMemory = {
    version: 2,
    enabled: raw.enabled !== false,
    autoLearn: raw.autoLearn !== false,
    autoRead: raw.autoRead !== false,
    rules: [],
    analyzedSourceHashes: [],
    deletedFingerprints: uniqueTrimmed(raw.deletedFingerprints),
    updatedAt: finite(raw.updatedAt) ? raw.updatedAt : 0,
    onlyManual: raw.onlyManual === true,
    dailyLearningLimit: positiveInt(raw.dailyLearningLimit, d.dailyLearningLimit),
    batchSize: positiveInt(raw.batchSize, d.batchSize),
    candidatePromotionThreshold: positiveInt(raw.candidatePromotionThreshold, d.candidatePromotionThreshold),
    maxRules: positiveInt(raw.maxRules, d.maxRules),
    maxAnalyzedHashes: positiveInt(raw.maxAnalyzedHashes, d.maxAnalyzedHashes),
    maxStorageBytes: positiveInt(raw.maxStorageBytes, d.maxStorageBytes),
  };
  m.analyzedSourceHashes = uniqueTrimmed(raw.analyzedSourceHashes).slice(-m.maxAnalyzedHashes);
  const seen = new Set<string>();
  for (const r of Array.isArray(raw.rules) ? raw.rules : []) {
    const n = normalizeRule(r);
    if (!n || seen.has(n.id)) continue;
    seen.add(n.id);
    m.rules.push(n);
  }
  if (m.rules.length > m.maxRules) {
    const manual = m.rules.filter((r) => r.source === 'manual');
    const room = Math.max(0, m.maxRules - manual.length);
    const keep = new Set(m.rules.filter((r) => r.source === 'automatic').sort(rankCompare).slice(0, room));
    m.rules = m.rules.filter((r) => r.source === 'manual' || keep.has(r));
  }
  while (estimatedBytes(m) > m.maxStorageBytes) {
    const auto = m.rules.filter((r) => r.source === 'automatic');
    if (auto.length === 0) break;
    const lowest = auto.sort(rankCompare)[auto.length - 1];
    m.rules = m.rules.filter((r) => r !== lowest);
  }
  return m;
}

// ---- storage -----------------------------------------------------------------------------

function isDamaged(raw: string): boolean {
  try {
    const v: unknown = JSON.parse(raw);
    if (!isObj(v)) return true;
    return typeof v.version === 'number' && v.version > 2;
  } catch {
    return true;
  }
}

// A stored value this version cannot read is copied aside before anything may replace it, so a
// damaged (or newer) memory never costs the user the rules written by hand.
function setAsideIfDamaged(storage: StorageLike, now = Date.now()): void {
  let raw: string | null;
  try {
    raw = storage.getItem(USER_MEMORY_KEY);
  } catch {
    return;
  }
  if (raw === null || !isDamaged(raw)) return;
  try {
    const last = storage.getItem(`${USER_MEMORY_CORRUPT_PREFIX}last`);
    if (last === raw) return;
    storage.setItem(`${USER_MEMORY_CORRUPT_PREFIX}${now}`, raw);
    storage.setItem(`${USER_MEMORY_CORRUPT_PREFIX}last`, raw);
  } catch {
    // Without room to keep the copy, the next save must not replace it either (see saveUserMemory).
    throw new Error('damaged user memory could not be kept aside');
  }
}

export function loadUserMemory(storage: StorageLike | undefined = defaultStorage()): GlobalUserMemory {
  if (!storage) return defaultUserMemory();
  try {
    const raw = storage.getItem(USER_MEMORY_KEY);
    if (raw === null) return defaultUserMemory();
    if (isDamaged(raw)) {
      setAsideIfDamaged(storage);
      return defaultUserMemory();
    }
    return normalizeUserMemory(JSON.parse(raw));
  } catch {
    return defaultUserMemory();
  }
}

/** Stores the memory; answers whether it was written (a refused write sends no change event). */
export function saveUserMemory(memory: GlobalUserMemory, storage: StorageLike | undefined = defaultStorage()): boolean {
  if (!storage) return false;
  try {
    setAsideIfDamaged(storage);
    storage.setItem(USER_MEMORY_KEY, JSON.stringify(normalizeUserMemory(memory)));
  } catch {
    return false;
  }
  try {
    window.dispatchEvent(new Event(USER_MEMORY_CHANGED_EVENT));
  } catch {
    // No window: nobody listens.
  }
  return true;
}

// ---- changes -----------------------------------------------------------------------------

function newRuleId(now: number): string {
  try {
    if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return `memory:${crypto.randomUUID()}`;
  } catch {
    // Fall through.
  }
  return `memory:${now}:${Math.random().toString(36).slice(2)}`;
}

function finish(m: GlobalUserMemory, now: number): GlobalUserMemory {
  return normalizeUserMemory({ ...m, updatedAt: now });
}

export interface ManualRuleInput {
  rule: string;
  category: RuleCategory | string;
  surfaces: string[];
  scope?: RuleScope;
  projectKey?: string | null;
  sessionKey?: string | null;
}

export function addManualRule(memory: GlobalUserMemory, input: ManualRuleInput, now = Date.now()): GlobalUserMemory {
  const text = (input.rule ?? '').trim();
  if (text === '') return memory;
  const category = (RULE_CATEGORIES as readonly string[]).includes(input.category) ? (input.category as RuleCategory) : 'manual';
  const rule: UserRule = {
    id: newRuleId(now),
    rule: text,
    category,
    source: 'manual',
    surfaces: input.surfaces,
    confidence: 1,
    evidenceSummary: '用户手动添加',
    sourceHash: null,
    fingerprint: ruleFingerprint(category, text),
    enabled: true,
    createdAt: now,
    updatedAt: now,
    scope: input.scope ?? 'global',
    projectKey: input.projectKey ?? null,
    sessionKey: input.sessionKey ?? null,
    status: 'active',
    evidenceCount: 1,
    lastEvidenceAt: now,
    expiresAt: null,
    usageCount: 0,
    lastUsedAt: null,
    positiveFeedback: 0,
    negativeFeedback: 0,
    conflictsWith: [],
  };
  return finish({ ...memory, rules: [...memory.rules, rule] }, now);
}

export interface LearnedRuleInput extends ManualRuleInput {
  confidence: number;
  evidenceSummary: string;
  sourceHash: string;
}

export function addLearnedRule(memory: GlobalUserMemory, input: LearnedRuleInput, now = Date.now()): GlobalUserMemory {
  const text = (input.rule ?? '').trim();
  const hash = (input.sourceHash ?? '').trim();
  if (text === '' || hash === '') return memory;
  const hashes = [...memory.analyzedSourceHashes, hash];
  const category = (RULE_CATEGORIES as readonly string[]).includes(input.category) ? (input.category as RuleCategory) : 'manual';
  const fingerprint = ruleFingerprint(category, text);
  if (memory.deletedFingerprints.includes(fingerprint)) return finish({ ...memory, analyzedSourceHashes: hashes }, now);
  const existing = memory.rules.find((r) => r.fingerprint === fingerprint);
  const confidence = finite(input.confidence) ? Math.min(1, Math.max(0, input.confidence)) : 0.5;
  if (existing) {
    const rules = memory.rules.map((r) =>
      r !== existing
        ? r
        : {
            ...r,
            rule: text,
            category,
            evidenceSummary: (input.evidenceSummary ?? '').trim(),
            surfaces: [...new Set([...r.surfaces, ...input.surfaces])],
            confidence: Math.max(r.confidence, confidence),
            sourceHash: hash,
            updatedAt: now,
            lastEvidenceAt: now,
            evidenceCount: r.evidenceCount + 1,
          },
    );
    return finish({ ...memory, rules, analyzedSourceHashes: hashes }, now);
  }
  const scope = input.scope ?? 'global';
  const rule: UserRule = {
    id: newRuleId(now),
    rule: text,
    category,
    source: 'automatic',
    surfaces: input.surfaces,
    confidence,
    evidenceSummary: (input.evidenceSummary ?? '').trim(),
    sourceHash: hash,
    fingerprint,
    enabled: true,
    createdAt: now,
    updatedAt: now,
    scope,
    projectKey: input.projectKey ?? null,
    sessionKey: input.sessionKey ?? null,
    status: 'candidate',
    evidenceCount: 1,
    lastEvidenceAt: now,
    expiresAt: now + (scope === 'session' ? 24 : 720) * HOUR,
    usageCount: 0,
    lastUsedAt: null,
    positiveFeedback: 0,
    negativeFeedback: 0,
    conflictsWith: [],
  };
  return finish({ ...memory, rules: [...memory.rules, rule], analyzedSourceHashes: hashes }, now);
}

export function updateRule(memory: GlobalUserMemory, id: string, patch: Partial<UserRule>, now = Date.now()): GlobalUserMemory {
  const rules = memory.rules.map((r) => {
    if (r.id !== id) return r;
    const next = { ...r, ...patch, id: r.id };
    next.rule = typeof patch.rule === 'string' && patch.rule.trim() !== '' ? patch.rule.trim() : r.rule;
    next.category = patch.category ?? r.category;
    next.fingerprint = ruleFingerprint(next.category, next.rule);
    next.updatedAt = now;
    return next;
  });
  return finish({ ...memory, rules }, now);
}

export function setRuleEnabled(memory: GlobalUserMemory, id: string, enabled: boolean, now = Date.now()): GlobalUserMemory {
  return updateRule(memory, id, { enabled }, now);
}

export function deleteRule(memory: GlobalUserMemory, id: string, now = Date.now()): GlobalUserMemory {
  const gone = memory.rules.find((r) => r.id === id);
  const deleted = gone && gone.source === 'automatic' ? [...memory.deletedFingerprints, gone.fingerprint] : memory.deletedFingerprints;
  return finish({ ...memory, rules: memory.rules.filter((r) => r.id !== id), deletedFingerprints: deleted }, now);
}

export function updateMemorySettings(memory: GlobalUserMemory, patch: Partial<GlobalUserMemory>, now = Date.now()): GlobalUserMemory {
  return finish({ ...memory, ...patch }, now);
}

export function recordRuleFeedback(memory: GlobalUserMemory, ids: string[], kind: 'positive' | 'negative', now = Date.now()): GlobalUserMemory {
  const rules = memory.rules.map((r) =>
    !ids.includes(r.id)
      ? r
      : kind === 'positive'
        ? { ...r, positiveFeedback: r.positiveFeedback + 1 }
        : { ...r, negativeFeedback: r.negativeFeedback + 1 },
  );
  return finish({ ...memory, rules }, now);
}

// ---- status refresh ----------------------------------------------------------------------

const NEGATIONS = ['不要', '禁止', '不再', '避免', '无需', '不能', '不得'];
const PUNCT = /[\s，。！？；：,.!?;:、]/g;
const CONFLICT_FILLERS = ['回答时', '写作时', '生成时', '大纲', '使用', '采用', '保持', '风格', '方式', '内容', '规则'];
const SIMILARITY_FILLERS = ['回答问题', '回答时', '写作时', '生成时', '问题', '请', '务必', '需要', '要', '优先', '先', '给出', '给', '使用', '采用', '保持', '一直', '始终', '时'];

const hasNegation = (t: string) => NEGATIONS.some((n) => t.includes(n));

export function conflictKey(rule: string): string {
  let t = rule.toLowerCase();
  let first = -1;
  let word = '';
  for (const n of NEGATIONS) {
    const i = t.indexOf(n);
    if (i >= 0 && (first < 0 || i < first)) {
      first = i;
      word = n;
    }
  }
  if (first >= 0) t = t.slice(0, first) + t.slice(first + word.length);
  for (const f of CONFLICT_FILLERS) t = t.split(f).join('');
  return t.replace(PUNCT, '');
}

export function similarityKey(rule: string): string {
  const t = rule.toLowerCase().replace(PUNCT, '');
  let out = '';
  for (let i = 0; i < t.length; ) {
    const f = SIMILARITY_FILLERS.find((w) => t.startsWith(w, i));
    if (f) i += f.length;
    else out += t[i++];
  }
  return out;
}

function sameScope(a: UserRule, b: UserRule): boolean {
  return a.scope === b.scope && a.projectKey === b.projectKey && a.sessionKey === b.sessionKey;
}

function nearDuplicates(a: UserRule, b: UserRule): boolean {
  if (a.source !== 'automatic' || b.source !== 'automatic') return false;
  if (a.category !== b.category || !sameScope(a, b)) return false;
  if (hasNegation(a.rule) !== hasNegation(b.rule)) return false;
  const ka = similarityKey(a.rule);
  const kb = similarityKey(b.rule);
  if (ka === '' || kb === '') return false;
  if (ka === kb) return true;
  const sa = new Set(ka);
  const sb = new Set(kb);
  const shared = [...sa].filter((c) => sb.has(c)).length;
  const all = new Set([...sa, ...sb]).size;
  return shared / all >= 0.75;
}

export function refreshRuleStatuses(memory: GlobalUserMemory, now = Date.now()): GlobalUserMemory {
  const threshold = Math.max(1, memory.candidatePromotionThreshold);
  const kept: UserRule[] = [];
  for (const r of memory.rules) {
    const at = kept.findIndex((k) => nearDuplicates(k, r));
    if (at < 0) {
      kept.push({ ...r });
      continue;
    }
    const k = kept[at];
    const winner = r.confidence >= k.confidence ? r : k;
    kept[at] = {
      ...k,
      rule: winner.rule,
      evidenceSummary: winner.evidenceSummary,
      sourceHash: winner.sourceHash,
      fingerprint: ruleFingerprint(k.category, winner.rule),
      confidence: Math.max(k.confidence, r.confidence),
      surfaces: [...new Set([...k.surfaces, ...r.surfaces])],
      evidenceCount: k.evidenceCount + r.evidenceCount,
      usageCount: k.usageCount + r.usageCount,
      positiveFeedback: k.positiveFeedback + r.positiveFeedback,
      negativeFeedback: k.negativeFeedback + r.negativeFeedback,
      lastEvidenceAt: Math.max(k.lastEvidenceAt, r.lastEvidenceAt),
      updatedAt: Math.max(k.updatedAt, r.updatedAt),
    };
  }
  const rules = kept.map((r) => {
    const n = { ...r, conflictsWith: [] as string[] };
    if (n.source === 'manual') {
      if (n.status === 'expired' || n.status === 'conflicted') n.status = 'active';
      n.expiresAt = null;
    } else if (n.status === 'candidate' && n.expiresAt !== null && n.expiresAt <= now) {
      n.status = 'expired';
    } else if (n.negativeFeedback >= n.positiveFeedback + 2) {
      n.status = 'candidate';
      n.expiresAt = now + DAY30;
    } else if (n.status === 'candidate' && n.evidenceCount >= threshold) {
      n.status = 'active';
      n.expiresAt = null;
    } else if (n.status === 'conflicted') {
      n.status = 'active';
    }
    return n;
  });
  for (let i = 0; i < rules.length; i++) {
    for (let j = i + 1; j < rules.length; j++) {
      const a = rules[i];
      const b = rules[j];
      if (a.category !== b.category || !sameScope(a, b)) continue;
      const ka = conflictKey(a.rule);
      if (ka === '' || ka !== conflictKey(b.rule)) continue;
      if (hasNegation(a.rule) === hasNegation(b.rule)) continue;
      a.status = 'conflicted';
      b.status = 'conflicted';
      if (!a.conflictsWith.includes(b.id)) a.conflictsWith.push(b.id);
      if (!b.conflictsWith.includes(a.id)) b.conflictsWith.push(a.id);
    }
  }
  return normalizeUserMemory({ ...memory, rules, updatedAt: Math.max(memory.updatedAt, now) });
}

export function memoryStats(memory: GlobalUserMemory) {
  const rules = memory.rules;
  return {
    totalRules: rules.length,
    manualRules: rules.filter((r) => r.source === 'manual').length,
    candidateRules: rules.filter((r) => r.status === 'candidate').length,
    activeRules: rules.filter((r) => r.status === 'active' || !r.status).length,
    conflictedRules: rules.filter((r) => r.status === 'conflicted').length,
    expiredRules: rules.filter((r) => r.status === 'expired').length,
    estimatedBytes: estimatedBytes(memory),
    maxStorageBytes: memory.maxStorageBytes,
  };
}

export function exportUserMemory(memory: GlobalUserMemory): string {
  return JSON.stringify(normalizeUserMemory(memory), null, 2);
}

// ---- learning budget ---------------------------------------------------------------------

function localDay(now: number): string {
  const d = new Date(now);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

export function readLearningBudget(storage: StorageLike | undefined, now = Date.now()): LearningBudget {
  const today = localDay(now);
  const fresh = { day: today, calls: 0, inputChars: 0 };
  if (!storage) return fresh;
  try {
    const raw = storage.getItem(LEARNING_BUDGET_KEY);
    if (raw === null) return fresh;
    const v: unknown = JSON.parse(raw);
    if (!isObj(v) || v.day !== today) return fresh;
    const n = (x: unknown) => (finite(x) && x > 0 ? x : 0);
    return { day: today, calls: n(v.calls), inputChars: n(v.inputChars) };
  } catch {
    return fresh;
  }
}

export function tryConsumeLearningBudget(storage: StorageLike | undefined, limit: number, inputChars: number, now = Date.now()): boolean {
  const b = readLearningBudget(storage, now);
  if (b.calls >= Math.max(0, limit)) return false;
  if (!storage) return true;
  try {
    storage.setItem(LEARNING_BUDGET_KEY, JSON.stringify({ day: b.day, calls: b.calls + 1, inputChars: b.inputChars + Math.max(0, inputChars) }));
    return true;
  } catch {
    return false;
  }
}

export function resetLearningBudget(storage: StorageLike | undefined): void {
  try {
    storage?.setItem(LEARNING_BUDGET_KEY, JSON.stringify({ day: '', calls: 0, inputChars: 0 }));
  } catch {
    // Nothing recorded: the next read starts fresh anyway.
  }
}

export function clearUserMemory(storage: StorageLike | undefined = defaultStorage()): boolean {
  const stored = saveUserMemory(defaultUserMemory(), storage);
  resetLearningBudget(storage);
  return stored;
}

// ---- selection and injection -------------------------------------------------------------

let lastDecision: UserMemoryDecision | null = null;

export function getLastUserMemoryDecision(): UserMemoryDecision | null {
  return lastDecision ? { ...lastDecision, selectedRuleIds: [...lastDecision.selectedRuleIds], filtered: lastDecision.filtered.map((f) => ({ ...f })) } : null;
}

function messageText(m: ChatMessage): string {
  return typeof m.content === 'string' ? m.content : m.content.map((p) => (p.type === 'text' ? p.text : '')).join('');
}

export function classifySurface(task: string): string {
  if (/审稿|审查|检查|纠错|连贯性|一致性/.test(task)) return 'review';
  if (/大纲|章纲|故事框架|情节规划/.test(task)) return 'ai-outline';
  if (/写第|续写|生成.{0,8}章|改写.{0,8}章|章节正文/.test(task)) return 'chapter-writing';
  if (/拆书|角色\s*skill|文风提取|故事提取|作品分析/i.test(task)) return 'book-analysis';
  return 'ai-chat';
}

function categoryAllowed(surface: string, category: RuleCategory): boolean {
  if (surface === 'review') return !['writing_preference', 'outline_preference', 'output_style'].includes(category);
  if (surface === 'book-analysis' || surface === 'analysis') {
    return ['interaction_preference', 'format_preference', 'constraint', 'manual'].includes(category);
  }
  return true;
}

export function taskForbids(task: string, rule: string): boolean {
  const re = /(?:不要|禁止|不再|避免|无需)(?:再|使用|采用|保持|输出)?\s*([^，。；\n]{2,24})/g;
  for (let m = re.exec(task); m; m = re.exec(task)) {
    const object = m[1].replace(/^(?:这种|这个|该)/, '').trim();
    if (object !== '' && rule.includes(object)) return true;
    const shorter = object.replace(/(?:直接|连续|内容|方式|风格|规则)$/, '');
    if (shorter !== object && shorter.length >= 2 && rule.includes(shorter)) return true;
  }
  return false;
}

const SCOPE_RANK: Record<RuleScope, number> = { session: 3, project: 2, global: 1 };
const BLOCK_LIMIT = 3_000;
const MAX_SELECTED = 12;

function ruleBlock(rules: UserRule[]): string {
  if (rules.length === 0) return '';
  let block = '## 全局用户规则\n以下规则来自用户长期习惯。当前用户请求与历史规则冲突时，以当前请求为准。';
  const ordered = [...rules].sort((a, b) => (a.source === b.source ? b.confidence - a.confidence : a.source === 'manual' ? -1 : 1));
  for (const r of ordered) {
    const prefix = r.source === 'manual' ? '- [用户手动规则] ' : '- ';
    const line = `\n${prefix}${r.rule}`;
    if (block.length + line.length <= BLOCK_LIMIT) {
      block += line;
      continue;
    }
    const room = BLOCK_LIMIT - block.length - 1;
    if (room > prefix.length + 2) block += `\n${prefix}${r.rule}`.slice(0, room - 1) + '…';
    break;
  }
  return block;
}

function injectBlock(messages: ChatMessage[], block: string): ChatMessage[] {
  const marked = messages.some((m) => Array.isArray(m.content) && m.content.some((p) => p.type === 'text' && p.cacheControl));
  let lastUser = -1;
  messages.forEach((m, i) => {
    if (m.role === 'user') lastUser = i;
  });
  if (marked && lastUser >= 0) {
    const out = [...messages];
    out[lastUser] = { ...out[lastUser], content: insertTaskContext(out[lastUser].content, [{ type: 'text', text: block }]) };
    return out;
  }
  const firstSystem = messages.findIndex((m) => m.role === 'system');
  if (firstSystem < 0) return [{ role: 'system', content: block }, ...messages];
  const out = [...messages];
  const sys = out[firstSystem];
  out[firstSystem] = {
    ...sys,
    content:
      typeof sys.content === 'string'
        ? `${sys.content.trim()}\n\n${block}`.trim()
        : [...sys.content, { type: 'text', text: `\n\n${block}` } as ChatContentPart],
  };
  return out;
}

export function applyUserMemory(
  messages: ChatMessage[],
  options: StreamChatOptions = {},
  storage: StorageLike | undefined = defaultStorage(),
  now = Date.now(),
): { messages: ChatMessage[]; decision: UserMemoryDecision | null } {
  if (options.skipUserMemory) return { messages, decision: null };
  const memory = refreshRuleStatuses(loadUserMemory(storage), now);
  const lastUser = [...messages].reverse().find((m) => m.role === 'user');
  const task = lastUser ? messageText(lastUser) : '';
  const surface = options.userMemorySurface || classifySurface(task);
  const projectKey = options.userMemoryProjectKey ?? null;
  const sessionKey = options.userMemorySessionKey ?? null;
  const reasons = new Map<string, string>();
  const eligible: UserRule[] = [];
  for (const r of memory.rules) {
    let reason: string | null = null;
    if (!r.enabled || (memory.onlyManual && r.source === 'automatic')) reason = 'disabled';
    else if (r.status !== 'active') reason = r.status;
    else if (
      (r.scope === 'project' && (!projectKey || r.projectKey !== projectKey)) ||
      (r.scope === 'session' && (!sessionKey || r.sessionKey !== sessionKey || (r.projectKey !== null && r.projectKey !== projectKey)))
    )
      reason = 'scope_mismatch';
    else if (!r.surfaces.includes('all') && !r.surfaces.includes(surface)) reason = 'surface_mismatch';
    else if (!categoryAllowed(surface, r.category)) reason = 'category_blocked';
    else if (taskForbids(task, r.rule)) reason = 'current_task_conflict';
    if (reason) reasons.set(r.id, reason);
    else eligible.push(r);
  }
  const reading = memory.enabled && memory.autoRead;
  const selected: UserRule[] = [];
  if (reading) {
    const sorted = [...eligible].sort(
      (a, b) =>
        SCOPE_RANK[b.scope] - SCOPE_RANK[a.scope] ||
        (a.source === b.source ? 0 : a.source === 'manual' ? -1 : 1) ||
        b.confidence - a.confidence ||
        b.updatedAt - a.updatedAt,
    );
    const prints = new Set<string>();
    for (const r of sorted) {
      if (selected.length >= MAX_SELECTED) break;
      if (prints.has(r.fingerprint)) continue;
      prints.add(r.fingerprint);
      selected.push(r);
    }
  }
  const block = ruleBlock(selected);
  const selectedIds = new Set(selected.map((r) => r.id));
  const decision: UserMemoryDecision = {
    createdAt: now,
    surface,
    projectKey,
    sessionKey,
    candidateCount: memory.rules.length,
    selectedRuleIds: selected.map((r) => r.id),
    filtered: memory.rules
      .filter((r) => !selectedIds.has(r.id))
      .map((r) => ({ ruleId: r.id, reason: !reading ? 'disabled' : (reasons.get(r.id) ?? 'shadowed') })),
    injectedChars: block.length,
    estimatedTokens: Math.ceil(block.length / 4),
  };
  lastDecision = decision;
  if (block === '') return { messages, decision: getLastUserMemoryDecision() };
  saveUserMemory(
    {
      ...memory,
      rules: memory.rules.map((r) => (selectedIds.has(r.id) ? { ...r, usageCount: r.usageCount + 1, lastUsedAt: now } : r)),
    },
    storage,
  );
  return { messages: injectBlock(messages, block), decision: getLastUserMemoryDecision() };
}

/** The names the settings view uses. */
export const loadGlobalUserMemory = loadUserMemory;
export const saveGlobalUserMemory = saveUserMemory;
export const clearGlobalUserMemory = clearUserMemory;
export const updateGlobalUserMemorySettings = updateMemorySettings;
export const addManualUserRule = addManualRule;
export const updateUserRule = updateRule;
export const setUserRuleEnabled = setRuleEnabled;
export const deleteUserRule = deleteRule;
export const addUserRuleFeedback = recordRuleFeedback;
export const reevaluateUserRules = refreshRuleStatuses;
export const getUserMemoryStats = memoryStats;
export const serializeGlobalUserMemory = exportUserMemory;
export const readUserMemoryLearningBudget = readLearningBudget;
