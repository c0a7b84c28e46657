// Narrative summaries of the knowledge graph's sizeable communities, kept per member fingerprint in
// ".novel/community-summaries" and embedded so retrieval can offer them as community context.
import { fnv1a64Hex } from '../lib/content-fingerprint';
import { normalizePath } from '../lib/path-utils';
import { DEFAULT_LLM_REQUEST_TIMEOUT_MS } from '../llm/call-helpers';
import { resolveRoleModel, streamChat, type ChatMessage, type LlmConfig } from '../llm';
import { createDirectory, readFile, writeFile } from '../project/fs';
import type { KnowledgeGraphAnswer } from '../project/workspace-services';
import { communityFolder, communityTitle, loadCommunityRecords, type CommunitySummaryRecord } from './community-records';
import { embedPage, isEmbeddingOn, searchByEmbedding, type EmbeddingConfig } from './embedding';

export { communityFolder, communitySummaryPages, communityTitle, loadCommunityRecords, readCommunityRecord, type CommunitySummaryRecord } from './community-records';

export const MIN_COMMUNITY_SUMMARY_NODE_COUNT = 5;
const MIN_SCORE = 0.45;
const MAX_MEMBERS = 10;
const MEMBER_CHARS = 500;

export interface NovelCommunityConfig {
  communitySummaryEnabled?: boolean;
  communitySummaryInterval?: number;
}

export function communityMemberFingerprint(ids: string[]): string {
  return fnv1a64Hex(ids.map((i) => i.trim()).filter(Boolean).sort().join('\u0000'));
}

export function shouldRebuildCommunitySummaries(chapterNumber: number, config: NovelCommunityConfig): boolean {
  if (config.communitySummaryEnabled === false || !(chapterNumber > 0)) return false;
  const interval = config.communitySummaryInterval || 5;
  return chapterNumber % Math.max(1, interval) === 0;
}

const SYSTEM = `你是一位小说编辑助手，擅长分析角色阵营、关系网络和故事结构。请根据给定的图谱社区成员信息，生成一段 200-400 字的叙事摘要，描述这个社区的核心主题、阵营特征、关键关系和重要事件。

要求：
1. 用流畅的叙事语言，不要用列表
2. 突出社区的核心主题和阵营特征
3. 提及关键成员及其关系
4. 涵盖重要事件和冲突
5. 200-400 字，不要超过 400 字`;

