// The steps of ingest and sync that belong to the story graph and entity pages, the community
// summaries and the retrieval volume index. That work installs them here for as long as the page's
// memory area is mounted; without them each step is skipped.
import { pageState } from '../lib/scope';
import type { ChapterSnapshot } from './snapshot';

export interface StoryGraphHooks {
  /** Writes the snapshot's entity pages; answers the paths written. */
  writeEntityPages?: (projectPath: string, snapshot: ChapterSnapshot) => Promise<string[]>;
  /** Writes the patch-field blocks of an ingest into entity pages; answers the paths written. */
  writePatchFieldPages?: (projectPath: string, patch: unknown) => Promise<string[]>;
  clearGraphCache?: () => void;
  /** Community summaries after a first ingest of chapter `chapterNumber`, when their rule fires. */
  communitySummaries?: (projectPath: string, chapterNumber: number, signal?: AbortSignal) => Promise<void> | null;
  updateVolumeIndex?: (projectPath: string, snapshot: ChapterSnapshot, entry: { filePath: string; sourceHash: string }) => Promise<void>;
}

/** The steps installed in this page: none until the story graph's work installs its own. */
const installed = pageState('story graph steps', () => ({ hooks: {} as StoryGraphHooks }));

/** Installs steps for the page; the answer takes back those of them still in place. */
export function setStoryGraphHooks(more: StoryGraphHooks): () => void {
  const page = installed();
  page.hooks = { ...page.hooks, ...more };
  return () => {
    const left: Record<string, unknown> = { ...page.hooks };
    for (const [key, step] of Object.entries(more)) if (left[key] === step) delete left[key];
    page.hooks = left as StoryGraphHooks;
  };
}

/** The steps in place now; a run that read them keeps those it read. */
export function storyGraphHooks(): StoryGraphHooks {
  return installed().hooks;
}
