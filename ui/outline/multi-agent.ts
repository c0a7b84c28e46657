// Multi-agent outline generation: the work split between specialised sub-agents (no write tools)
// that run side by side and answer in structured JSON, merged into one draft. Every failure of the
// plan, the sub-agents or the merge degrades to the single agent; a run that kept some results can
// be resumed. The model calls are passed in, so this module decides only what runs when.
import type { ContextPack } from '../context/context-pack';
import { findBalancedObject } from './protocol-blocks';
import { codeFences } from './save-requests';

export type AgentKind = 'outline' | 'topic' | 'character' | 'setting' | 'foreshadowing';

export const AGENT_KINDS: Readonly<Record<AgentKind, { name: string; duty: string }>> = {
  outline: { name: '大纲 Agent', duty: '负责总纲、主线结构、卷纲和章纲骨架。' },
  topic: { name: '题材 Agent', duty: '负责题材卖点、爽点节奏、频道期待和类型套路。' },
  character: { name: '角色 Agent', duty: '负责主要角色、配角、反派、人物关系和成长线。' },
  setting: { name: '设定 Agent', duty: '负责世界观、势力、地图、规则体系和关键设定。' },
  foreshadowing: { name: '伏笔 Agent', duty: '负责悬念、伏笔、误导信息和回收链路。' },
};
const KIND_ORDER: readonly AgentKind[] = ['outline', 'topic', 'character', 'setting', 'foreshadowing'];

export interface OutlineAgentTask {
  id: string;
  name: string;
  kind: AgentKind;
  dimension: string;
  skillNames: string[];
  taskPrompt: string;
  dependencies: string[];
  priority: number;
  finalReview: boolean;
  writeToolsEnabled: false;
}

export interface WritebackItem { type: string; name: string; content: string; targetFolder: string }
export interface AgentResult {
  agentId: string;
  agentName: string;
  stage: string;
  usedSkills: string[];
  confidence: number;
  summary: string;
  contentMarkdown: string;
  constraints: string[];
  writebackItems: WritebackItem[];
  risks: string[];
  questions: string[];
}

export const LIMITS = { tasks: 5, concurrency: 3, attempts: 2, merged: 48000, slice: 8000 } as const;

const SMALL_EDIT = ['修改', '调整', '改短', '改长', '润色', '改名', '补一句', '删除', '替换'];
const NOT_SMALL = ['完整', '全本', '长篇', '重做', '重新生成', '世界观', '人物关系', '多线', '多卷'];

export function isSmallLocalEdit(task: string): boolean {
  const t = task.trim();
  return [...t].length <= 40 && SMALL_EDIT.some((w) => t.includes(w)) && !NOT_SMALL.some((w) => t.includes(w));
}

export function skillKind(name: string): AgentKind {
  const n = name.toLowerCase();
  if (['outline', 'story-', 'goal', 'protagonist', 'worldbuilding-outline'].some((w) => n.includes(w))) return 'outline';
  if (['male-', 'female-', 'rule-', 'zhihu', 'family', 'farming', 'western', 'entertainment'].some((w) => n.includes(w))) return 'topic';
  if (['character', 'relationship', 'supporting-cast'].some((w) => n.includes(w))) return 'character';
  if (['foreshadow', 'suspense'].some((w) => n.includes(w))) return 'foreshadowing';
  return 'setting';
}

function task(kind: AgentKind, skills: string[], priority: number, over: Partial<OutlineAgentTask> = {}): OutlineAgentTask {
  const name = AGENT_KINDS[kind].name;
  return {
    id: `${kind}-agent`,
    name,
    kind,
    dimension: name.replace(/ Agent$/, ''),
    skillNames: skills,
    taskPrompt: '',
    dependencies: [],
    priority,
    finalReview: false,
    writeToolsEnabled: false,
    ...over,
  };
}

