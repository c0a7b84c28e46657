// The open novel's Context Hub made ready for the next chat turn while the writer is not sending:
// its file versions, stamps and the small sources a turn's text does not change, loaded once the
// chat opens (or another novel opens with it open), so the send's request waits for none of it. A
// turn still refreshes before it composes: what changed since is seen by the turn itself. An edit
// does not set off another warm-up: a save of the chapter being written reads nothing but its own
// file. With the chat closed nothing is prepared.
import { backgroundTask } from '../../lib/background-task';
import { chapterNumberOfFile } from '../../project/chapter-naming';
import { useWikiStore } from '../../project/wiki-store';

export interface HubWarmDeps {
  warm: (projectPath: string, chapterNumber: number | undefined) => Promise<void>;
  chapterOf: (selectedFile: string) => Promise<number | undefined>;
  idle: () => Promise<void>;
}

const defaultDeps: HubWarmDeps = {
  // The Hub's code comes with the first warm-up, not with the page's start.
  warm: (projectPath, chapterNumber) => import('../../context').then((m) => m.getContextHub(projectPath).warm(chapterNumber)),
  chapterOf: chapterNumberOfFile,
  idle: backgroundTask,
};

/**
 * Makes the open novel's Context Hub ready when the chat opens, or another novel opens with it
 * open, for the chapter open in the editor then. One warm-up at a time; another asked for while
 * one runs follows it. Returns the stop.
 */
export function keepContextHubWarm(deps: HubWarmDeps = defaultDeps): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running = false;
  let again = false;
  let stopped = false;

  const run = async () => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await deps.idle();
        const s = useWikiStore.getState();
        const project = s.project?.path;
        if (stopped || !project || !s.novelMode || !s.chatExpanded) break;
        const chapter = s.selectedFile ? await deps.chapterOf(s.selectedFile).catch(() => undefined) : undefined;
        if (stopped || useWikiStore.getState().project?.path !== project) break;
        await deps.warm(project, chapter).catch((e) => console.warn('[Context Hub] 预备对话资料失败，下一轮对话时再做：', e));
      } while (again && !stopped);
    } finally {
      running = false;
    }
  };
  const soon = (delay: number) => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      void run();
    }, delay);
  };

  const open = () => {
    const s = useWikiStore.getState();
    return !!s.project?.path && s.chatExpanded;
  };
  if (open()) soon(0);
  const offWiki = useWikiStore.subscribe((s, prev) => {
    if (open() && (s.project?.path !== prev.project?.path || s.novelMode !== prev.novelMode || !prev.chatExpanded)) soon(0);
  });
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    offWiki();
  };
}
