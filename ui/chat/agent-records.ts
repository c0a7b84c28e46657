// The two records the chat keeps per assistant message while the agent works — tool calls and
// workflow stages — with the merging of tool events and stage events into them, their display
// order and summaries, readable descriptions of tool calls, the folding of runs of reads, and the
// separation of reasoning text from an answer.
import { normalizeOutlineName } from '../agent/write-tools';
import { withoutFrontMatter } from '../lib/frontmatter';

export type ToolStatus = 'running' | 'done' | 'error' | 'approval_required' | 'cancelled';

export interface ToolCallRecord {
  id: string;
  parentCallId?: string;
  name: string;
  params: Record<string, unknown>;
  result: string;
  preview?: string;
  status: ToolStatus;
  startedAt: number;
  finishedAt: number;
}

export interface ToolEvent {
  type: string; // call_started, result, error, approval_required, cancelled, …
  callId: string;
  parentCallId?: string;
  name: string;
  params?: Record<string, unknown>;
  result?: string;
  preview?: string;
  timestamp: number;
}

export type StageStatus = 'pending' | 'running' | 'done' | 'error' | 'cancelled' | 'approval_required';

export interface SourceRef {
  title: string;
  path: string;
  type: string;
}

export interface StageEvent {
  id: string;
  stageId: string;
  kind: string;
  title: string;
  content: string;
  sourceRefs?: SourceRef[];
  toolCallId?: string;
  timestamp: number;
}

export interface StageRecord {
  id: string;
  title: string;
  status: StageStatus;
  summary: string;
  events: StageEvent[];
  startedAt: number;
  finishedAt?: number;
}

export const STAGE_LABELS: ReadonlyArray<[string, string]> = [
  ['task_understanding', '任务理解'],
  ['capability_selection', '能力选择'],
  ['read_context', '读取上下文'],
  ['plot_analysis', '分析剧情走向'],
  ['generate_draft', '生成章节草稿'],
  ['validate_revision', '校验与修正'],
  ['final_polish', '简单审查与修改'],
  ['execution_report', '执行报告'],
  ['execution_recheck', '执行复检'],
  ['plan_compliance', '计划履约'],
  ['plan_deviation_repair', '计划偏离返修'],
  ['plan_deviation_recheck', '计划偏离复检'],
  ['final_output', '最终输出'],
  ['external_search', '外部检索'],
  ['write_confirmation', '写入确认'],
  ['react_tools', '工具调用'],
  ['chapter_workflow', '多任务写作循环'],
];
const STAGE_ORDER = new Map(STAGE_LABELS.map(([id], i) => [id, i]));
const stageLabel = (id: string) => STAGE_LABELS.find(([s]) => s === id)?.[1];
const WORKFLOW_STAGES = new Set(STAGE_LABELS.slice(2, 13).map(([id]) => id));
const KEEP_RUNNING = new Set(['chapter_workflow', 'react_tools']);

export const WRITE_TOOLS = new Set(['write_chapter', 'write_outline_node', 'write_memory', 'write_chapter_outline']);
export const READ_TOOLS = new Set([
  'list_chapters', 'list_outlines', 'list_memories', 'list_deductions', 'read_chapter', 'read_outline', 'read_memory', 'read_deduction',
  'read_chat_history', 'read_outline_history', 'search_chapters', 'chapter_context', 'chapter_previous_analysis', 'load_context', 'trim_context',
  'web_search', 'read_web_page',
]);
export const ACTION_TOOLS = new Set(['route_task', 'apply_skill', 'summarize_search_results']);

export function toolCategory(name: string): 'write' | 'read' | 'action' | 'virtual' {
  return WRITE_TOOLS.has(name) ? 'write' : READ_TOOLS.has(name) ? 'read' : ACTION_TOOLS.has(name) ? 'action' : 'virtual';
}

// --- tool calls ------------------------------------------------------------------------------------

