// Story frameworks of the story simulation (a premise and a sequence of nodes), their simulation
// results, and the one framework bound to the novel with its nodes spread over chapters; all under
// ".kavi/simulations/". The binding text goes into every writing context. The layout of one
// framework file is in story-framework-file.ts.
import { getFileStem, isPathInside, joinPath, normalizePath } from '../lib/path-utils';
import { createDirectory, deleteFile, fileExists, listDirectory, readFile, writeFileAtomic } from '../project/fs';
import { isSafeFrameworkId, parseStoryFramework, serializeStoryFramework, type StoryFramework, type StoryNode } from './story-framework-file';

export {
  FRAMEWORK_FILE_FORMAT,
  isSafeFrameworkId,
  parseStoryFramework,
  PHASES,
  serializeStoryFramework,
  SIMULATION_MODES,
  type SimulationMode,
  type StoryFramework,
  type StoryNode,
  type StoryPhase,
} from './story-framework-file';

export interface ChapterAllocation {
  nodeIndex: number;
  nodeTitle: string;
  startChapter: number;
  endChapter: number;
}

export interface ActiveBinding {
  frameworkId: string;
  frameworkTitle: string;
  targetChapterCount: number;
  chapterAllocation: ChapterAllocation[];
  boundAt: string;
}

export interface SimulationReport {
  frameworkId?: string;
  mode?: string;
  createdAt?: string;
  recommendation?: string;
  branches?: Array<{ title?: string; probability?: unknown; summary?: string; recommendation?: unknown }>;
  characterAnalyses?: Array<{ name?: string; consistencyScore?: unknown }>;
  [key: string]: unknown;
}

export interface SimulationDraft {
  totalWords?: number;
  chapters?: Array<{ title?: string; correspondingNode?: unknown }>;
  [key: string]: unknown;
}

export interface SimulationResultRecord {
  id: string;
  report: SimulationReport;
  draft: SimulationDraft | null;
  timelineEvents: unknown[];
  agentSnapshot: unknown;
  rumors: unknown[];
  debugTraces: unknown[];
  status: string;
  partialReason: string | null;
  resume: unknown;
}

const root = (projectPath: string) => joinPath(normalizePath(projectPath), '.kavi', 'simulations');

/**
 * Every path the simulation joins from names it was given stays inside ".kavi/simulations": a
 * name with a separator or a ".." segment is refused before anything is read, written or deleted.
 */
export function simulationPath(projectPath: string, ...parts: string[]): string {
  const base = root(projectPath);
  const path = joinPath(base, ...parts);
  const climbs = parts.some((part) => normalizePath(part).split('/').some((seg) => seg === '..' || seg === '.'));
  if (climbs || !isPathInside(path, base) || path === base) throw new Error('推演文件路径不在 .kavi/simulations 之内');
  return path;
}

const frameworksFolder = (p: string) => simulationPath(p, 'frameworks');
const resultsFolder = (p: string, id: string) => simulationPath(p, 'results', requireSafeId(id));
const bindingPath = (p: string) => simulationPath(p, 'bindings', 'active-binding.json');

function requireSafeId(id: string): string {
  if (!isSafeFrameworkId(id)) throw new Error(`框架 ID 不合法：${id}`);
  return id;
}

async function ensureFolders(projectPath: string): Promise<void> {
  await createDirectory(frameworksFolder(projectPath));
  await createDirectory(joinPath(root(projectPath), 'results'));
  await createDirectory(joinPath(root(projectPath), 'bindings'));
}

export async function saveStoryFramework(projectPath: string, framework: StoryFramework): Promise<void> {
  requireSafeId(framework.id);
  await ensureFolders(projectPath);
  await writeFileAtomic(simulationPath(projectPath, 'frameworks', `${framework.id}.md`), serializeStoryFramework(framework));
}

