// The directory aside: for the two writing views the project's chapter or outline list with search,
// creation and (when the import services are present) document imports; for the trash view the
// trash panel; for other views the side panel their area registers.
import { Suspense, useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import { Button } from '../lib/ui/button';
import { Input } from '../lib/ui/form';
import { normalizeComparablePath } from '../lib/path-utils';
import { catalogueUpToDate, chapterEntries } from '../project/catalogue';
import { chapterFileName, nextChapterNumber, slugifyFileName } from '../project/chapter-naming';
import { nameTitle } from '../project/page-facts';
import { createDirectory, writeFile } from '../project/fs';
import { loadProjectTree } from '../project/project-tree';
import { KnowledgeTree, type CreationRequest, type PendingPage } from './KnowledgeTree';
import { CollapseIcon, ExtractIcon, ImportIcon, PlusIcon, SearchIcon } from './icons';
import { freePath } from './knowledge-tree-model';
import { ImportQuestionDialog } from './ImportQuestionDialog';
import { SidebarMenu as Menu } from './SidebarMenu';
import { TrashPanel } from './TrashPanel';
import { useDocumentImports } from './use-document-imports';
import type { DirectoryProps } from '../project/area';
import { sidePanelFor, sidePanelsVersion, subscribeSidePanels } from '../project/side-panels';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices, type ReferenceItem } from '../project/workspace-services';

export type SidebarTab = 'knowledge' | 'files';

const OWN_PANEL_VIEWS = new Set([
  'storySimulation',
  'graph',
  'soul',
  'skillLibrary',
  'writingSkillLibrary',
  'skillFavorites',
  'reviewCenter',
  'bookAnalysis',
  'search',
]);


export function tabFor(view: string, selectedFile: string | null): SidebarTab {
  if (view === 'wiki') return 'knowledge';
  if (view === 'sources') return 'files';
  return (selectedFile ?? '').replace(/\\/g, '/').includes('/wiki/outlines/') ? 'files' : 'knowledge';
}

export type SidebarPanelProps = DirectoryProps;

type FormKind = 'outline' | 'volume' | 'folder';

/** The chapters' titles from the catalogue (a page without one by its file name), reading no chapter. */
async function existingChapterTitles(projectPath: string): Promise<Set<string>> {
  const data = await catalogueUpToDate(projectPath).catch(() => null);
  return new Set(data ? chapterEntries(data).map((e) => (e.unreadable ? nameTitle(e.rel) : e.title)) : []);
}

function useServices() {
  return useSyncExternalStore(subscribeWorkspaceServices, workspaceServices, workspaceServices);
}