function statusOfEvent(type: string): ToolStatus {
  return type === 'result' ? 'done' : type === 'error' ? 'error' : type === 'approval_required' ? 'approval_required' : type === 'cancelled' ? 'cancelled' : 'running';
}

export function mergeToolEvent(records: ToolCallRecord[], event: ToolEvent): ToolCallRecord[] {
  const status = statusOfEvent(event.type);
  const i = records.findIndex((r) => r.id === event.callId);
  if (i < 0) {
    const rec: ToolCallRecord = {
      id: event.callId,
      name: event.name,
      params: event.params ?? {},
      result: event.result ?? '',
      status,
      startedAt: event.timestamp,
      finishedAt: event.type === 'call_started' ? 0 : event.timestamp,
    };
    if (event.parentCallId) rec.parentCallId = event.parentCallId;
    if (event.preview !== undefined) rec.preview = event.preview;
    return [...records, rec];
  }
  const cur = records[i];
  const next: ToolCallRecord = {
    ...cur,
    name: event.name || cur.name,
    params: event.params ?? cur.params,
    result: event.result ?? cur.result,
    status,
    finishedAt: event.type === 'call_started' ? cur.finishedAt : event.timestamp,
  };
  if (event.parentCallId) next.parentCallId = event.parentCallId;
  if (event.preview !== undefined) next.preview = event.preview;
  return records.map((r, k) => (k === i ? next : r));
}

export function closeRunningToolCalls(records: ToolCallRecord[], status: ToolStatus = 'done', time = Date.now(), result?: string): ToolCallRecord[] {
  return records.map((r) => (r.status === 'running' ? { ...r, status, finishedAt: time, ...(result !== undefined ? { result } : {}) } : r));
}

// --- stages -----------------------------------------------------------------------------------------

const EMPTY_CONTENT = '本阶段未返回可展示内容。';

function cleanEvent(e: StageEvent): StageEvent {
  const content = typeof e.content === 'string' && e.content.trim() && e.content !== 'undefined' && e.content !== 'null' ? e.content : EMPTY_CONTENT;
  return { ...e, title: e.title?.trim() ? e.title : '阶段事件', content };
}

function shorten(text: string, n = 90): string {
  const flat = text.replace(/\s+/g, ' ').trim();
  const chars = Array.from(flat);
  return chars.length > n ? `${chars.slice(0, n).join('')}...` : flat;
}

export function stageSummary(stage: StageRecord): string {
  const events = stage.events;
  for (let i = events.length - 1; i >= 0; i--) {
    if ((events[i].kind === 'stage_output' || events[i].kind === 'final_output') && events[i].content !== EMPTY_CONTENT) return shorten(events[i].content);
  }
  for (let i = events.length - 1; i >= 0; i--) if (events[i].content && events[i].content !== EMPTY_CONTENT) return shorten(events[i].content);
  return stage.summary?.trim() ? stage.summary : '本阶段暂无摘要。';
}

const finished = (s: StageStatus) => s === 'done' || s === 'error' || s === 'cancelled';

export function mergeStageEvent(stages: StageRecord[], raw: StageEvent): StageRecord[] {
  const event = cleanEvent(raw);
  let list = stages;
  if (event.kind === 'stage_started') {
    list = list.map((s) =>
      s.id !== event.stageId && !KEEP_RUNNING.has(s.id) && (s.status === 'running' || s.status === 'pending')
        ? { ...s, status: 'done' as const, finishedAt: event.timestamp, summary: stageSummary(s) }
        : s,
    );
  }
  let stage = list.find((s) => s.id === event.stageId);
  if (!stage) {
    stage = { id: event.stageId, title: stageLabel(event.stageId) ?? event.title ?? event.stageId, status: 'pending', summary: event.content, events: [], startedAt: event.timestamp };
    list = [...list, stage];
  }
  const events = [...stage.events, event].sort((a, b) => a.timestamp - b.timestamp);
  let status: StageStatus;
  if (event.kind === 'error') status = 'error';
  else if (event.kind === 'stage_output' || event.kind === 'final_output') status = 'done';
  else if (finished(stage.status)) status = stage.status;
  else if (event.kind === 'tool_call' && /待确认|需要确认|approval/i.test(event.content)) status = 'approval_required';
  else status = 'running';
  const next: StageRecord = { ...stage, events, status, startedAt: Math.min(stage.startedAt, event.timestamp) };
  if (event.kind === 'stage_started') next.title = stageLabel(event.stageId) ?? event.title;
  if (['stage_started', 'stage_output', 'final_output', 'error'].includes(event.kind)) next.summary = event.kind === 'stage_started' ? event.content : stageSummary(next);
  if (finished(status) && !finished(stage.status)) next.finishedAt = event.timestamp;
  return list.map((s) => (s.id === stage!.id ? next : s));
}

