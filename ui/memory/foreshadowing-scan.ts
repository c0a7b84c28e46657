// Finding problems in the foreshadowing tracker: a rule pre-screen for plot announcements and
// threads planted long ago and never touched, and a model that reads the active items in batches
// of 80 and names duplicates, noise and stale threads. The model's answer is read as data and only
// ids of active items it was shown are kept.
import { extractJsonObject } from '../lib/chapter-excerpts';
import { streamChat, type ChatMessage, type LlmConfig } from '../llm';
import { foreshadowingOverview, isActive, loadForeshadowingTracker, type ForeshadowingItem, type ForeshadowingOverview, type ForeshadowingTracker } from './foreshadowing';
import { keepKey, loadKeepList, readIssue, type ForeshadowingIssue, type ForeshadowingIssueKind } from './foreshadowing-cleanup-files';
import { listSnapshots } from './snapshot-store';

export const SCAN_BATCH_SIZE = 80;
export const STALE_CHAPTERS = 20;

const TEMPLATE_PATTERN = /预示|暗示|将面临|为后续|埋下伏笔|即将触发|即将展开|持续上升|倒计时|距离\d|高危区间/;

const NOISE_REASON = '规则：名称/说明像状态播报或剧情预告，不像可回收伏笔';
const STALE_REASON = `规则：已埋设超过 ${STALE_CHAPTERS} 章且从未推进`;

/** Rule findings over the active items; an item whose own keep key the writer kept is passed over. */
export function ruleIssues(items: readonly ForeshadowingItem[], currentChapter: number, keep: ReadonlySet<string>): ForeshadowingIssue[] {
  const out: ForeshadowingIssue[] = [];
  for (const item of items) {
    if (!isActive(item) || keep.has(keepKey([item.id]))) continue;
    const description = (item.description ?? '').trim();
    const text = `${item.name ?? ''} ${description}`.trim();
    const noise = text === '' || (description === '' && TEMPLATE_PATTERN.test(item.name ?? '')) || (TEMPLATE_PATTERN.test(text) && text.length > 40);
    if (noise) {
      out.push({ kind: 'noise', ids: [item.id], reason: NOISE_REASON, confidence: 'medium' });
    } else if (item.status === 'planted' && !(item.advancedChapters ?? []).length && currentChapter - item.plantedChapter >= STALE_CHAPTERS) {
      out.push({ kind: 'stale', ids: [item.id], reason: STALE_REASON, confidence: 'low' });
    }
  }
  return out;
}

export const SCAN_SYSTEM_PROMPT = `你是小说伏笔维护助手。你将收到一份伏笔列表（含 id、名称、说明、状态、埋设章节）。请找出三类问题：

1. duplicate — 同一条线索被反复「新增」，只是措辞不同（例如「世界敌意值」「灰门」「SS-20销毁链」的多种表述）。每组至少 2 个 id。
2. noise — 不是真正的伏笔：状态播报、剧情预告、数值倒计时、「为后续…埋下伏笔」类空话。应删除。
3. stale — 是真正伏笔，但故事方向已变、长期未推进且不再有回收价值。应标记为已放弃（不是删除）。

只输出有效 JSON，不要 markdown 代码块或解释：

{
  "issues": [
    {
      "kind": "duplicate",
      "ids": ["F001", "F002"],
      "canonicalId": "F001",
      "reason": "中文原因",
      "confidence": "high"
    },
    {
      "kind": "noise",
      "ids": ["F010"],
      "reason": "中文原因",
      "confidence": "medium"
    },
    {
      "kind": "stale",
      "ids": ["F020"],
      "reason": "中文原因",
      "confidence": "low"
    }
  ]
}

规则：
- 只使用输入列表中存在的 id。
- duplicate 的 ids 长度 ≥ 2，canonicalId 必须在 ids 中（选最早埋设或描述最完整的）。
- noise / stale 的 ids 长度为 1。
- 同一 id 只能出现在一个 issue 中；优先归入 duplicate，其次 noise，再次 stale。
- 如果没有问题，输出 {"issues": []}。
- reason 必须使用中文。
- confidence: high / medium / low。`;

