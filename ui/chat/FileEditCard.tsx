// The review card under a reply that proposes file edits: apply, edit, dismiss each one, or all at
// once; a summary once none is left pending. Applying writes only through applyFileEdits.
import { useState } from 'react';
import type { FileEdit, FileEditResult } from './file-edits';

export type EditStatus = 'pending' | 'editing' | 'applied' | 'dismissed';

export interface EditRow {
  status: EditStatus;
  editedReplace?: string;
  result?: FileEditResult;
}

export interface FileEditCardProps {
  edits: FileEdit[];
  alreadyApplied?: boolean;
  apply: (edits: FileEdit[]) => Promise<FileEditResult[]>;
  onIgnoreAll: () => void;
}

function Diff({ edit }: { edit: FileEdit }) {
  return (
    <pre className="kv-chat-edit-diff">
      {edit.search.split('\n').map((l, i) => (
        <div key={`-${i}`} className="kv-diff-del">
          -{l}
        </div>
      ))}
      {edit.replace.split('\n').map((l, i) => (
        <div key={`+${i}`} className="kv-diff-add">
          +{l}
        </div>
      ))}
    </pre>
  );
}

export function FileEditCard({ edits, alreadyApplied = false, apply, onIgnoreAll }: FileEditCardProps) {
  const [rows, setRows] = useState<EditRow[]>(() => edits.map(() => ({ status: alreadyApplied ? 'applied' : 'pending' })));
  const [drafts, setDrafts] = useState<Record<number, { text: string; before?: string }>>({});
  const [diffOpen, setDiffOpen] = useState<Set<number>>(new Set());
  const [busy, setBusy] = useState(false);
  const effective = (i: number): FileEdit => ({ ...edits[i], replace: rows[i].editedReplace ?? edits[i].replace });
  const patch = (i: number, p: Partial<EditRow>) => setRows((rs) => rs.map((r, k) => (k === i ? { ...r, ...p } : r)));
  const toggleDiff = (i: number) =>
    setDiffOpen((s) => {
      const n = new Set(s);
      if (n.has(i)) n.delete(i);
      else n.add(i);
      return n;
    });

  const run = async (indexes: number[]) => {
    setBusy(true);
    try {
      const results = await apply(indexes.map(effective));
      setRows((rs) => rs.map((r, k) => (indexes.includes(k) ? { ...r, status: 'applied', result: results[indexes.indexOf(k)] } : r)));
    } finally {
      setBusy(false);
    }
  };

  const pending = rows.map((r, i) => (r.status === 'pending' ? i : -1)).filter((i) => i >= 0);
  const open = rows.some((r) => r.status === 'pending' || r.status === 'editing');

  if (!open) {
    const applied = rows.filter((r) => r.status === 'applied').length;
    return (
      <div className="kv-chat-edit-card" data-state="done">
        <div className="kv-chat-edit-head">已处理 {applied} 条修改</div>
        <ul>
          {edits.map((e, i) => {
            const failed = rows[i].result && !rows[i].result!.success;
            return (
              <li key={i}>
                <button type="button" className="kv-chat-edit-path" onClick={() => toggleDiff(i)} data-failed={failed || undefined}>
                  {rows[i].status === 'applied' && !failed ? '✓' : '✗'} {e.filePath}
                  {failed ? `（${rows[i].result!.error}）` : ''}
                </button>
                {diffOpen.has(i) && <Diff edit={effective(i)} />}
              </li>
            );
          })}
        </ul>
      </div>
    );
  }

  return (
    <div className="kv-chat-edit-card">
      <div className="kv-chat-edit-head">
        <span>AI 建议修改 {edits.length} 处</span>
        {pending.length > 1 && (
          <button type="button" disabled={busy} onClick={() => void run(pending)}>
            全部应用 ({pending.length})
          </button>
        )}
        <button type="button" onClick={onIgnoreAll}>
          全部忽略
        </button>
      </div>
      <ul>
        {edits.map((e, i) => {
          const row = rows[i];
          if (row.status === 'editing') {
            return (
              <li key={i} className="kv-chat-edit-editing">
                <div>{e.filePath} — 编辑替换内容</div>
                <div className="kv-chat-edit-label">原文：</div>
                <pre className="kv-chat-edit-search">{e.search}</pre>
                <textarea aria-label="替换内容" value={drafts[i]?.text ?? ''} onChange={(ev) => setDrafts((d) => ({ ...d, [i]: { ...d[i], text: ev.target.value } }))} />
                <button type="button" onClick={() => patch(i, { status: 'pending', editedReplace: drafts[i]?.text ?? '' })}>
                  确认
                </button>
                <button type="button" onClick={() => patch(i, { status: 'pending', editedReplace: drafts[i]?.before })}>
                  取消
                </button>
              </li>
            );
          }
          return (
            <li key={i} data-status={row.status}>
              {row.status === 'pending' && (
                <>
                  <button type="button" className="kv-chat-edit-path" onClick={() => toggleDiff(i)}>
                    {e.filePath}
                  </button>
                  <button type="button" disabled={busy} onClick={() => void run([i])}>
                    应用
                  </button>
                  <button
                    type="button"
                    aria-label={`编辑 ${e.filePath}`}
                    onClick={() => {
                      setDrafts((d) => ({ ...d, [i]: { text: row.editedReplace ?? e.replace, before: row.editedReplace } }));
                      patch(i, { status: 'editing' });
                    }}
                  >
                    ✎
                  </button>
                  <button type="button" aria-label={`忽略 ${e.filePath}`} onClick={() => patch(i, { status: 'dismissed' })}>
                    ✕
                  </button>
                </>
              )}
              {row.status === 'applied' && (
                <button type="button" className="kv-chat-edit-path" onClick={() => toggleDiff(i)}>
                  ✓ {e.filePath}
                  {row.result && !row.result.success ? `（${row.result.error}）` : ''}
                </button>
              )}
              {row.status === 'dismissed' && <s>{e.filePath} (已忽略)</s>}
              {diffOpen.has(i) && <Diff edit={effective(i)} />}
            </li>
          );
        })}
      </ul>
      <div className="kv-chat-edit-foot">点击「应用」后文件将被直接更新</div>
    </div>
  );
}