export async function listStoryFrameworks(projectPath: string): Promise<StoryFramework[]> {
  let entries;
  try {
    entries = await listDirectory(frameworksFolder(projectPath), { maxDepth: 1 });
  } catch {
    return [];
  }
  const out: StoryFramework[] = [];
  for (const e of entries) {
    if (e.is_dir || !/\.md$/i.test(e.name)) continue;
    try {
      const stem = getFileStem(e.name);
      const f = parseStoryFramework(await readFile(e.path), stem);
      // The file is what save and delete reach, so a renamed or copied file lists under its own
      // name whatever id its front matter still carries.
      if (f) out.push(isSafeFrameworkId(stem) ? { ...f, id: stem } : f);
    } catch {
      // An unreadable framework file is left out of the list.
    }
  }
  return out.sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
}

async function quietDelete(path: string): Promise<void> {
  try {
    await deleteFile(path);
  } catch {
    // Deleting what is already gone is not a failure.
  }
}

export async function deleteStoryFramework(projectPath: string, id: string): Promise<void> {
  if (!isSafeFrameworkId(id)) return;
  await quietDelete(simulationPath(projectPath, 'frameworks', `${id}.md`));
  let entries;
  try {
    entries = await listDirectory(resultsFolder(projectPath, id), { maxDepth: 1 });
  } catch {
    return;
  }
  for (const e of entries) if (!e.is_dir) await quietDelete(e.path);
}

function resultMarkdown(report: SimulationReport, draft: SimulationDraft | null): string {
  const lines = ['# 推演结果', '', `- 框架ID：${report.frameworkId ?? ''}`, `- 仿真模式：${report.mode ?? ''}`, `- 生成时间：${report.createdAt ?? ''}`, '', '## 推荐', report.recommendation || '（无推荐）', '', '## 分支'];
  for (const b of report.branches ?? []) {
    lines.push(`### ${b.title ?? ''}`, `- 概率：${b.probability ?? ''}`, `- 摘要：${b.summary ?? ''}`);
    if (b.recommendation) lines.push('- 推荐：是');
  }
  lines.push('', '## 角色分析');
  for (const c of report.characterAnalyses ?? []) lines.push(`### ${c.name ?? ''}`, `- 一致性评分：${c.consistencyScore ?? ''}`);
  if (draft) {
    lines.push('', '## 草稿', `- 总字数：${draft.totalWords ?? 0}`);
    for (const ch of draft.chapters ?? []) lines.push(`### ${ch.title ?? ''}（对应节点 ${ch.correspondingNode ?? ''}）`);
  }
  return lines.join('\n');
}

export async function saveSimulationResult(
  projectPath: string,
  frameworkId: string,
  report: SimulationReport,
  draft: SimulationDraft | null,
  timelineEvents: unknown[] | undefined,
  agentSnapshot: unknown,
  rumors: unknown[] | undefined,
  debugTraces: unknown[] | undefined,
  options: { status?: string; partialReason?: string | null; resume?: unknown } = {},
  now: () => number = Date.now,
): Promise<string> {
  requireSafeId(frameworkId);
  await ensureFolders(projectPath);
  const folder = resultsFolder(projectPath, frameworkId);
  await createDirectory(folder);
  // Every save is a new pair: a second save within the same millisecond takes the next free one
  // rather than replacing the first.
  let ms = Math.trunc(now());
  while (await fileExists(simulationPath(projectPath, 'results', frameworkId, `result-${ms}.json`))) ms += 1;
  const id = `result-${ms}`;
  const record = {
    report,
    draft: draft ?? null,
    timelineEvents: timelineEvents ?? [],
    agentSnapshot: agentSnapshot ?? null,
    rumors: rumors ?? [],
    debugTraces: debugTraces ?? [],
    status: options.status ?? 'complete',
    partialReason: options.partialReason ?? null,
    resume: options.resume ?? null,
  };
  await writeFileAtomic(simulationPath(projectPath, 'results', frameworkId, `${id}.json`), JSON.stringify(record, null, 2));
  await writeFileAtomic(simulationPath(projectPath, 'results', frameworkId, `${id}.md`), resultMarkdown(report, draft ?? null));
  return id;
}

