// A novel made as the shelf's 新建小说 makes it (the folder, the project, the template's documents,
// the output language), called from Node through the back end instead of clicked through the
// dialog: a smoke run spends two seconds a novel in the dialog's page on a loaded machine, and the
// benchmarks measure what the novel holds afterwards, not its creation. `opened` also records it as
// the last novel opened, as the dialog's open does, so a page loaded next reopens it. The app state
// is written before this answers, so a page or window started next reads it whole.
import { createNovel } from '../ui/shell/new-novel';
import { setTransport } from '../ui/platform';
import { createLoopbackTransport } from '../ui/platform/loopback';
import { flushAppStateStore, type OpenProjectRecord } from '../ui/project/fs';
import { saveLastProject } from '../ui/project/project-store';
import type { Served } from '../e2e/serve';

export async function createNovelDirect(served: Served, name: string, folder: string, opts: { opened?: boolean } = {}): Promise<OpenProjectRecord> {
  setTransport(createLoopbackTransport(served.token, served.origin));
  const project = await createNovel(name, folder, null);
  if (opts.opened) await saveLastProject(project);
  await flushAppStateStore();
  return project;
}
