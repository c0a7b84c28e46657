// Chapter and outline ingest: the extract model reads a chapter (or outline) and answers one JSON
// object, which becomes a snapshot and fans out into story memory. Every chapter ingest leaves
// lines in the project's ingest log.
import { extractJsonObject } from '../lib/chapter-excerpts';
import { withKeyLock } from '../lib/key-lock';
import { parseFrontmatter } from '../lib/frontmatter';
import { getFileName, getFileStem, normalizePath } from '../lib/path-utils';
import { getBodyCharBudget, isConfigUsable, resolveRoleModel, streamChat, type ChatMessage, type LlmConfig } from '../llm';
import { isChapterPage, parseChapterNumber } from '../project/chapter-frontmatter';
import { createDirectory, fileExists, readFile, writeFileAtomic } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices } from '../project/workspace-services';
import { foldCharacterAliases, entityPagePath, RELATION_LIST } from './graph';
import { ingestOutputFolder, ingestOutputStem, writeIngestOutput } from './ingest-output';
import { buildOutputLanguageReminder } from './language';
import { updateTrackingFiles } from './memory-pages';
import { normalizeSnapshot, type ChapterSnapshot, type ValidationWarning } from './snapshot';
import { finalizeProjectMemoryRebuild, listSnapshots, loadSnapshot, syncSnapshotToMemory } from './snapshot-store';
import { storyGraphHooks } from './story-graph-hooks';

export const CHAPTER_BODY_LIMIT = 12_000;

export type IngestFailReason = 'no_llm' | 'not_chapter' | 'not_final' | 'invalid_chapter_number' | 'cancelled' | 'extract_failed';

const FAIL_TEXT: Record<IngestFailReason, string> = {
  no_llm: '提取模型不可用',
  not_chapter: '不是章节页',
  not_final: '章节不是正式稿',
  invalid_chapter_number: '章节号无效',
  cancelled: '已取消',
  extract_failed: '模型没有返回快照',
};

export interface IngestResult {
  snapshot: ChapterSnapshot | null;
  failReason?: IngestFailReason;
  error?: string;
  /** Whether the body sent to the model was cut to its first 12,000 characters. */
  truncated?: boolean;
  bodyLength?: number;
  originalLength?: number;
}

export interface OutlineIngestResult {
  snapshot: ChapterSnapshot | null;
  truncated: boolean;
  originalLength: number;
  bodyLength: number;
  bodyBudget: number;
  failureReason: 'no_llm' | null;
}

// --- model ---------------------------------------------------------------------------------------

export function extractModel(): { model: LlmConfig; usable: boolean } {
  const store = useWikiStore.getState();
  const model = resolveRoleModel(store.llmConfig as unknown as LlmConfig, null, 'extract');
  return { model, usable: isConfigUsable(model, store.providerConfigs as unknown as Parameters<typeof isConfigUsable>[1]) };
}

function contextSize(model: LlmConfig): number {
  const c = Number((model as { maxContextSize?: unknown }).maxContextSize);
  return c > 0 ? c : 204_800;
}

async function callModel(model: LlmConfig, system: string, user: string, signal?: AbortSignal): Promise<string> {
  const messages: ChatMessage[] = [
    { role: 'system', content: system },
    { role: 'user', content: user },
  ] as ChatMessage[];
  let text = '';
  let failure: Error | null = null;
  await streamChat(
    model,
    messages,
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
    {
      temperature: 0.1,
      reasoning: { mode: 'off' },
      skipUserMemory: true,
      max_tokens: Math.max(512, Math.min(8192, Math.floor(contextSize(model) * 0.04))),
    },
  );
  if (failure) throw failure;
  if (signal?.aborted) throw new Error('request cancelled');
  return text;
}

const CHAPTER_SYSTEM = '你是小说编辑助手。只输出一个 JSON 对象，不要 markdown 围栏或其他文字。';
const OUTLINE_SYSTEM = '你是小说编辑助手。从大纲提取初始设定，只输出一个 JSON 对象。';