export async function listSimulationResults(projectPath: string, frameworkId: string): Promise<SimulationResultRecord[]> {
  if (!isSafeFrameworkId(frameworkId)) return [];
  let entries;
  try {
    entries = await listDirectory(resultsFolder(projectPath, frameworkId), { maxDepth: 1 });
  } catch {
    return [];
  }
  const out: SimulationResultRecord[] = [];
  for (const e of entries) {
    if (e.is_dir || !/\.json$/i.test(e.name)) continue;
    try {
      const r = JSON.parse(await readFile(e.path));
      if (!r || typeof r !== 'object' || !r.report) continue;
      out.push({
        id: e.name.slice(0, -'.json'.length),
        report: r.report,
        draft: r.draft ?? null,
        timelineEvents: Array.isArray(r.timelineEvents) ? r.timelineEvents : [],
        agentSnapshot: r.agentSnapshot ?? null,
        rumors: Array.isArray(r.rumors) ? r.rumors : [],
        debugTraces: Array.isArray(r.debugTraces) ? r.debugTraces : [],
        status: typeof r.status === 'string' ? r.status : 'complete',
        partialReason: r.partialReason ?? null,
        resume: r.resume ?? null,
      });
    } catch {
      // A damaged result file is left out.
    }
  }
  const at = (r: SimulationResultRecord) => String(r.report.createdAt ?? '');
  return out.sort((a, b) => (at(a) < at(b) ? 1 : at(a) > at(b) ? -1 : 0));
}

export async function deleteSimulationResult(projectPath: string, frameworkId: string, resultId: string): Promise<void> {
  if (!isSafeFrameworkId(frameworkId) || !/^[A-Za-z0-9_-]+$/.test(resultId)) return;
  await quietDelete(simulationPath(projectPath, 'results', frameworkId, `${resultId}.json`));
  await quietDelete(simulationPath(projectPath, 'results', frameworkId, `${resultId}.md`));
}

export async function loadActiveBinding(projectPath: string): Promise<ActiveBinding | null> {
  try {
    const b = JSON.parse(await readFile(bindingPath(projectPath)));
    if (!b || typeof b !== 'object' || !b.frameworkId) return null;
    return {
      frameworkId: String(b.frameworkId),
      frameworkTitle: String(b.frameworkTitle ?? ''),
      targetChapterCount: Number(b.targetChapterCount) || 0,
      chapterAllocation: Array.isArray(b.chapterAllocation) ? b.chapterAllocation : [],
      boundAt: String(b.boundAt ?? ''),
    };
  } catch {
    return null;
  }
}

export function allocateChapters(nodes: readonly StoryNode[], targetChapterCount: number): ChapterAllocation[] {
  const ordered = [...nodes].sort((a, b) => a.index - b.index);
  if (ordered.length === 0) return [];
  const count = Math.max(0, Math.floor(targetChapterCount));
  const base = Math.floor(count / ordered.length);
  const extra = count % ordered.length;
  let start = 1;
  return ordered.map((n, k) => {
    const share = base + (k < extra ? 1 : 0);
    const a = { nodeIndex: n.index, nodeTitle: n.title, startChapter: start, endChapter: start + share - 1 };
    start += share;
    return a;
  });
}

export async function bindStoryFramework(projectPath: string, framework: StoryFramework, targetChapterCount: number, now: () => number = Date.now): Promise<ActiveBinding> {
  await ensureFolders(projectPath);
  const binding: ActiveBinding = {
    frameworkId: framework.id,
    frameworkTitle: framework.title,
    targetChapterCount,
    chapterAllocation: allocateChapters(framework.nodes, targetChapterCount),
    boundAt: new Date(now()).toISOString(),
  };
  await writeFileAtomic(bindingPath(projectPath), JSON.stringify(binding, null, 2));
  return binding;
}

export async function clearActiveBinding(projectPath: string): Promise<void> {
  await quietDelete(bindingPath(projectPath));
}

