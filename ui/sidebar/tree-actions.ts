// What the directory tree does to the novel's files: open a page, two-click delete into the project
// trash with its memory cleaned, rename a page (title, number and file name together) or a whole
// folder, delete a folder, move pages into a volume or folder, reorder chapters with renumbering,
// and extract every chapter's memory as one background task. Every change ends with the catalogue
// and the file tree read again.
import { confirm as confirmDialog, message as messageDialog } from '../platform/dialog';
import { t } from '../lib/i18n';
import { getFileName, normalizePath } from '../lib/path-utils';
import { useImportProgressStore } from '../project/import-progress-store';
import { chapterFileName, chapterTitle, numberInTitle, slugifyFileName } from '../project/chapter-naming';
import { copyFile, createDirectory, deleteFile, fileExists, listDirectory, readFile, writeFileAtomic, type DirEntryInfo } from '../project/fs';
import { saveLastReadChapter } from '../project/project-store';
import { cascadeDeleteWikiPagesWithRefs } from '../knowledge/delete';
import { useWikiStore } from '../project/wiki-store';
import type { WorkspaceServices } from '../project/workspace-services';
import { filesBeneath, freePath, pageNumber, renamedContent, renumberChapters, reorderedChapters, type PageInfo, type PageType } from './knowledge-tree-model';
import { markdownBeneath, parentOf } from './tree-rows';

type Setter<T> = (next: T | ((prev: T) => T)) => void;

/** What the actions read and which of the tree's states they change. */
export interface TreeActionContext {
  projectPath: string;
  projectId: string;
  filterType: PageType;
  services: WorkspaceServices;
  shown: Map<string, PageInfo>;
  sortedChapters: PageInfo[];
  nodes: Map<string, DirEntryInfo>;
  armed: string | null;
  renamingPage: { path: string; text: string } | null;
  renamingFolder: { path: string; text: string } | null;
  setArmed: Setter<string | null>;
  setDeleting: Setter<string | null>;
  setHidden: Setter<ReadonlySet<string>>;
  setRenamingPage: Setter<{ path: string; text: string } | null>;
  setRenamingFolder: Setter<{ path: string; text: string } | null>;
  setBatch: Setter<boolean>;
  setPicked: Setter<Set<string>>;
  closeMenu: () => void;
  onDropPendingPage?: (path: string) => void;
  refreshAll: () => Promise<void>;
}

