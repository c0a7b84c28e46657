// The shell's panes below the header: the bookshelf while no novel is open; otherwise the directory
// (inline, or a drawer over a scrim when the window is narrow) beside the main pane, which holds
// either the writing workspace (the editor and the AI chat of chapters or outlines) or the view.
import { Suspense, type MutableRefObject } from 'react';
import { useWikiStore } from '../project/wiki-store';
import { directoryComponent, workspacePane } from './area-host';
import { Bookshelf } from './Bookshelf';
import type { BookshelfEntry } from './bookshelf-index';
import { ErrorBoundary } from './ErrorBoundary';
import { UiTestWorkspace } from './UiTestWorkspace';
import { PreloadViewsAfterPaint } from './view-preload';
import { ViewLoading, ViewSwitch } from './ViewSwitch';

export interface DirectoryState {
  exists: boolean;
  drawer: boolean;
  shown: boolean;
  /** Folds the directory away (or closes the drawer). */
  toggle: () => void;
  closeDrawer: () => void;
  frameWidth: number;
}

export interface ShellWorkAreaProps {
  showShelf: boolean;
  activeView: string;
  writingWorkspace: boolean;
  assistantOpen: boolean;
  aiWidth: number | undefined;
  viewportWidth: number;
  onAiWidthChange: (width: number) => void;
  directory: DirectoryState;
  /** Where the directory leaves the way to cancel a running extraction. */
  extractionCancel: MutableRefObject<(() => void) | null>;
  onCreateNovel: () => void;
  onOpenExisting: () => void;
  onSelectProject: (entry: BookshelfEntry) => void;
}

export function ShellWorkArea(props: ShellWorkAreaProps) {
  const { activeView, writingWorkspace, assistantOpen, directory } = props;
  if (props.showShelf) return <Bookshelf onCreate={props.onCreateNovel} onOpenExisting={props.onOpenExisting} onSelectProject={props.onSelectProject} />;

  const Directory = directoryComponent();
  const mode = activeView === 'sources' ? 'outline' : 'chapter';
  const Editor = workspacePane(mode === 'outline' ? 'outlineEditor' : 'chapterEditor');
  const Assistant = workspacePane(mode === 'outline' ? 'outlineAssistant' : 'chapterAssistant');
  const Header = mode === 'outline' ? workspacePane('outlineHeader') : undefined;
  const workspace = (
    <UiTestWorkspace
      mode={mode}
      requestedWidth={props.aiWidth}
      viewportWidth={props.viewportWidth}
      onWidthChange={props.onAiWidthChange}
      assistantOpen={assistantOpen}
      editor={Editor ? <Editor /> : <WorkspaceHint mode={mode} />}
      assistant={Assistant ? <Assistant /> : <div className="kv-view-missing">AI 对话模块暂不可用。</div>}
    />
  );
  const main = writingWorkspace ? (
    <Suspense fallback={<div className="kv-view-loading">正在打开工作区…</div>}>
      {Header ? (
        // The outline header takes its height; the workspace keeps the rest.
        <div className="ui-test-workspace-stack" style={{ display: 'flex', flexDirection: 'column', height: '100%', minHeight: 0 }}>
          <Header />
          {workspace}
        </div>
      ) : (
        workspace
      )}
      <PreloadViewsAfterPaint />
    </Suspense>
  ) : (
    <ViewSwitch />
  );
  return (
    <div className="ui-test-workspace-body">
      {directory.exists && directory.drawer && directory.shown && (
        <button type="button" className="ui-test-scrim" aria-label="关闭目录遮罩" onClick={directory.closeDrawer} />
      )}
      {directory.shown && Directory && (
        <aside
          id="ui-test-directory"
          aria-label="工作区目录"
          className="ui-test-directory"
          data-drawer={directory.drawer ? 'true' : undefined}
          style={directory.drawer ? { width: Math.min(280, directory.frameWidth - 48) } : undefined}
        >
          <Suspense fallback={<ViewLoading />}>
            <Directory
              onUiTestCloseDirectory={directory.toggle}
              onUiTestRegisterCancel={(cancel) => {
                props.extractionCancel.current = cancel;
              }}
            />
          </Suspense>
        </aside>
      )}
      <main className="ui-test-main">
        <ErrorBoundary>{main}</ErrorBoundary>
      </main>
    </div>
  );
}

function WorkspaceHint({ mode }: { mode: 'outline' | 'chapter' }) {
  const file = useWikiStore((s) => s.selectedFile);
  return (
    <div className="kv-view-missing" data-testid="workspace-hint">
      {file ? file.split('/').pop() : mode === 'outline' ? '在左侧目录中选择或新建大纲。' : '在左侧目录中选择或新建章节。'}
    </div>
  );
}
