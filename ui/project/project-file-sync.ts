// What remains of the project file sync: nothing starts it any more, but leaving a project stops
// whatever an older page state may still hold and tells the back end to stop its watcher.
import { create } from 'zustand';
import { invoke } from '../platform';

interface FileSyncTaskState {
  tasks: unknown[];
  running: boolean;
  lastError: string | null;
}

export const useProjectFileSyncStore = create<FileSyncTaskState>(() => ({ tasks: [], running: false, lastError: null }));

let generation = 0;
let subscriptions: Array<() => void> = [];
let timer: ReturnType<typeof setTimeout> | null = null;
const pendingPaths = new Set<string>();
const ownWrites = new Set<string>();

export function projectFileSyncGeneration(): number {
  return generation;
}

export async function stopProjectFileSync(): Promise<void> {
  generation += 1;
  for (const unsubscribe of subscriptions) unsubscribe();
  subscriptions = [];
  if (timer !== null) clearTimeout(timer);
  timer = null;
  pendingPaths.clear();
  ownWrites.clear();
  useProjectFileSyncStore.setState({ tasks: [], running: false, lastError: null });
  try {
    await invoke<null>('stop_project_file_watcher');
  } catch {
    // The watcher is inert; a failed stop changes nothing.
  }
}
