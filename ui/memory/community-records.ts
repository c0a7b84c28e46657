// The stored community summaries in ".novel/community-summaries", one JSON record per member
// fingerprint: read here, below both the summary writer and the embedding index, which keeps their
// vectors through a full rebuild.
import { normalizePath } from '../lib/path-utils';
import { listDirectory, readFile } from '../project/fs';

export interface CommunitySummaryRecord {
  communityId: number;
  memberFingerprint: string;
  memberIds: string[];
  summary: string;
  nodeCount: number;
  topNodes: string[];
  generatedAt: string;
}

export const communityFolder = (projectPath: string) => `${normalizePath(projectPath)}/.novel/community-summaries`;

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export function readCommunityRecord(raw: unknown): CommunitySummaryRecord | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.memberFingerprint !== 'string' || !r.memberFingerprint.trim() || typeof r.summary !== 'string' || !r.summary.trim()) return null;
  const memberIds = texts(r.memberIds);
  return {
    communityId: typeof r.communityId === 'number' ? r.communityId : -1,
    memberFingerprint: r.memberFingerprint,
    memberIds,
    summary: r.summary,
    nodeCount: typeof r.nodeCount === 'number' ? r.nodeCount : memberIds.length,
    topNodes: texts(r.topNodes),
    generatedAt: typeof r.generatedAt === 'string' ? r.generatedAt : '',
  };
}

/** Every valid stored record; unreadable or invalid files are skipped. */
export async function loadCommunityRecords(projectPath: string): Promise<CommunitySummaryRecord[]> {
  let names: string[];
  try {
    names = (await listDirectory(communityFolder(projectPath), { includeHidden: true, maxDepth: 1 })).filter((e) => !e.is_dir && e.name.endsWith('.json')).map((e) => e.path);
  } catch {
    return [];
  }
  const out: CommunitySummaryRecord[] = [];
  for (const path of names) {
    try {
      const r = readCommunityRecord(JSON.parse(await readFile(path)));
      if (r) out.push(r);
    } catch {
      // skipped
    }
  }
  return out;
}

export function communityTitle(r: Pick<CommunitySummaryRecord, 'topNodes' | 'memberFingerprint'>): string {
  return `社区摘要（${r.topNodes[0] || r.memberFingerprint.slice(0, 8)}）`;
}

/** The stored summaries as pages for a full index run, so a rebuild keeps their vectors. */
export async function communitySummaryPages(projectPath: string): Promise<Array<{ id: string; title: string; content: string }>> {
  return (await loadCommunityRecords(projectPath)).map((r) => ({ id: `community:${r.memberFingerprint}`, title: communityTitle(r), content: r.summary }));
}
