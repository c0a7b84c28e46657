// The entity web search before drafting: names a request or plan mentions that the project itself
// knows nothing about are judged by a model (real-world or invented?) and only the real-looking
// ones are looked up. Results are prompt material only; the search key never leaves the search
// call, and the notes say why nothing was searched.
import { isSearchUsable, searchWeb, sourceHost, type SearchApiConfig, type WebSearchResult } from '../../agent/web-search';
import type { ContextPack } from '../../context';
import type { LlmConfig, LlmRequestTrace } from '../../llm';
import { listDirectory, type DirEntryInfo } from '../../project/fs';
import { runGenerationCall, type StreamChatFn } from './generation-call';
import { readPreviousBodies, type PreviousBody } from './previous-chapters';

export interface EntitySearchItem {
  name: string;
  results: WebSearchResult[];
}

export interface EntitySearchResult {
  markdown: string;
  searchedNames: string[];
  notes: string[];
  items: EntitySearchItem[];
  skipped: boolean;
  /** Whether any query was sent (the stage event starts only then). */
  attempted: boolean;
  queries: string[];
}

export interface EntitySearchOptions {
  projectPath: string;
  userRequest: string;
  outline: string;
  planBlueprint?: string;
  contextPack: ContextPack;
  chapterNumber?: number;
  previousChaptersAnalysis?: string;
  streamChat?: StreamChatFn;
  llmConfig: LlmConfig;
  searchApiConfig: Partial<SearchApiConfig> | null | undefined;
  signal?: AbortSignal;
  maxTokens?: number;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
  onSearchStart?: (queries: string[]) => void;
  listEntityNames?: (projectPath: string) => Promise<string[]>;
  readPreviousBodies?: (projectPath: string, chapterNumber: number, count: number, signal?: AbortSignal) => Promise<PreviousBody[]>;
  search?: (query: string, config: Partial<SearchApiConfig> | null | undefined, limit: number) => Promise<WebSearchResult[]>;
}

const ENTITY_FOLDERS = ['wiki/entities', 'wiki/characters', 'wiki/concepts'];

function markdownNames(entries: DirEntryInfo[], out: string[]): void {
  for (const e of entries) {
    if (e.is_dir) markdownNames(e.children ?? [], out);
    else if (e.name.endsWith('.md')) out.push(e.name.slice(0, -3).trim());
  }
}

/** The names of the project's entity pages (file names), at least two characters, sorted. */
export async function listEntityNames(projectPath: string): Promise<string[]> {
  const names: string[] = [];
  for (const folder of ENTITY_FOLDERS) {
    try {
      markdownNames(await listDirectory(`${projectPath}/${folder}`, { maxDepth: 8 }), names);
    } catch {
      // A project without this folder simply has no entities of that kind.
    }
  }
  return [...new Set(names.filter((n) => [...n].length >= 2))].sort((a, b) => a.localeCompare(b, 'zh-Hans-CN'));
}

/** Whether a text names no entity the project knows (blank text and a project without entities count). */
export function isLocalEntityMiss(text: string, entityNames: readonly string[]): boolean {
  if (!text.trim()) return true;
  const names = entityNames.filter((n) => [...n.trim()].length >= 2);
  if (names.length === 0) return true;
  return !names.some((n) => text.includes(n.trim()));
}

/** A tolerant JSON read: a code fence, the whole text, the first object or the first list. */
export function readTolerantJson(answer: string): unknown {
  const tries: string[] = [];
  const fence = /```(?:json)?\s*([\s\S]*?)```/i.exec(answer);
  if (fence) tries.push(fence[1]);
  tries.push(answer);
  const o1 = answer.indexOf('{');
  const o2 = answer.lastIndexOf('}');
  if (o1 >= 0 && o2 > o1) tries.push(answer.slice(o1, o2 + 1));
  const l1 = answer.indexOf('[');
  const l2 = answer.lastIndexOf(']');
  if (l1 >= 0 && l2 > l1) tries.push(answer.slice(l1, l2 + 1));
  for (const t of tries) {
    try {
      return JSON.parse(t.trim());
    } catch {
      // Not this form; the next one is tried.
    }
  }
  return null;
}

const clean = (v: unknown) => (typeof v === 'string' ? v.trim() : typeof v === 'object' && v && typeof (v as { name?: unknown }).name === 'string' ? (v as { name: string }).name.trim() : '');

export function readExtractedNames(answer: unknown): string[] {
  const list = Array.isArray(answer)
    ? answer
    : answer && typeof answer === 'object'
      ? ((answer as Record<string, unknown>).entities ?? (answer as Record<string, unknown>).names ?? (answer as Record<string, unknown>).needExternal)
      : null;
  if (!Array.isArray(list)) return [];
  return [...new Set(list.map(clean).filter((n) => [...n].length >= 2))].slice(0, 20);
}