function readableResult(result: string | undefined): string {
  const r = withoutFrontMatter(result ?? '').trim();
  try {
    const j = JSON.parse(r) as Record<string, unknown>;
    if (j && typeof j === 'object' && typeof j.content === 'string' && j.content.trim() && (Array.isArray(j.items) || Array.isArray(j.searchedNames))) return j.content;
  } catch {
    // not JSON: the text itself is what the tool said
  }
  return r;
}

function sourceRefsOf(event: ToolEvent): SourceRef[] {
  const refs: SourceRef[] = [];
  const sources = event.params?.sources;
  if (Array.isArray(sources)) {
    for (const s of sources) {
      if (typeof s === 'string') {
        const m = /^(.*?)\s*(?:-|\s)\s*(https?:\/\/\S+)$/.exec(s.trim()) ?? (/^(https?:\/\/\S+)$/.exec(s.trim()) ? [s, s.trim(), s.trim()] : null);
        if (m) refs.push({ title: m[1] || m[2], path: m[2], type: 'web' });
      } else if (s && typeof s === 'object') {
        const o = s as Record<string, unknown>;
        const path = String(o.url ?? o.path ?? '');
        if (path) refs.push({ title: String(o.title ?? path), path, type: typeof o.type === 'string' ? o.type : 'web' });
      }
    }
    if (refs.length > 0) return refs;
  }
  try {
    const j = JSON.parse(event.result ?? '') as Record<string, unknown>;
    const list = Array.isArray(j.results)
      ? j.results
      : Array.isArray(j.items)
        ? (j.items as Array<Record<string, unknown>>).flatMap((i) => (Array.isArray(i.results) ? i.results : []))
        : typeof j.url === 'string'
          ? [j]
          : [];
    for (const r of list as Array<Record<string, unknown>>) if (typeof r.url === 'string') refs.push({ title: typeof r.title === 'string' ? r.title : r.url, path: r.url, type: 'web' });
  } catch {
    // a plain-text result names no sources
  }
  return refs;
}

const WEB_TOOLS = new Set(['web_search', 'read_web_page', 'summarize_search_results']);
const ACTION_WORD: Record<string, string> = { call_started: '开始调用', result: '调用完成', approval_required: '等待确认', cancelled: '已取消' };

function stageForTool(name: string): string {
  if (WEB_TOOLS.has(name)) return 'external_search';
  if (/read|context/.test(name)) return 'read_context';
  if (name.includes('skill')) return 'capability_selection';
  if (/web|search/.test(name)) return 'external_search';
  if (/workflow|draft|chapter_/.test(name)) return 'chapter_workflow';
  if (/write|save|modify/.test(name)) return 'write_confirmation';
  return 'react_tools';
}

