// The dialog that picks plain-text novels to import and the analyses to prepare for them. Shared by
// the library's sidebar and its view; the caller starts the import and closes the dialog.
import { useEffect, useRef, useState } from 'react';
import { open as openDialog, message as messageDialog } from '../platform/dialog';
import { getFileSize } from '../project/fs';
import { Button } from '../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../lib/ui/dialog';
import { addPickedFiles, formatFileSize, type NovelImportFile } from './import-dialog-model';
import type { AnalysisSkill } from './import-tasks';

const SKILLS: Array<{ id: AnalysisSkill; label: string }> = [
  { id: 'characters', label: '角色 Skill' },
  { id: 'story', label: '故事 Skill' },
  { id: 'style', label: '文风 Skill' },
];

export interface NovelImportDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onSubmit: (files: NovelImportFile[], analysisSkills?: AnalysisSkill[]) => Promise<void>;
}

export function NovelImportDialog({ open, onOpenChange, onSubmit }: NovelImportDialogProps) {
  const [files, setFiles] = useState<NovelImportFile[]>([]);
  const [skills, setSkills] = useState<AnalysisSkill[]>([]);
  const [picking, setPicking] = useState(false);
  const [importing, setImporting] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  // A pick answered after the dialog closed, or after a newer pick, is dropped.
  const pickRun = useRef(0);

  useEffect(() => {
    if (open) return;
    pickRun.current += 1;
    setFiles([]);
    setSkills([]);
    setNotice(null);
    setPicking(false);
  }, [open]);

  const busy = picking || importing;

  const pick = async () => {
    const run = ++pickRun.current;
    setPicking(true);
    try {
      const chosen = await openDialog({ multiple: true, filters: [{ name: '文本文件', extensions: ['txt'] }] });
      const picked = Array.isArray(chosen) ? chosen : chosen ? [chosen] : [];
      const result = await addPickedFiles(files, picked, getFileSize);
      if (run !== pickRun.current) return;
      setFiles(result.files);
      if (result.lines.length) void messageDialog(result.lines.join('\n'));
    } catch {
      if (run === pickRun.current) void messageDialog('选择文件失败，请重试');
    } finally {
      if (run === pickRun.current) setPicking(false);
    }
  };

  const toggle = (id: AnalysisSkill) => setSkills((s) => (s.includes(id) ? s.filter((x) => x !== id) : SKILLS.map((k) => k.id).filter((k) => k === id || s.includes(k))));
  const all = skills.length === SKILLS.length;

  const submit = async () => {
    setNotice(null);
    setImporting(true);
    const submitted = files;
    try {
      await onSubmit(submitted, skills.length ? SKILLS.map((k) => k.id).filter((k) => skills.includes(k)) : undefined);
      setFiles((list) => list.filter((f) => !submitted.includes(f)));
    } catch {
      setNotice('开始导入失败，请重试');
    } finally {
      setImporting(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !busy && onOpenChange(next)}>
      <DialogContent showCloseButton={!busy} className="kv-novel-import">
        <DialogHeader>
          <DialogTitle>{files.length > 1 ? '批量导入小说' : '导入小说'}</DialogTitle>
          <DialogDescription>
            已选择 {files.length} 本小说 · 仅支持 TXT 文件
          </DialogDescription>
        </DialogHeader>
        <div className="kv-novel-import-pick">
          <Button variant="outline" size="sm" disabled={busy} onClick={() => void pick()}>
            {picking ? '正在读取…' : files.length ? '继续添加' : '选择文件'}
          </Button>
        </div>
        {files.length ? (
          <ul className="kv-novel-import-files" aria-label="已选择的小说">
            {files.map((f) => (
              <li key={f.sourcePath}>
                <div className="kv-novel-import-file">
                  <span className="kv-novel-import-name">{f.fileName}</span>
                  <span className="kv-novel-import-size">{formatFileSize(f.fileSize)}</span>
                  <span className="kv-novel-import-path" title={f.sourcePath}>
                    {f.sourcePath}
                  </span>
                </div>
                <Button variant="ghost" size="xs" disabled={busy} aria-label={`移除${f.fileName}`} onClick={() => setFiles((list) => list.filter((x) => x !== f))}>
                  移除
                </Button>
              </li>
            ))}
          </ul>
        ) : (
          <p className="kv-novel-import-empty">暂未选择小说文件</p>
        )}
        <fieldset className="kv-novel-import-skills">
          <legend>导入后提取项目</legend>
          {SKILLS.map((k) => (
            <label key={k.id}>
              <input type="checkbox" checked={skills.includes(k.id)} disabled={busy} onChange={() => toggle(k.id)} />
              {k.label}
            </label>
          ))}
          <label>
            <input type="checkbox" checked={all} disabled={busy} onChange={() => setSkills(all ? [] : SKILLS.map((k) => k.id))} />
            全部提取
          </label>
        </fieldset>
        {notice && (
          <p role="alert" className="kv-novel-import-notice">
            {notice}
          </p>
        )}
        <DialogFooter>
          <Button variant="ghost" size="sm" disabled={busy} onClick={() => onOpenChange(false)}>
            取消
          </Button>
          <Button size="sm" disabled={busy || !files.length} onClick={() => void submit()}>
            {importing ? '正在导入…' : '开始导入'}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
