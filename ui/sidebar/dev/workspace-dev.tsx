// A page for the end-to-end tests of the project workspace: the sidebar, the knowledge tree and the
// trash panel over a real project served by kavi-serve. Built only by the tests, never shipped.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { createProject, openProject } from '../../project/fs';
import { refreshProjectFileTree } from '../../project/file-tree-refresh';
import { SidebarPanel } from '../SidebarPanel';
import { moveToProjectTrash } from '../../project/trash';
import { useWikiStore } from '../../project/wiki-store';

async function activate(record: { id: string; name: string; path: string }) {
  useWikiStore.getState().setProject(record);
  await refreshProjectFileTree(record.path, { bumpDataVersion: true });
  return record;
}

const hooks = {
  createProject: async (name: string, parent: string) => activate(await createProject(name, parent)),
  openProject: async (path: string) => activate(await openProject(path)),
  refresh: async () => {
    const p = useWikiStore.getState().project;
    if (p) await refreshProjectFileTree(p.path, { bumpDataVersion: true });
  },
  moveToProjectTrash,
};
(window as unknown as { __workspace: typeof hooks }).__workspace = hooks;

function WikiFolders() {
  const tree = useWikiStore((s) => s.fileTree);
  const wiki = tree.find((e) => e.is_dir && /\/wiki$/.test(e.path));
  return (
    <ul aria-label="知识库文件夹">
      {(wiki?.children ?? []).filter((e) => e.is_dir).map((e) => (
        <li key={e.path}>{e.name}</li>
      ))}
    </ul>
  );
}

function Page() {
  const view = useWikiStore((s) => s.activeView);
  const selected = useWikiStore((s) => s.selectedFile);
  return (
    <main>
      <nav aria-label="视图">
        {['wiki', 'sources', 'trash'].map((v) => (
          <button key={v} type="button" aria-current={view === v ? 'page' : undefined} onClick={() => void useWikiStore.getState().setActiveView(v)}>
            {v}
          </button>
        ))}
      </nav>
      <p data-testid="selected-file">{selected ?? ''}</p>
      <WikiFolders />
      <SidebarPanel />
    </main>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);
