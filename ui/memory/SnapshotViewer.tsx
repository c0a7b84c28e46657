// The snapshot viewer: one chapter's (or outline's) snapshot, read, corrected and written back into
// story memory, or replaced by an earlier version from its history. Snapshot text is shown as text.
import './memory.css';
import { useEffect, useState } from 'react';
import { confirm } from '../platform/dialog';
import { Dialog, DialogContent, DialogTitle } from '../lib/ui/dialog';
import { buttonClassName } from '../lib/ui/button';
import { t } from '../lib/i18n';
import { LIST_FIELDS, type ChapterSnapshot, type ListField } from './snapshot';
import { listSnapshotHistory, loadSnapshot, restoreSnapshotHistory, syncSnapshotToMemory, type SnapshotHistoryEntry } from './snapshot-store';

type LabelledField = 'summary' | 'endingHook' | ListField;

/** A field's label from the string table (novel.snapshot). */
export const fieldLabel = (field: LabelledField): string => t(`novel.snapshot.${field}`);

const ORDER: LabelledField[] = ['summary', ...LIST_FIELDS.slice(0, 12), 'endingHook', 'graphNodes', 'graphEdges'];

export const NOTICE =
  '这些内容会加入小说记忆与后续上下文。AI 生成新章节时会依托这些摘要、人物状态、角色认知、伏笔和时间线进行续写。如果这里有错误，可能会影响后续剧情连贯性，请在保存前检查并修正。保存后会同步到小说记忆，并更新实体页与衍生记忆。';
const HISTORY_TOOLTIP = '查看保存快照前自动备份的历史版本，恢复旧快照后会自动重建小说记忆。';

function chineseTime(value: string): string {
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? value : d.toLocaleString('zh-CN', { hour12: false });
}

type Draft = Record<string, string>;

function draftOf(s: ChapterSnapshot): Draft {
  const d: Draft = { summary: s.summary, endingHook: s.endingHook };
  for (const f of LIST_FIELDS) d[f] = s[f].join('\n');
  return d;
}

function applyDraft(s: ChapterSnapshot, d: Draft): ChapterSnapshot {
  const out: ChapterSnapshot = { ...s, summary: d.summary ?? '', endingHook: d.endingHook ?? '' };
  for (const f of LIST_FIELDS) out[f] = (d[f] ?? '').split('\n').map((l) => l.trim()).filter(Boolean);
  return out;
}