export function renderFrameworkBinding(binding: ActiveBinding, framework: StoryFramework): string {
  const lines = ['# 故事框架绑定', '', `- 框架标题：${framework.title}`, `- 目标章节数：${binding.targetChapterCount}`, '', '## 章节分配'];
  for (const a of binding.chapterAllocation) {
    const range = a.endChapter < a.startChapter ? '无章节分配' : a.startChapter === a.endChapter ? `第${a.startChapter}章` : `第${a.startChapter}-${a.endChapter}章`;
    const node = framework.nodes.find((n) => n.index === a.nodeIndex);
    lines.push(`- ${range} → ${node ? `【${node.phase}】` : ''}${a.nodeTitle}`);
  }
  lines.push('', '## 要求', '- 请严格遵循上述故事框架推进剧情，按章节分配在对应节点完成相应情节。', '- 保持各节点核心冲突与预期结果的连贯性。');
  return lines.join('\n');
}

/** The binding with its framework; null without a binding or once its framework is gone. */
export async function loadBoundFramework(projectPath: string): Promise<{ binding: ActiveBinding; framework: StoryFramework } | null> {
  const binding = await loadActiveBinding(projectPath);
  if (!binding || !isSafeFrameworkId(binding.frameworkId)) return null;
  // Every chat turn asks for the binding: read the one framework file it names, not the folder.
  let text: string;
  try {
    text = await readFile(simulationPath(projectPath, 'frameworks', `${binding.frameworkId}.md`));
  } catch {
    return null;
  }
  const framework = parseStoryFramework(text, binding.frameworkId);
  return framework ? { binding, framework: { ...framework, id: binding.frameworkId } } : null;
}

/** The bound framework as prompt text, "" without a binding or its framework. */
export async function loadFrameworkBindingText(projectPath: string): Promise<string> {
  const bound = await loadBoundFramework(projectPath);
  return bound ? renderFrameworkBinding(bound.binding, bound.framework) : '';
}

// The names the story simulation uses for the same operations.
export const saveFramework = saveStoryFramework;
export const listFrameworks = listStoryFrameworks;
export const deleteFramework = deleteStoryFramework;
export const bindFramework = bindStoryFramework;
export const unbindFramework = clearActiveBinding;

// --- the simulation's run records ------------------------------------------------------------
// The story simulation keeps these in memory while it runs and stores them with a result, an
// agent snapshot or an interview; they live here beside the files that hold them.

export type ActionType = 'evaluate' | 'pushPlot' | 'observe' | 'react' | 'speak' | 'ally' | 'confront' | 'conceal' | 'investigate';
export type Visibility = 'all' | 'target_only' | 'self';
export type RelationType = 'neutral' | 'ally' | 'hostile';

export interface Relationship {
  targetId: string;
  relationType: RelationType;
  sentiment: number;
}

export interface AgentMemory {
  observedEvents: string[];
  knownSecrets: Set<string>;
  sentiments: Map<string, number>;
  recentDecisions: string[];
  rumorCredibility: number;
}

export interface CharacterCognitionView {
  knows: string[];
  doesNotKnow: string[];
}

/** The aura fields the simulation reads; the aura record itself belongs to the soul library. */
export interface SimulationAura {
  id?: string;
  name?: string;
  styleDescription?: string;
  behaviorRules?: string;
  boundaries?: string;
  expressionDna?: string;
  mentalModel?: string;
  decisionHeuristics?: string;
  valueAntiPatterns?: string;
  honestyBoundaries?: string;
  notes?: string;
  [key: string]: unknown;
}

export interface SimulationAgent {
  characterId: string;
  name: string;
  profile: string;
  aura: SimulationAura | null;
  cognition: CharacterCognitionView | null;
  soul: string;
  currentGoal: string;
  emotionalState: string;
  knownFacts: Set<string>;
  relationships: Map<string, Relationship>;
  powerLevel: string;
  memory: AgentMemory;
  knowledgeScope: string[];
  personality: string[];
  speakingStyle: string;
}

export interface EventImpact {
  characterId: string;
  type: 'knowledge' | 'sentiment' | 'relationship';
  detail: string;
}

