// The steps of ingest and sync that belong to the story graph and entity pages, the community
// summaries and the retrieval volume index. That work installs them here when it is present;
// until then each step is skipped.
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

let hooks: StoryGraphHooks = {};

export function setStoryGraphHooks(more: StoryGraphHooks): void {
  hooks = { ...hooks, ...more };
}

export function storyGraphHooks(): StoryGraphHooks {
  return hooks;
}

export function resetStoryGraphHooks(): void {
  hooks = {};
}