export function readSelection(answer: unknown, candidates: readonly string[]): Array<{ name: string; english?: string }> {
  if (!answer || typeof answer !== 'object') return [];
  const o = answer as Record<string, unknown>;
  const raw = Array.isArray(o.needExternal) ? o.needExternal : Array.isArray(o.search) ? o.search : Array.isArray(o.names) ? o.names : null;
  let entries: unknown[] = raw ?? [];
  if (!raw && Array.isArray(o.entities)) {
    entries = o.entities.filter((e) => e && typeof e === 'object' && ((e as Record<string, unknown>).needExternal === true || (e as Record<string, unknown>).search === true));
  }
  const out: Array<{ name: string; english?: string }> = [];
  for (const e of entries) {
    if (e && typeof e === 'object' && (e as Record<string, unknown>).needExternal === false) continue;
    const name = clean(e);
    if (!candidates.includes(name) || out.some((x) => x.name === name)) continue;
    const r = (e && typeof e === 'object' ? e : {}) as Record<string, unknown>;
    const english = [r.englishQuery, r.english, r.queryEn].map(clean).find(Boolean);
    out.push(english && english !== name ? { name, english } : { name });
  }
  return out.slice(0, 8);
}

export function entitySearchMarkdown(items: EntitySearchItem[]): string {
  if (items.length === 0) return '';
  const out = ['## 外部检索（仅补本地缺失实体）'];
  for (const item of items) {
    out.push(`### ${item.name}`);
    if (item.results.length === 0) out.push('- 无可用结果');
    for (const r of item.results) {
      out.push(`- ${r.title || r.url || r.source || '未命名来源'}${r.url ? ` ${r.url}` : ''}`);
      if (r.snippet) out.push(`  ${r.snippet}`);
    }
  }
  return out.join('\n');
}

const hostOf = (url: string) => sourceHost(url).replace(/^www\./, '');
const cut = (s: string, n: number) => ([...s].length > n ? `${[...s].slice(0, n).join('')}...` : s);

/** The text of the `web_search` stage: what was searched, what came back and the notes. */
export function entitySearchEventContent(r: EntitySearchResult): string {
  const parts: string[] = [];
  if (r.searchedNames.length) parts.push(`已搜索：${r.searchedNames.join('、')}`);
  for (const item of r.items) {
    const lines = [item.name];
    if (item.results.length === 0) lines.push('- 无可用结果');
    for (const res of item.results) {
      lines.push(`- ${cut(res.title || res.url, 80)}${res.url ? ` · ${hostOf(res.url)}` : ''}`);
      if (res.snippet) lines.push(`  ${cut(res.snippet, 140)}`);
    }
    parts.push(lines.join('\n'));
  }
  if (r.notes.length) parts.push(r.notes.join('\n'));
  return parts.join('\n\n');
}

export function entitySearchSources(r: EntitySearchResult): string[] {
  const labels = r.items.flatMap((i) => i.results.map((res) => `${cut(res.title || res.url, 80)} · ${hostOf(res.url)}`));
  return [...new Set(labels)];
}

function localText(pack: ContextPack, analysis: string, bodies: PreviousBody[]): string {
  return [
    pack.characterStates,
    pack.characterAuras,
    pack.relatedSettings,
    pack.canonRules,
    pack.cognitionStates,
    pack.foreshadowingStates,
    pack.previousChapterEnding,
    pack.searchResults,
    pack.soulDoc,
    ...pack.recentSummaries,
    analysis,
    ...bodies.map((b) => b.body),
  ]
    .filter((t) => t && t.trim())
    .join('\n');
}

/** An error text with every configured search key blanked out, so notes and events never carry one. */
export function withoutSearchKeys(message: string, config: Partial<SearchApiConfig> | null | undefined): string {
  const keys = [config?.apiKey, ...Object.values(config?.providerConfigs ?? {}).map((p) => p?.apiKey)].filter((k): k is string => typeof k === 'string' && k.trim().length >= 4);
  let out = message;
  for (const k of keys) out = out.split(k.trim()).join('***');
  return out;
}

const resultKey = (r: WebSearchResult) => (r.url ? r.url.toLowerCase() : `${r.title}\u0000${r.snippet}`);

function skipped(note: string): EntitySearchResult {
  return { markdown: '', searchedNames: [], notes: [note], items: [], skipped: true, attempted: false, queries: [] };
}

export async function collectWritingEntityWebSearch(o: EntitySearchOptions): Promise<EntitySearchResult> {
  try {
    return await collect(o);
  } catch (e) {
    if (o.signal?.aborted) throw e;
    return { ...skipped(`实体补搜失败：${withoutSearchKeys(e instanceof Error ? e.message : String(e), o.searchApiConfig)}`), skipped: false };
  }
}

