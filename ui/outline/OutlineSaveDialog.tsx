// The save dialog: the writer checks which outline files (or which characters) to write, and may
// rename them or move them to another outline folder before anything reaches the disk.
import { useEffect, useState } from 'react';
import { Button } from '../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../lib/ui/dialog';
import { Input } from '../lib/ui/form';
import { confirmedRequests, FOLDER_CHOICES, initialRows, type DialogRow } from './save-confirm';
import type { CharacterDraft, OutlineSaveDialogRequest } from './save-queue';
import type { OutlineSaveRequest } from './save-requests';
import type { PlannedReplacement, SaveFormats } from './save-writer';
import { useSingleSubmit } from './OutlineCards';
import './outline.css';

export interface OutlineSaveDialogProps {
  item: OutlineSaveDialogRequest | null;
  onClose: () => void;
  onSave: (requests: OutlineSaveRequest[], formats: SaveFormats) => Promise<unknown> | unknown;
  /** The writer's files the save as now chosen would replace; each is named before confirming. */
  findReplacements?: (requests: OutlineSaveRequest[], formats: SaveFormats) => Promise<PlannedReplacement[]>;
}

export function OutlineSaveDialog({ item, onClose, onSave, findReplacements }: OutlineSaveDialogProps) {
  const [rows, setRows] = useState<DialogRow[]>([]);
  const [replaced, setReplaced] = useState<PlannedReplacement[]>([]);
  const [drafts, setDrafts] = useState<CharacterDraft[]>([]);
  const [formats, setFormats] = useState<SaveFormats>({ md: true, html: true });
  const { busy, run } = useSingleSubmit();

  // Every (re)opening starts from the item as offered.
  useEffect(() => {
    if (!item) return;
    setRows(initialRows(item));
    setDrafts(item.characterDrafts.map((d) => ({ ...d })));
    setFormats({ md: true, html: true });
  }, [item]);

  // What the save would replace follows every edit of names, folders, checks and formats; an
  // answer that arrives after a later edit is dropped.
  useEffect(() => {
    if (!item || item.mode === 'character' || !findReplacements) {
      setReplaced([]);
      return;
    }
    let current = true;
    const hasPage = item.requests.some((r) => !!r.htmlContent);
    findReplacements(confirmedRequests(item, rows, []), { md: formats.md, html: formats.html && hasPage }).then(
      (list) => current && setReplaced(list),
      // Without an answer nothing is listed; the save itself still keeps a copy of what it replaces.
      () => current && setReplaced([]),
    );
    return () => {
      current = false;
    };
  }, [item, rows, formats, findReplacements]);

  if (!item) return null;
  const character = item.mode === 'character';
  const hasHtml = item.requests.some((r) => !!r.htmlContent);
  const folders = [...new Set([...FOLDER_CHOICES, ...item.requests.map((r) => r.targetFolder)])];
  const chosenFormats = { md: formats.md, html: formats.html && hasHtml };
  const selectedDrafts = drafts.filter((d) => d.selected).length;
  const canSave = character ? selectedDrafts > 0 : rows.some((r) => r.checked) && (chosenFormats.md || chosenFormats.html);
  const setRow = (i: number, change: Partial<DialogRow>) => setRows((rs) => rs.map((r, j) => (j === i ? { ...r, ...change } : r)));

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="kv-outline-save-dialog">
        <DialogHeader>
          <DialogTitle>{item.title}</DialogTitle>
          <DialogDescription>{character ? '检测到人物角色内容，请选择要保存的人物小传。' : '请确认文件分类和保存位置。'}</DialogDescription>
        </DialogHeader>
        {character ? (
          <div className="kv-outline-save-list">
            <p className="kv-outline-card-hint">
              已识别 {drafts.length} 个角色，已选择 {selectedDrafts} 个。
            </p>
            {drafts.map((d, i) => (
              <label key={d.id} className="kv-outline-save-row">
                <input
                  type="checkbox"
                  checked={d.selected}
                  onChange={(e) => setDrafts((ds) => ds.map((x, j) => (j === i ? { ...x, selected: e.target.checked } : x)))}
                />
                <span>
                  {d.role} - {d.name}
                </span>
                <span className="kv-outline-card-hint">文件名：{d.fileName}</span>
                {d.confidence !== 'high' && <span className="kv-outline-card-hint">识别置信度较低，请保存前检查角色名称和定位。</span>}
              </label>
            ))}
          </div>
        ) : (
          <div className="kv-outline-save-list">
            {item.requests.map((r, i) => (
              <div key={`${r.targetFolder}/${r.fileName}`} className="kv-outline-save-row">
                <input type="checkbox" aria-label={`保存 ${r.fileName}`} checked={rows[i]?.checked ?? true} onChange={(e) => setRow(i, { checked: e.target.checked })} />
                <Input aria-label="文件名" value={rows[i]?.name ?? ''} onChange={(e) => setRow(i, { name: e.target.value })} />
                <span className="kv-outline-card-hint">.md</span>
                <select aria-label="保存文件夹" className="kv-input" value={rows[i]?.folder ?? r.targetFolder} onChange={(e) => setRow(i, { folder: e.target.value })}>
                  {folders.map((f) => (
                    <option key={f} value={f}>
                      {f}
                    </option>
                  ))}
                </select>
              </div>
            ))}
            <fieldset className="kv-outline-save-formats">
              <legend>保存格式</legend>
              <label>
                <input type="checkbox" checked={formats.md} onChange={(e) => setFormats((f) => ({ ...f, md: e.target.checked }))} /> MD 形式（.md）
              </label>
              <label title={hasHtml ? undefined : '本轮未生成 HTML 版本，无法保存 HTML。'}>
                <input type="checkbox" disabled={!hasHtml} checked={chosenFormats.html} onChange={(e) => setFormats((f) => ({ ...f, html: e.target.checked }))} /> HTML 形式（.html 折叠树）
              </label>
              {!hasHtml && <span className="kv-outline-card-hint">本轮未生成 HTML 版本，无法保存 HTML。</span>}
            </fieldset>
            {replaced.length > 0 && <ReplacedFiles files={replaced} />}
          </div>
        )}
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            取消
          </Button>
          <Button disabled={!canSave || busy} onClick={() => void run(() => onSave(confirmedRequests(item, rows, drafts), chosenFormats))}>
            确认保存
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function ReplacedFiles({ files }: { files: PlannedReplacement[] }) {
  return (
    <div className="kv-outline-save-replaced" role="note" aria-label="将被替换的文件">
      <p className="kv-outline-card-hint">以下 {files.length} 个已有文件将被替换，替换前会先备份到 .kavi/outline-backups：</p>
      <ul>
        {files.map((f) => (
          <li key={f.path}>{f.shown}</li>
        ))}
      </ul>
    </div>
  );
}
