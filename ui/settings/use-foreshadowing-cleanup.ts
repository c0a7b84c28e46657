// The state of the "清理伏笔" panel for the open project: the findings of the last scan (kept in the
// scan cache so they survive reopening), the tracker overview, the chosen models, the cleanup queue
// read back every second, and the four logs. Every action asks first where it destroys anything.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import type { LlmConfig, ProviderConfig } from '../llm';
import { normalizePath } from '../lib/path-utils';
import {
  addToKeepList,
  bulkCleanForeshadowing,
  cancelForeshadowingCleanupTask,
  deleteSnapshotFiles,
  enqueueForeshadowingCleanup,
  ensureForeshadowingCleanupQueueActive,
  foreshadowingCleanupIssueKey,
  foreshadowingOverview,
  getForeshadowingCleanupLogs,
  getForeshadowingCleanupProgress,
  getForeshadowingCleanupQueue,
  listOutlineSnapshotFiles,
  loadCleanupModels,
  loadForeshadowingTracker,
  loadScanCache,
  onForeshadowingCleanupComplete,
  rebuildForeshadowingFromSnapshots,
  removeScanCacheIssues,
  retryForeshadowingCleanupTask,
  saveCleanupModels,
  saveScanCache,
  scanForeshadowingIssues,
  type CleanupProgress,
  type ForeshadowingAction,
  type ForeshadowingCleanupTask,
  type ForeshadowingItem,
  type ForeshadowingOverview,
  type InvalidSnapshotFile,
  type ScanCacheEntry,
  type ScanProgress,
} from '../memory';
import { confirm } from '../platform/dialog';
import { useWikiStore } from '../project/wiki-store';
import { bulkIds, defaultCleanupModelId, logLine, sortEntries, usableModel, type ModelChoiceSettings } from './foreshadowing-panel-model';
import { notify } from './model-config-guard';

export interface ScanState {
  scanning: boolean;
  scanError: string | null;
  entries: ScanCacheEntry[];
  scanCompleted: boolean;
  scannedItemCount: number | null;
  currentChapter: number | null;
}

const EMPTY_SCAN: ScanState = { scanning: false, scanError: null, entries: [], scanCompleted: false, scannedItemCount: null, currentChapter: null };

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

function useLog(): [string[], (m: string) => void, () => void] {
  const [lines, setLines] = useState<string[]>([]);
  const add = useCallback((m: string) => setLines((l) => [...l, logLine(m)]), []);
  const clear = useCallback(() => setLines([]), []);
  return [lines, add, clear];
}

export function useModelSettings(): ModelChoiceSettings {
  return useWikiStore(
    useShallow((s) => ({
      llmConfig: s.llmConfig as unknown as LlmConfig,
      providerConfigs: s.providerConfigs as unknown as Record<string, ProviderConfig>,
      defaultLlmModel: s.defaultLlmModel,
      aiChatModel: s.aiChatModel,
      novelDefault: (s.novelConfig as { defaultLlmModel?: string }).defaultLlmModel,
    })),
  );
}