export function mergeToolEventIntoStages(stages: StageRecord[], event: ToolEvent): StageRecord[] {
  if (event.parentCallId && event.name.startsWith('chapter_')) return stages;
  const params = event.params ?? {};
  let kind = event.name.includes('skill') ? 'skill_used' : WEB_TOOLS.has(event.name) || /web|search/.test(event.name) ? 'web_search' : /read|context/.test(event.name) ? 'read_source' : 'tool_call';
  let title = `${ACTION_WORD[event.type] ?? '调用失败'}：${event.name}`;
  let stageId = stageForTool(event.name);
  if (WEB_TOOLS.has(event.name)) {
    kind = event.type === 'error' ? 'error' : 'web_search';
    title = describeToolCall({ name: event.name, params, result: event.result ?? '', status: statusOfEvent(event.type) });
  } else if (event.name.startsWith('chapter_')) {
    stageId = 'chapter_workflow';
    kind = event.type === 'result' ? 'stage_output' : event.type === 'error' ? 'error' : kind;
    if (typeof params.title === 'string' && params.title) title = params.title;
  }
  const lines = Object.entries(params).map(([k, v]) => `${k}: ${typeof v === 'string' ? v : JSON.stringify(v)}`);
  const content = readableResult(event.result) || event.preview || (lines.length ? lines.join('\n') : '已调用工具。');
  return mergeStageEvent(stages, {
    id: `tool:${event.callId}:${event.type}:${event.timestamp}`,
    stageId,
    kind,
    title,
    content,
    sourceRefs: sourceRefsOf(event),
    toolCallId: event.callId,
    timestamp: event.timestamp,
  });
}

export function orderStages(stages: StageRecord[]): StageRecord[] {
  const hasWorkflow = stages.some((s) => WORKFLOW_STAGES.has(s.id));
  return stages
    .map((s, arrival) => ({ s, arrival }))
    .filter(({ s }) => {
      if (s.id === 'task_understanding') return false;
      if (s.id === 'chapter_workflow' && hasWorkflow) return false;
      if (s.id === 'capability_selection') return s.events.some((e) => e.content && e.content !== EMPTY_CONTENT && !e.content.includes('本次未启用'));
      return true;
    })
    .sort((a, b) => (STAGE_ORDER.get(a.s.id) ?? 999) - (STAGE_ORDER.get(b.s.id) ?? 999) || a.s.startedAt - b.s.startedAt || a.arrival - b.arrival)
    .map(({ s }) => s);
}

export function activeStageId(stages: StageRecord[]): string | null {
  const latest = (status: StageStatus) =>
    stages
      .filter((s) => s.status === status)
      .sort((a, b) => Math.max(b.startedAt, b.events.at(-1)?.timestamp ?? 0) - Math.max(a.startedAt, a.events.at(-1)?.timestamp ?? 0))[0]?.id ?? null;
  return latest('running') ?? latest('approval_required') ?? latest('error');
}

export function closeOpenStages(stages: StageRecord[], status: StageStatus = 'done', time = Date.now()): StageRecord[] {
  return stages.map((s) => (s.status === 'running' || s.status === 'pending' ? { ...s, status, finishedAt: time, summary: stageSummary(s) } : s));
}

// --- descriptions -------------------------------------------------------------------------------------

function firstParam(params: Record<string, unknown>, keys: string[], lastSegment = false): string {
  for (const k of keys) {
    const v = params[k];
    if (typeof v === 'string' && v.trim()) {
      const t = v.trim();
      return lastSegment && k === 'path' ? t.replace(/\\/g, '/').split('/').filter(Boolean).pop() ?? t : t;
    }
  }
  return '';
}

const FIXED: Record<string, string> = {
  list_chapters: '整理资料范围', list_outlines: '整理资料范围', list_memories: '整理资料范围', list_deductions: '整理资料范围',
  route_task: '识别任务意图', load_context: '加载小说上下文', trim_context: '整理上下文长度', run_chapter_workflow: '运行章节工作流',
  chapter_context: '读取章节上下文', chapter_previous_analysis: '分析前情章节', chapter_task_brief: '生成写作任务书', chapter_task_brief_retry: '重新生成写作任务书',
  chapter_draft: '生成章节正文初稿', chapter_expansion: '正文扩写补足', chapter_review: '执行 AI 审稿', chapter_revision: '自动返修章节正文',
  chapter_post_revision_review: '返修后角色一致性复审', chapter_final_polish: '简单审查与修改', chapter_execution_report: '检查章节执行清单',
  chapter_execution_repair: '返修执行清单失败项', chapter_execution_recheck: '复检章节执行清单', chapter_plan_compliance: '检查章节计划履约度',
  chapter_plan_deviation_repair: '返修章节计划偏离点', chapter_plan_deviation_recheck: '复检章节计划履约度', chapter_complete: '完成多任务写作循环',
};

