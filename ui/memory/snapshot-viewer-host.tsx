// Opens the snapshot viewer over whatever view asked for it: one modal at a time, drawn into its
// own root so any area can open it through the services table.
import { createRoot, type Root } from 'react-dom/client';
import { useWikiStore } from '../project/wiki-store';
import { SnapshotViewer } from './SnapshotViewer';

let root: Root | null = null;
let host: HTMLElement | null = null;

function close(): void {
  root?.unmount();
  root = null;
  host?.remove();
  host = null;
  useWikiStore.getState().bumpDataVersion();
}

export function openSnapshotViewer(chapterNumber: number): void {
  const project = useWikiStore.getState().project;
  if (!project) return;
  close();
  host = document.createElement('div');
  host.className = 'kv-snapshot-viewer-host';
  document.body.appendChild(host);
  root = createRoot(host);
  root.render(<SnapshotViewer key={`${project.path}:${chapterNumber}`} projectPath={project.path} chapterNumber={chapterNumber} onClose={close} />);
}
