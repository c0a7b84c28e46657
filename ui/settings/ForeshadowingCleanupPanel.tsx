// The "清理伏笔" block of the maintenance tools: the tracker overview, rebuild and invalid-snapshot
// upkeep, the model choice, the scan with its progress and findings, the one-click cleanup, and the
// cleanup queue with its log.
import { Button } from '../lib/ui/button';
import type { ForeshadowingCleanupTask, ForeshadowingItem, CleanupProgress } from '../memory';
import { FindingCard } from './FindingCard';
import { bulkIds, clampPercent, modelChoices, queueLine, scanProgressText } from './foreshadowing-panel-model';
import { LogBox, ModelPicker } from './MaintenanceControls';
import { useForeshadowingCleanup } from './use-foreshadowing-cleanup';

const STATUS_ICON: Record<string, string> = { pending: '○', processing: '◐', failed: '✕' };

function QueueList({ tasks, items, progress, retry, cancel }: { tasks: readonly ForeshadowingCleanupTask[]; items: ReadonlyMap<string, ForeshadowingItem>; progress: CleanupProgress | null; retry: (id: string) => void; cancel: (id: string) => void }) {
  if (!tasks.length) return null;
  return (
    <section className="kv-fs-queue" aria-label="清理任务队列">
      <h4>清理任务队列</h4>
      <ul>
        {tasks.map((t) => (
          <li key={t.id} data-status={t.status}>
            <span aria-hidden="true">{STATUS_ICON[t.status]}</span>
            <span className="kv-fs-queue-text">{queueLine(t, tasks, items, progress)}</span>
            {t.status === 'failed' && (
              <Button size="xs" variant="outline" onClick={() => retry(t.id)}>
                重试
              </Button>
            )}
            <Button size="xs" variant="ghost" onClick={() => cancel(t.id)}>
              取消
            </Button>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function ForeshadowingCleanupPanel() {
  const s = useForeshadowingCleanup();
  if (!s.project) return <p className="kv-settings-warning">请先打开一个项目。</p>;
  const choices = modelChoices(s.models.providerConfigs);
  const hasModels = choices.length > 0;
  const open = s.scan.entries.filter((e) => !e.skipped);
  const { deleteIds, abandonIds } = bulkIds(s.scan.entries);
  const noise = open.filter((e) => e.issue.kind === 'noise').length;
  const stale = open.filter((e) => e.issue.kind === 'stale').length;
  const o = s.overview;
  const batch = s.scanProgress?.batch;
  return (
    <section className="kv-fs-panel" aria-labelledby="kv-fs-title" data-ui="foreshadowing-cleanup">
      <h3 id="kv-fs-title">清理伏笔</h3>
      <p className="kv-settings-hint">扫描伏笔追踪器，找出重复线索、噪声条目（状态播报/剧情预告）和长期失效伏笔。每条需你确认后才会合并、删除或标记为已放弃。建议先「从快照重建」再扫描。</p>
      <details className="kv-fs-help">
        <summary>三类问题分别怎么处理？</summary>
        <ul>
          <li>重复：同一条线索换了说法被多次记录，合并进你选中的主条目。</li>
          <li>噪声：状态播报、剧情预告之类并非伏笔的条目，删除。</li>
          <li>失效：很久没有推进、故事已不再需要的伏笔，标记为已放弃（保留记录）。</li>
          <li>解析问题修好后，先「从快照重建追踪器」再扫描，结果更准。</li>
        </ul>
      </details>
      {o && (
        <div className="kv-fs-overview" aria-label="伏笔概况">
          <span>总计 {o.total}</span>
          <span>活跃 {o.active}</span>
          <span>已回收 {o.resolved}</span>
          <span>已放弃 {o.abandoned}</span>
          <span>平均 {o.avgPerChapter} 条/章</span>
        </div>
      )}
      <div className="kv-settings-actions kv-fs-upkeep">
        <Button size="sm" variant="outline" disabled={!!s.busy} onClick={() => void s.rebuild()}>
          从快照重建追踪器
        </Button>
        <Button size="sm" variant="outline" disabled={!!s.busy} onClick={() => void s.scanInvalid()}>
          扫描异常快照
        </Button>
        {!!s.invalid?.length && (
          <Button size="sm" variant="destructive" disabled={!!s.busy} onClick={() => void s.deleteInvalid()}>
            删除 {s.invalid.length} 个异常快照
          </Button>
        )}
      </div>
      {s.invalid &&
        (s.invalid.length ? (
          <ul className="kv-fs-invalid">
            {s.invalid.map((f) => (
              <li key={f.path}>{`${f.fileName}（chapterNumber=${f.chapterNumber}，伏笔变化 ${f.foreshadowingChangeCount}）`}</li>
            ))}
          </ul>
        ) : (
          <p className="kv-settings-state">未发现异常快照</p>
        ))}
      <LogBox title="重建 / 清理日志" lines={s.logs.rebuild} />
      {hasModels && (
        <div className="kv-settings-grid">
          <ModelPicker label="检测模型" value={s.detectModelId} onChange={s.setDetectModelId} choices={choices} disabled={s.scan.scanning} />
          <ModelPicker label="清理模型（可选，执行阶段不用 LLM）" value={s.applyModelId} onChange={s.setApplyModelId} choices={choices} disabled={s.scan.scanning} />
        </div>
      )}
      <div className="kv-settings-actions">
        <Button disabled={!hasModels || !s.detectUsable || s.scan.scanning} onClick={() => void s.runScan()}>
          开始扫描伏笔问题
        </Button>
      </div>
      {s.scan.scanning && (
        <div className="kv-fs-progress" role="status">
          <span>{scanProgressText(s.scanProgress)}</span>
          <div className="kv-backup-bar">
            <div className="kv-backup-bar-fill" style={{ width: `${clampPercent(s.scanProgress?.percent ?? 0)}%` }} />
          </div>
          {batch && <span className="kv-settings-state">{`本批 ${batch.batchSize} 条 · 活跃共 ${batch.activeCount} 条（分批调用模型，较慢属正常）`}</span>}
        </div>
      )}
      <LogBox title="扫描过程日志" lines={s.logs.scan} />
      {s.scan.scanError && <p className="kv-settings-warning">{s.scan.scanError}</p>}
      {s.scan.scanCompleted && !s.scan.scanError && <p className="kv-settings-feedback">{open.length ? `发现 ${open.length} 个问题候选，请确认后处理。` : '未发现明显问题。'}</p>}
      {s.scan.scanCompleted && (noise > 0 || stale > 0) && (
        <div className="kv-settings-actions kv-fs-bulk">
          {noise > 0 && (
            <Button size="sm" variant="outline" disabled={!!s.busy} onClick={() => void s.bulkClean('noise')}>
              一键删除全部噪声（{noise}）
            </Button>
          )}
          {stale > 0 && (
            <Button size="sm" variant="outline" disabled={!!s.busy} onClick={() => void s.bulkClean('stale')}>
              一键放弃全部失效（{stale}）
            </Button>
          )}
          {noise > 0 && stale > 0 && (
            <Button size="sm" variant="destructive" disabled={!!s.busy} onClick={() => void s.bulkClean()}>
              一键清理噪声与失效（删 {deleteIds.length} / 弃 {abandonIds.length}）
            </Button>
          )}
        </div>
      )}
      <LogBox title="一键清理日志" lines={s.logs.bulk} />
      {open.length > 0 && (
        <ul className="kv-fs-findings" aria-label="问题候选">
          {open.map((entry) => (
            <FindingCard key={`${entry.issue.kind}:${entry.issue.ids.join(',')}`} entry={entry} items={s.items} task={s.taskFor(entry)} state={s} />
          ))}
        </ul>
      )}
      <QueueList tasks={s.queue.tasks} items={s.items} progress={s.queue.progress} retry={s.retry} cancel={s.cancel} />
      <LogBox title="清理过程日志" lines={s.queue.logs} />
    </section>
  );
}