export function planOutlineAgentsStatic(input: { preferredSkills: readonly string[]; taskPrompt: string; maxConcurrency?: number }): OutlineAgentTask[] {
  const skills = input.preferredSkills.filter((s) => s.trim() !== '');
  if (isSmallLocalEdit(input.taskPrompt)) return [task('outline', skills.slice(0, 2), 1, { dimension: '局部调整' })];
  if (skills.length === 0) return [];
  const groups = new Map<AgentKind, string[]>();
  for (const s of skills) groups.set(skillKind(s), [...(groups.get(skillKind(s)) ?? []), s]);
  const present = KIND_ORDER.filter((k) => groups.has(k));
  return present.map((k, i) => task(k, groups.get(k)!, 5 - i));
}

export const clampConcurrency = (n: number | undefined): number => Math.min(LIMITS.concurrency, Math.max(1, Math.floor(n ?? LIMITS.concurrency) || 1));

export function validateAgentTaskGraph(tasks: readonly OutlineAgentTask[]): { ok: boolean; errors: string[] } {
  const errors: string[] = [];
  if (tasks.length === 0) errors.push('任务图不能为空');
  if (tasks.length > LIMITS.tasks) errors.push('任务数量不能超过 5');
  const ids = new Set<string>();
  for (const t of tasks) {
    if (!t.id.trim()) errors.push('Agent ID 不能为空');
    else if (ids.has(t.id)) errors.push(`Agent ID 重复：${t.id}`);
    ids.add(t.id);
  }
  for (const t of tasks) {
    for (const d of t.dependencies) {
      if (d === t.id) errors.push(`Agent 不能依赖自身：${t.id}`);
      else if (!ids.has(d)) errors.push(`依赖不存在：${t.id} -> ${d}`);
    }
  }
  // a cycle: some tasks can never be ordered once self-references and unknown ids are set aside
  const pending = new Map(tasks.map((t) => [t.id, t.dependencies.filter((d) => d !== t.id && ids.has(d))]));
  let moved = true;
  while (moved) {
    moved = false;
    for (const [id, deps] of pending) {
      if (deps.every((d) => !pending.has(d))) {
        pending.delete(id);
        moved = true;
      }
    }
  }
  if (pending.size > 0) errors.push('任务依赖存在循环');
  return { ok: errors.length === 0, errors };
}

export function subAgentTaskPrompt(t: OutlineAgentTask, userTask: string): string {
  const template = {
    agent_id: `${t.kind}-agent`,
    agent_name: t.name,
    stage: t.kind,
    used_skills: t.skillNames,
    confidence: 0.8,
    summary: '一句话总结本 Agent 结论',
    content_markdown: '## 本 Agent 负责内容\n这里写可合并的大纲内容',
    constraints: [],
    writeback_items: [],
    risks: [],
    questions: [],
  };
  return [
    `你是${t.name}。`,
    t.taskPrompt || AGENT_KINDS[t.kind].duty,
    '请只处理自己负责的维度，不要写入文件。',
    `原始任务：${userTask}`,
    `本 Agent 使用 Skill：${t.skillNames.join('、')}`,
    '输出必须是一个 JSON 对象，不要输出 Markdown 代码围栏或解释说明。',
    'JSON 字段模板：',
    JSON.stringify(template, null, 2),
  ].join('\n');
}

export interface PlannerSkill { name: string; description?: string; stages?: readonly string[]; kind?: string }