type Quoted = [string, string[], string, string, string]; // tool, keys, open, close, fallback
const QUOTED: Quoted[] = [
  ['read_chapter', ['name', 'title', 'path'], '读取章节《', '》', '读取章节'],
  ['read_outline', ['name', 'title', 'path'], '读取大纲《', '》', '读取大纲'],
  ['read_memory', ['name', 'title', 'path'], '读取记忆「', '」', '读取记忆'],
  ['read_deduction', ['name', 'title', 'path'], '读取推演「', '」', '读取推演'],
  ['read_chat_history', ['conversationTitle', 'conversationId', 'name'], '读取 AI 会话「', '」', '读取 AI 会话'],
  ['read_outline_history', ['conversationTitle', 'conversationId', 'name'], '读取 AI 大纲「', '」', '读取 AI 大纲'],
  ['search_chapters', ['keyword', 'query'], '搜索章节关键词「', '」', '搜索章节资料'],
  ['summarize_search_results', ['query'], '整理「', '」的搜索摘要', '整理搜索结果摘要'],
  ['write_chapter', ['name', 'title', 'path'], '生成章节写入草稿《', '》', '生成章节写入草稿'],
  ['write_memory', ['name', 'title', 'path'], '生成记忆写入草稿「', '」', '生成记忆写入草稿'],
  ['apply_skill', ['skillName', 'skillId', 'name'], '应用技能「', '」', '应用写作技能'],
];

