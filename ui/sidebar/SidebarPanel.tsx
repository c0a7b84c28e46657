// The directory aside: for the two writing views the project's chapter or outline list with search,
// creation and (when the import services are present) document imports; for the trash view the
// trash panel; for other views the side panel their area registers.
import { Suspense, useCallback, useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent, type ReactNode } from 'react';
import { message as messageDialog, open as openDialog } from '../platform/dialog';
import { Button } from '../lib/ui/button';
import { Input } from '../lib/ui/form';
import { normalizeComparablePath } from '../lib/path-utils';
import { useImportProgressStore } from '../project/import-progress-store';
import { catalogueUpToDate, chapterEntries } from '../project/catalogue';
import { chapterFileName, nextChapterNumber, slugifyFileName } from '../project/chapter-naming';
import { nameTitle } from '../project/page-facts';
import { createDirectory, listDirectory, writeFile } from '../project/fs';
import { KnowledgeTree, type CreationRequest, type PendingPage } from './KnowledgeTree';
import { CollapseIcon, ExtractIcon, ImportIcon, PlusIcon, SearchIcon } from './icons';
import { freePath } from './knowledge-tree-model';
import { TrashPanel } from './TrashPanel';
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

export const CHAPTER_EXTENSIONS = ['txt', 'md', 'mdx', 'doc', 'docx'];
export const OUTLINE_EXTENSIONS = ['md', 'mdx', 'txt', 'docx', 'pptx', 'xlsx', 'odt', 'ods', 'odp', 'xls', 'csv', 'json', 'html', 'htm', 'rtf', 'xml', 'yaml', 'yml'];

export function tabFor(view: string, selectedFile: string | null): SidebarTab {
  if (view === 'wiki') return 'knowledge';
  if (view === 'sources') return 'files';
  return (selectedFile ?? '').replace(/\\/g, '/').includes('/wiki/outlines/') ? 'files' : 'knowledge';
}

export type SidebarPanelProps = DirectoryProps;

type FormKind = 'outline' | 'volume' | 'folder';
type ImportAnswer = 'cancel' | 'import-only' | 'extract';

/** The chapters' titles from the catalogue (a page without one by its file name), reading no chapter. */
async function existingChapterTitles(projectPath: string): Promise<Set<string>> {
  const data = await catalogueUpToDate(projectPath).catch(() => null);
  return new Set(data ? chapterEntries(data).map((e) => (e.unreadable ? nameTitle(e.rel) : e.title)) : []);
}

function useServices() {
  return useSyncExternalStore(subscribeWorkspaceServices, workspaceServices, workspaceServices);
}