export function chapterPrompt(n: number, body: string): string {
  return `从以下章节提取结构化信息。

章节编号：第${n}章

章节正文：
${body}

输出 JSON：
{
  "chapterId": "chapter-${n}",
  "chapterNumber": ${n},
  "summary": "≤200字摘要",
  "characters": [],
  "characterAliases": {"正式名": ["昵称"]},
  "locations": [],
  "organizations": [],
  "items": [],
  "events": [],
  "characterStateChanges": ["名:变化"],
  "relationshipChanges": [],
  "knowledgeChanges": ["名知道/不知道…"],
  "foreshadowingChanges": ["新增/推进/回收:…"],
  "newCanonFacts": [],
  "timelineEvents": [],
  "conflicts": [],
  "endingHook": "",
  "graphEdges": ["A->关系->B"],
  "characterDetails": {"名": {"identity":"", "faction":"", "goals":"", "arcChange":""}},
  "locationDetails": {"名": {"region":"", "type":"", "controller":"", "hiddenInfo":""}},
  "organizationDetails": {"名": {"leader":"", "members":"", "goals":"", "resources":""}},
  "itemDetails": {"名": {"holder":"", "previousHolders":"", "abilities":"", "limitations":"", "origin":""}},
  "eventDetails": {"名": {"cause":"", "process":"", "relatedForeshadowing":"", "relatedConflicts":"", "followUpItems":""}}
}

规则：同一人物只进 characters 一次，昵称放入 characterAliases；无信息的 *Details 整段省略；graphEdges 关系必须是：${RELATION_LIST}。`;
}

export function outlinePrompt(outline: string): string {
  return `请从以下大纲中提取初始设定：

${outline}

输出 JSON：
{
  "chapterId": "outline-init",
  "chapterNumber": 0,
  "summary": "大纲摘要",
  "characters": [],
  "locations": [],
  "organizations": [],
  "items": [],
  "events": [],
  "characterStateChanges": ["人物初始状态"],
  "relationshipChanges": ["人物初始关系"],
  "knowledgeChanges": [],
  "foreshadowingChanges": ["初始伏笔"],
  "newCanonFacts": ["世界观正史设定"],
  "timelineEvents": ["时间线背景"],
  "conflicts": ["核心冲突"],
  "endingHook": "",
  "graphEdges": ["A->关系->B"]
}

规则：graphEdges 关系必须是：${RELATION_LIST}。无信息的数组输出 []。`;
}

function isEmptySnapshot(s: ChapterSnapshot): boolean {
  if (s.summary.trim() || s.endingHook.trim()) return false;
  return !Object.values(s).some((v) => Array.isArray(v) && v.length > 0);
}

export async function extractChapterSnapshot(n: number, body: string, model: LlmConfig, signal?: AbortSignal): Promise<ChapterSnapshot> {
  try {
    const sent = body.length > CHAPTER_BODY_LIMIT ? body.slice(0, CHAPTER_BODY_LIMIT) : body;
    const answer = (await callModel(model, CHAPTER_SYSTEM + buildOutputLanguageReminder(), chapterPrompt(n, sent), signal)).trim();
    if (!answer) throw new Error('章节快照提取失败：模型返回空内容（流结束但没有任何正文）');
    const object = extractJsonObject(answer);
    if (!object) {
      const excerpt = answer.length > 400 ? `${answer.slice(0, 400)}…[truncated ${answer.length - 400} chars]` : answer;
      throw new Error(`章节快照提取失败：模型没有返回可解析的 JSON（${answer.length} chars） ${excerpt}`);
    }
    const s = normalizeSnapshot({ ...object, chapterNumber: n }, `chapter-${n}`, n);
    if (!s) throw new Error('模型没有返回快照');
    // A JSON answer of another shape reads as a snapshot with nothing in it: storing that would show
    // the chapter as remembered while every category stayed empty.
    if (isEmptySnapshot(s)) throw new Error('章节快照提取失败：模型返回的 JSON 中没有可用的章节记忆（摘要和各类条目都为空）');
    return { ...s, chapterNumber: n, entityIsNew: {}, validationWarnings: [] };
  } catch (err) {
    console.error('[Chapter Ingest] Failed to extract snapshot:', err);
    throw err;
  }
}