function jsonOf(text: string): Record<string, unknown> | null {
  try {
    const j = JSON.parse(text) as unknown;
    return j && typeof j === 'object' && !Array.isArray(j) ? (j as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function cut80(text: string): string {
  const chars = Array.from(text);
  return chars.length > 80 ? `${chars.slice(0, 80).join('')}…` : text;
}

function describeWebSearch(rec: Pick<ToolCallRecord, 'params' | 'result' | 'status'>): string {
  const q = firstParam(rec.params, ['query', 'keyword', 'q']);
  const j = jsonOf(rec.result ?? '');
  const message = typeof j?.message === 'string' && j.message ? cut80(j.message) : '';
  if (rec.status === 'error' || j?.status === 'error') {
    if (q) return message ? `联网搜索「${q}」失败：${message}` : `联网搜索「${q}」失败`;
    return message ? `联网搜索失败：${message}` : '联网搜索失败';
  }
  if (j?.status === 'not_configured') return q ? `联网搜索「${q}」未执行：未配置外部搜索` : '联网搜索未执行：未配置外部搜索';
  const n = typeof j?.resultCount === 'number' ? j.resultCount : Array.isArray(j?.items) ? (j!.items as Array<Record<string, unknown>>).reduce((s, i) => s + (Array.isArray(i.results) ? i.results.length : 0), 0) : null;
  if (q) return n !== null ? `联网搜索「${q}」（${n} 条来源）` : `联网搜索「${q}」`;
  return n !== null ? `联网搜索（${n} 条来源）` : '联网搜索';
}

function describeWebPage(rec: Pick<ToolCallRecord, 'params' | 'result' | 'status'>): string {
  const j = jsonOf(rec.result ?? '');
  const raw = firstParam(rec.params, ['url', 'href']);
  let target = typeof j?.title === 'string' && j.title ? j.title : '';
  if (!target && raw) {
    try {
      const u = new URL(raw);
      target = `${u.host.replace(/^www\./, '')}${u.pathname.replace(/\/+$/, '')}`;
    } catch {
      target = raw;
    }
  }
  const message = typeof j?.message === 'string' && j.message ? cut80(j.message) : '';
  if (rec.status === 'error' || j?.status === 'error') {
    if (target) return message ? `读取网页「${target}」失败：${message}` : `读取网页「${target}」失败`;
    return message ? `读取网页失败：${message}` : '读取网页失败';
  }
  return target ? `读取网页「${target}」` : '读取网页';
}

export function describeToolCall(rec: Pick<ToolCallRecord, 'name' | 'params' | 'result' | 'status'>): string {
  const params = rec.params ?? {};
  if (rec.name === 'web_search') return describeWebSearch(rec);
  if (rec.name === 'read_web_page') return describeWebPage(rec);
  if (rec.name === 'write_outline_node') {
    const node = firstParam(params, ['nodeTitle']);
    const outline = firstParam(params, ['outlineName', 'name']);
    if (!node) return '生成大纲节点写入草稿';
    return outline ? `生成大纲节点写入草稿「${node}」到「${outline}」` : `生成大纲节点写入草稿「${node}」`;
  }
  const q = QUOTED.find(([name]) => name === rec.name);
  if (q) {
    const v = firstParam(params, q[1], true);
    return v ? `${q[2]}${v}${q[3]}` : q[4];
  }
  return FIXED[rec.name] ?? rec.name;
}

// --- timeline entries -----------------------------------------------------------------------------------

const CHAPTER_GROUP = new Set(['read_chapter']);
const MATERIAL_GROUP = new Set([
  'list_chapters', 'list_outlines', 'list_memories', 'list_deductions', 'read_outline', 'read_memory', 'read_deduction', 'read_chat_history',
  'read_outline_history', 'search_chapters', 'chapter_context', 'chapter_previous_analysis', 'load_context', 'trim_context',
]);

function groupOf(rec: ToolCallRecord): string | null {
  if (rec.status !== 'done' && rec.status !== 'error' && rec.status !== 'cancelled') return null;
  if (CHAPTER_GROUP.has(rec.name)) return '已读取章节';
  if (MATERIAL_GROUP.has(rec.name)) return '已读取资料与记忆';
  return null;
}

export type TimelineEntry = { kind: 'call'; record: ToolCallRecord } | { kind: 'group'; title: string; records: ToolCallRecord[]; durationMs: number };

/** Rows of the timeline: sorted by start, parents hidden, runs of two or more reads of one kind folded. */
export function timelineEntries(records: ToolCallRecord[]): TimelineEntry[] {
  const parents = new Set(records.map((r) => r.parentCallId).filter(Boolean));
  const sorted = records
    .filter((r) => !parents.has(r.id))
    .sort((a, b) => (a.startedAt ? 0 : 1) - (b.startedAt ? 0 : 1) || a.startedAt - b.startedAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const out: TimelineEntry[] = [];
  for (let i = 0; i < sorted.length; ) {
    const g = groupOf(sorted[i]);
    let j = i + 1;
    while (g && j < sorted.length && groupOf(sorted[j]) === g) j++;
    if (g && j - i >= 2) {
      const members = sorted.slice(i, j);
      out.push({ kind: 'group', title: g, records: members, durationMs: members.reduce((s, r) => s + Math.max(0, r.finishedAt - r.startedAt), 0) });
    } else {
      for (let k = i; k < j; k++) out.push({ kind: 'call', record: sorted[k] });
    }
    i = j;
  }
  return out;
}

/** Outline names that two or more writes awaiting approval would write, with their counts. */
export function duplicateOutlineWrites(records: readonly ToolCallRecord[]): Array<{ name: string; count: number }> {
  const counts = new Map<string, number>();
  for (const r of records) {
    if (r.status !== 'approval_required' || r.name !== 'write_outline_node') continue;
    const name = normalizeOutlineName(r.params.outlineName);
    if (name) counts.set(name, (counts.get(name) ?? 0) + 1);
  }
  return [...counts].filter(([, count]) => count >= 2).map(([name, count]) => ({ name, count }));
}

// --- reasoning -------------------------------------------------------------------------------------------

const REASONING_CUES = [
  'thinking process', "let's think", 'let me think', 'analyze', "let's write", 'wait,', 'word count', 'constraints', 'note:', 'check:', 'strategy',
  'i need to', 'i should', 'first,', 'okay,', 'so,', 'now,', 'the user', 'based on', 'according to',
];
const STAGE_HEAD = /^(?:##\s*阶段|阶段\s*\d+(?:\.\d+)*\s*[：:])/;

function looksEnglishReasoning(text: string): boolean {
  const chars = text.replace(/\s/g, '');
  if (!chars) return false;
  const han = (chars.match(/\p{Script=Han}/gu) ?? []).length;
  if (han / Array.from(chars).length > 0.15) return false;
  const lower = text.toLowerCase();
  return REASONING_CUES.filter((c) => lower.includes(c)).length >= 2;
}

function cleanThinking(text: string): string {
  const lines = text.split('\n');
  const out: string[] = [];
  let block: string[] = [];
  const flush = () => {
    const body = block.join('\n');
    if (body.trim() && !looksEnglishReasoning(body)) out.push(body);
    block = [];
  };
  let inStage = false;
  for (const line of lines) {
    if (STAGE_HEAD.test(line.trim())) {
      flush();
      out.push(line);
      inStage = true;
    } else if (!inStage && !line.trim()) {
      flush();
    } else {
      block.push(line);
    }
  }
  flush();
  return out.join('\n').replace(/\n{3,}/g, '\n\n').trim();
}

export function splitReasoning(text: string): { thinking: string; answer: string } {
  const parts: string[] = [];
  let rest = text.replace(/<(think|thinking)>([\s\S]*?)<\/\1>/gi, (_all, _tag, inner: string) => {
    parts.push(inner.trim());
    return '';
  });
  const open = /<(?:think|thinking)>/i.exec(rest);
  if (open) {
    parts.push(rest.slice(open.index + open[0].length).trim());
    rest = rest.slice(0, open.index);
  }
  const close = /<\/(?:think|thinking)>/i.exec(rest);
  if (close) {
    parts.push(rest.slice(0, close.index).trim());
    rest = rest.slice(close.index + close[0].length);
  }
  return { thinking: cleanThinking(parts.filter(Boolean).join('\n\n')), answer: rest.trim() };
}

export function isStagedThinking(text: string): boolean {
  return text.split('\n').some((l) => /^##\s*阶段/.test(l.trim()) || /^阶段\s*\d+(?:\.\d+)*\s*[：:]/.test(l.trim()));
}

/** The title of the box that shows a reply's own reasoning, and its number of stages when staged. */
export function reasoningBoxTitle(text: string, streaming: boolean): { title: string; stages: number } {
  if (!isStagedThinking(text)) return { title: streaming ? '思考中...' : '思考过程', stages: 0 };
  const stages = text.split('\n').filter((l) => STAGE_HEAD.test(l.trim())).length;
  return { title: streaming ? '工作流进行中...' : '工作流阶段', stages };
}

/** Staged thinking keeps its lines; unstaged thinking reads as one paragraph. */
export function displayThinking(text: string): string {
  return isStagedThinking(text) ? text.replace(/\n{3,}/g, '\n\n') : text.replace(/\s*\n\s*/g, '');
}

export const THINKING_TAIL_CHARS = 8000;

/** The last 8,000 characters, starting at a line break when one lies close after the cut. */
export function thinkingTail(text: string): { text: string; cut: boolean } {
  if (text.length <= THINKING_TAIL_CHARS) return { text, cut: false };
  let start = text.length - THINKING_TAIL_CHARS;
  const nl = text.indexOf('\n', start);
  if (nl >= 0 && nl - start <= 240) start = nl + 1;
  return { text: text.slice(start), cut: true };
}
