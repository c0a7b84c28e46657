// The "检测重复实体 / 概念" block of the maintenance tools: the two model choices, the scan with its
// stage and log, a card per candidate group with the page that stays, and the merge queue.
import { dedupTaskStatusText, groupKey, visibleGroups, type DedupProgress, type DedupTask, type ScanCacheGroup } from '../knowledge';
import { Button } from '../lib/ui/button';
import { modelChoices } from './foreshadowing-panel-model';
import { LogBox, ModelPicker } from './MaintenanceControls';
import { useDedup, type DedupPanelState } from './use-dedup';

const CONFIDENCE_TEXT: Record<string, string> = { high: '高置信度', medium: '中置信度', low: '低置信度' };

function GroupCard({ entry, task, s }: { entry: ScanCacheGroup; task: DedupTask | undefined; s: DedupPanelState }) {
  const { group } = entry;
  const key = groupKey(group.slugs);
  const busy = task?.status === 'pending' || task?.status === 'processing';
  const error = s.cardErrors[key];
  return (
    <li className="kv-dd-card" data-confidence={group.confidence} data-ui="dedup-group">
      <div className="kv-dd-card-head">
        <span className="kv-dd-confidence" data-confidence={group.confidence}>
          {CONFIDENCE_TEXT[group.confidence]}
        </span>
        <span className="kv-settings-state">{group.slugs.length} 个候选</span>
      </div>
      {group.reason && <p className="kv-dd-reason">{group.reason}</p>}
      <fieldset className="kv-dd-choice" disabled={busy}>
        <legend>保留以下 slug 作为主条目：</legend>
        {group.slugs.map((slug) => (
          <label key={slug}>
            <input type="radio" name={`dedup-${key}`} checked={entry.canonicalSlug === slug} onChange={() => s.chooseCanonical(entry, slug)} />
            <code>{slug}</code>
          </label>
        ))}
      </fieldset>
      <div className="kv-settings-actions kv-dd-actions">
        {!task ? (
          <>
            <Button size="sm" disabled={!s.mergeUsable || s.enqueueing === key} onClick={() => void s.merge(entry)}>
              {s.enqueueing === key ? '加入队列...' : `合并到 ${entry.canonicalSlug}`}
            </Button>
            <Button size="sm" variant="outline" onClick={() => void s.notDuplicate(entry)}>
              不是重复
            </Button>
          </>
        ) : (
          <>
            <span className="kv-settings-state" role="status">
              {dedupTaskStatusText(task, s.queue.tasks, s.queue.progress)}
            </span>
            {task.status === 'failed' && task.error && <span className="kv-settings-warning">{task.error}</span>}
            {task.status === 'failed' && (
              <Button size="sm" variant="outline" onClick={() => s.retry(task.id)}>
                重试
              </Button>
            )}
            <Button size="sm" variant="ghost" onClick={() => s.cancel(task.id)}>
              {task.status === 'failed' ? '删除' : '取消'}
            </Button>
          </>
        )}
      </div>
      {error && <p className="kv-settings-warning">{error}</p>}
    </li>
  );
}