function Menu({ label, icon, items, disabled, busyLabel }: { label: string; icon: ReactNode; busyLabel?: string; disabled?: boolean; items: Array<{ label: string; run: () => void }> }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLButtonElement>('button')?.focus();
    const onDown = (e: PointerEvent) => {
      if (!list.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onDown);
    return () => document.removeEventListener('pointerdown', onDown);
  }, [open]);
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const buttons = [...(list.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])];
    const i = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const go = (n: number) => buttons[(n + buttons.length) % buttons.length]?.focus();
    if (e.key === 'ArrowDown') go(i + 1);
    else if (e.key === 'ArrowUp') go(i - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(buttons.length - 1);
    else if (e.key === 'Escape') {
      setOpen(false);
      button.current?.focus();
    } else return;
    e.preventDefault();
  };
  return (
    <span className="kv-sidebar-menu">
      <Button
        ref={button}
        variant="ghost"
        size="icon-sm"
        className="kv-sidebar-icon-button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={disabled && busyLabel ? busyLabel : label}
        title={disabled && busyLabel ? busyLabel : label}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
      >
        {icon}
      </Button>
      {open && (
        <div ref={list} role="menu" className="kv-menu kv-sidebar-menu-list" onKeyDown={onKey}>
          {items.map((item) => (
            <button
              key={item.label}
              type="button"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                item.run();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </span>
  );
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
  const [importing, setImporting] = useState(false);
  const [question, setQuestion] = useState<{ kind: 'chapter' | 'outline'; count: number; answer: (a: ImportAnswer) => void } | null>(null);
  // The bulk-extraction panel of each tab; every opening starts again at its confirm question.
  const [bulk, setBulk] = useState({ chapter: false, outline: false });
  // The running extraction: a chapter run owns its controller; an outline run is cancelled through its task.
  const extraction = useRef<{ taskId: string; controller: AbortController | null } | null>(null);

  useEffect(() => setSearch(''), [activeView]);
  // Leaving a tab folds its bulk-extraction panel, so coming back does not ask again unbidden.
  useEffect(() => setBulk({ chapter: false, outline: false }), [tab]);
  useEffect(() => {
    if (!form) return;
    if (tab === 'knowledge' && form.kind !== 'volume') setForm(null);
    if (tab === 'files' && form.kind === 'volume') setForm(null);
  }, [tab, form]);

  useEffect(() => {
    onUiTestRegisterCancel?.(() => {
      const run = extraction.current;
      if (!run) return;
      useImportProgressStore.getState().markCancelling(run.taskId);
      if (run.controller) run.controller.abort();
      else useImportProgressStore.getState().cancelTask(run.taskId);
    });
    return () => onUiTestRegisterCancel?.(null);
  }, [onUiTestRegisterCancel]);

  const projectPath = project ? normalizeComparablePath(project.path) : null;

  const afterChange = useCallback(async (root: string, select?: string) => {
    const store = useWikiStore.getState();
    try {
      store.setFileTree(await listDirectory(root));
    } catch (err) {
      console.error('[SidebarPanel] refresh failed:', err);
    }
    store.bumpDataVersion();
    setRefresh((n) => n + 1);
    if (select) store.setSelectedFile(select);
  }, []);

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

  const ask = (kind: 'chapter' | 'outline', count: number) => new Promise<ImportAnswer>((resolve) => setQuestion({ kind, count, answer: resolve }));
  const answer = (a: ImportAnswer) => {
    question?.answer(a);
    setQuestion(null);
  };

  // Closing the question, by Escape or its close button, cancels the import.
  useEffect(() => {
    if (!question) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      question.answer('cancel');
      setQuestion(null);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [question]);

  const extractChapters = async (chapters: Array<{ path: string; title: string }>) => {
    const ingest = services.ingestChapter;
    if (!ingest || !projectPath || !chapters.length) return;
    const controller = new AbortController();
    const tasks = useImportProgressStore.getState();
    const total = chapters.length;
    const taskId = tasks.startTask({ projectPath, kind: 'chapter', total, currentTitle: chapters[0].title, message: '正在提取章节记忆', abortController: controller });
    extraction.current = { taskId, controller };
    let completed = 0;
    let failed = 0;
    for (const ch of chapters) {
      if (controller.signal.aborted) break;
      useImportProgressStore.getState().updateTask(taskId, { completed: completed + failed, total, currentTitle: ch.title || ch.path });
      try {
        const r = await ingest(projectPath, ch.path, undefined, controller.signal, undefined, { allowDraft: false });
        if (r.snapshot) completed += 1;
        else failed += 1;
      } catch {
        failed += 1;
      }
    }
    if (controller.signal.aborted) tasks.finishTask(taskId, 'cancelled', { completed, message: `已取消记忆提取，已完成 ${completed}/${total} 个章节。` });
    else if (failed) tasks.finishTask(taskId, 'done', { completed, message: `记忆提取完成：成功 ${completed} 个，失败 ${failed} 个。` });
    else tasks.finishTask(taskId, 'done', { completed, message: `记忆提取完成：成功 ${completed} 个章节。` });
    extraction.current = null;
    await afterChange(projectPath, chapters[0].path);
  };

  const extractOutlines = async (outlines: string[]) => {
    const run = services.runOutlineIngestPaths;
    if (!run || !projectPath) return;
    try {
      await run(projectPath, outlines, { onProgressTaskStarted: (taskId) => (extraction.current = { taskId, controller: null }) });
    } catch (err) {
      console.error('[SidebarPanel] outline folder import failed:', err);
      void messageDialog(`导入失败：${err instanceof Error ? err.message : String(err)}`);
    } finally {
      extraction.current = null;
    }
    await afterChange(projectPath);
  };

  const importChapters = async (folder: boolean) => {
    if (!projectPath || importing || !services.importChapterFiles) return;
    setImporting(true);
    try {
      let files: string[] = [];
      if (folder) {
        const chosen = await openDialog({ directory: true, title: '导入章节文件夹' });
        if (typeof chosen !== 'string' || !services.listChapterDocuments) return;
        files = (await services.listChapterDocuments(chosen)).map((d) => d.path);
        if (!files.length) {
          void messageDialog('没有找到可导入的章节文档。');
          return;
        }
      } else {
        const chosen = await openDialog({ multiple: true, title: '导入章节文件', filters: [{ name: '章节文档', extensions: CHAPTER_EXTENSIONS }] });
        files = Array.isArray(chosen) ? chosen : chosen ? [chosen] : [];
        if (!files.length) return;
      }
      const mode = await ask('chapter', files.length);
      if (mode === 'cancel') return;
      const chapters = await services.importChapterFiles(projectPath, files, { finalForMemoryExtraction: mode === 'extract' });
      if (!chapters.length) {
        void messageDialog('没有找到可导入的章节文档。');
        return;
      }
      await afterChange(projectPath, chapters[0].path);
      if (mode === 'extract') void extractChapters(chapters);
    } catch (err) {
      console.error(folder ? '[SidebarPanel] chapter folder import failed:' : '[SidebarPanel] chapter file import failed:', err);
      void messageDialog(`导入失败：${err instanceof Error ? err.message : String(err)}`);
    } finally {
      setImporting(false);
    }
  };

  const importOutlines = async (folder: boolean) => {
    if (!projectPath || importing) return;
    setImporting(true);
    try {
      let written: string[] = [];
      if (folder) {
        const chosen = await openDialog({ directory: true, title: '导入大纲文件夹' });
        if (typeof chosen !== 'string' || !services.listOutlineDocuments || !services.importOutlineFolder) return;
        const docs = await services.listOutlineDocuments(chosen);
        if (!docs.length) {
          void messageDialog('没有找到可导入的大纲文档。');
          return;
        }
        const mode = await ask('outline', docs.length);
        if (mode === 'cancel') return;
        written = await services.importOutlineFolder(projectPath, docs);
        if (written.length && mode === 'extract') {
          await afterChange(projectPath, written[0]);
          void extractOutlines(written);
          return;
        }
      } else {
        if (!services.importOutlineFiles) return;
        const chosen = await openDialog({ multiple: true, title: '导入大纲文件', filters: [{ name: '文档', extensions: OUTLINE_EXTENSIONS }] });
        const files = Array.isArray(chosen) ? chosen : chosen ? [chosen] : [];
        if (!files.length) return;
        written = await services.importOutlineFiles(projectPath, files);
      }
      if (!written.length) {
        void messageDialog('没有找到可导入的大纲文档。');
        return;
      }
      await afterChange(projectPath, written[0]);
    } catch (err) {
      console.error(folder ? '[SidebarPanel] outline folder import failed:' : '[SidebarPanel] outline file import failed:', err);
      void messageDialog(`导入失败：${err instanceof Error ? err.message : String(err)}`);
    } finally {
      setImporting(false);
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
      {question && (
        <div role="dialog" aria-modal="true" aria-label="是否提取记忆" className="kv-dialog-content kv-sidebar-question">
          <h3 className="kv-dialog-title">是否提取记忆</h3>
          <button type="button" className="kv-dialog-close" aria-label="关闭" title="关闭" onClick={() => answer('cancel')}>
            ×
          </button>
          <p className="kv-dialog-description">
            {question.kind === 'chapter'
              ? `本次将导入 ${question.count} 个章节文档。提取记忆会增加 token 消耗，速度也会比较慢，请耐心等待。`
              : `本次将导入 ${question.count} 个 AI 大纲文档。提取记忆会增加 token 消耗，速度也会比较慢，请耐心等待。`}
          </p>
          <p className="kv-dialog-description">点击“提取记忆”会在导入后逐个提取并同步到记忆库；点击“只导入”不会提取记忆；点击“取消导入”或关闭弹窗将取消本次导入。</p>
          <div className="kv-dialog-footer">
            <Button variant="ghost" size="sm" onClick={() => answer('cancel')}>
              取消导入
            </Button>
            <Button variant="outline" size="sm" onClick={() => answer('import-only')}>
              只导入
            </Button>
            <Button size="sm" onClick={() => answer('extract')}>
              提取记忆
            </Button>
          </div>
        </div>
      )}
    </aside>
  );
}