export interface TimelineEvent {
  id: string;
  round: number;
  nodeIndex: number;
  actorId: string;
  actorName: string;
  actionType: string;
  content: string;
  targetId?: string;
  targetName?: string;
  observableBy: string[];
  impacts: EventImpact[];
  timestamp: string;
}

export interface Rumor {
  id: string;
  content: string;
  distortion: number;
  generation: number;
  parentId?: string;
  spreadBy?: string;
  spreadRound?: number;
  round: number;
  nodeIndex: number;
  sourceId: string | null;
  observableBy: string[];
  believedBy: string[];
  verifiedBy: string[];
  timestamp: string;
}

export interface AgentAction {
  type: string;
  content: string;
  target?: string;
  visibility: Visibility;
  motivation?: string;
  plot_push?: string;
}

export interface SimEvent {
  type: 'node-start' | 'node-complete' | 'agent-action' | 'info';
  timestamp: string;
  node?: StoryNode;
  message?: string;
  timelineEvent?: TimelineEvent;
  agent?: SimulationAgent;
  action?: AgentAction;
  round?: number;
  stateChanges?: string[];
}

export interface EventSummary {
  id: string;
  actorName: string;
  actionType: string;
  content: string;
  round: number;
  nodeIndex: number;
}

export interface DebugTrace {
  id: string;
  type: 'round-plan' | 'event-recorded';
  nodeIndex: number;
  nodeTitle: string;
  round: number;
  strategy?: 'all-agents' | 'subset' | 'none';
  candidateAgents: Array<{ agentId: string; agentName: string }>;
  selectedAgents: Array<{ agentId: string; agentName: string; reason: string }>;
  blackboard: { allAgentCount: number; activeAgentCount: number; totalEventCount: number; publicEventCount: number; rumorCount: number };
  visibilityByAgent: Array<{ agentId: string; agentName: string; visibleEventCount: number; recentEvents: EventSummary[] }>;
  latestEvent?: EventSummary;
  rumors: Rumor[];
  /** In memory only: dropped when a trace is written to a file. */
  activeAgents?: Map<string, SimulationAgent>;
  timestamp: string;
}

export interface SimulationState {
  currentRound: number;
  timelineEvents: TimelineEvent[];
  activeAgents: Map<string, SimulationAgent>;
  worldState: Record<string, unknown>;
  directorEnabled: boolean;
  nextNodeInjectionMap: Map<number, string>;
}

export interface ResumePoint {
  nextNodeIndex: number;
  nextRound: number;
  timelineEvents: TimelineEvent[];
}

export interface SerializedAgent extends Omit<SimulationAgent, 'knownFacts' | 'relationships' | 'memory'> {
  knownFacts: string[];
  relationships: Relationship[];
  memory: {
    observedEvents: string[];
    knownSecrets: string[];
    sentiments: Record<string, number>;
    recentDecisions: string[];
    rumorCredibility: number;
  };
}

export interface AgentSnapshot {
  agents: SerializedAgent[];
  state: {
    currentRound: number;
    timelineEvents: TimelineEvent[];
    activeAgents: Record<string, SerializedAgent>;
    worldState: Record<string, unknown>;
  };
}

export function serializeAgent(agent: SimulationAgent): SerializedAgent {
  return {
    ...agent,
    knownFacts: [...agent.knownFacts],
    relationships: [...agent.relationships.values()].map((r) => ({ ...r })),
    knowledgeScope: [...agent.knowledgeScope],
    personality: [...agent.personality],
    memory: {
      observedEvents: [...agent.memory.observedEvents],
      knownSecrets: [...agent.memory.knownSecrets],
      sentiments: Object.fromEntries(agent.memory.sentiments),
      recentDecisions: [...agent.memory.recentDecisions],
      rumorCredibility: agent.memory.rumorCredibility,
    },
  };
}

const textList = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);

