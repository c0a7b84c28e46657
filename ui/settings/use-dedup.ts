// The state of the duplicate-page block of the maintenance tools: the shared scan (kept in the scan
// cache so its candidates survive reopening), the two chosen models (kept per project), and the
// merge queue read back every half second.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import {
  addNotDuplicate,
  cancelTask,
  EMPTY_DEDUP_SCAN,
  enqueueMerge,
  ensureQueueActive,
  getDedupScanState,
  getMergeLogs,
  getMergeProgress,
  getQueue,
  groupKey,
  loadDedupModels,
  onDedupMergeComplete,
  readDedupScanCache,
  registerDedupScanList,
  retryTask,
  saveDedupModels,
  scanBelongsTo,
  scanDuplicates,
  setDedupScanState,
  subscribeDedupScanState,
  writeDedupScanCache,
  type DedupProgress,
  type DedupScanState,
  type DedupTask,
  type ScanCacheGroup,
  type ScanStage,
} from '../knowledge';
import { normalizeComparablePath } from '../lib/path-utils';
import { fileExists } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { defaultCleanupModelId, logLine, modelChoices, usableModel } from './foreshadowing-panel-model';
import { notify } from './model-config-guard';
import { useModelSettings } from './use-foreshadowing-cleanup';

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

export const QUEUE_POLL_MS = 500;

function scanLog(message: string): void {
  console.log(`[Maintenance Dedup] ${message}`);
  setDedupScanState((s) => ({ ...s, log: [...s.log, logLine(message)] }));
}

async function saveScan(s: DedupScanState, ids: { detect: string; merge: string }): Promise<void> {
  if (!s.projectId || !s.projectPath) return;
  await writeDedupScanCache(s.projectPath, {
    version: 1,
    projectId: s.projectId,
    scannedAt: Date.now(),
    scannedPageCount: s.scannedPageCount,
    ...(ids.detect.trim() ? { modelId: ids.detect.trim() } : {}),
    ...(ids.merge.trim() ? { mergeModelId: ids.merge.trim() } : {}),
    groups: s.groups,
  });
}