// --- validation ------------------------------------------------------------------------------------

const ENTITY_KINDS: Array<['characters' | 'locations' | 'organizations' | 'items', string]> = [
  ['characters', '人物'],
  ['locations', '地点'],
  ['organizations', '组织'],
  ['items', '物品'],
];

export async function checkEntityNewness(projectPath: string, s: ChapterSnapshot): Promise<{ warnings: ValidationWarning[]; entityIsNew: Record<string, boolean> }> {
  const warnings: ValidationWarning[] = [];
  const entityIsNew: Record<string, boolean> = {};
  for (const [field, label] of ENTITY_KINDS) {
    for (const name of s[field]) {
      const path = entityPagePath(projectPath, name);
      // A name that cannot be a file name has no page, and no path is probed for it.
      const exists = path ? await fileExists(path).catch(() => false) : false;
      entityIsNew[name] = !exists;
      if (!exists) warnings.push({ type: 'entity_new', message: `新${label}: ${name}` });
    }
  }
  return { warnings, entityIsNew };
}

const CANON_PATTERNS: Array<[RegExp, string]> = [
  [/推翻|打破|改写了|不再是/, '设定推翻'],
  [/之前.+错误|误解|记错|搞错/, '历史修正'],
  [/实际上.+不是|真相是|真正.*是/, '真相揭示'],
];

export async function checkCanonConflicts(projectPath: string, s: ChapterSnapshot): Promise<ValidationWarning[]> {
  try {
    await readFile(`${projectPath}/wiki/canon.md`);
  } catch {
    return [];
  }
  const out: ValidationWarning[] = [];
  for (const ev of s.events) {
    const hit = CANON_PATTERNS.find(([re]) => re.test(ev));
    if (hit) out.push({ type: 'canon_conflict', message: `${hit[1]}: "${ev}" 可能与正史规则存在潜在冲突` });
  }
  return out;
}

// --- log -------------------------------------------------------------------------------------------

export const LOG_LIMIT = 524_288;
export const LOG_KEEP = 262_144;

export interface IngestLogLine {
  at: string;
  event: 'start' | 'ok' | 'fail';
  chapterNumber?: number;
  chapterPath?: string;
  failReason?: string;
  error?: string;
  model?: string;
  provider?: string;
  elapsedMs?: number;
  truncated?: boolean;
  bodyLength?: number;
  originalLength?: number;
}

let logChain: Promise<void> = Promise.resolve();

export function trimIngestLog(text: string): string {
  if (text.length <= LOG_LIMIT) return text;
  const tail = text.slice(-LOG_KEEP);
  const nl = tail.indexOf('\n');
  return nl >= 0 ? tail.slice(nl + 1) : '';
}

export function appendIngestLog(projectPath: string, line: IngestLogLine): Promise<void> {
  const root = normalizePath(projectPath);
  const path = `${root}/.kavi/chapter-ingest.log`;
  const run = async () => {
    try {
      await createDirectory(`${root}/.kavi`).catch(() => undefined);
      let old = '';
      if (await fileExists(path).catch(() => false)) old = await readFile(path);
      await writeFileAtomic(path, trimIngestLog(old) + `${JSON.stringify(line)}\n`);
    } catch (err) {
      console.error('[Chapter Ingest] failed to write log:', err);
    }
  };
  logChain = logChain.then(run, run);
  return logChain;
}

// --- source hash and outline identity ------------------------------------------------------------------

export function sourceHashValue(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return h;
}

export function buildSourceHash(text: string): string {
  return String(sourceHashValue(text));
}