function checkAbort(signal?: AbortSignal): void {
  if (!signal?.aborted) return;
  throw signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

type Node = KnowledgeGraphAnswer['nodes'][number];

async function summarise(model: LlmConfig, members: Node[], nodeCount: number, topNodes: string[], signal?: AbortSignal): Promise<string> {
  const lines: string[] = [];
  for (const m of [...members].sort((a, b) => b.linkCount - a.linkCount).slice(0, MAX_MEMBERS)) {
    checkAbort(signal);
    try {
      const text = (await readFile(m.path)).slice(0, MEMBER_CHARS).replace(/\s+/g, ' ').trim();
      lines.push(`【${m.label}】（${m.type}）: ${text}`);
    } catch {
      // An unreadable member is left out.
    }
  }
  const tops = topNodes.join('、');
  if (!lines.length) return `社区：包含 ${nodeCount} 个节点（${tops}），但无法读取节点内容。`;
  const user = `社区规模: ${nodeCount} 个节点\n核心成员: ${tops}\n\n成员详情：\n${lines.join('\n\n')}\n\n请为这个社区生成叙事摘要。`;
  const limit = AbortSignal.timeout(DEFAULT_LLM_REQUEST_TIMEOUT_MS);
  const combined = signal && typeof AbortSignal.any === 'function' ? AbortSignal.any([signal, limit]) : (signal ?? limit);
  let text = '';
  let failure: Error | null = null;
  await streamChat(
    model,
    [
      { role: 'system', content: SYSTEM },
      { role: 'user', content: user },
    ] as ChatMessage[],
    { onToken: (t) => void (text += t), onDone: () => undefined, onError: (e) => void (failure = e) },
    combined,
  );
  if (failure) throw failure;
  return text.trim() || `社区：包含 ${nodeCount} 个节点（${tops}）。`;
}

const running = new Map<string, Promise<void>>();

export function generateCommunitySummaries(
  projectPath: string,
  llmConfig: LlmConfig,
  embedding: EmbeddingConfig,
  graphOf: (projectPath: string) => Promise<KnowledgeGraphAnswer>,
  signal?: AbortSignal,
): Promise<void> {
  const project = normalizePath(projectPath);
  const pending = running.get(project);
  if (pending) return pending;
  const run = runGeneration(project, llmConfig, embedding, graphOf, signal).finally(() => running.delete(project));
  running.set(project, run);
  return run;
}

async function runGeneration(project: string, llmConfig: LlmConfig, embedding: EmbeddingConfig, graphOf: (p: string) => Promise<KnowledgeGraphAnswer>, signal?: AbortSignal): Promise<void> {
  checkAbort(signal);
  const graph = await graphOf(project);
  if (!graph.communities.length) return;
  const byCommunity = new Map<number, Node[]>();
  for (const n of graph.nodes) byCommunity.set(n.community, [...(byCommunity.get(n.community) ?? []), n]);
  const folder = communityFolder(project);
  await createDirectory(folder);
  const stored = new Map((await loadCommunityRecords(project)).map((r) => [r.memberFingerprint, r]));
  const model = resolveRoleModel(llmConfig, null, 'summary');
  for (const c of graph.communities) {
    checkAbort(signal);
    const members = byCommunity.get(c.id) ?? [];
    if (members.length < MIN_COMMUNITY_SUMMARY_NODE_COUNT || c.nodeCount < MIN_COMMUNITY_SUMMARY_NODE_COUNT) continue;
    const fingerprint = communityMemberFingerprint(members.map((m) => m.id));
    if (stored.get(fingerprint)?.summary.trim()) continue;
    try {
      const summary = await summarise(model, members, c.nodeCount, c.topNodes, signal);
      const record: CommunitySummaryRecord = { communityId: c.id, memberFingerprint: fingerprint, memberIds: members.map((m) => m.id), summary, nodeCount: c.nodeCount, topNodes: c.topNodes, generatedAt: new Date().toISOString() };
      await writeFile(`${folder}/${fingerprint}.json`, JSON.stringify(record, null, 2));
      stored.set(fingerprint, record);
      if (isEmbeddingOn(embedding)) {
        try {
          await embedPage(project, `community:${fingerprint}`, communityTitle(record), summary, embedding);
        } catch (err) {
          console.warn(`[CommunitySummary] 向量化社区 ${fingerprint} 失败:`, err);
        }
      }
    } catch (err) {
      if (signal?.aborted) throw err;
      console.warn(`[CommunitySummary] 生成社区 ${fingerprint} 摘要失败:`, err);
    }
  }
}

export async function searchCommunitySummaries(projectPath: string, query: string, embedding: EmbeddingConfig, limit = 3): Promise<string> {
  if (!isEmbeddingOn(embedding)) return '';
  try {
    const pages = await searchByEmbedding(projectPath, query, embedding, 3 * limit);
    const hits = pages
      .filter((p) => p.id.startsWith('community:'))
      .map((p) => ({ p, score: p.matchedChunks.length ? Math.max(...p.matchedChunks.map((c) => c.score)) : p.score }))
      .filter((h) => h.score >= MIN_SCORE)
      .slice(0, limit);
    return hits
      .map(({ p }) => {
        const head = p.matchedChunks[0]?.headingPath;
        const excerpt = p.matchedChunks
          .filter((c) => c.score >= MIN_SCORE)
          .slice(0, 2)
          .map((c) => (c.headingPath ? `${c.headingPath}: ${c.text}` : c.text).replace(/\s+/g, ' '))
          .join('\n')
          .slice(0, 400);
        return `- 【社区摘要${head ? `·${head}` : ''}】: ${excerpt}`;
      })
      .join('\n');
  } catch {
    return '';
  }
}
