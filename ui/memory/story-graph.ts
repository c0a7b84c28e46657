// Installs the story-graph steps into chapter ingest and snapshot sync: entity pages, the field
// blocks of an ingest patch, the retrieval graph cache and the retrieval volume index.
import { normalizePath } from '../lib/path-utils';
import type { LlmConfig } from '../llm';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices } from '../project/workspace-services';
import { generateCommunitySummaries, shouldRebuildCommunitySummaries } from './community-summaries';
import type { EmbeddingConfig } from './embedding';
import { findChapterPath } from '../project/chapter-naming';
import { readFile } from '../project/fs';
import { writeEntityPagesFromSnapshot, writePatchFieldPages } from './entity-pages';
import { clearGraphCache } from './graph-relevance';
import { buildSourceHash } from './ingest';
import { RetrievalVolumeIndex } from './retrieval-index';
import type { ChapterSnapshot } from './snapshot';
import { listSnapshots, loadSnapshot } from './snapshot-store';
import { setStoryGraphHooks } from './story-graph-hooks';

/**
 * The first update of a project without "retrieval/index.md" builds the whole index from the stored
 * chapter snapshots, so the index exists from then on and is kept by every later ingest.
 */
export async function updateVolumeIndex(projectPath: string, snapshot: ChapterSnapshot, entry: { filePath: string; sourceHash: string }): Promise<void> {
  const project = normalizePath(projectPath);
  const index = new RetrievalVolumeIndex(project);
  if (!(await index.hasIndex())) {
    const snapshots: ChapterSnapshot[] = [];
    for (const n of await listSnapshots(project)) {
      if (n < 1) continue;
      const s = n === snapshot.chapterNumber ? snapshot : await loadSnapshot(project, n);
      if (s) snapshots.push(s);
    }
    if (!snapshots.some((s) => s.chapterNumber === snapshot.chapterNumber)) snapshots.push(snapshot);
    snapshots.sort((a, b) => a.chapterNumber - b.chapterNumber);
    const paths = new Map<number, string | null>();
    for (const s of snapshots) paths.set(s.chapterNumber, s.chapterNumber === snapshot.chapterNumber ? null : await findChapterPath(project, s.chapterNumber));
    const relative = (p: string | null | undefined) => (p && p.startsWith(`${project}/`) ? p.slice(project.length + 1) : (p ?? ''));
    await index.buildFromSnapshots(
      snapshots,
      (s) => (s.chapterNumber === snapshot.chapterNumber ? entry.filePath : relative(paths.get(s.chapterNumber))),
      async (s) => {
        if (s.chapterNumber === snapshot.chapterNumber) return entry.sourceHash;
        const p = paths.get(s.chapterNumber);
        return p ? readFile(p).then(buildSourceHash, () => '') : '';
      },
    );
  }
  await index.updateChapterEntry(snapshot.chapterNumber, snapshot, entry);
}

/** Runs only where the knowledge graph is offered and the chapter fits the interval. */
export function communitySummariesAfterIngest(projectPath: string, chapterNumber: number, signal?: AbortSignal): Promise<void> | null {
  const graphOf = workspaceServices().getKnowledgeGraph;
  const store = useWikiStore.getState();
  if (!graphOf || !shouldRebuildCommunitySummaries(chapterNumber, store.novelConfig as object)) return null;
  return generateCommunitySummaries(projectPath, store.llmConfig as unknown as LlmConfig, store.embeddingConfig as EmbeddingConfig, graphOf, signal);
}

/** Puts the story graph's steps into ingest and sync; the answer takes them out again. */
export function installStoryGraph(): () => void {
  return setStoryGraphHooks({
    writeEntityPages: writeEntityPagesFromSnapshot,
    writePatchFieldPages: (projectPath, patch) => writePatchFieldPages(projectPath, patch as Parameters<typeof writePatchFieldPages>[1]),
    clearGraphCache,
    updateVolumeIndex,
    communitySummaries: communitySummariesAfterIngest,
  });
}
