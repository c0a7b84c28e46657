// Learning the writer's standing wishes from what they type in the chat: a local filter keeps only
// messages that state a lasting preference, messages are batched per model, project, conversation
// and surface, and one model call per batch proposes rules that pass the sensitive-data filter
// before they are stored in the global user memory. Nothing of a message or rule is logged.
import { fnv1aHex } from '../agent/run-state';
import {
  addLearnedRule,
  getLastUserMemoryDecision,
  loadUserMemory,
  normalizeUserMemory,
  recordRuleFeedback as addRuleFeedback,
  RULE_CATEGORIES,
  RULE_SURFACES,
  saveUserMemory,
  tryConsumeLearningBudget,
  type GlobalUserMemory,
  type RuleScope,
} from '../llm';
import { sha256HexSync } from '../llm/sha256';

export type PrefilterVerdict = 'too_short' | 'operation_only' | 'analyse' | 'one_off_task' | 'no_stable_signal';

const collapse = (text: string) => text.replace(/\s+/g, ' ').trim();

const OPERATION_ONLY = /^(继续|确认|确定|可以|好的|好|是的|不是|重新生成|再来一次|就这样|开始|执行|停止|取消)[，,。.!！~～\s]*(就这样|继续|开始)?[，,。.!！~～\s]*$/;
const PREFERENCE_CUES = ['以后', '今后', '长期', '一直', '始终', '每次', '默认', '习惯', '偏好', '请记住', '都要', '务必', '回答时', '写作时', '生成时', '大纲要', '大纲使用', '不要再', '禁止使用', '长期要求'];
const ONE_OFF_TASK = /第\s*[0-9一二三四五六七八九十百千零〇两]+\s*(?:[-—~～到至]\s*[0-9一二三四五六七八九十百千零〇两]+\s*)?章|当前第\s*[0-9一二三四五六七八九十百千零〇两]+\s*段|生成后面.{0,6}章/;

export function prefilterHabitMessage(message: string): PrefilterVerdict {
  const text = collapse(message);
  // A bare operation word is named as such even when it is short, so that 好的，继续 reads as one.
  if (OPERATION_ONLY.test(text)) return 'operation_only';
  if ([...text].length < 6) return 'too_short';
  if (PREFERENCE_CUES.some((c) => text.includes(c))) return 'analyse';
  if (ONE_OFF_TASK.test(text)) return 'one_off_task';
  return 'no_stable_signal';
}

// --- proposals --------------------------------------------------------------------------------------

const CHAPTER_SPECIFIC = [
  /第\s*[0-9一二三四五六七八九十百千零〇两]+\s*(?:[-—~～到至]\s*[0-9一二三四五六七八九十百千零〇两]+\s*)?章/,
  /(生成|续写|改写|参考|根据).{0,24}?[0-9一二三四五六七八九十百千零〇两]+\s*章/,
];

const SENSITIVE = [
  /api[\s_-]?key/i,
  /密钥/,
  /密码/,
  /口令/,
  /\b(?:access[_-]?|refresh[_-]?|auth[_-]?)?token\s*[:=：]/i,
  /\b(?:sk|pk|rk|ak)-[A-Za-z0-9_-]{12,}/,
  /身份证/,
  /银行卡/,
  /真实姓名/,
  /家庭住址/,
  /住址/,
  /详细地址/,
  /患有/,
  /病史/,
  /诊断/,
  /医疗信息/,
  /月收入/,
  /工资/,
  /资产/,
  /负债/,
  /财务信息/,
  /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/,
  /(?<!\d)1[3-9]\d[\s-]?\d{4}[\s-]?\d{4}(?!\d)/,
];

export function containsSensitiveData(text: string): boolean {
  return SENSITIVE.some((p) => p.test(text));
}

export interface HabitProposal {
  rule: string;
  category: string;
  surfaces: string[];
  confidence: number;
  evidenceSummary: string;
  scope?: RuleScope;
}

export function isValidHabitRule(rule: string, evidence = ''): boolean {
  const n = [...rule].length;
  if (n < 6 || n > 500) return false;
  if (CHAPTER_SPECIFIC.some((p) => p.test(rule))) return false;
  return !containsSensitiveData(rule) && !containsSensitiveData(evidence);
}

function stripFence(text: string): string {
  const m = /```(?:json)?\s*([\s\S]*?)```/i.exec(text);
  return m ? m[1] : text;
}