export function deserializeAgent(raw: unknown): SimulationAgent {
  const a = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const m = (a.memory && typeof a.memory === 'object' ? a.memory : {}) as Record<string, unknown>;
  const relationships = new Map<string, Relationship>();
  for (const r of Array.isArray(a.relationships) ? a.relationships : []) {
    if (r && typeof r === 'object' && typeof (r as Relationship).targetId === 'string') relationships.set((r as Relationship).targetId, { ...(r as Relationship) });
  }
  const sentiments = new Map<string, number>();
  if (m.sentiments && typeof m.sentiments === 'object') {
    for (const [k, v] of Object.entries(m.sentiments as Record<string, unknown>)) if (typeof v === 'number') sentiments.set(k, v);
  }
  return {
    characterId: String(a.characterId ?? ''),
    name: String(a.name ?? ''),
    profile: String(a.profile ?? ''),
    aura: (a.aura as SimulationAura | null) ?? null,
    cognition: (a.cognition as CharacterCognitionView | null) ?? null,
    soul: String(a.soul ?? ''),
    currentGoal: String(a.currentGoal ?? ''),
    emotionalState: String(a.emotionalState ?? 'neutral'),
    knownFacts: new Set(textList(a.knownFacts)),
    relationships,
    powerLevel: String(a.powerLevel ?? ''),
    memory: {
      observedEvents: textList(m.observedEvents),
      knownSecrets: new Set(textList(m.knownSecrets)),
      sentiments,
      recentDecisions: textList(m.recentDecisions),
      rumorCredibility: typeof m.rumorCredibility === 'number' ? m.rumorCredibility : 0.5,
    },
    knowledgeScope: textList(a.knowledgeScope),
    personality: textList(a.personality),
    speakingStyle: String(a.speakingStyle ?? ''),
  };
}

export function serializeAgentSnapshot(state: Pick<SimulationState, 'currentRound' | 'timelineEvents' | 'activeAgents' | 'worldState'>, agents: readonly SimulationAgent[]): AgentSnapshot {
  const active: Record<string, SerializedAgent> = {};
  for (const [id, agent] of state.activeAgents) active[id] = serializeAgent(agent);
  return {
    agents: agents.map(serializeAgent),
    state: { currentRound: state.currentRound, timelineEvents: state.timelineEvents.map((e) => ({ ...e })), activeAgents: active, worldState: { ...state.worldState } },
  };
}

export function deserializeAgentSnapshot(snapshot: unknown): { agents: SimulationAgent[]; state: SimulationState } {
  const s = (snapshot && typeof snapshot === 'object' ? snapshot : {}) as Partial<AgentSnapshot>;
  const st = (s.state && typeof s.state === 'object' ? s.state : {}) as Partial<AgentSnapshot['state']>;
  const activeAgents = new Map<string, SimulationAgent>();
  for (const [id, raw] of Object.entries(st.activeAgents ?? {})) activeAgents.set(id, deserializeAgent(raw));
  return {
    agents: (Array.isArray(s.agents) ? s.agents : []).map(deserializeAgent),
    state: {
      currentRound: typeof st.currentRound === 'number' ? st.currentRound : 0,
      timelineEvents: Array.isArray(st.timelineEvents) ? st.timelineEvents : [],
      activeAgents,
      worldState: st.worldState && typeof st.worldState === 'object' ? { ...st.worldState } : {},
      directorEnabled: false,
      nextNodeInjectionMap: new Map(),
    },
  };
}

// --- interviews ------------------------------------------------------------------------------

export interface InterviewMessage {
  id: string;
  role: 'user' | 'agent';
  content: string;
  timestamp: string;
  agentId?: string;
  agentName?: string;
  reasoning_content?: string;
}

export interface InterviewSession {
  agentId: string;
  agentName: string;
  messages: InterviewMessage[];
}

export interface SavedInterview {
  id: string;
  agentName: string;
  frameworkId?: string;
  frameworkTitle?: string;
  createdAt: string;
  updatedAt: string;
  session: InterviewSession;
  agentSnapshot?: AgentSnapshot;
}

const interviewsFolder = (p: string) => simulationPath(p, 'interviews');

/**
 * Writes an interview under the given id, or a new "interview-{ms}" when there is none or it is
 * not a plain name (an id read from a file never picks the path); an earlier file of the same id
 * keeps its creation time.
 */