export function useDedup() {
  const project = useWikiStore((s) => s.project);
  const models = useModelSettings();
  const projectId = project?.id ?? null;
  const projectPath = project ? normalizeComparablePath(project.path) : null;
  const shared = useSyncExternalStore(subscribeDedupScanState, getDedupScanState);
  const [shown, setShown] = useState(false);
  const [detectModelId, setDetectModelId] = useState('');
  const [mergeModelId, setMergeModelId] = useState('');
  const [modelsLoaded, setModelsLoaded] = useState(false);
  const [stage, setStage] = useState<ScanStage | null>(null);
  const [queue, setQueue] = useState<{ tasks: readonly DedupTask[]; progress: DedupProgress | null; logs: readonly string[] }>({ tasks: [], progress: null, logs: [] });
  const [enqueueing, setEnqueueing] = useState<string | null>(null);
  const [cardErrors, setCardErrors] = useState<Record<string, string>>({});
  const ids = useRef({ detect: '', merge: '' });
  ids.current = { detect: detectModelId, merge: mergeModelId };
  const live = useRef<string | null>(null);

  // Opening a project: the scan cache and the model choice are read together.
  useEffect(() => {
    live.current = projectPath;
    setShown(false);
    setModelsLoaded(false);
    setDetectModelId('');
    setMergeModelId('');
    setCardErrors({});
    if (!projectPath || !projectId) return;
    const current = { id: projectId, path: projectPath };
    void (async () => {
      const [cache, choice] = await Promise.all([readDedupScanCache(projectPath), loadDedupModels(projectPath)]);
      if (live.current !== projectPath) return;
      setDetectModelId(choice?.detectModelId ?? cache?.modelId ?? '');
      setMergeModelId(choice?.mergeModelId ?? cache?.mergeModelId ?? '');
      setModelsLoaded(true);
      const s = getDedupScanState();
      const mine = scanBelongsTo(s, current);
      if (mine && s.scanning) setShown(true);
      else if (!cache || cache.projectId !== projectId) setShown(mine && s.scanCompleted);
      else {
        setDedupScanState({ ...EMPTY_DEDUP_SCAN, projectId, projectPath, groups: cache.groups, scanCompleted: true, scannedPageCount: cache.scannedPageCount, log: mine ? s.log : [] });
        setShown(true);
      }
    })().catch((err) => console.error('[Maintenance] load dedup state failed:', err));

    void ensureQueueActive(projectId, projectPath).catch((err) => console.error('[Maintenance] ensureQueueActive failed:', err));
    const read = () => setQueue({ tasks: [...getQueue()], progress: getMergeProgress(), logs: [...getMergeLogs()] });
    read();
    const timer = window.setInterval(read, QUEUE_POLL_MS);
    const stop = onDedupMergeComplete((task) => {
      if (task.projectId === projectId) read();
    });
    registerDedupScanList({
      removeGroup: (slugs) => {
        const key = groupKey(slugs);
        const s = getDedupScanState();
        if (!scanBelongsTo(s, current)) return;
        const next = { ...s, groups: s.groups.filter((g) => groupKey(g.group.slugs) !== key) };
        setDedupScanState(next);
        if (next.scanCompleted && !next.scanning) void saveScan(next, ids.current).catch((err) => console.error('[Maintenance] save scan cache failed:', err));
      },
    });
    return () => {
      window.clearInterval(timer);
      stop();
      registerDedupScanList(null);
    };
  }, [projectPath, projectId]);

  // Once loaded, empty choices take the default, and every choice is kept for next time.
  const fallback = defaultCleanupModelId(models);
  useEffect(() => {
    if (!modelsLoaded) return;
    if (!detectModelId && fallback) setDetectModelId(fallback);
    if (!mergeModelId && fallback) setMergeModelId(fallback);
  }, [modelsLoaded, fallback]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!modelsLoaded || !projectPath || (!detectModelId && !mergeModelId)) return;
    saveDedupModels(projectPath, { detectModelId, mergeModelId }).catch((err) => console.error('[Maintenance] save model prefs failed:', err));
  }, [detectModelId, mergeModelId, modelsLoaded, projectPath]);

  const mine = project ? scanBelongsTo(shared, { id: project.id, path: project.path }) : false;
  const scan: DedupScanState = shown && mine ? shared : { ...EMPTY_DEDUP_SCAN, log: mine ? shared.log : [] };

  const update = useCallback((change: (s: DedupScanState) => DedupScanState) => {
    setDedupScanState(change);
    const next = getDedupScanState();
    if (next.scanCompleted && !next.scanning) void saveScan(next, ids.current).catch((err) => console.error('[Maintenance] save scan cache failed:', err));
  }, []);

  const detectModel = usableModel(detectModelId, models);
  const mergeModel = usableModel(mergeModelId || detectModelId, models);
  const hasModels = modelChoices(models.providerConfigs).length > 0;

  const runScan = async () => {
    if (!projectPath || !projectId || (mine && shared.scanning)) return;
    setShown(true);
    if (!detectModel) {
      setDedupScanState({ ...EMPTY_DEDUP_SCAN, projectId, projectPath, scanError: '请先选择检测模型。' });
      return;
    }
    setDedupScanState({ ...EMPTY_DEDUP_SCAN, projectId, projectPath, scanning: true });
    scanLog(detectModelId ? `检测模型 id：${detectModelId}` : '未选择检测模型 id，使用默认模型');
    scanLog(mergeModelId ? `合并模型 id：${mergeModelId}（入队时使用）` : '未单独设置合并模型，入队时回退检测模型');
    try {
      const res = await scanDuplicates(projectPath, detectModel, { onLog: scanLog, onProgress: setStage });
      update((s) => ({ ...s, scanning: false, scanCompleted: true, scannedPageCount: res.scannedPageCount, groups: res.groups.map((group) => ({ group, canonicalSlug: group.slugs[0], skipped: false })) }));
    } catch (err) {
      scanLog(`失败：${errorText(err)}`);
      setDedupScanState((s) => ({ ...s, scanning: false, scanError: errorText(err) }));
    } finally {
      setStage(null);
    }
  };

  const keyOf = (entry: ScanCacheGroup) => groupKey(entry.group.slugs);
  const setCardError = (entry: ScanCacheGroup, message: string | null) =>
    setCardErrors((e) => {
      const next = { ...e };
      if (message) next[keyOf(entry)] = message;
      else delete next[keyOf(entry)];
      return next;
    });

  const merge = async (entry: ScanCacheGroup) => {
    if (!projectPath || !projectId) return;
    setCardError(entry, null);
    const missing: string[] = [];
    for (const slug of entry.group.slugs) {
      const found = (await fileExists(`${projectPath}/wiki/entities/${slug}.md`).catch(() => false)) || (await fileExists(`${projectPath}/wiki/concepts/${slug}.md`).catch(() => false));
      if (!found) missing.push(slug);
    }
    if (missing.length) {
      update((s) => ({ ...s, groups: s.groups.filter((g) => keyOf(g) !== keyOf(entry)) }));
      notify('error', `部分页面已不存在（可能已合并）：${missing.join('、')}。已从列表移除。`);
      return;
    }
    if (!mergeModel) {
      setCardError(entry, '请先选择合并模型。');
      notify('error', '请先选择合并模型。');
      return;
    }
    setEnqueueing(keyOf(entry));
    try {
      const modelId = mergeModelId.trim() || detectModelId.trim() || undefined;
      await enqueueMerge(projectId, entry.group, entry.canonicalSlug, modelId);
      setQueue({ tasks: [...getQueue()], progress: getMergeProgress(), logs: [...getMergeLogs()] });
    } catch (err) {
      console.error('[Maintenance] enqueue failed:', err);
      setCardError(entry, errorText(err));
      notify('error', errorText(err));
    } finally {
      setEnqueueing(null);
    }
  };

  const notDuplicate = async (entry: ScanCacheGroup) => {
    if (!projectPath) return;
    try {
      await addNotDuplicate(projectPath, entry.group.slugs);
      update((s) => ({ ...s, groups: s.groups.map((g) => (keyOf(g) === keyOf(entry) ? { ...g, skipped: true } : g)) }));
    } catch (err) {
      console.error('[Maintenance] addNotDuplicate failed:', err);
    }
  };

  const chooseCanonical = (entry: ScanCacheGroup, slug: string) => update((s) => ({ ...s, groups: s.groups.map((g) => (keyOf(g) === keyOf(entry) ? { ...g, canonicalSlug: slug } : g)) }));

  const taskFor = (entry: ScanCacheGroup) => queue.tasks.find((t) => groupKey(t.group.slugs) === keyOf(entry));

  return {
    project,
    models,
    hasModels,
    detectModelId,
    setDetectModelId,
    mergeModelId,
    setMergeModelId,
    detectUsable: !!detectModel,
    mergeUsable: !!mergeModel,
    scan,
    stage,
    queue,
    enqueueing,
    cardErrors,
    runScan,
    merge,
    notDuplicate,
    chooseCanonical,
    taskFor,
    retry: (id: string) => void retryTask(id),
    cancel: (id: string) => void cancelTask(id),
  };
}

export type DedupPanelState = ReturnType<typeof useDedup>;