function QueueList({ tasks, progress, s }: { tasks: readonly DedupTask[]; progress: DedupProgress | null; s: DedupPanelState }) {
  if (!tasks.length) return null;
  return (
    <section className="kv-fs-queue" aria-label="进行中的合并任务">
      <h4>进行中的合并任务</h4>
      <p className="kv-settings-hint">这里显示上一次扫描后仍未完成的任务。合并会逐个排队执行。</p>
      <ul>
        {tasks.map((t) => (
          <li key={t.id} data-status={t.status}>
            <span className="kv-fs-queue-text">
              {t.group.slugs.join(' + ')} → {t.canonicalSlug} · {dedupTaskStatusText(t, s.queue.tasks, progress)}
            </span>
            {t.status === 'failed' && (
              <Button size="xs" variant="outline" onClick={() => s.retry(t.id)}>
                重试
              </Button>
            )}
            <Button size="xs" variant="ghost" onClick={() => s.cancel(t.id)}>
              删除
            </Button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function warning(s: DedupPanelState): string | null {
  if (!s.project) return '请先打开一个项目。';
  if (!s.hasModels) return '请先在「设置 → 大语言模型」中添加并启用一个模型。';
  if (!s.detectUsable) return s.detectModelId.trim() ? '请先配置大模型提供方。' : '请先选择检测模型。';
  if (!s.mergeUsable) return '请先选择合并模型。';
  return null;
}

const STAGE_TEXT: Record<string, string> = { loading: '正在读取实体 / 概念页面…', detecting: '正在调用模型分析…' };

export function DedupPanel() {
  const s = useDedup();
  const choices = modelChoices(s.models.providerConfigs);
  const scan = s.scan;
  const visible = visibleGroups(scan.groups);
  const listed = new Set(scan.groups.map((g) => groupKey(g.group.slugs)));
  const orphanTasks = s.queue.tasks.filter((t) => !listed.has(groupKey(t.group.slugs)));
  const warn = warning(s);
  return (
    <section className="kv-fs-panel" aria-labelledby="kv-dd-title" data-ui="dedup-panel">
      <h3 id="kv-dd-title">检测重复实体 / 概念</h3>
      <p className="kv-settings-hint">用模型找出资料库里描述同一人物、地点或设定却分成了几页的条目（中英文名、简称与全称、别名、不同译名），确认后合并为一页。合并前会备份所有改动的文件。</p>
      <details className="kv-fs-help">
        <summary>写小说的话，这个功能有什么用？</summary>
        <ul>
          <li>同一个角色常被记成几页：「林风」「lin-feng」「小林」；同一个设定也会有「灰门」「灰色之门」两种叫法。</li>
          <li>合并会把这些页面的内容写成一页主条目，其余页面删除，所有指向它们的 [[链接]] 和 related 字段改指主条目，并先把涉及的文件备份到 .kavi/page-history。</li>
          <li>确实是两个不同的人或物时，点「不是重复」，以后的扫描就不会再把它们归为一组。</li>
        </ul>
      </details>
      {s.project && s.hasModels && (
        <div className="kv-settings-grid">
          <ModelPicker label="检测模型" hint="扫描分组用。实体多时上下文更大，建议用更强、上下文更长的模型。" value={s.detectModelId} onChange={s.setDetectModelId} choices={choices} disabled={scan.scanning} />
          <ModelPicker label="合并模型" hint="写合并正文用。输入通常更短，可用相对便宜的模型。" value={s.mergeModelId} onChange={s.setMergeModelId} choices={choices} disabled={scan.scanning} />
        </div>
      )}
      {warn && <p className="kv-settings-warning">{warn}</p>}
      <div className="kv-settings-actions">
        <Button disabled={!s.project || !s.hasModels || !s.detectUsable || scan.scanning} onClick={() => void s.runScan()}>
          {scan.scanning ? '扫描中...' : '开始扫描重复项'}
        </Button>
      </div>
      {scan.scanning && (
        <p className="kv-fs-progress" role="status">
          {(s.stage && STAGE_TEXT[s.stage]) || '正在扫描实体 / 概念页面并调用模型分析，可能需要一会儿…'}
        </p>
      )}
      <LogBox title="分析过程日志" lines={scan.log} />
      {scan.scanError && <p className="kv-settings-warning">{scan.scanError}</p>}
      {scan.scanCompleted && !scan.scanError && (
        <p className="kv-settings-feedback">
          {visible.length > 0
            ? `发现 ${visible.length} 组重复候选，请在下方确认是否合并。`
            : scan.scannedPageCount !== null && scan.scannedPageCount < 2
              ? `至少需要 2 个实体 / 概念页面才能检测重复，当前只有 ${scan.scannedPageCount} 个。`
              : scan.groups.length === 0
                ? '未发现重复分组，当前资料库很干净。'
                : null}
        </p>
      )}
      {visible.length > 0 && (
        <ul className="kv-fs-findings" aria-label="重复候选">
          {visible.map((entry) => (
            <GroupCard key={groupKey(entry.group.slugs)} entry={entry} task={s.taskFor(entry)} s={s} />
          ))}
        </ul>
      )}
      <QueueList tasks={orphanTasks} progress={s.queue.progress} s={s} />
      <LogBox title="合并过程日志" lines={s.queue.logs} />
    </section>
  );
}