export function outlineName(path: string): string {
  const name = getFileName(normalizePath(path));
  if (!name) return 'outline';
  return getFileStem(name) || name;
}

/** The hash bucket of an outline name: −1 … −999. */
export function outlineBaseNumber(name: string): number {
  return -(Math.abs(sourceHashValue(name) % 999) + 1);
}

const nextDown = (n: number) => (n <= -999 ? -1 : n - 1);

/**
 * The number an outline's snapshot is stored under. Names of different outlines can fall into
 * one bucket; the snapshot found there must carry this outline's id, else the next number
 * downwards is tried, so no outline replaces another's memory.
 */
export async function findOutlineNumber(projectPath: string, name: string): Promise<number | null> {
  const id = `outline-${name}`;
  const stored = (await listSnapshots(projectPath)).filter((n) => n < 0);
  const owners = new Map<number, string>();
  for (const n of stored) owners.set(n, (await loadSnapshot(projectPath, n))?.chapterId ?? '');
  for (const [n, owner] of owners) if (owner === id) return n;
  return null;
}

export async function allocateOutlineNumber(projectPath: string, name: string): Promise<number> {
  const own = await findOutlineNumber(projectPath, name);
  if (own !== null) return own;
  const taken = new Set((await listSnapshots(projectPath)).filter((n) => n < 0));
  let n = outlineBaseNumber(name);
  for (let i = 0; i < 999 && taken.has(n); i++) n = nextDown(n);
  return n;
}

// Outline snapshots of one project are numbered and stored one at a time: a number is free only
// until a snapshot is written under it, so two stores must never pick numbers side by side.
function inOutlineStoreQueue<T>(project: string, work: () => Promise<T>): Promise<T> {
  return withKeyLock(`outline-snapshots:${project}`, work);
}

/**
 * Stores an extracted outline snapshot under its number, taken at this moment. `deferred` is the
 * bulk run's write (its derived memory is rebuilt once at the end); otherwise a first store syncs
 * in full and a re-extraction rebuilds the derived memory from the snapshots.
 */
export function storeOutlineSnapshot(projectPath: string, snapshot: ChapterSnapshot, options: { deferred?: boolean } = {}): Promise<ChapterSnapshot> {
  const project = normalizePath(projectPath);
  const name = snapshot.chapterId.startsWith('outline-') ? snapshot.chapterId.slice('outline-'.length) : snapshot.chapterTitle || snapshot.chapterId;
  return inOutlineStoreQueue(project, async () => {
    const n = await allocateOutlineNumber(project, name);
    const numbered: ChapterSnapshot = { ...snapshot, chapterNumber: n };
    if (options.deferred) {
      const synced = await syncSnapshotToMemory(project, numbered, { deferStructuredMemoryExport: true, deferDerivedRebuild: true });
      return { ...numbered, memorySyncedAt: synced.memorySyncedAt };
    }
    const existed = (await loadSnapshot(project, n)) !== null;
    const synced = existed
      ? await syncSnapshotToMemory(project, numbered, { skipDerivedIncremental: true, deferStructuredMemoryExport: true, deferDerivedRebuild: true })
      : await syncSnapshotToMemory(project, numbered);
    if (existed) await finalizeProjectMemoryRebuild(project);
    return { ...numbered, memorySyncedAt: synced.memorySyncedAt };
  });
}

// --- chapter ingest --------------------------------------------------------------------------------

export interface IngestOptions {
  allowDraft?: boolean;
}