async function collect(o: EntitySearchOptions): Promise<EntitySearchResult> {
  if (!isSearchUsable(o.searchApiConfig)) return skipped('未配置外部搜索，跳过联网补搜；可在「设置 → 网页搜索」配置搜索源');
  const n = o.chapterNumber ?? 0;
  const [entityNames, bodies] = await Promise.all([
    (o.listEntityNames ?? listEntityNames)(o.projectPath).catch(() => [] as string[]),
    n > 1 ? (o.readPreviousBodies ?? readPreviousBodies)(o.projectPath, n, 3, o.signal).catch(() => [] as PreviousBody[]) : Promise.resolve([] as PreviousBody[]),
  ]);
  const local = localText(o.contextPack, o.previousChaptersAnalysis ?? '', bodies);
  const call = (system: string, prompt: string) =>
    runGenerationCall({ config: o.llmConfig, system, prompt, maxTokens: o.maxTokens, signal: o.signal, onRequestTrace: o.onRequestTrace }, o.streamChat);

  const source = [o.userRequest, o.outline, o.planBlueprint ?? ''].filter((t) => t && t.trim()).join('\n\n').slice(0, 8000);
  const extracted = readExtractedNames(
    readTolerantJson(
      await call(
        '你提取小说写作请求里的人物名、势力名、地点名、功法或公开 IP 名。只输出 JSON。',
        [
          '从以下文本提取专有名称，最多 20 个。',
          '不要提取章节号、普通动词、纯原创占位词如「主角」。',
          '自造行动、功法、人名仍可抽出，是否联网由下一步判定，不要暗示这些名称都需要核实。',
          '只输出 JSON：{"entities":["名称"]}',
          '',
          source || '（无文本）',
        ].join('\n'),
      ),
    ),
  );
  const candidates = extracted.filter((name) => !local.includes(name) && !entityNames.some((e) => [...e].length >= 2 && e.includes(name))).slice(0, 20);
  if (candidates.length === 0) {
    return skipped(extracted.length === 0 ? '未从任务与章纲中抽出候选实体，跳过联网补搜' : `候选实体已能在前文或实体表中找到，跳过联网补搜：${extracted.join('、')}`);
  }
  const selected = readSelection(
    readTolerantJson(
      await call(
        '你判断这些本地找不到的名字是否需要联网查公开资料。只输出 JSON。',
        [
          '下列名称在本库前文和实体表都未找到。',
          '判断的是名称性质，不是你的知识量：这个名称是否可能对应现实世界或已公开的资料。',
          '要搜：现实人物、地点、机构、历史事件、装备与型号、专业术语与行业流程、公开 IP 或已出版作品的设定。',
          '不搜：一眼可认定是本书自造的人名、门派、功法、法宝、架空地名，以及「主角」这类占位词。',
          '无法确定是真实还是自造时放入 needExternal：搜到无关结果的代价远小于把真实设定写错。',
          '不要用「我已经知道它是什么」当排除理由，你的记忆可能过时或细节有误。',
          '只输出 JSON：{"needExternal":[{"name":"名称","englishQuery":"English query"}]}',
          'englishQuery 仅在英文检索明显更好时填写（外国人名、外文机构、技术型号）；不要为自造名硬翻英文，不要把拼音当英文检索词。',
          '无合适英文检索词时省略 englishQuery。',
          '',
          ...candidates,
        ].join('\n'),
      ),
    ),
    candidates,
  );
  if (selected.length === 0) return skipped(`判定为本书自造、无需联网：${candidates.join('、')}`);

  const queries = selected.flatMap((s) => (s.english ? [s.name, s.english] : [s.name]));
  o.onSearchStart?.(queries);
  const search = o.search ?? searchWeb;
  const notes: string[] = [];
  const items: EntitySearchItem[] = [];
  try {
    for (const s of selected) {
      const seen = new Set<string>();
      const results: WebSearchResult[] = [];
      let ok = false;
      for (const q of s.english ? [s.name, s.english] : [s.name]) {
        try {
          for (const r of await search(q, o.searchApiConfig, 8)) {
            const key = resultKey(r);
            if (seen.has(key)) continue;
            seen.add(key);
            results.push(r);
          }
          ok = true;
        } catch (e) {
          if (o.signal?.aborted) throw e;
          notes.push(`搜索「${q}」失败：${withoutSearchKeys(e instanceof Error ? e.message : String(e), o.searchApiConfig)}`);
        }
      }
      if (ok) items.push({ name: s.name, results });
    }
  } catch (e) {
    if (o.signal?.aborted) throw e;
    return { markdown: '', searchedNames: [], notes: [`实体补搜失败：${withoutSearchKeys(e instanceof Error ? e.message : String(e), o.searchApiConfig)}`], items: [], skipped: false, attempted: true, queries };
  }
  return { markdown: entitySearchMarkdown(items), searchedNames: items.map((i) => i.name), notes, items, skipped: false, attempted: true, queries };
}