function itemLine(item: ForeshadowingItem): string {
  let line = `- id=${item.id} name=${JSON.stringify(item.name ?? '')} status=${item.status} planted=${item.plantedChapter}`;
  if ((item.advancedChapters ?? []).length) line += ` advanced=[${item.advancedChapters.join(',')}]`;
  if (item.description) line += ` desc=${JSON.stringify(item.description.slice(0, 120))}`;
  return line;
}

export function batchPrompt(batch: readonly ForeshadowingItem[], index: number, total: number, currentChapter: number): string {
  return [
    `## 伏笔批次 ${index}/${total}（当前约第 ${currentChapter} 章，共 ${batch.length} 条）`,
    '',
    '规则预筛提示（供参考，最终仍由你判断）：',
    '- 疑似 noise：名称/说明含「预示/暗示/将面临/为后续/埋下伏笔」等模板句式',
    `- 疑似 stale：status=planted、无 advanced、埋设已超过 ${STALE_CHAPTERS} 章`,
    '',
    ...batch.map(itemLine),
    '',
    '只输出 JSON。',
  ].join('\n');
}

/** The valid issues of one answer; anything that is not a JSON object gives none. */
export function readScanAnswer(answer: string): ForeshadowingIssue[] {
  const parsed = extractJsonObject(answer);
  const list = parsed && Array.isArray(parsed.issues) ? parsed.issues : [];
  return list.map(readIssue).filter((i): i is ForeshadowingIssue => i !== null);
}

const KIND_ORDER: Record<ForeshadowingIssueKind, number> = { duplicate: 0, noise: 1, stale: 2 };

/** One list from every batch's answers and the rule findings: an id belongs to one issue at most,
 * duplicates win over noise over stale, and the model's findings over the rules'. */
export function mergeScanIssues(modelIssues: readonly ForeshadowingIssue[], rules: readonly ForeshadowingIssue[], activeIds: ReadonlySet<string>, keep: ReadonlySet<string>): ForeshadowingIssue[] {
  const used = new Set<string>();
  const out: ForeshadowingIssue[] = [];
  const ordered = [...modelIssues].sort((a, b) => KIND_ORDER[a.kind] - KIND_ORDER[b.kind]);
  for (const issue of ordered) {
    const ids = [...new Set(issue.ids)].filter((id) => activeIds.has(id) && !used.has(id));
    if (issue.kind === 'duplicate' ? ids.length < 2 : ids.length !== 1) continue;
    if (keep.has(keepKey(ids))) continue;
    ids.forEach((id) => used.add(id));
    const kept: ForeshadowingIssue = { ...issue, ids };
    if (issue.kind === 'duplicate') kept.canonicalId = issue.canonicalId && ids.includes(issue.canonicalId) ? issue.canonicalId : ids[0];
    out.push(kept);
  }
  for (const rule of rules) {
    if (rule.ids.some((id) => used.has(id))) continue;
    rule.ids.forEach((id) => used.add(id));
    out.push(rule);
  }
  return out;
}

// --- scan ------------------------------------------------------------------------------------------

export interface ScanProgress {
  stage: 'loading' | 'detecting';
  percent: number;
  batch?: { current: number; total: number; batchSize: number; activeCount: number };
}

/** One model call: system and user message in, the answer's text out. */
export type ScanModelCall = (system: string, user: string, signal?: AbortSignal) => Promise<string>;

export interface ScanOptions {
  onLog?: (message: string) => void;
  onProgress?: (progress: ScanProgress) => void;
  signal?: AbortSignal;
  /** The model call; the scan streams from the given model unless told otherwise. */
  call?: ScanModelCall;
}

export interface ScanResult {
  issues: ForeshadowingIssue[];
  scannedItemCount: number;
  currentChapter: number;
  overview: ForeshadowingOverview;
  store: ForeshadowingTracker;
}

export function modelLabel(model: Pick<LlmConfig, 'provider' | 'model'>): string {
  const part = (v: unknown) => (typeof v === 'string' && v.trim() ? v.trim() : 'unknown');
  return `${part(model.provider)}/${part(model.model)}`;
}