export function buildAgentPlannerPrompt(input: { userTask: string; projectSummary: string; existingModules: readonly string[]; missingModules?: string; skills: readonly PlannerSkill[] }): string {
  const example = {
    tasks: [
      { id: 'outline-agent', name: '大纲 Agent', dimension: '主线结构', skillNames: input.skills.slice(0, 1).map((s) => s.name), taskPrompt: '梳理主线与卷结构', dependencies: [], priority: 5, finalReview: false },
    ],
  };
  return [
    '你是 AI 大纲多 Agent 动态规划器。只输出 JSON，不要输出解释。',
    '规则：',
    '1. 根据用户任务、项目现状和全部可用 Skill 规划相互独立的子任务，不要套用固定分类。',
    '2. 最多 5 个 Agent，最多同时运行 3 个 Agent。',
    '3. 简单的局部修改只规划 1 个 Agent。',
    '4. 最终审校任务必须依赖它要审校的任务。',
    '5. 每个任务包含 id、中文 name、dimension、skillNames、taskPrompt、dependencies、priority、finalReview。',
    '6. 依赖失败时下游任务仍会运行，taskPrompt 必须能容忍缺失的维度。',
    '',
    '## 用户任务',
    input.userTask,
    '',
    '## 项目摘要',
    input.projectSummary,
    '',
    '## 已有模块',
    input.existingModules.length > 0 ? input.existingModules.join('\n') : '当前项目尚无可识别的大纲模块',
    '',
    '## 缺失模块',
    input.missingModules || '请根据用户任务、已有模块和项目摘要识别缺失模块',
    '',
    '## 全部可用 Skill',
    ...input.skills.flatMap((s) => [
      `- 名称：${s.name}`,
      `  用途：${s.description?.trim() || '未说明'}`,
      `  阶段：${s.stages && s.stages.length > 0 ? s.stages.join('、') : '未标注'}`,
      `  类型：${s.kind?.trim() || '未标注'}`,
    ]),
    '',
    '输出格式：',
    JSON.stringify(example, null, 2),
  ].join('\n');
}

function kindOfDimension(d: string): AgentKind {
  if (['人物', '角色', '关系'].some((w) => d.includes(w))) return 'character';
  if (['伏笔', '悬念'].some((w) => d.includes(w))) return 'foreshadowing';
  if (['题材', '主题', '卖点'].some((w) => d.includes(w))) return 'topic';
  if (['设定', '世界', '势力', '地理', '体系'].some((w) => d.includes(w))) return 'setting';
  return 'outline';
}

/** The first balanced object or array in a text, string-aware. */
function firstJsonValue(text: string): string | null {
  const o = text.indexOf('{');
  const a = text.indexOf('[');
  if (a >= 0 && (o < 0 || a < o)) {
    let depth = 0;
    let inString = false;
    for (let i = a; i < text.length; i++) {
      const ch = text[i];
      if (inString) {
        if (ch === '\\') i++;
        else if (ch === '"') inString = false;
      } else if (ch === '"') inString = true;
      else if (ch === '[' || ch === '{') depth++;
      else if (ch === ']' || ch === '}') {
        depth--;
        if (depth === 0) return text.slice(a, i + 1);
      }
    }
    return null;
  }
  if (o < 0) return null;
  const span = findBalancedObject(text, o);
  return span ? text.slice(span.start, span.end) : null;
}

const texts = (v: unknown): string[] | null => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string').map((x) => x.trim()).filter((x) => x !== '') : null);

export type PlanResult = { ok: true; plan: OutlineAgentTask[] } | { ok: false; error: string };