export function useForeshadowingCleanup() {
  const project = useWikiStore((s) => s.project);
  const models = useModelSettings();
  const projectId = project?.id ?? null;
  const projectPath = project ? normalizePath(project.path) : null;
  const [detectModelId, setDetectModelId] = useState('');
  const [applyModelId, setApplyModelId] = useState('');
  const [modelsLoaded, setModelsLoaded] = useState(false);
  const [scan, setScan] = useState<ScanState>(EMPTY_SCAN);
  const [scanProgress, setScanProgress] = useState<ScanProgress | null>(null);
  const [overview, setOverview] = useState<ForeshadowingOverview | null>(null);
  const [items, setItems] = useState<Map<string, ForeshadowingItem>>(new Map());
  const [invalid, setInvalid] = useState<InvalidSnapshotFile[] | null>(null);
  const [queue, setQueue] = useState<{ tasks: readonly ForeshadowingCleanupTask[]; progress: CleanupProgress | null; logs: readonly string[] }>({ tasks: [], progress: null, logs: [] });
  const [busy, setBusy] = useState<string | null>(null);
  const [scanLog, addScanLog, clearScanLog] = useLog();
  const [rebuildLog, addRebuildLog] = useLog();
  const [bulkLog, addBulkLog] = useLog();
  const scanRef = useRef(scan);
  scanRef.current = scan;
  const live = useRef<string | null>(null);

  const reloadTracker = useCallback(async (path: string) => {
    const tracker = await loadForeshadowingTracker(path);
    if (live.current !== path) return;
    setOverview(foreshadowingOverview(tracker));
    setItems(new Map(tracker.items.map((i) => [i.id, i])));
  }, []);

  const restoreFindings = useCallback(async (path: string, id: string) => {
    const cache = await loadScanCache(path);
    if (live.current !== path || !cache || cache.projectId !== id) return;
    setScan({ ...EMPTY_SCAN, scanCompleted: true, entries: sortEntries(cache.issues), scannedItemCount: cache.scannedItemCount, currentChapter: cache.currentChapter });
  }, []);

  // Opening, or another project: everything starts over from the files.
  useEffect(() => {
    live.current = projectPath;
    setScan(EMPTY_SCAN);
    setScanProgress(null);
    setOverview(null);
    setItems(new Map());
    setInvalid(null);
    setModelsLoaded(false);
    setDetectModelId('');
    setApplyModelId('');
    if (!projectPath || !projectId) return;
    void (async () => {
      const [stored] = await Promise.all([
        loadCleanupModels(projectPath),
        restoreFindings(projectPath, projectId),
        reloadTracker(projectPath),
        listOutlineSnapshotFiles(projectPath).then((l) => live.current === projectPath && setInvalid(l.length ? l : null)),
      ]);
      if (live.current !== projectPath) return;
      setDetectModelId(stored?.detectModelId ?? '');
      setApplyModelId(stored?.applyModelId ?? '');
      setModelsLoaded(true);
    })().catch((err) => console.error('[ForeshadowingCleanup] panel load failed:', err));
    void ensureForeshadowingCleanupQueueActive(projectId, projectPath).catch((err) => console.error('[ForeshadowingCleanup] queue restore failed:', err));
    const read = () => setQueue({ tasks: [...getForeshadowingCleanupQueue()], progress: getForeshadowingCleanupProgress(), logs: [...getForeshadowingCleanupLogs()] });
    read();
    const timer = window.setInterval(read, 1000);
    const stop = onForeshadowingCleanupComplete((task) => {
      read();
      void reloadTracker(projectPath);
      if (task.projectId === projectId) void restoreFindings(projectPath, projectId);
    });
    return () => {
      window.clearInterval(timer);
      stop();
    };
  }, [projectPath, projectId, reloadTracker, restoreFindings]);

  // Once loaded, an empty choice takes the default, and every choice is kept for next time.
  const fallback = defaultCleanupModelId(models);
  useEffect(() => {
    if (!modelsLoaded) return;
    if (!detectModelId && fallback) setDetectModelId(fallback);
    if (!applyModelId && fallback) setApplyModelId(fallback);
  }, [modelsLoaded, fallback]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!modelsLoaded || !projectPath) return;
    saveCleanupModels(projectPath, { detectModelId, applyModelId }).catch((err) => console.error('[ForeshadowingCleanup] save model prefs failed:', err));
  }, [detectModelId, applyModelId, modelsLoaded, projectPath]);

  const saveEntries = useCallback(
    async (entries: ScanCacheEntry[]) => {
      if (!projectPath || !projectId) return;
      const s = scanRef.current;
      await saveScanCache(projectPath, {
        version: 1,
        projectId,
        scannedAt: Date.now(),
        scannedItemCount: s.scannedItemCount,
        currentChapter: s.currentChapter,
        ...(detectModelId ? { modelId: detectModelId } : {}),
        ...(applyModelId ? { applyModelId } : {}),
        issues: entries,
      });
    },
    [projectPath, projectId, detectModelId, applyModelId],
  );

  const setEntries = (entries: ScanCacheEntry[]) => {
    scanRef.current = { ...scanRef.current, entries };
    setScan(scanRef.current);
    return saveEntries(entries);
  };

  const detectModel = usableModel(detectModelId, models);

  const runScan = async () => {
    if (!projectPath || scan.scanning) return;
    if (!detectModel) return notify('error', '请先选择检测模型。');
    clearScanLog();
    setScan({ ...scanRef.current, scanning: true, scanError: null });
    try {
      const result = await scanForeshadowingIssues(projectPath, detectModel, { onLog: addScanLog, onProgress: setScanProgress });
      if (live.current !== projectPath) return;
      const entries = sortEntries(result.issues.map((issue) => ({ issue, canonicalId: issue.canonicalId ?? issue.ids[0], skipped: false })));
      scanRef.current = { scanning: false, scanError: null, entries, scanCompleted: true, scannedItemCount: result.scannedItemCount, currentChapter: result.currentChapter };
      setScan(scanRef.current);
      setOverview(result.overview);
      setItems(new Map(result.store.items.map((i) => [i.id, i])));
      await saveEntries(entries);
    } catch (err) {
      setScan({ ...scanRef.current, scanning: false, scanError: errorText(err) });
      notify('error', errorText(err));
    } finally {
      setScanProgress(null);
    }
  };

  const enqueue = async (entry: ScanCacheEntry, action: ForeshadowingAction) => {
    if (!projectId) return;
    if (action === 'delete' && !(await confirm(`将永久删除这 ${entry.issue.ids.length} 条伏笔（先备份）。是否继续？`))) return;
    try {
      await enqueueForeshadowingCleanup(projectId, entry.issue, { action, canonicalId: action === 'merge' ? entry.canonicalId : undefined, modelId: applyModelId });
      setQueue((q) => ({ ...q, tasks: [...getForeshadowingCleanupQueue()] }));
      notify('success', '已加入清理队列');
    } catch (err) {
      notify('error', errorText(err));
    }
  };

  const keep = async (entry: ScanCacheEntry) => {
    if (!projectPath) return;
    try {
      await addToKeepList(projectPath, entry.issue.ids);
      await setEntries(scanRef.current.entries.map((e) => (e === entry ? { ...e, skipped: true } : e)));
      notify('success', '已标记为保留，下次扫描将跳过');
    } catch (err) {
      notify('error', errorText(err));
    }
  };

  const chooseCanonical = (entry: ScanCacheEntry, id: string) => {
    void setEntries(scanRef.current.entries.map((e) => (e === entry ? { ...e, canonicalId: id } : e))).catch((err) => notify('error', errorText(err)));
  };

  const guarded = async (name: string, question: string, work: () => Promise<void>) => {
    if (!projectPath || busy || !(await confirm(question))) return;
    setBusy(name);
    try {
      await work();
    } catch (err) {
      notify('error', errorText(err));
    } finally {
      setBusy(null);
    }
  };

  const bulkClean = (only?: 'noise' | 'stale') => {
    const { deleteIds, abandonIds } = bulkIds(scanRef.current.entries, only);
    return guarded('bulk', `将删除噪声 ${deleteIds.length} 条，并把失效 ${abandonIds.length} 条标记为已放弃（先备份，一次写入）。是否继续？`, async () => {
      const result = await bulkCleanForeshadowing(projectPath!, { deleteIds, abandonIds, currentChapter: scanRef.current.currentChapter, onLog: addBulkLog });
      const handled = scanRef.current.entries.filter((e) => !e.skipped && ((e.issue.kind === 'noise' && only !== 'stale') || (e.issue.kind === 'stale' && only !== 'noise')));
      await removeScanCacheIssues(projectPath!, handled.map((e) => e.issue));
      scanRef.current = { ...scanRef.current, entries: scanRef.current.entries.filter((e) => !handled.includes(e)) };
      setScan(scanRef.current);
      await reloadTracker(projectPath!);
      notify('success', `已删除 ${result.deleted} 条噪声，放弃 ${result.abandoned} 条失效`);
    });
  };

  const rebuild = () =>
    guarded('rebuild', '将从全部章节快照重新生成伏笔追踪器（会先备份）。修完解析问题后重建，可自动纠正错误的「未回收」状态。是否继续？', async () => {
      await rebuildForeshadowingFromSnapshots(projectPath!, { onLog: addRebuildLog });
      await reloadTracker(projectPath!);
      notify('success', '重建完成');
    });

  const scanInvalid = async () => {
    if (!projectPath) return;
    try {
      setInvalid(await listOutlineSnapshotFiles(projectPath));
    } catch (err) {
      notify('error', errorText(err));
    }
  };

  const deleteInvalid = () => {
    const list = invalid ?? [];
    return guarded('invalid', `将删除 ${list.length} 个 chapterNumber≤0 的异常快照文件。是否继续？`, async () => {
      const count = await deleteSnapshotFiles(projectPath!, list.map((f) => f.path), { onLog: addRebuildLog });
      setInvalid(null);
      notify('success', `已删除 ${count} 个异常快照`);
    });
  };

  const taskFor = (entry: ScanCacheEntry) => queue.tasks.find((t) => foreshadowingCleanupIssueKey(t.issue) === foreshadowingCleanupIssueKey(entry.issue));

  return {
    project,
    models,
    detectModelId,
    setDetectModelId,
    applyModelId,
    setApplyModelId,
    detectUsable: !!detectModel,
    scan,
    scanProgress,
    overview,
    items,
    invalid,
    queue,
    busy,
    logs: { scan: scanLog, rebuild: rebuildLog, bulk: bulkLog },
    runScan,
    enqueue,
    keep,
    chooseCanonical,
    bulkClean,
    rebuild,
    scanInvalid,
    deleteInvalid,
    taskFor,
    retry: (id: string) => void retryForeshadowingCleanupTask(id),
    cancel: (id: string) => void cancelForeshadowingCleanupTask(id),
  };
}

export type ForeshadowingCleanupState = ReturnType<typeof useForeshadowingCleanup>;