export async function saveInterview(
  projectPath: string,
  session: InterviewSession,
  options: { frameworkId?: string; frameworkTitle?: string; agentSnapshot?: AgentSnapshot; existingId?: string | null } = {},
  now: () => number = Date.now,
): Promise<string> {
  await createDirectory(interviewsFolder(projectPath));
  let id = options.existingId;
  if (!isSafeFrameworkId(id)) {
    let ms = Math.trunc(now());
    while (await fileExists(simulationPath(projectPath, 'interviews', `interview-${ms}.json`))) ms += 1;
    id = `interview-${ms}`;
  }
  const path = simulationPath(projectPath, 'interviews', `${id}.json`);
  const at = new Date(now()).toISOString();
  let createdAt = at;
  try {
    const earlier = JSON.parse(await readFile(path));
    if (earlier && typeof earlier.createdAt === 'string' && earlier.createdAt) createdAt = earlier.createdAt;
  } catch {
    // No earlier file of this id (or an unreadable one): the interview starts now.
  }
  const record: SavedInterview = {
    id,
    agentName: session.agentName,
    ...(options.frameworkId !== undefined ? { frameworkId: options.frameworkId } : {}),
    ...(options.frameworkTitle !== undefined ? { frameworkTitle: options.frameworkTitle } : {}),
    createdAt,
    updatedAt: at,
    session,
    ...(options.agentSnapshot ? { agentSnapshot: options.agentSnapshot } : {}),
  };
  await writeFileAtomic(path, JSON.stringify(record, null, 2));
  return id;
}

/** Saved interviews, newest update first; the id is always the file's own name. */
export async function listInterviews(projectPath: string): Promise<SavedInterview[]> {
  let entries;
  try {
    entries = await listDirectory(interviewsFolder(projectPath), { maxDepth: 1 });
  } catch {
    return [];
  }
  const out: SavedInterview[] = [];
  for (const e of entries) {
    if (e.is_dir || !/\.json$/i.test(e.name)) continue;
    try {
      const r = JSON.parse(await readFile(e.path));
      if (!r || typeof r !== 'object' || !r.session || typeof r.session !== 'object') continue;
      const stem = e.name.slice(0, -'.json'.length);
      out.push({ ...r, id: isSafeFrameworkId(stem) ? stem : String(r.id ?? stem) });
    } catch {
      // A damaged interview file is left out of the history.
    }
  }
  const at = (r: SavedInterview) => String(r.updatedAt ?? '');
  return out.sort((a, b) => (at(a) < at(b) ? 1 : at(a) > at(b) ? -1 : 0));
}

export async function deleteInterview(projectPath: string, id: string): Promise<void> {
  if (!isSafeFrameworkId(id)) return;
  await quietDelete(simulationPath(projectPath, 'interviews', `${id}.json`));
}

// --- export file names -----------------------------------------------------------------------

const UNSAFE_NAME_CHARS = /[\\/:*?"<>|]/g;
const timePart = (iso: string) => iso.replace(/[:.]/g, '-');
const titlePart = (framework: Pick<StoryFramework, 'title' | 'shortTitle'>) => Array.from((framework.shortTitle || framework.title || '').replace(UNSAFE_NAME_CHARS, '_')).slice(0, 30).join('');

export function reportExportPath(projectPath: string, framework: Pick<StoryFramework, 'title' | 'shortTitle'>, iso: string): string {
  return simulationPath(projectPath, 'exports', `推演报告_${titlePart(framework)}_${timePart(iso)}.md`);
}

export function draftExportPath(projectPath: string, framework: Pick<StoryFramework, 'title' | 'shortTitle'>, iso: string): string {
  return simulationPath(projectPath, 'exports', `故事草稿_${titlePart(framework)}_${timePart(iso)}.md`);
}

export function interviewExportPath(projectPath: string, agentName: string, iso: string): string {
  return simulationPath(projectPath, 'interviews', `${agentName.replace(UNSAFE_NAME_CHARS, '_')}_${timePart(iso)}.md`);
}