export function parseAgentPlan(reply: string, knownSkills: readonly string[], userTask: string): PlanResult {
  const fenced = /^\s*```[^\n]*\n([\s\S]*?)\n?```\s*$/.exec(reply);
  const text = fenced ? fenced[1] : reply;
  const json = firstJsonValue(text);
  if (!json) return { ok: false, error: '规划器未返回 JSON 对象' };
  let parsed: unknown;
  try {
    parsed = JSON.parse(json);
  } catch (e) {
    return { ok: false, error: `规划 JSON 解析失败：${e instanceof Error ? e.message : String(e)}` };
  }
  const list = Array.isArray(parsed) ? parsed : typeof parsed === 'object' && parsed !== null && Array.isArray((parsed as Record<string, unknown>).tasks) ? ((parsed as Record<string, unknown>).tasks as unknown[]) : null;
  if (!list) return { ok: false, error: '规划 JSON 缺少 tasks 数组' };
  const plan: OutlineAgentTask[] = [];
  for (let i = 0; i < list.length; i++) {
    const raw = list[i];
    if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return { ok: false, error: `第 ${i + 1} 个任务不是对象` };
    const o = raw as Record<string, unknown>;
    const pick = (...keys: string[]) => {
      for (const k of keys) if (typeof o[k] === 'string' && (o[k] as string).trim()) return (o[k] as string).trim();
      return '';
    };
    const id = pick('id');
    const name = pick('name', 'agent_name');
    const dimension = pick('dimension', 'work_dimension');
    const taskPrompt = pick('taskPrompt', 'task_prompt');
    if (!id || !name || !dimension || !taskPrompt) return { ok: false, error: `第 ${i + 1} 个任务缺少 id、name、dimension 或 taskPrompt` };
    const skillNames = texts(o.skillNames ?? o.skill_names) ?? [];
    const unknown = skillNames.find((s) => !knownSkills.includes(s));
    if (unknown) return { ok: false, error: `规划使用了不存在的 Skill：${unknown}` };
    const priority = typeof o.priority === 'number' && Number.isFinite(o.priority) ? o.priority : list.length - i;
    const review = o.finalReview ?? o.final_review;
    plan.push({
      id,
      name,
      kind: kindOfDimension(dimension),
      dimension,
      skillNames,
      taskPrompt,
      dependencies: texts(o.dependencies ?? o.depends_on) ?? [],
      priority,
      finalReview: review === true || review === 'true',
      writeToolsEnabled: false,
    });
  }
  const graph = validateAgentTaskGraph(plan);
  if (!graph.ok) return { ok: false, error: graph.errors.join('；') };
  if (isSmallLocalEdit(userTask) && plan.length > 1) return { ok: false, error: '简单局部任务只能规划 1 个 Agent' };
  return { ok: true, plan };
}

const RESULT_FIELDS = ['agent_id', 'agent_name', 'stage', 'used_skills', 'confidence', 'summary', 'content_markdown', 'constraints', 'writeback_items', 'risks', 'questions'] as const;
const CAMEL: Readonly<Record<(typeof RESULT_FIELDS)[number], string>> = {
  agent_id: 'agentId',
  agent_name: 'agentName',
  stage: 'stage',
  used_skills: 'usedSkills',
  confidence: 'confidence',
  summary: 'summary',
  content_markdown: 'contentMarkdown',
  constraints: 'constraints',
  writeback_items: 'writebackItems',
  risks: 'risks',
  questions: 'questions',
};