export function readHabitProposals(answer: string): HabitProposal[] {
  const text = stripFence(answer);
  const start = text.indexOf('{');
  const end = text.lastIndexOf('}');
  if (start < 0 || end <= start) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text.slice(start, end + 1));
  } catch {
    return [];
  }
  const list = parsed && typeof parsed === 'object' ? (parsed as { memories?: unknown }).memories : undefined;
  if (!Array.isArray(list)) return [];
  const out: HabitProposal[] = [];
  for (const raw of list) {
    if (!raw || typeof raw !== 'object') continue;
    const e = raw as Record<string, unknown>;
    const rule = typeof e.rule === 'string' ? e.rule.trim() : '';
    const category = typeof e.category === 'string' ? e.category : '';
    const evidenceSummary = typeof e.evidence_summary === 'string' ? e.evidence_summary.trim() : typeof e.evidenceSummary === 'string' ? e.evidenceSummary.trim() : '';
    if (!(RULE_CATEGORIES as readonly string[]).includes(category) || !isValidHabitRule(rule, evidenceSummary)) continue;
    const surfaces = Array.isArray(e.surfaces) ? e.surfaces.filter((s): s is string => typeof s === 'string' && (RULE_SURFACES as readonly string[]).includes(s)) : [];
    const c = typeof e.confidence === 'number' && Number.isFinite(e.confidence) ? Math.min(1, Math.max(0, e.confidence)) : 0.5;
    const scope = e.scope === 'session' || e.scope === 'project' || e.scope === 'global' ? e.scope : undefined;
    out.push({ rule, category, surfaces: surfaces.length > 0 ? [...new Set(surfaces)] : ['all'], confidence: c, evidenceSummary, scope });
  }
  return out;
}

export const HABIT_SYSTEM_PROMPT = '你只负责提取全局用户习惯，并严格返回指定 JSON。';
const PROMPT_LIMIT = 12_000;

export function habitLearningPrompt(messages: string[]): string {
  const example = {
    memories: [
      { rule: '续写时优先保持用户指定章节之间的剧情承接。', category: 'workflow_preference', surfaces: ['chapter-writing', 'ai-chat'], confidence: 0.82, evidence_summary: '用户要求基于选定章节生成后续内容。' },
    ],
  };
  const text = [
    '你是全局用户习惯提取器。只输出 JSON，不要输出解释或 Markdown。',
    '目标：从用户消息中提取能够跨项目、跨任务复用的稳定习惯，让后续 AI 更符合用户偏好。',
    '严格规则：',
    '1. 不要保存具体章节号、人物名、本次生成数量、临时文件名或一次性任务目标。',
    '2. 不要保存密码、密钥、令牌、联系方式、身份信息或其他敏感信息。',
    '3. 只保留能够跨任务复用的表达、写作、流程、格式、交互和禁止事项。',
    '4. 无法确认是长期习惯时返回空数组。',
    '5. rule 必须是可直接给 AI 执行的中文规则，不得复述原始消息。',
    '输出结构：',
    JSON.stringify(example, null, 2),
    '用户消息：',
    ...messages.map((m, i) => `消息 ${i + 1}：${m}`),
  ].join('\n');
  return text.length > PROMPT_LIMIT ? text.slice(0, PROMPT_LIMIT) : text;
}

// --- learning a batch ---------------------------------------------------------------------------------

export interface HabitRequest {
  message: string;
  llmConfig: { provider?: string; model?: string };
  surface: string;
  projectKey?: string | null;
  sessionKey?: string | null;
}

export type LearningStatus = 'disabled' | 'ignored' | 'unchanged' | 'budget_exhausted' | 'learned' | 'failed';
export interface LearningResult {
  status: LearningStatus;
  added: number;
}

type StorageLike = Pick<Storage, 'getItem' | 'setItem'>;

export interface LearnDeps {
  storage?: StorageLike;
  /** One model call: system and user prompt → the answer text. */
  extractor: (system: string, user: string, llmConfig: HabitRequest['llmConfig']) => Promise<string>;
  digest?: { subtle?: unknown } | null;
  now?: () => number;
}

/** SHA-256 of the collapsed text, or an FNV-1a hash marked as such where the page has no digest facility. */
export function habitHash(text: string, crypto: { subtle?: unknown } | null | undefined = globalThis.crypto): string {
  const collapsed = collapse(text);
  return crypto?.subtle ? sha256HexSync(collapsed) : `fnv1a:${fnv1aHex(collapsed)}`;
}

const running = new Map<string, Promise<LearningResult>>();
const SESSION_CUES = ['本次会话', '当前会话', '这次对话', '本轮对话'];
const PROJECT_CATEGORIES = ['writing_preference', 'outline_preference', 'workflow_preference'];

function shared(values: Array<string | null | undefined>): string | null {
  const first = values[0];
  return first && values.every((v) => v === first) ? first : null;
}

function scopeOf(p: HabitProposal, batch: HabitRequest[]): { scope: RuleScope; projectKey?: string | null; sessionKey?: string | null } {
  const session = shared(batch.map((r) => r.sessionKey));
  const project = shared(batch.map((r) => r.projectKey));
  const sessionCue = batch.some((r) => SESSION_CUES.some((c) => r.message.includes(c)));
  if ((sessionCue || p.scope === 'session') && session) return { scope: 'session', sessionKey: session, projectKey: project };
  if (project && (p.scope === 'project' || PROJECT_CATEGORIES.includes(p.category))) return { scope: 'project', projectKey: project };
  return { scope: 'global' };
}