export async function ingestChapter(
  projectPath: string,
  chapterPath: string,
  _modelHint: unknown,
  signal?: AbortSignal,
  chapterNumber?: number,
  options: IngestOptions = {},
): Promise<IngestResult> {
  const store = useWikiStore.getState();
  if (!store.novelMode) return { snapshot: null };
  const project = normalizePath(projectPath);
  const { model, usable } = extractModel();
  const started = Date.now();
  let number: number | undefined;
  const modelFields = { model: model.model || undefined, provider: model.provider || undefined };
  const fail = async (failReason: IngestFailReason, error = FAIL_TEXT[failReason], logged = true): Promise<IngestResult> => {
    console.error(`[Chapter Ingest] ${failReason}:`, error);
    if (logged) {
      await appendIngestLog(project, { at: new Date().toISOString(), event: 'fail', chapterNumber: number, chapterPath, failReason, error, ...modelFields, elapsedMs: Date.now() - started });
    }
    return { snapshot: null, failReason, error };
  };
  if (!usable) return fail('no_llm');

  const text = await readFile(chapterPath);
  const { frontmatter, body } = parseFrontmatter(text);
  if (!frontmatter || !isChapterPage(frontmatter)) return fail('not_chapter');
  if (!options.allowDraft && frontmatter.chapter_status !== 'final') {
    console.warn('[Chapter Ingest] Chapter status is not final, skipping ingest.');
    return fail('not_final');
  }
  number = chapterNumber ?? parseChapterNumber(frontmatter.chapter_number) ?? 0;
  if (!(number > 0)) {
    console.warn('[Chapter Ingest] Invalid chapter number, skipping ingest.');
    return fail('invalid_chapter_number');
  }
  if (signal?.aborted) return fail('cancelled');
  const n = number;

  await appendIngestLog(project, { at: new Date().toISOString(), event: 'start', chapterNumber: n, chapterPath, ...modelFields });
  const storedBefore = loadSnapshot(project, n);

  let snapshot: ChapterSnapshot;
  try {
    const extracted = foldCharacterAliases(await extractChapterSnapshot(n, body, model, signal));
    if (!extracted) return fail('extract_failed', '模型没有返回快照');
    snapshot = extracted;
  } catch (err) {
    return fail('extract_failed', err instanceof Error ? err.message : String(err));
  }
  const reingest = (await storedBefore) !== null;

  try {
    const [entity, canon] = await Promise.all([checkEntityNewness(project, snapshot), checkCanonConflicts(project, snapshot)]);
    snapshot = { ...snapshot, validationWarnings: [...entity.warnings, ...canon], entityIsNew: entity.entityIsNew };
  } catch (err) {
    console.error('[Chapter Ingest] Validation failed:', err);
    snapshot = { ...snapshot, validationWarnings: [], entityIsNew: {} };
  }

  const fmTitle = typeof frontmatter.title === 'string' ? frontmatter.title : undefined;
  await writeIngestOutput(project, snapshot, { title: fmTitle });

  const pageId = getFileName(normalizePath(chapterPath)).replace(/\.md$/, '');
  const embedding = startEmbedding(project, pageId, fmTitle || pageId, text);

  const synced = reingest
    ? await syncSnapshotToMemory(project, snapshot, { skipDerivedIncremental: true, deferStructuredMemoryExport: true, deferDerivedRebuild: true })
    : await syncSnapshotToMemory(project, snapshot);

  const hooks = storyGraphHooks();
  if (hooks.writePatchFieldPages) {
    try {
      const patch = JSON.parse(await readFile(`${ingestOutputFolder(project)}/${ingestOutputStem(n)}.wiki-patch.json`));
      const pages = await hooks.writePatchFieldPages(project, patch);
      if (pages.length) console.info(`[Chapter Ingest] Wrote ${pages.length} entity pages from wiki patch fields`);
    } catch (err) {
      console.error('[Chapter Ingest] Wiki patch fields write failed:', err);
    }
  }

  if (reingest) await finalizeProjectMemoryRebuild(project);
  await embedding;

  if (!reingest && hooks.communitySummaries) {
    const run = Promise.resolve()
      .then(() => hooks.communitySummaries!(project, n, signal))
      .catch((err) => {
        console.error('[Chapter Ingest] 社区摘要生成失败:', err);
        useWikiStore.getState().setCommunitySummaryError?.(err instanceof Error ? err.message : String(err));
      });
    if ((useWikiStore.getState().novelConfig as { communitySummaryAsync?: boolean }).communitySummaryAsync === false) await run;
  }

  if (hooks.updateVolumeIndex) {
    try {
      const path = normalizePath(chapterPath);
      const filePath = path.startsWith(`${project}/`) ? path.slice(project.length + 1) : chapterPath;
      await hooks.updateVolumeIndex(project, snapshot, { filePath, sourceHash: buildSourceHash(text) });
    } catch (err) {
      console.error('[Chapter Ingest] Retrieval index update failed:', err);
    }
  }

  try {
    await updateTrackingFiles(project, n, snapshot.chapterTitle || fmTitle || `第${n}章`);
  } catch (err) {
    console.error('[Chapter Ingest] 追踪文件更新失败:', err);
  }

  const truncated = body.length > CHAPTER_BODY_LIMIT;
  const lengths = { truncated, bodyLength: Math.min(body.length, CHAPTER_BODY_LIMIT), originalLength: body.length };
  await appendIngestLog(project, { at: new Date().toISOString(), event: 'ok', chapterNumber: n, chapterPath, ...modelFields, elapsedMs: Date.now() - started, ...lengths });
  return { snapshot: { ...snapshot, memorySyncedAt: synced.memorySyncedAt }, ...lengths };
}

