// One finding of the foreshadowing scan: its kind, reason and items, the main-item choice of a
// duplicate, and the buttons that queue its fix or keep it; while a queue task exists for it the
// card shows retry and cancel instead.
import { Button } from '../lib/ui/button';
import { ACTION_OF_KIND, type ForeshadowingCleanupTask, type ForeshadowingItem, type ScanCacheEntry } from '../memory';
import { ACTION_LABEL, CONFIDENCE_LABEL, itemLine, KIND_LABEL } from './foreshadowing-panel-model';
import type { ForeshadowingCleanupState } from './use-foreshadowing-cleanup';

interface FindingCardProps {
  entry: ScanCacheEntry;
  items: ReadonlyMap<string, ForeshadowingItem>;
  task: ForeshadowingCleanupTask | undefined;
  state: Pick<ForeshadowingCleanupState, 'enqueue' | 'keep' | 'chooseCanonical' | 'retry' | 'cancel'>;
}

export function FindingCard({ entry, items, task, state }: FindingCardProps) {
  const { issue } = entry;
  const action = ACTION_OF_KIND[issue.kind];
  const duplicate = issue.kind === 'duplicate';
  const main = items.get(entry.canonicalId);
  const label = duplicate ? `${ACTION_LABEL[action]} → ${main?.name ?? entry.canonicalId}` : ACTION_LABEL[action];
  return (
    <li className="kv-fs-finding" data-kind={issue.kind} data-ui="foreshadowing-finding">
      <div className="kv-fs-finding-head">
        <span className="kv-model-card-badge">{KIND_LABEL[issue.kind]}</span>
        <span className="kv-fs-confidence" data-confidence={issue.confidence}>
          置信度{CONFIDENCE_LABEL[issue.confidence] ?? '低'}
        </span>
        <span className="kv-fs-reason">{issue.reason}</span>
      </div>
      {duplicate && <p className="kv-settings-hint">选中要保留的主条目，其余会合并进它。</p>}
      <ul className="kv-fs-items">
        {issue.ids.map((id) => {
          const item = items.get(id);
          return (
            <li key={id}>
              {duplicate && (
                <input
                  type="radio"
                  aria-label={`以 ${item?.name ?? id} 为主条目`}
                  name={`canonical-${issue.ids.join('-')}`}
                  checked={entry.canonicalId === id}
                  disabled={!!task}
                  onChange={() => state.chooseCanonical(entry, id)}
                />
              )}
              <span className="kv-fs-item-id">{id}</span>
              {item ? (
                <>
                  <strong>{item.name}</strong>
                  <span className="kv-settings-state">{itemLine(item)}</span>
                  {item.description && item.description !== item.name && <span className="kv-fs-item-desc">{item.description}</span>}
                </>
              ) : (
                <span className="kv-settings-state">追踪器中已找不到这条（可能已处理）</span>
              )}
            </li>
          );
        })}
      </ul>
      <div className="kv-settings-actions">
        {task ? (
          <>
            {task.status === 'failed' && (
              <Button size="sm" variant="outline" onClick={() => state.retry(task.id)}>
                重试
              </Button>
            )}
            <Button size="sm" variant="ghost" onClick={() => state.cancel(task.id)}>
              取消
            </Button>
          </>
        ) : (
          <>
            <Button size="sm" variant="ghost" onClick={() => void state.keep(entry)}>
              保留
            </Button>
            {duplicate && (
              <Button size="sm" variant="outline" onClick={() => void state.enqueue(entry, 'delete')}>
                全部删除
              </Button>
            )}
            <Button size="sm" variant={action === 'delete' ? 'destructive' : 'default'} onClick={() => void state.enqueue(entry, action)}>
              {label}
            </Button>
          </>
        )}
      </div>
    </li>
  );
}
