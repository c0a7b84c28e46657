// One memory page or snapshot in the memory center: rendered for reading through the shared
// Markdown view (raw HTML off), editable for memory pages — the front matter is kept aside and
// written back unchanged — and the delete question both details and cards ask.
import { Suspense, useState, useSyncExternalStore } from 'react';
import { Button } from '../lib/ui/button';
import { Dialog, DialogContent, DialogTitle } from '../lib/ui/dialog';
import { subscribeWorkspaceServices, workspaceServices } from '../project/workspace-services';

export interface MemoryDetailData {
  title: string;
  description: string;
  path: string;
  body: string;
  frontMatter: string;
  editable: boolean;
  /** The snapshot a read-only detail shows; deleting it deletes the snapshot. */
  snapshotNumber: number | null;
  /** Where "关闭" goes back to. */
  parent: 'snapshots' | null;
}

export const EDIT_NOTICE = '可直接修改当前记忆内容，保存后会影响后续 AI 正文生成。';
// Memory pages are regenerated whole from the snapshots; the writer is told before editing one.
export const REGENERATED_NOTICE = '下次提取或重建记忆时，本页会按快照重新生成。';

function Rendered({ body }: { body: string }) {
  const services = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices);
  const View = services.MarkdownView;
  if (!View) return <pre className="kv-mc-plain">{body}</pre>;
  return (
    <Suspense fallback={<pre className="kv-mc-plain">{body}</pre>}>
      <View body={body} />
    </Suspense>
  );
}

export function MemoryDetail({ detail, onSave, onDelete }: { detail: MemoryDetailData; onSave: (body: string) => Promise<boolean>; onDelete: () => void }) {
  const [draft, setDraft] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const save = async () => {
    if (draft === null) return;
    setSaving(true);
    const ok = await onSave(draft);
    setSaving(false);
    if (ok) setDraft(null);
  };
  return (
    <div className="kv-mc-detail">
      {detail.editable && (
        <div className="kv-mc-notice" role="note">
          <p>{EDIT_NOTICE}</p>
          <p>{REGENERATED_NOTICE}</p>
        </div>
      )}
      <div className="kv-mc-detail-actions">
        {detail.editable &&
          (draft === null ? (
            <Button size="sm" variant="outline" onClick={() => setDraft(detail.body)}>
              编辑
            </Button>
          ) : (
            <>
              <Button size="sm" disabled={saving} onClick={() => void save()}>
                {saving ? '保存中...' : '保存'}
              </Button>
              <Button size="sm" variant="ghost" disabled={saving} onClick={() => setDraft(null)}>
                取消
              </Button>
            </>
          ))}
        <Button size="sm" variant="ghost" onClick={onDelete}>
          删除
        </Button>
      </div>
      {draft !== null ? (
        <textarea className="kv-mc-editor" aria-label={`编辑${detail.title}`} value={draft} onChange={(e) => setDraft(e.target.value)} />
      ) : (
        <div className="kv-mc-body">
          <Rendered body={detail.body} />
        </div>
      )}
    </div>
  );
}

export function DeleteMemoryDialog({ title, deleting, onCancel, onConfirm }: { title: string; deleting: boolean; onCancel: () => void; onConfirm: () => void }) {
  return (
    <Dialog open onOpenChange={(open) => !open && !deleting && onCancel()}>
      <DialogContent className="kv-mc-delete" showCloseButton={false} aria-label="删除记忆信息">
        <DialogTitle>删除记忆信息</DialogTitle>
        <p className="kv-mc-delete-target">{title}</p>
        <p>删除记忆信息则会影响AI正文生成，请谨慎操作，删除之后可以在对应内容中重新提取记忆</p>
        <div className="kv-mc-detail-actions">
          <Button variant="ghost" disabled={deleting} onClick={onCancel}>
            取消
          </Button>
          <Button variant="destructive" disabled={deleting} onClick={onConfirm}>
            {deleting ? '删除中...' : '确认删除'}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
