// The outline documents joined to the open project: templates and the volume skeleton digest
// loaded whenever the project changes, the chapter batch series with its draft file, and the
// completers and checks that save detection runs on a volume or chapter outline reply.
import { createDirectory, deleteFile, readFile, subscribeProjectFileMutations, writeFileAtomic } from '../project/fs';
import { ChapterBatchFlow, completeChapterSaveRequest, type BatchEnv, type DraftFs } from './chapter-batches';
import { crossCheckAgainstVolumes, extractChapterOutlineData, validateChapterOutline } from './chapter-outline';
import { CHAPTER_PLACEHOLDERS } from './chapter-outline-html';
import {
  completeVolumeSaveRequest,
  currentChapterTemplate,
  currentVolumeTemplate,
  loadChapterOutlineTemplate,
  loadVolumeOutlineTemplate,
  loadVolumeSkeletonDigest,
  savedVolumeOutlines,
} from './outline-templates';
import type { OutlineSaveRequest } from './save-requests';
import { extractVolumeOutlineData, validateVolumeOutline } from './volume-outline';

export const projectDraftFs: DraftFs = {
  read: readFile,
  write: writeFileAtomic,
  remove: deleteFile,
  mkdir: createDirectory,
};

let loadedFor: string | null = null;
let loading: Promise<void> = Promise.resolve();
let watching = false;

// A volume saved (or removed) in this session changes the digest at once, and an edited project
// template is used from the next reply on, without waiting for the project to change.
function watchOutlineFiles(): void {
  if (watching) return;
  watching = true;
  subscribeProjectFileMutations(({ path }) => {
    const p = path.replace(/\\/g, '/');
    if (!loadedFor) return;
    if (/\/wiki\/outlines\/卷纲\/[^/]+\.json$/i.test(p)) void refreshVolumeDigest(loadedFor);
    else if (/\/\.kavi\/(卷纲|章纲)模板\.html$/.test(p)) void loadOutlineDocuments(loadedFor, true);
  });
}

/** Loads both templates and the skeleton digest once per project; later calls wait for it. */
export function loadOutlineDocuments(projectPath: string | null, force = false): Promise<void> {
  if (!projectPath) return loading;
  watchOutlineFiles();
  if (loadedFor === projectPath && !force) return loading;
  loadedFor = projectPath;
  loading = Promise.all([
    loadVolumeOutlineTemplate(projectPath),
    loadChapterOutlineTemplate(projectPath, CHAPTER_PLACEHOLDERS),
    loadVolumeSkeletonDigest(projectPath),
  ]).then(
    () => undefined,
    () => undefined, // each loader falls back on its own; a failure leaves the built-in pages
  );
  return loading;
}

/** A save that wrote nothing may have been the first volume companion: read the digest again. */
export function refreshVolumeDigest(projectPath: string | null): Promise<void> {
  if (!projectPath) return Promise.resolve();
  return loadVolumeSkeletonDigest(projectPath).then(
    () => undefined,
    () => undefined,
  );
}

/** Both completers in one: each leaves requests of other types alone. */
export function completeOutlineDocument(request: OutlineSaveRequest, reply: string): OutlineSaveRequest {
  return completeChapterSaveRequest(completeVolumeSaveRequest(request, reply, currentVolumeTemplate()), reply, currentChapterTemplate());
}

export function volumeProblems(reply: string, request: OutlineSaveRequest): string[] {
  return validateVolumeOutline(extractVolumeOutlineData(reply), request.content).problems;
}

export function chapterProblems(reply: string): string[] {
  const data = extractChapterOutlineData(reply);
  const own = validateChapterOutline(data).problems;
  return data ? [...own, ...crossCheckAgainstVolumes(data, savedVolumeOutlines())] : own;
}

let flow: ChapterBatchFlow | null = null;

export function chapterBatchFlow(env: Omit<BatchEnv, 'fs' | 'template' | 'volumes'>): ChapterBatchFlow {
  flow ??= new ChapterBatchFlow({ ...env, fs: projectDraftFs, template: currentChapterTemplate, volumes: savedVolumeOutlines });
  return flow;
}
