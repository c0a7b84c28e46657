// ".kavi/outline-chats.json" read back: conversations with only the fields that are still
// well-formed (a stored protocol or request that no longer checks out leaves its message, the
// message stays), run states of conversations that still exist, and a run that was going when the
// program closed marked interrupted. The work is one pass that copies only what it changes.
import { normalizePath } from '../lib/path-utils';
import { RUN_STATUSES, interruptedRun, type RunState, type RunStatus } from '../project/conversation-runs';
import { isNovelGenerationRequest } from './requirements';
import { isRecord, isStoredOutlineDiscussProtocol, isStoredOutlinePlanProtocol } from './protocols';
import type { OutlineChatDocument, OutlineContextSummary, OutlineContextUsage, OutlineConversation, OutlineMessage } from './outline-chat-types';

export const OUTLINE_CHATS_FILE = 'outline-chats.json';

export function outlineChatsPath(projectPath: string): string {
  return `${normalizePath(projectPath).replace(/\/+$/, '')}/.kavi/${OUTLINE_CHATS_FILE}`;
}

export function outlineKaviDir(projectPath: string): string {
  return `${normalizePath(projectPath).replace(/\/+$/, '')}/.kavi`;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** A summary in today's form; `legacy` when it came in an older one and should be written back. */
export function normalizeContextSummary(raw: unknown): { summary: OutlineContextSummary | null; legacy: boolean } {
  if (typeof raw === 'string') return { summary: { text: raw, updatedAt: 0 }, legacy: true };
  if (!isRecord(raw) || typeof raw.text !== 'string') return { summary: null, legacy: false };
  const summary: OutlineContextSummary = { text: raw.text, updatedAt: finite(raw.updatedAt) ? raw.updatedAt : 0 };
  if (typeof raw.dependencyFingerprint === 'string' && raw.dependencyFingerprint) summary.dependencyFingerprint = raw.dependencyFingerprint;
  const legacy = typeof raw.dependencyFingerprint !== 'string' && raw.dependencies !== undefined;
  return { summary, legacy };
}

export function normalizeContextUsage(raw: unknown): OutlineContextUsage | null {
  if (!isRecord(raw)) return null;
  const { windowTokens, totalTokens, measuredAt, estimated, segments } = raw;
  if (!finite(windowTokens) || !finite(totalTokens) || !finite(measuredAt) || typeof estimated !== 'boolean' || !Array.isArray(segments)) return null;
  if (!segments.every((s) => isRecord(s) && typeof s.key === 'string' && finite(s.tokens))) return null;
  return {
    windowTokens: Math.max(1, Math.floor(windowTokens)),
    totalTokens: Math.max(0, Math.floor(totalTokens)),
    segments: (segments as Array<{ key: string; tokens: number }>).map((s) => ({ key: s.key, tokens: Math.max(0, Math.floor(s.tokens)) })),
    measuredAt,
    estimated,
  };
}

function normalizeMessage(raw: Record<string, unknown>): OutlineMessage {
  let m = raw;
  const drop = (field: string) => {
    if (m === raw) m = { ...raw };
    delete m[field];
  };
  if (m.novelGenerationRequest !== undefined && !isNovelGenerationRequest(m.novelGenerationRequest)) drop('novelGenerationRequest');
  if (m.outlinePlanProtocol !== undefined && !isStoredOutlinePlanProtocol(m.outlinePlanProtocol)) drop('outlinePlanProtocol');
  if (m.outlineDiscussProtocol !== undefined && !isStoredOutlineDiscussProtocol(m.outlineDiscussProtocol)) drop('outlineDiscussProtocol');
  const run = m.multiAgentRun;
  if (isRecord(run) && run.resumeablePlan !== undefined) {
    const plan = run.resumeablePlan;
    const resumable = isRecord(plan) && Array.isArray(plan.plan) && Array.isArray(plan.completedResults) && Array.isArray(plan.failedAgentIds) && plan.failedAgentIds.length > 0;
    if (!resumable) {
      const { resumeablePlan: _gone, ...rest } = run;
      if (m === raw) m = { ...raw };
      m.multiAgentRun = rest;
    }
  }
  return m as OutlineMessage;
}

function normalizeConversation(raw: Record<string, unknown>, now: number): { conversation: OutlineConversation; legacy: boolean } | null {
  if (typeof raw.id !== 'string' || !raw.id) return null;
  const createdAt = finite(raw.createdAt) ? raw.createdAt : now;
  const conversation: OutlineConversation = {
    id: raw.id,
    title: typeof raw.title === 'string' ? raw.title : '',
    createdAt,
    updatedAt: finite(raw.updatedAt) ? raw.updatedAt : finite(raw.createdAt) ? raw.createdAt : now,
    messages: Array.isArray(raw.messages) ? raw.messages.filter((m): m is Record<string, unknown> => isRecord(m) && (m.role === 'user' || m.role === 'assistant')).map(normalizeMessage) : [],
  };
  if (typeof raw.modelId === 'string') conversation.modelId = raw.modelId;
  const { summary, legacy } = normalizeContextSummary(raw.contextSummary);
  if (summary) conversation.contextSummary = summary;
  const usage = normalizeContextUsage(raw.lastContextUsage);
  if (usage) conversation.lastContextUsage = usage;
  return { conversation, legacy };
}

/** The document as the store takes it, and whether an older summary form should be written back. */
export function normalizeOutlineChatDocument(raw: unknown, now = Date.now()): { document: OutlineChatDocument; legacy: boolean } {
  const o = isRecord(raw) ? raw : {};
  const conversations: OutlineConversation[] = [];
  const seen = new Set<string>();
  let legacy = false;
  for (const c of Array.isArray(o.conversations) ? o.conversations : []) {
    if (!isRecord(c)) continue;
    const n = normalizeConversation(c, now);
    if (!n || seen.has(n.conversation.id)) continue;
    seen.add(n.conversation.id);
    conversations.push(n.conversation);
    legacy ||= n.legacy;
  }
  const runStates: Record<string, RunState> = {};
  if (isRecord(o.runStates)) {
    for (const [id, st] of Object.entries(o.runStates)) {
      if (!seen.has(id) || !isRecord(st) || !RUN_STATUSES.includes(st.status as RunStatus)) continue;
      if (st.status === 'running') {
        runStates[id] = interruptedRun(now);
        continue;
      }
      const state: RunState = { status: st.status as RunStatus, updatedAt: finite(st.updatedAt) ? st.updatedAt : now };
      if (typeof st.error === 'string') state.error = st.error;
      runStates[id] = state;
    }
  }
  const active = typeof o.activeConversationId === 'string' && seen.has(o.activeConversationId) ? o.activeConversationId : null;
  return { document: { conversations, activeConversationId: active, runStates }, legacy };
}

export function serializeOutlineChatDocument(document: OutlineChatDocument): string {
  return JSON.stringify(document, null, 2);
}

/** The snapshot ids of a surface that some message still points at. */
export function referencedSnapshotIds(conversations: readonly OutlineConversation[], surface: string): string[] {
  const ids = new Set<string>();
  for (const c of conversations) {
    for (const m of c.messages) {
      const s = m.contextHubSnapshot;
      if (s && s.surface === surface && typeof s.id === 'string') ids.add(s.id);
    }
  }
  return [...ids];
}