function startEmbedding(projectPath: string, pageId: string, title: string, text: string): Promise<void> {
  const config = useWikiStore.getState().embeddingConfig as { enabled?: boolean; model?: string };
  const embed = workspaceServices().embedPage;
  if (!embed || !config?.enabled || !String(config.model ?? '').trim()) return Promise.resolve();
  return Promise.resolve()
    .then(() => embed(projectPath, pageId, title, text, config))
    .then(
      () => undefined,
      (err) => console.warn('[Chapter Ingest] Embedding update failed, skipping', err),
    );
}

// --- outline ingest --------------------------------------------------------------------------------

export interface OutlineIngestOptions {
  skipSync?: boolean;
}

export async function ingestOutline(projectPath: string, outlinePath: string, signal?: AbortSignal, options: OutlineIngestOptions = {}): Promise<OutlineIngestResult> {
  const project = normalizePath(projectPath);
  const { model, usable } = extractModel();
  if (!usable) return { snapshot: null, truncated: false, originalLength: 0, bodyLength: 0, bodyBudget: 0, failureReason: 'no_llm' };
  try {
    const text = await readFile(outlinePath);
    const system = OUTLINE_SYSTEM + buildOutputLanguageReminder();
    const bodyBudget = getBodyCharBudget(contextSize(model), system.length + outlinePrompt('').length);
    const truncated = text.length > bodyBudget;
    const sent = truncated ? text.slice(0, bodyBudget) : text;
    const name = outlineName(outlinePath);
    const chapterId = `outline-${name}`;
    const answer = await callModel(model, system, outlinePrompt(sent), signal);
    const object = extractJsonObject(answer);
    if (!object) throw new Error('大纲摄取失败：模型没有返回可解析的 JSON');
    // The bucket number stands in until the snapshot is stored, when its own number is taken.
    const provisional = outlineBaseNumber(name);
    const normalized = normalizeSnapshot({ ...object, chapterId, chapterNumber: provisional, chapterTitle: name }, chapterId, provisional);
    if (!normalized) throw new Error('Outline snapshot payload is invalid.');
    const snapshot: ChapterSnapshot = { ...normalized, entityIsNew: {}, validationWarnings: [] };
    const base = { truncated, originalLength: text.length, bodyLength: sent.length, bodyBudget, failureReason: null };
    if (options.skipSync) return { snapshot, ...base };
    return { snapshot: await storeOutlineSnapshot(project, snapshot), ...base };
  } catch (err) {
    console.error('[Outline Ingest] Failed:', err);
    const message = err instanceof Error ? err.message : String(err);
    throw new Error(/request cancelled|aborted|cancelled/i.test(message) ? '大纲摄取已中断，请稍后重试' : message);
  }
}