export async function learnHabits(requests: HabitRequest[], deps: LearnDeps): Promise<LearningResult> {
  const now = deps.now ?? Date.now;
  const kept = requests.filter((r) => [...collapse(r.message)].length >= 6);
  if (kept.length === 0) return { status: 'ignored', added: 0 };
  const digest = deps.digest === undefined ? globalThis.crypto : deps.digest;
  let memory = loadUserMemory(deps.storage);
  const hashed = kept.map((r) => ({ r, hash: habitHash(r.message, digest) })).filter((x) => !memory.analyzedSourceHashes.includes(x.hash));
  if (hashed.length === 0) return { status: 'unchanged', added: 0 };
  const key = hashed
    .map((x) => x.hash)
    .sort()
    .join('|');
  const existing = running.get(key);
  if (existing) return existing;
  const job = (async (): Promise<LearningResult> => {
    try {
      const messages = hashed.map((x) => collapse(x.r.message));
      const prompt = habitLearningPrompt(messages);
      if (!tryConsumeLearningBudget(deps.storage, memory.dailyLearningLimit, prompt.length, now())) return { status: 'budget_exhausted', added: 0 };
      const answer = await deps.extractor(HABIT_SYSTEM_PROMPT, prompt, hashed[0].r.llmConfig);
      const proposals = readHabitProposals(answer);
      memory = loadUserMemory(deps.storage);
      const before = memory.rules.length;
      const batch = hashed.map((x) => x.r);
      for (const p of proposals) {
        memory = addLearnedRule(memory, { ...p, ...scopeOf(p, batch), sourceHash: hashed[0].hash }, now());
      }
      const analysed = [...memory.analyzedSourceHashes, ...hashed.map((x) => x.hash).filter((h) => !memory.analyzedSourceHashes.includes(h))];
      memory = normalizeUserMemory({ ...memory, analyzedSourceHashes: analysed, updatedAt: now() });
      saveUserMemory(memory, deps.storage);
      return { status: 'learned', added: Math.max(0, memory.rules.length - before) };
    } catch {
      return { status: 'failed', added: 0 };
    }
  })();
  running.set(key, job);
  try {
    return await job;
  } finally {
    running.delete(key);
  }
}

// --- scheduling ------------------------------------------------------------------------------------

export const HABIT_BATCH_DELAY_MS = 1500;

interface Batch {
  requests: HabitRequest[];
  timer: ReturnType<typeof setTimeout> | null;
}

export class HabitLearner {
  private readonly batches = new Map<string, Batch>();
  constructor(private readonly deps: LearnDeps & { onResult?: (result: LearningResult) => void }) {}

  /** Queues a message; answers false when it is not one to learn from or learning is off. */
  schedule(request: HabitRequest): boolean {
    if (prefilterHabitMessage(request.message) !== 'analyse') return false;
    const memory: GlobalUserMemory = loadUserMemory(this.deps.storage);
    if (!memory.enabled || !memory.autoLearn || memory.onlyManual) return false;
    const key = [request.llmConfig.provider ?? '', request.llmConfig.model ?? '', request.projectKey ?? '', request.sessionKey ?? '', request.surface].join(':');
    const batch = this.batches.get(key) ?? { requests: [], timer: null };
    this.batches.set(key, batch);
    batch.requests.push(request);
    if (batch.timer) clearTimeout(batch.timer);
    batch.timer = null;
    if (batch.requests.length >= Math.max(1, memory.batchSize || 3)) this.flush(key);
    else batch.timer = setTimeout(() => this.flush(key), HABIT_BATCH_DELAY_MS);
    return true;
  }

  private flush(key: string): void {
    const batch = this.batches.get(key);
    if (!batch) return;
    this.batches.delete(key);
    if (batch.timer) clearTimeout(batch.timer);
    void learnHabits(batch.requests, this.deps).then((r) => this.deps.onResult?.(r));
  }

  cancelAll(): void {
    for (const b of this.batches.values()) if (b.timer) clearTimeout(b.timer);
    this.batches.clear();
  }
}

/** A regenerate: the rules the last request used get the signal. */
export function recordRuleFeedback(signal: 'positive' | 'negative', now = Date.now(), storage?: StorageLike): boolean {
  const decision = getLastUserMemoryDecision();
  if (!decision || decision.selectedRuleIds.length === 0) return false;
  const memory = addRuleFeedback(loadUserMemory(storage), decision.selectedRuleIds, signal, now);
  return saveUserMemory(memory, storage);
}
