// The two AI fix dialogs: one passage (or an insertion) beside its candidate, and the list of
// edits a multi-edit fix proposes. Nothing is written until the writer confirms.
import { buttonClassName } from '../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../lib/ui/dialog';
import { closeFix, closeMulti, confirmEdits, confirmFix, regenerateAllEdits, regenerateEdit, regenerateFix, setAllEdits, setFixCandidate, updateEdit, useIssueStore } from './issue-actions';

const WAITING = '正在生成修改内容，请稍候…';

export function FixDialog() {
  const fix = useIssueStore((s) => s.fix);
  if (!fix) return null;
  const insert = fix.mode === 'insert_before';
  const description = fix.error ?? (fix.busy ? WAITING : insert ? '右侧会包含补写内容和原文位置，确认后会覆盖左侧原文位置。' : '请确认修改结果，确认后会直接替换原文片段。');
  const disabled = !!fix.error || fix.busy || !fix.candidateContent.trim() || (insert && !fix.anchor);
  return (
    <Dialog open onOpenChange={(open) => !open && closeFix()}>
      <DialogContent className="kv-candidate-dialog" aria-label="AI修改预览">
        <DialogHeader>
          <DialogTitle>AI修改预览</DialogTitle>
          <DialogDescription className={fix.error ? 'kv-review-error' : undefined}>{description}</DialogDescription>
        </DialogHeader>
        <div className="kv-candidate-boxes">
          <label className="kv-candidate-box">
            <span>{insert ? '原文位置' : '原文片段'}</span>
            <textarea readOnly value={fix.sourceContent} />
          </label>
          <label className="kv-candidate-box">
            <span>修改后内容</span>
            <textarea readOnly={fix.busy || !!fix.error} value={fix.busy && !fix.candidateContent ? WAITING : fix.candidateContent} onChange={(e) => setFixCandidate(e.target.value)} />
          </label>
        </div>
        <DialogFooter>
          <button type="button" className={buttonClassName('outline', 'sm')} onClick={closeFix}>
            取消
          </button>
          <button type="button" className={buttonClassName('outline', 'sm')} disabled={fix.busy} onClick={() => void regenerateFix()}>
            重新生成
          </button>
          <button type="button" className={buttonClassName('default', 'sm')} disabled={disabled} onClick={() => void confirmFix()}>
            确认并替换
          </button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function MultiEditDialog() {
  const multi = useIssueStore((s) => s.multi);
  if (!multi) return null;
  const confirmable = multi.edits.some((e) => e.status === 'pending' && e.replacementText.trim());
  return (
    <Dialog open onOpenChange={(open) => !open && closeMulti()}>
      <DialogContent className="kv-candidate-dialog kv-review-multi" aria-label="AI修改预览">
        <DialogHeader>
          <DialogTitle>AI修改预览</DialogTitle>
          <DialogDescription>左侧是需要修改的原文，右侧是 AI 生成的新内容。确认后才会写入原章节。</DialogDescription>
        </DialogHeader>
        <div className="kv-review-multi-tools">
          <button type="button" className={buttonClassName('outline', 'xs')} disabled={multi.busy} onClick={() => void regenerateAllEdits()}>
            全部重新生成
          </button>
          <button type="button" className={buttonClassName('outline', 'xs')} disabled={multi.busy} onClick={() => setAllEdits({ status: 'ignored' })}>
            全部忽略
          </button>
          <button type="button" className={buttonClassName('outline', 'xs')} disabled={multi.busy} onClick={() => setAllEdits({ status: 'pending', editing: true })}>
            全部编辑
          </button>
          {multi.busy && <span className="kv-review-muted">正在生成修改内容，请稍候...</span>}
        </div>
        {multi.error && <p className="kv-review-error">{multi.error}</p>}
        {!multi.busy && !multi.error && !multi.edits.length && <p className="kv-review-muted">正在等待 AI 返回修改项。</p>}
        <ol className="kv-review-edits">
          {multi.edits.map((e, i) => (
            <li key={e.id} className={e.status === 'ignored' ? 'is-ignored' : undefined}>
              <div className="kv-review-edit-head">
                <strong>修改 {i + 1}</strong>
                {e.note && <span className="kv-review-muted">{e.note}</span>}
                <button type="button" className={buttonClassName('ghost', 'xs')} disabled={!!multi.busyEdit} onClick={() => void regenerateEdit(e.id)}>
                  {multi.busyEdit === e.id ? '生成中...' : '重新生成'}
                </button>
                <button type="button" className={buttonClassName('ghost', 'xs')} onClick={() => updateEdit(e.id, { status: e.status === 'ignored' ? 'pending' : 'ignored' })}>
                  {e.status === 'ignored' ? '恢复修改' : '忽略不改'}
                </button>
              </div>
              <div className="kv-candidate-boxes">
                <textarea readOnly aria-label={`原文 ${i + 1}`} value={e.originalText} />
                <textarea aria-label={`修改后 ${i + 1}`} value={e.replacementText} onChange={(ev) => updateEdit(e.id, { replacementText: ev.target.value })} />
              </div>
            </li>
          ))}
        </ol>
        <DialogFooter>
          <button type="button" className={buttonClassName('outline', 'sm')} onClick={closeMulti}>
            取消
          </button>
          <button type="button" className={buttonClassName('default', 'sm')} disabled={!confirmable || multi.busy} onClick={() => void confirmEdits()}>
            确认修改
          </button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