export function treeActions(ctx: TreeActionContext) {
  const { projectPath, filterType, services, shown, sortedChapters, nodes, onDropPendingPage, refreshAll } = ctx;

  const openPage = (page: PageInfo) => {
    ctx.setArmed(null);
    if (ctx.renamingPage?.path === page.path) return;
    useWikiStore.getState().setSelectedFile(page.path);
    if (page.path.includes('/wiki/chapters/')) {
      saveLastReadChapter(page.path, ctx.projectId).catch(() => undefined);
      try {
        window.sessionStorage.setItem('lk-last-chapter-path', page.path);
      } catch {
        // Session storage may be off.
      }
    }
  };

  const cleanMemory = async (page: PageInfo, content: string | undefined) => {
    const clean = services.deleteNovelSourceMemory;
    if (!clean) return;
    if (page.type === 'chapter') {
      clean(projectPath, { kind: 'chapter', pagePath: page.path, content }).catch((err) => console.error('[KnowledgeTree] 后台清理章节关联记忆失败:', err));
    } else {
      try {
        await clean(projectPath, { kind: 'outline', pagePath: page.path });
      } catch (err) {
        console.error('[KnowledgeTree] 清理关联记忆失败:', err);
      }
    }
  };

  const deletePage = async (page: PageInfo) => {
    if (ctx.armed !== page.path) {
      ctx.setArmed(page.path);
      return;
    }
    ctx.setArmed(null);
    ctx.setDeleting(page.path);
    try {
      let content: string | undefined;
      if (page.type === 'chapter') content = await readFile(page.path).catch(() => undefined);
      const { deletedPaths } = await cascadeDeleteWikiPagesWithRefs(projectPath, [page.path], page.type);
      if (!deletedPaths.length) return;
      ctx.setHidden((set) => new Set([...set, page.path]));
      onDropPendingPage?.(page.path);
      if (useWikiStore.getState().selectedFile === page.path) useWikiStore.getState().setSelectedFile(null);
      await cleanMemory(page, content);
      await refreshAll();
    } catch (err) {
      console.error('[KnowledgeTree] delete failed:', err);
    } finally {
      ctx.setDeleting(null);
    }
  };

  const commitPageRename = async () => {
    const state = ctx.renamingPage;
    ctx.setRenamingPage(null);
    if (!state) return;
    const page = shown.get(state.path);
    const text = state.text.trim();
    if (!text || !page || text === page.title) return;
    try {
      if ([...shown.values()].some((p) => p.path !== page.path && p.title.trim() === text)) return;
      const old = await readFile(page.path);
      const oldNumber = pageNumber(page);
      const newNumber = numberInTitle(text);
      const number = page.type === 'chapter' && newNumber !== null ? newNumber : oldNumber;
      if (page.type === 'chapter' && number !== null && [...shown.values()].some((p) => p.path !== page.path && pageNumber(p) === number)) return;
      const title = page.type === 'chapter' && number !== null ? chapterTitle(number, text) : text;
      const content = renamedContent(old, title, page.type === 'chapter' ? number : null);
      const name = page.type === 'chapter' ? chapterFileName(title, number) : `${slugifyFileName(text)}.md`;
      const target = await freePath(parentOf(page.path), name, page.path);
      await writeFileAtomic(target, content);
      if (target !== page.path) {
        await deleteFile(page.path);
        if (useWikiStore.getState().selectedFile === page.path) useWikiStore.getState().setSelectedFile(target);
        onDropPendingPage?.(page.path);
      }
      await refreshAll();
    } catch (err) {
      console.error('[KnowledgeTree] rename failed:', err);
    }
  };

  const commitFolderRename = async () => {
    const state = ctx.renamingFolder;
    if (!state) return;
    const name = state.text.trim();
    if (!name || name === getFileName(state.path)) {
      ctx.setRenamingFolder(null);
      return;
    }
    const target = `${parentOf(state.path)}/${slugifyFileName(name, 'folder')}`;
    try {
      if (target !== state.path && (await fileExists(target))) {
        void messageDialog('目标文件夹已存在，请换一个名称。');
        return;
      }
      ctx.setRenamingFolder(null);
      // The whole folder moves: pictures and notes beside the pages go with them.
      const files = filesBeneath(await listDirectory(state.path, { includeHidden: true }));
      await createDirectory(target);
      for (const f of files) {
        const dest = `${target}/${normalizePath(f.path).slice(state.path.length + 1)}`;
        await createDirectory(parentOf(dest)).catch(() => undefined);
        if (await fileExists(dest)) {
          void messageDialog('目标文件已存在，请先改名或选择其他文件夹。');
          return;
        }
        await copyFile(f.path, dest);
      }
      for (const f of files) {
        await deleteFile(f.path);
        onDropPendingPage?.(f.path);
      }
      const rest = await listDirectory(state.path, { includeHidden: true }).catch(() => null);
      if (rest && filesBeneath(rest).length === 0) await deleteFile(state.path);
      await refreshAll();
      const sel = useWikiStore.getState().selectedFile;
      if (sel && sel.startsWith(`${state.path}/`)) useWikiStore.getState().setSelectedFile(`${target}${sel.slice(state.path.length)}`);
    } catch (err) {
      ctx.setRenamingFolder(null);
      console.error('[KnowledgeTree] folder rename failed:', err);
      void messageDialog('重命名文件夹失败，请稍后重试。');
    }
  };

  const deleteFolder = async (folder: string) => {
    ctx.closeMenu();
    const node = nodes.get(folder) ?? null;
    const files = node ? markdownBeneath(node) : [];
    const name = getFileName(folder);
    const question = files.length
      ? t('knowledgeTree.deleteFolderConfirm', { name, count: files.length })
      : t('knowledgeTree.deleteEmptyFolderConfirm', { name });
    if (!(await confirmDialog(question))) return;
    try {
      const contents = new Map<string, string | undefined>();
      if (filterType === 'chapter') for (const f of files) contents.set(f.path, await readFile(f.path).catch(() => undefined));
      // A page that fails to move stays in place with its links; the others go on.
      const { deletedPaths } = await cascadeDeleteWikiPagesWithRefs(projectPath, files.map((f) => f.path), filterType);
      for (const path of deletedPaths) {
        const page = shown.get(normalizePath(path)) ?? { path: normalizePath(path), title: getFileName(path), type: filterType, tags: [] };
        await cleanMemory(page, contents.get(path));
      }
      for (const f of files) onDropPendingPage?.(f.path);
      // Only a listing that worked and shows nothing left may remove the folder: a failed one could
      // hide a chapter whose move to the trash just failed.
      const rest = await listDirectory(folder, { includeHidden: true }).catch((err) => {
        console.error('[KnowledgeTree] folder listing failed:', err);
        return null;
      });
      if (rest && filesBeneath(rest).length === 0) await deleteFile(folder);
      else void messageDialog(t('knowledgeTree.deleteFolderBlocked', { name }));
      const sel = useWikiStore.getState().selectedFile;
      if (sel && sel.startsWith(`${folder}/`)) useWikiStore.getState().setSelectedFile(null);
      await refreshAll();
    } catch (err) {
      console.error('[KnowledgeTree] folder delete failed:', err);
    }
  };

  const moveInto = async (sources: PageInfo[], target: string) => {
    ctx.closeMenu();
    const planned = new Set<string>();
    const moves: Array<{ from: string; to: string }> = [];
    for (const s of sources) {
      if (parentOf(s.path) === target || moves.some((m) => m.from === s.path)) continue;
      const to = `${target}/${getFileName(s.path)}`;
      if (planned.has(to) || (await fileExists(to))) {
        void messageDialog('目标卷中已存在同名文件，无法移动');
        return;
      }
      planned.add(to);
      moves.push({ from: s.path, to });
    }
    if (!moves.length) return;
    try {
      if (filterType === 'outline') await createDirectory(target).catch(() => undefined);
      for (const m of moves) {
        await copyFile(m.from, m.to);
        await deleteFile(m.from);
        if (filterType === 'outline') onDropPendingPage?.(m.from);
      }
      await refreshAll();
      const sel = useWikiStore.getState().selectedFile;
      const moved = moves.find((m) => m.from === sel);
      if (moved) useWikiStore.getState().setSelectedFile(moved.to);
      if (filterType === 'chapter') {
        ctx.setBatch(false);
        ctx.setPicked(new Set());
      }
    } catch (err) {
      if (filterType === 'outline') {
        console.error('[KnowledgeTree] move to folder failed:', err);
        void messageDialog('移动失败，请稍后重试。');
      } else console.error('[KnowledgeTree] move to volume failed:', err);
    }
  };

  const reorder = async (page: PageInfo, dropIndex: number) => {
    const from = sortedChapters.findIndex((p) => p.path === page.path);
    if (from < 0) return;
    try {
      await renumberChapters(reorderedChapters(sortedChapters, from, dropIndex));
    } catch (err) {
      console.error('[KnowledgeTree] chapter reorder failed:', err);
    }
    await refreshAll();
  };

  const extractAll = async () => {
    ctx.closeMenu();
    const ingest = services.ingestChapter;
    if (!ingest) return;
    if (!sortedChapters.length) {
      void messageDialog('当前没有可提取的章节。');
      return;
    }
    const controller = new AbortController();
    const tasks = useImportProgressStore.getState();
    const total = sortedChapters.length;
    const id = tasks.startTask({ projectPath, kind: 'chapter', total, currentTitle: sortedChapters[0].title, message: '正在一键提取所有章节记忆', abortController: controller });
    let done = 0;
    let failed = 0;
    let lastError = '';
    try {
      for (const ch of sortedChapters) {
        if (controller.signal.aborted) {
          tasks.finishTask(id, 'cancelled', { message: `已取消章节记忆提取，已完成 ${done}/${total} 个章节。` });
          return;
        }
        useImportProgressStore.getState().updateTask(id, { completed: done + failed, currentTitle: ch.title });
        const result = await ingest(projectPath, ch.path, undefined, controller.signal, pageNumber(ch) ?? undefined, { allowDraft: true });
        if (result.snapshot) done += 1;
        else {
          failed += 1;
          lastError = result.error ?? result.failReason ?? lastError;
        }
      }
      if (failed) tasks.finishTask(id, 'error', { completed: done, message: `章节记忆提取完成：成功 ${done} 个，失败 ${failed} 个。${lastError ? ` 最近错误：${lastError}` : ''}` });
      else tasks.finishTask(id, 'done', { completed: done, message: `章节记忆提取完成：成功 ${done} 个章节。` });
      await refreshAll();
    } catch (err) {
      if (controller.signal.aborted) tasks.finishTask(id, 'cancelled', { message: `已取消章节记忆提取，已完成 ${done}/${total} 个章节。` });
      else {
        console.error('[KnowledgeTree] extract all chapter memories failed:', err);
        tasks.finishTask(id, 'error', { message: `章节记忆提取失败：已完成 ${done}/${total} 个章节。 ${String(err instanceof Error ? err.message : err)}` });
      }
    }
  };

  return { openPage, deletePage, commitPageRename, commitFolderRename, deleteFolder, moveInto, reorder, extractAll };
}

export type TreeActions = ReturnType<typeof treeActions>;