export function SnapshotViewer({ projectPath, chapterNumber, onClose }: { projectPath: string; chapterNumber: number; onClose: () => void }) {
  const [loading, setLoading] = useState(true);
  const [snapshot, setSnapshot] = useState<ChapterSnapshot | null>(null);
  const [draft, setDraft] = useState<Draft>({});
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const [showJson, setShowJson] = useState(false);
  const [showHistory, setShowHistory] = useState(false);
  const [history, setHistory] = useState<SnapshotHistoryEntry[]>([]);
  const [message, setMessage] = useState('');

  const reloadHistory = () => listSnapshotHistory(projectPath, chapterNumber).then(setHistory, () => setHistory([]));

  useEffect(() => {
    let live = true;
    setLoading(true);
    loadSnapshot(projectPath, chapterNumber)
      .catch(() => null)
      .then((s) => {
        if (!live) return;
        setSnapshot(s);
        if (s) setDraft(draftOf(s));
        setLoading(false);
      });
    listSnapshotHistory(projectPath, chapterNumber).then(
      (h) => live && setHistory(h),
      () => live && setHistory([]),
    );
    return () => {
      live = false;
    };
  }, [projectPath, chapterNumber]);

  const title = chapterNumber < 0 && snapshot?.chapterTitle ? `${snapshot.chapterTitle}快照` : `第${chapterNumber}章快照`;

  const save = async () => {
    if (saving || !snapshot) return;
    setSaving(true);
    try {
      const edited = applyDraft(snapshot, draft);
      const r = await syncSnapshotToMemory(projectPath, edited);
      await reloadHistory();
      const next = (await loadSnapshot(projectPath, chapterNumber)) ?? { ...edited, memorySyncedAt: r.memorySyncedAt };
      setSnapshot(next);
      setDraft(draftOf(next));
      setEditing(false);
      setMessage(`已同步到小说记忆，后续上下文将读取更新后的记忆内容。已更新 ${r.writtenEntityPaths.length} 个实体页。`);
    } catch (err) {
      setMessage(`保存失败：${err instanceof Error ? err.message : String(err)}`);
    } finally {
      setSaving(false);
    }
  };

  const restore = async (entry: SnapshotHistoryEntry) => {
    if (restoring || saving) return;
    const yes = await confirm('恢复历史快照会恢复快照内容，并自动重建小说记忆。是否继续？', { title: '恢复历史快照', okLabel: '恢复', cancelLabel: '取消' });
    if (!yes) return;
    setRestoring(true);
    try {
      const s = await restoreSnapshotHistory(projectPath, chapterNumber, entry.fileName);
      setSnapshot(s);
      setDraft(draftOf(s));
      setEditing(false);
      await reloadHistory();
      setMessage('已恢复历史快照，并自动重建小说记忆。');
    } catch (err) {
      setMessage(`恢复失败：${err instanceof Error ? err.message : String(err)}`);
    } finally {
      setRestoring(false);
    }
  };

  const shown = editing && snapshot ? applyDraft(snapshot, draft) : snapshot;

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="kv-snapshot-viewer" aria-label={title} showCloseButton={false}>
        <header className="kv-snapshot-head">
          <div>
            <DialogTitle>{title}</DialogTitle>
            {snapshot && <p className="kv-snapshot-sync">{snapshot.memorySyncedAt ? t('novel.snapshot.memorySyncedAt', { time: chineseTime(snapshot.memorySyncedAt) }) : t('novel.snapshot.notSynced')}</p>}
            {message && (
              <p className="kv-snapshot-message" role="status">
                {message}
              </p>
            )}
          </div>
          <div className="kv-snapshot-actions">
            <button type="button" className={buttonClassName('outline', 'sm')} title={HISTORY_TOOLTIP} disabled={saving || restoring} onClick={() => setShowHistory((v) => !v)}>
              历史版本
            </button>
            {snapshot &&
              (editing ? (
                <>
                  <button type="button" className={buttonClassName('default', 'sm')} disabled={saving} onClick={() => void save()}>
                    {saving ? '保存中' : '保存'}
                  </button>
                  <button
                    type="button"
                    className={buttonClassName('ghost', 'sm')}
                    onClick={() => {
                      setDraft(draftOf(snapshot));
                      setEditing(false);
                    }}
                  >
                    取消
                  </button>
                </>
              ) : (
                <button
                  type="button"
                  className={buttonClassName('outline', 'sm')}
                  onClick={() => {
                    setDraft(draftOf(snapshot));
                    setMessage('');
                    setEditing(true);
                  }}
                >
                  编辑
                </button>
              ))}
            <button type="button" className={buttonClassName('ghost', 'sm')} aria-label="关闭" onClick={onClose}>
              关闭
            </button>
          </div>
        </header>
        <div className="kv-snapshot-body">
          {loading ? (
            <p>{t('novel.snapshot.loading')}</p>
          ) : !snapshot ? (
            <p>{t('novel.snapshot.noSnapshot')}</p>
          ) : (
            <>
              <p className="kv-snapshot-notice" role="note">
                {NOTICE}
              </p>
              {showHistory && (
                <section className="kv-snapshot-history" aria-label="历史版本">
                  <h3>历史版本</h3>
                  {history.length === 0 ? (
                    <p>暂无历史版本。保存快照时会自动备份旧版本。</p>
                  ) : (
                    <ul>
                      {history.map((h) => (
                        <li key={h.fileName}>
                          <span>{chineseTime(h.createdAt)}</span>
                          <button type="button" className={buttonClassName('outline', 'xs')} disabled={restoring || saving} onClick={() => void restore(h)}>
                            {restoring ? '恢复中' : '恢复'}
                          </button>
                        </li>
                      ))}
                    </ul>
                  )}
                </section>
              )}
              {ORDER.map((field) => {
                const label = fieldLabel(field);
                if (editing) {
                  const multi = field !== 'summary' && field !== 'endingHook';
                  return (
                    <label key={field} className="kv-snapshot-field">
                      <span>{label}</span>
                      <textarea
                        aria-label={label}
                        value={draft[field] ?? ''}
                        placeholder={multi ? '每行一条，可删除、修改或新增' : undefined}
                        rows={multi ? 4 : 3}
                        onChange={(e) => setDraft({ ...draft, [field]: e.target.value })}
                      />
                    </label>
                  );
                }
                const value = snapshot[field];
                if (Array.isArray(value)) {
                  if (!value.length) return null;
                  return (
                    <section key={field} className="kv-snapshot-field" aria-label={label}>
                      <h3>{label}</h3>
                      <ul>
                        {value.map((v, i) => (
                          <li key={i}>{v}</li>
                        ))}
                      </ul>
                    </section>
                  );
                }
                if (!value) return null;
                return (
                  <section key={field} className="kv-snapshot-field" aria-label={label}>
                    <h3>{label}</h3>
                    <p>{value}</p>
                  </section>
                );
              })}
            </>
          )}
        </div>
        <footer className="kv-snapshot-foot">
          <button type="button" className={buttonClassName('link', 'sm')} onClick={() => setShowJson((v) => !v)}>
            {showJson ? '▲ ' : '▼ '}
            {t('novel.snapshot.jsonDetails')}
          </button>
          {showJson && shown && <pre className="kv-snapshot-json">{JSON.stringify(shown, null, 2)}</pre>}
        </footer>
      </DialogContent>
    </Dialog>
  );
}