function streamCall(model: LlmConfig): ScanModelCall {
  return async (system, user, signal) => {
    const messages = [
      { role: 'system', content: system },
      { role: 'user', content: user },
    ] as ChatMessage[];
    let text = '';
    let failure: Error | null = null;
    await streamChat(model, messages, { onToken: (t) => void (text += t), onDone: () => undefined, onError: (e) => void (failure = e) }, signal, { temperature: 0.1, skipUserMemory: true });
    if (failure) throw failure;
    return text;
  };
}

/** The highest positive chapter number among the snapshots, or 1. */
export async function currentSnapshotChapter(projectPath: string): Promise<number> {
  const positive = (await listSnapshots(projectPath)).filter((n) => n > 0);
  return positive.length ? Math.max(...positive) : 1;
}

export async function scanForeshadowingIssues(projectPath: string, model: LlmConfig, options: ScanOptions = {}): Promise<ScanResult> {
  const log = options.onLog ?? (() => undefined);
  const progress = options.onProgress ?? (() => undefined);
  const call = options.call ?? streamCall(model);
  log(`开始扫描伏笔，模型：${modelLabel(model)}`);
  progress({ stage: 'loading', percent: 2 });
  log('正在读取伏笔追踪器…');
  const store = await loadForeshadowingTracker(projectPath);
  const currentChapter = await currentSnapshotChapter(projectPath);
  const overview = foreshadowingOverview(store);
  log(`已读取 ${overview.total} 条伏笔（活跃 ${overview.active} / 已回收 ${overview.resolved} / 已放弃 ${overview.abandoned}），当前约第 ${currentChapter} 章`);
  progress({ stage: 'loading', percent: 8 });
  if (!store.items.length) {
    log('无伏笔数据，跳过检测');
    progress({ stage: 'detecting', percent: 100 });
    return { issues: [], scannedItemCount: 0, currentChapter, overview, store };
  }
  progress({ stage: 'detecting', percent: 10 });
  const keepList = await loadKeepList(projectPath);
  if (keepList.length) log(`已加载 ${keepList.length} 组「保留」白名单`);
  const keep = new Set(keepList.map(keepKey));
  const active = store.items.filter(isActive).map((i) => ({ id: i.id, name: i.name, description: i.description ?? '', status: i.status, plantedChapter: i.plantedChapter, advancedChapters: i.advancedChapters ?? [], resolvedChapter: i.resolvedChapter }) as ForeshadowingItem);
  const total = Math.max(1, Math.ceil(active.length / SCAN_BATCH_SIZE));
  log(`正在调用模型分析伏笔问题（活跃 ${active.length} 条，约 ${total} 批）…`);
  const found: ForeshadowingIssue[] = [];
  if (active.length) {
    for (let i = 0; i < total; i++) {
      options.signal?.throwIfAborted();
      const batch = active.slice(i * SCAN_BATCH_SIZE, (i + 1) * SCAN_BATCH_SIZE);
      const info = { current: i + 1, total, batchSize: batch.length, activeCount: active.length };
      log(`分析第 ${i + 1}/${total} 批（本批 ${batch.length} 条，活跃共 ${active.length} 条）…`);
      progress({ stage: 'detecting', percent: Math.min(99, Math.round(10 + (i / total) * 90)), batch: info });
      found.push(...readScanAnswer(await call(SCAN_SYSTEM_PROMPT, batchPrompt(batch, i + 1, total, currentChapter), options.signal)));
      log(`第 ${i + 1}/${total} 批完成`);
      progress({ stage: 'detecting', percent: Math.min(99, Math.round(10 + ((i + 1) / total) * 90)), batch: info });
    }
  }
  const issues = mergeScanIssues(found, ruleIssues(active, currentChapter, keep), new Set(active.map((i) => i.id)), keep);
  progress({ stage: 'detecting', percent: 100 });
  const count = (k: ForeshadowingIssueKind) => issues.filter((i) => i.kind === k).length;
  log(`分析完成：${count('duplicate')} 组重复，${count('noise')} 条噪声，${count('stale')} 条失效`);
  return { issues, scannedItemCount: store.items.length, currentChapter, overview, store };
}
