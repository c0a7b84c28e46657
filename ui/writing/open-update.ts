// The one way for a feature to replace a chapter's body: through the open editor when the chapter
// is open there, else merged into the file with its front matter and heading kept.
import { readFile, writeFileAtomic } from '../project/fs';
import { mergeChapterBody } from './document-text';

type OpenUpdate = (path: string, candidate: string) => Promise<boolean>;
let hook: OpenUpdate | null = null;

/** The mounted preview panel registers itself; the answer unregisters it. */
export function registerOpenUpdate(update: OpenUpdate): () => void {
  hook = update;
  return () => {
    if (hook === update) hook = null;
  };
}

export async function requestOpenUpdate(path: string, candidate: string): Promise<boolean> {
  return hook ? hook(path, candidate) : false;
}

export async function writeChapterBody(path: string, body: string): Promise<void> {
  if (await requestOpenUpdate(path, body)) return;
  const current = await readFile(path);
  await writeFileAtomic(path, mergeChapterBody(current, body));
}