export function SidebarPanel({ onUiTestCloseDirectory, onUiTestRegisterCancel }: SidebarPanelProps) {
  const activeView = useWikiStore((s) => s.activeView);
  const selectedFile = useWikiStore((s) => s.selectedFile);
  const project = useWikiStore((s) => s.project);
  const novelMode = useWikiStore((s) => s.novelMode);
  const services = useServices();
  useSyncExternalStore(subscribeSidePanels, sidePanelsVersion, sidePanelsVersion);
  const tab = tabFor(activeView, selectedFile);
  const [refresh, setRefresh] = useState(0);
  const [search, setSearch] = useState('');
  const [form, setForm] = useState<{ kind: FormKind; parent?: string } | null>(null);
  const [formText, setFormText] = useState('');
  const [busy, setBusy] = useState(false);
  const [pending, setPending] = useState<PendingPage[]>([]);
  // The bulk-extraction panel of each tab; every opening starts again at its confirm question.
  const [bulk, setBulk] = useState({ chapter: false, outline: false });

  useEffect(() => setSearch(''), [activeView]);
  // Leaving a tab folds its bulk-extraction panel, so coming back does not ask again unbidden.
  useEffect(() => setBulk({ chapter: false, outline: false }), [tab]);
  useEffect(() => {
    if (!form) return;
    if (tab === 'knowledge' && form.kind !== 'volume') setForm(null);
    if (tab === 'files' && form.kind === 'volume') setForm(null);
  }, [tab, form]);

  const projectPath = project ? normalizeComparablePath(project.path) : null;

  const afterChange = useCallback(async (root: string, select?: string) => {
    const store = useWikiStore.getState();
    try {
      store.setFileTree(await loadProjectTree(root));
    } catch (err) {
      console.error('[SidebarPanel] refresh failed:', err);
    }
    store.bumpDataVersion();
    setRefresh((n) => n + 1);
    if (select) store.setSelectedFile(select);
  }, []);

  const { importing, question, answer, importChapters, importOutlines } = useDocumentImports({ projectPath, services, afterChange, onRegisterCancel: onUiTestRegisterCancel });

  const addPending = (page: PendingPage) => setPending((list) => [page, ...list.filter((p) => p.path !== page.path)]);

  const createChapter = async (parent?: string) => {
    if (!projectPath) return;
    setBusy(true);
    try {
      const chapters = `${projectPath}/wiki/chapters`;
      const folder = parent ?? chapters;
      await createDirectory(chapters).catch(() => undefined);
      await createDirectory(folder).catch(() => undefined);
      const titles = await existingChapterTitles(projectPath);
      let number = await nextChapterNumber(projectPath);
      while (titles.has(`第${number}章`)) number += 1;
      const title = `第${number}章`;
      const path = await freePath(folder, chapterFileName(title, number));
      const text = ['---', 'type: chapter', `title: "${title}"`, `chapter_number: ${number}`, 'chapter_status: draft', '---', '', `# ${title}`, ''].join('\n');
      await writeFile(path, text);
      addPending({ path, title, type: 'chapter', tags: [] });
      await afterChange(projectPath, path);
    } catch (err) {
      console.error('[SidebarPanel] auto chapter create failed:', err);
    } finally {
      setBusy(false);
    }
  };

  const request = (r: CreationRequest) => {
    if (r.kind === 'chapter') void createChapter(r.parent);
    else {
      setForm({ kind: r.kind, parent: r.parent });
      setFormText('');
    }
  };

  const submitForm = async () => {
    if (!form || !projectPath) return;
    const text = formText.trim();
    if (!text) return;
    setBusy(true);
    try {
      if (form.kind === 'outline') {
        const outlines = `${projectPath}/wiki/outlines`;
        const folder = form.parent ?? outlines;
        await createDirectory(outlines).catch(() => undefined);
        await createDirectory(folder).catch(() => undefined);
        const path = await freePath(folder, `${slugifyFileName(text)}.md`);
        const body = services.outlineDocumentText ? services.outlineDocumentText(text, '') : `# ${text}\n`;
        await writeFile(path, body);
        addPending({ path, title: text, type: 'outline', tags: [] });
        await afterChange(projectPath, path);
      } else {
        const folder = form.parent ?? `${projectPath}/wiki/${form.kind === 'volume' ? 'chapters' : 'outlines'}`;
        await createDirectory(folder).catch(() => undefined);
        await createDirectory(`${folder}/${slugifyFileName(text)}`);
        await afterChange(projectPath);
      }
      setForm(null);
    } catch (err) {
      console.error('[SidebarPanel] create failed:', err);
    } finally {
      setBusy(false);
    }
  };

  if (activeView === 'trash') return <TrashPanel />;
  if (OWN_PANEL_VIEWS.has(activeView)) {
    const Panel = sidePanelFor(activeView);
    return Panel ? <Panel /> : null;
  }
  const lintPanel = sidePanelFor('lint');
  if (activeView === 'lint' && novelMode && lintPanel) {
    const Panel = lintPanel;
    return <Panel />;
  }

  const chapterTab = tab === 'knowledge';
  const noun = chapterTab ? '章节' : '大纲';
  const canImport = chapterTab ? !!services.importChapterFiles : !!(services.importOutlineFiles || services.importOutlineFolder);
  const sendToChat = services.sendToChat ? (item: ReferenceItem) => (services.sendToChat!([item]), useWikiStore.getState().setChatExpanded(true)) : undefined;
  const sendToOutline = services.sendToOutlineChat
    ? (item: ReferenceItem) => {
        services.sendToOutlineChat!([item]);
        void useWikiStore.getState().setActiveView('sources');
      }
    : undefined;

  const bulkKind = chapterTab ? 'chapter' : 'outline';
  const bulkLabel = chapterTab ? '一键提取' : '批量大纲提取';
  const BulkConfirm = services.BulkExtractionConfirm;
  const bulkOpen = bulk[bulkKind];

  return (
    <aside className="kv-sidebar-panel" aria-label={chapterTab ? '章节列表' : '大纲列表'}>
      <header className="kv-sidebar-head">
        <h2>{chapterTab ? '章节列表' : '大纲列表'}</h2>
        <div className="kv-sidebar-tools">
          <Menu
            label="新建"
            icon={<PlusIcon />}
            disabled={busy || importing}
            items={
              chapterTab
                ? [
                    { label: '新建章节', run: () => (setSearch(''), void createChapter()) },
                    { label: '新建卷', run: () => request({ kind: 'volume' }) },
                  ]
                : [
                    { label: '新建大纲', run: () => (setSearch(''), request({ kind: 'outline' })) },
                    { label: '新建文件夹', run: () => request({ kind: 'folder' }) },
                  ]
            }
          />
          {canImport && (
            <Menu
              label="导入"
              icon={<ImportIcon />}
              busyLabel="处理中"
              disabled={busy || importing}
              items={[
                { label: '导入文件', run: () => void (chapterTab ? importChapters(false) : importOutlines(false)) },
                { label: '导入文件夹', run: () => void (chapterTab ? importChapters(true) : importOutlines(true)) },
              ]}
            />
          )}
          {BulkConfirm && (
            <Button
              variant="ghost"
              size="icon-sm"
              className="kv-sidebar-icon-button"
              aria-label={bulkLabel}
              title={bulkLabel}
              aria-pressed={bulkOpen}
              onClick={() => setBulk((b) => ({ ...b, [bulkKind]: !b[bulkKind] }))}
            >
              <ExtractIcon />
            </Button>
          )}
          <Button variant="ghost" size="icon-sm" className="kv-sidebar-icon-button" aria-label="收起目录" title="收起目录" onClick={() => onUiTestCloseDirectory?.()}>
            <CollapseIcon />
          </Button>
        </div>
      </header>
      <label className="kv-sidebar-search">
        <span className="kv-sr-only">{`查找${noun}`}</span>
        <SearchIcon />
        <Input type="search" aria-label={`查找${noun}`} placeholder={`查找${noun}`} value={search} onChange={(e) => setSearch(e.target.value)} />
      </label>
      {form && (
        <div className="kv-sidebar-form">
          <Input
            autoFocus
            aria-label={form.kind === 'outline' ? '请输入大纲标题' : form.kind === 'volume' ? '请输入卷名称' : '请输入文件夹名称'}
            placeholder={form.kind === 'outline' ? '请输入大纲标题' : form.kind === 'volume' ? '请输入卷名称' : '请输入文件夹名称'}
            value={formText}
            onChange={(e) => setFormText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.nativeEvent.isComposing) void submitForm();
              if (e.key === 'Escape') setForm(null);
            }}
          />
          <div className="kv-sidebar-form-actions">
            <Button variant="ghost" size="xs" onClick={() => setForm(null)}>
              取消
            </Button>
            <Button size="xs" disabled={!formText.trim() || busy} onClick={() => void submitForm()}>
              {busy ? '...' : '创建'}
            </Button>
          </div>
        </div>
      )}
      {BulkConfirm && bulkOpen && (
        <Suspense fallback={null}>
          <BulkConfirm key={bulkKind} kind={bulkKind} />
        </Suspense>
      )}
      <KnowledgeTree
        searchQuery={search}
        filterType={chapterTab ? 'chapter' : 'outline'}
        refreshToken={refresh}
        pendingPages={pending.filter((p) => p.type === (chapterTab ? 'chapter' : 'outline'))}
        onDropPendingPage={(path) => setPending((list) => (list.some((p) => p.path === path) ? list.filter((p) => p.path !== path) : list))}
        onRequestCreate={request}
        onSendToChat={chapterTab ? sendToChat : undefined}
        onSendToOutlineChat={chapterTab ? undefined : sendToOutline}
      />
      {question && <ImportQuestionDialog question={question} onAnswer={answer} />}
    </aside>
  );
}