function structured(text: string): { ok: true; result: AgentResult } | { ok: false; error: string } {
  const fence = codeFences(text)[0];
  const t = text.trim();
  const json = fence ? fence.body : t.startsWith('{') ? t : t.includes('{') ? t.slice(t.indexOf('{'), t.lastIndexOf('}') + 1) : t;
  let parsed: unknown;
  try {
    parsed = JSON.parse(json);
  } catch (e) {
    if (!/^\s*[{[]/.test(json)) return { ok: false, error: '结构化输出必须是 JSON 对象。' };
    return { ok: false, error: `结构化输出 JSON 解析失败：${e instanceof Error ? e.message : String(e)}` };
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return { ok: false, error: '结构化输出必须是 JSON 对象。' };
  const o = parsed as Record<string, unknown>;
  const value = (k: (typeof RESULT_FIELDS)[number]) => o[k] ?? o[CAMEL[k]];
  // Lists may be empty (the template itself asks for empty lists); a field is missing only when
  // absent, null, or an empty text.
  const missing = RESULT_FIELDS.filter((k) => {
    const v = value(k);
    return v === undefined || v === null || (typeof v === 'string' && v.trim() === '');
  });
  if (missing.length > 0) return { ok: false, error: `子 Agent 输出缺少必要字段：${missing.join('、')}` };
  const str = (v: unknown) => (typeof v === 'string' ? v.trim() : String(v ?? ''));
  const items = Array.isArray(value('writeback_items')) ? (value('writeback_items') as unknown[]) : [];
  return {
    ok: true,
    result: {
      agentId: str(value('agent_id')),
      agentName: str(value('agent_name')),
      stage: str(value('stage')),
      usedSkills: texts(value('used_skills')) ?? [],
      confidence: Number(value('confidence')) || 0,
      summary: str(value('summary')),
      contentMarkdown: str(value('content_markdown')),
      constraints: texts(value('constraints')) ?? [],
      writebackItems: items
        .filter((x): x is Record<string, unknown> => typeof x === 'object' && x !== null)
        .map((x) => ({ type: str(x.type), name: str(x.name), content: str(x.content), targetFolder: str(x.target_folder ?? x.targetFolder) })),
      risks: texts(value('risks')) ?? [],
      questions: texts(value('questions')) ?? [],
    },
  };
}

export type ReadResult = { ok: true; result: AgentResult } | { ok: false; error: string };

/** A sub-agent's reply as a result: structured JSON, else its text as a Markdown result. */
export function readAgentResult(reply: string, t: OutlineAgentTask): ReadResult {
  const text = reply.trim();
  if (!text) return { ok: false, error: `子 Agent 未返回内容：${t.name}。请重试结构化输出。` };
  const parsed = structured(text);
  if (parsed.ok) return parsed;
  const lines = text.split('\n').map((l) => l.replace(/^#+\s*/, '').trim()).filter((l) => l !== '');
  const summary = [...lines.slice(0, 2).join('；')].slice(0, 120).join('');
  return {
    ok: true,
    result: {
      agentId: t.id,
      agentName: t.name,
      stage: t.dimension || t.kind,
      usedSkills: t.skillNames,
      confidence: 0.55,
      summary: summary || '已输出本 Agent 负责内容。',
      contentMarkdown: text,
      constraints: [],
      writebackItems: [],
      risks: [`子 Agent 未按结构化 JSON 协议输出，已按 Markdown 内容容错接入：${parsed.error}`],
      questions: [],
    },
  };
}

/** A task's prompt with what its dependencies concluded, and what they failed to deliver. */
export function promptWithDependencies(base: string, t: OutlineAgentTask, plan: readonly OutlineAgentTask[], done: ReadonlyMap<string, AgentResult>, failed: ReadonlyMap<string, string>): string {
  const label = (id: string) => {
    const d = plan.find((x) => x.id === id);
    return d?.dimension || d?.name || id;
  };
  const ok = t.dependencies.filter((d) => done.has(d));
  const bad = t.dependencies.filter((d) => failed.has(d));
  const parts = [base];
  if (ok.length > 0) {
    parts.push('', '## 上游依赖结论');
    for (const d of ok) {
      const r = done.get(d)!;
      parts.push(`### ${label(d)}`, `结论：${r.summary}`);
      if (r.constraints.length > 0) parts.push(`约束：${r.constraints.join('；')}`);
      parts.push(r.contentMarkdown);
    }
  }
  if (bad.length > 0) parts.push('', '## 缺失依赖风险', ...bad.map((d) => `- ${label(d)}：${failed.get(d)}`));
  return parts.join('\n');
}

export type SchedulerEvent =
  | { type: 'waiting' | 'ready'; id: string }
  | { type: 'running'; id: string; attempt: 1 }
  | { type: 'retrying'; id: string; attempt: 2; error: string }
  | { type: 'completed'; id: string; result: AgentResult }
  | { type: 'failed'; id: string; error: string };

export interface ScheduleInput {
  plan: readonly OutlineAgentTask[];
  maxConcurrency?: number;
  /** The prompt to send for a task, given what its dependencies produced. */
  promptFor: (t: OutlineAgentTask, done: ReadonlyMap<string, AgentResult>, failed: ReadonlyMap<string, string>) => string;
  runSubAgent: (t: OutlineAgentTask, prompt: string) => Promise<string>;
  onEvent?: (e: SchedulerEvent) => void;
  /** Results already in hand (resume): their tasks count as done and do not run. */
  completed?: ReadonlyMap<string, AgentResult>;
  isCurrent?: () => boolean;
}

export class RunAborted extends Error {
  constructor() {
    super('aborted');
  }
}

async function runOne(t: OutlineAgentTask, prompt: string, input: ScheduleInput): Promise<{ ok: true; result: AgentResult } | { ok: false; error: string }> {
  let error = '';
  for (let attempt = 1; attempt <= LIMITS.attempts; attempt++) {
    if (attempt === 1) input.onEvent?.({ type: 'running', id: t.id, attempt: 1 });
    else input.onEvent?.({ type: 'retrying', id: t.id, attempt: 2, error });
    try {
      const read = readAgentResult(await input.runSubAgent(t, prompt), t);
      if (read.ok) return read;
      error = read.error;
    } catch (e) {
      if (e instanceof RunAborted) throw e;
      error = e instanceof Error ? e.message : String(e);
    }
  }
  return { ok: false, error };
}

/** Runs the graph: results by task id and errors by task id. */
export async function scheduleAgentTasks(input: ScheduleInput): Promise<{ done: Map<string, AgentResult>; failed: Map<string, string> }> {
  const limit = clampConcurrency(input.maxConcurrency);
  const done = new Map(input.completed ?? []);
  const failed = new Map<string, string>();
  const started = new Set<string>(done.keys());
  const order = new Map(input.plan.map((t, i) => [t.id, i]));
  const running = new Map<string, Promise<void>>();
  const settled = (id: string) => done.has(id) || failed.has(id);
  for (const t of input.plan) if (!started.has(t.id)) input.onEvent?.({ type: 'waiting', id: t.id });
  for (;;) {
    if (input.isCurrent && !input.isCurrent()) throw new RunAborted();
    const ready = input.plan
      .filter((t) => !started.has(t.id) && t.dependencies.every(settled))
      .sort((a, b) => b.priority - a.priority || order.get(a.id)! - order.get(b.id)!);
    for (const t of ready) {
      if (running.size >= limit) break;
      started.add(t.id);
      input.onEvent?.({ type: 'ready', id: t.id });
      const prompt = input.promptFor(t, done, failed);
      const p = runOne(t, prompt, input).then((out) => {
        running.delete(t.id);
        if (out.ok) {
          done.set(t.id, out.result);
          input.onEvent?.({ type: 'completed', id: t.id, result: out.result });
        } else {
          failed.set(t.id, out.error);
          input.onEvent?.({ type: 'failed', id: t.id, error: out.error });
        }
      });
      running.set(t.id, p);
    }
    if (running.size === 0) break;
    await Promise.race(running.values());
  }
  for (const t of input.plan) {
    if (started.has(t.id)) continue;
    const unmet = t.dependencies.filter((d) => !settled(d));
    const error = `依赖未满足：${unmet.length > 0 ? unmet.join('、') : '未知依赖'}`;
    failed.set(t.id, error);
    input.onEvent?.({ type: 'failed', id: t.id, error });
  }
  return { done, failed };
}

/** The merge agent's input: one block per result, in plan order, within the size limit. */
export function mergeBlocks(results: readonly AgentResult[]): string {
  const blocks = results.map((r) => {
    const lines = [`## ${r.agentName}`, `摘要：${r.summary}`, `置信度：${r.confidence}`];
    if (r.constraints.length > 0) lines.push(`约束：${r.constraints.join('；')}`);
    lines.push(`冲突与风险：${r.risks.length > 0 ? r.risks.join('；') : '无'}`);
    if (r.questions.length > 0) lines.push(`待确认问题：${r.questions.join('；')}`);
    if (r.writebackItems.length > 0) {
      lines.push('## 写回项');
      for (const w of r.writebackItems) lines.push(`### ${w.name || w.type || '未命名写回'}`, `类型：${w.type}`, `目标：${w.targetFolder}`, w.content);
    }
    lines.push(r.contentMarkdown);
    return lines.filter((l) => l.trim() !== '').join('\n');
  });
  const all = blocks.join('\n\n');
  if (all.length <= LIMITS.merged) return all;
  const kept: string[] = [];
  let size = 0;
  for (const b of blocks) {
    const add = (kept.length > 0 ? 2 : 0) + b.length;
    if (kept.length > 0 && size + add > LIMITS.merged) break;
    kept.push(b);
    size += add;
  }
  return kept.join('\n\n');
}

export function mergePrompt(userText: string, blocks: string): string {
  return ['请合并以下 AI 大纲子 Agent 结果，解决冲突并输出最终大纲草稿。', '', '## 原始用户需求', userText, '', '## 子 Agent 结构化结果', blocks].join('\n');
}

export interface ResumeablePlan { plan: OutlineAgentTask[]; completedResults: AgentResult[]; failedAgentIds: string[] }

export interface WorkflowOutcome {
  mode: 'multi-agent' | 'single-agent-fallback';
  finalText: string;
  successfulAgents: AgentResult[];
  failedAgents: Array<{ id: string; name: string; error: string }>;
  fallbackReason?: string;
  failureDetails: string[];
  resumeablePlan?: ResumeablePlan;
}

export interface WorkflowInput extends Omit<ScheduleInput, 'promptFor' | 'completed'> {
  userTask: string;
  mergeResults: (results: readonly AgentResult[]) => Promise<string>;
  runSingleAgentFallback?: (reason: string) => Promise<string>;
  onMerge?: (phase: 'running' | 'done' | 'error', detail: string) => void;
}

const describeError = (e: unknown) => (e instanceof Error ? e.message : String(e));

async function finish(input: WorkflowInput, done: Map<string, AgentResult>, failed: Map<string, string>, resume: boolean): Promise<WorkflowOutcome> {
  const successful = input.plan.filter((t) => done.has(t.id)).map((t) => done.get(t.id)!);
  const failedAgents = input.plan.filter((t) => failed.has(t.id)).map((t) => ({ id: t.id, name: t.name, error: failed.get(t.id)! }));
  const details = failedAgents.map((f) => `${f.name}：${f.error}`);
  const fallback = async (reason: string, extra: string[] = []): Promise<WorkflowOutcome> => {
    const failureDetails = [...details, ...extra];
    const resumeablePlan = successful.length > 0 ? { plan: [...input.plan], completedResults: successful, failedAgentIds: failedAgents.map((f) => f.id) } : undefined;
    if (resume) return { mode: 'single-agent-fallback', finalText: '', successfulAgents: successful, failedAgents, fallbackReason: reason, failureDetails, resumeablePlan };
    const finalText = input.runSingleAgentFallback ? await input.runSingleAgentFallback(reason) : '';
    return { mode: 'single-agent-fallback', finalText, successfulAgents: successful, failedAgents, fallbackReason: reason, failureDetails, resumeablePlan };
  };
  if (successful.length === 0) return fallback(resume ? '续传后仍无成功结果。' : '多 Agent 没有任何成功结果，已降级为单 Agent。');
  input.onMerge?.('running', `正在合并 ${successful.length} 个子 Agent 结果。`);
  let merged: string;
  try {
    merged = await input.mergeResults(successful);
  } catch (e) {
    if (e instanceof RunAborted) throw e;
    const message = describeError(e);
    input.onMerge?.('error', message);
    return fallback(`合并 Agent 失败：${message}`, [`合并 Agent：${message}`]);
  }
  input.onMerge?.('done', '合并完成，已输出最终大纲草稿。');
  return { mode: 'multi-agent', finalText: merged, successfulAgents: successful, failedAgents, failureDetails: details };
}

export async function runOutlineMultiAgentWorkflow(input: WorkflowInput): Promise<WorkflowOutcome> {
  const graph = validateAgentTaskGraph(input.plan);
  if (!graph.ok) {
    const reason = `多 Agent 规划失败：${graph.errors.join('；')}`;
    const finalText = input.runSingleAgentFallback ? await input.runSingleAgentFallback(reason) : '';
    return { mode: 'single-agent-fallback', finalText, successfulAgents: [], failedAgents: [], fallbackReason: reason, failureDetails: graph.errors };
  }
  const { done, failed } = await scheduleAgentTasks({
    ...input,
    promptFor: (t, d, f) => promptWithDependencies(subAgentTaskPrompt(t, input.userTask), t, input.plan, d, f),
  });
  return finish(input, done, failed, false);
}

/** Re-runs only the failed tasks of a kept plan and merges everything; never falls back. */
export async function resumeOutlineMultiAgentWorkflow(input: WorkflowInput & { completedResults: readonly AgentResult[]; failedAgentIds: readonly string[] }): Promise<WorkflowOutcome> {
  const completed = new Map<string, AgentResult>();
  for (const r of input.completedResults) {
    const t = input.plan.find((x) => x.id === r.agentId || x.name === r.agentName);
    if (t && !input.failedAgentIds.includes(t.id)) completed.set(t.id, r);
  }
  const rerun = input.plan.filter((t) => input.failedAgentIds.includes(t.id));
  if (rerun.length === 0) return finish(input, completed, new Map(), true);
  const { done, failed } = await scheduleAgentTasks({
    ...input,
    completed,
    promptFor: (t, d, f) => promptWithDependencies(subAgentTaskPrompt(t, input.userTask), t, input.plan, d, f),
  });
  return finish(input, done, failed, true);
}

const SLICE_SECTIONS: Readonly<Record<AgentKind, readonly string[]>> = {
  outline: ['最近摘要', '世界硬规则', '伏笔状态'],
  topic: ['核心设定', '世界硬规则', '故事时间线'],
  setting: ['核心设定', '世界硬规则', '故事时间线'],
  character: ['角色当前状态', '角色认知', '角色气质', '最近摘要'],
  foreshadowing: ['伏笔状态', '故事时间线', '最近摘要', '必须避免'],
};
const SLICE_ALWAYS = ['本轮任务', '作品灵魂', '主线大纲'];

/** The context pack's texts under the titles the slices pick them by. */
export function agentContextSections(pack: Readonly<ContextPack>): Record<string, string> {
  return {
    本轮任务: pack.task,
    作品灵魂: pack.soulDoc,
    主线大纲: pack.projectOutline?.trim() ? pack.projectOutline : pack.outline,
    最近摘要: (pack.recentSummaries ?? []).slice(-3).join('\n'),
    世界硬规则: pack.canonRules,
    伏笔状态: pack.foreshadowingStates,
    核心设定: pack.relatedSettings,
    故事时间线: pack.timeline,
    角色当前状态: pack.characterStates,
    角色认知: pack.cognitionStates,
    角色气质: pack.characterAuras,
    必须避免: pack.mustAvoid,
  };
}
const SLICE_MARK = '[局部上下文已压缩]';

/**
 * The part of the context pack a sub-agent of one kind needs, by section title; over the limit
 * the head and the tail are kept around a mark, so both the task and the latest state survive.
 */
export function agentContextSlice(kind: AgentKind, sections: Readonly<Record<string, string>>): string {
  const text = [...SLICE_ALWAYS, ...SLICE_SECTIONS[kind]]
    .filter((title) => (sections[title] ?? '').trim() !== '')
    .map((title) => `## ${title}\n${sections[title].trim()}`)
    .join('\n\n');
  if (text.length <= LIMITS.slice) return text;
  const head = Math.ceil(0.65 * (LIMITS.slice - 14));
  const tail = LIMITS.slice - 14 - head;
  return `${text.slice(0, head)}\n\n${SLICE_MARK}\n\n${text.slice(text.length - tail)}`;
}
