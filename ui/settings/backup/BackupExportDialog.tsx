// The export dialog: a mode, the global data, the projects and the sections a backup holds.
import { useEffect, useState } from 'react';
import { Button } from '../../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../lib/ui/dialog';
import {
  BACKUP_SECTION_LABELS,
  BACKUP_SECTIONS,
  canConfirmExport,
  dialogStateFor,
  flagsEditable,
  selectionOf,
  type BackupMode,
  type BackupProjectRef,
  type BackupSelection,
  type ExportDialogState,
} from './backup-ops';

const MODES: Array<[BackupMode, string]> = [
  ['full', '完整备份'],
  ['projects-only', '仅项目内容'],
  ['custom', '自定义备份'],
];

const FLAGS: Array<['globalConfig' | 'uiPreferences' | 'credentials', string, string]> = [
  ['globalConfig', '模型与 AI 配置', '模型供应商、Embedding、Rerank、搜索和写作配置'],
  ['uiPreferences', '界面与软件偏好', '主题、语言、字体、侧栏、图谱显示和布局偏好'],
  ['credentials', 'API Key 和其他凭据', '关闭时保留模型设置，但不写入密钥字段'],
];

export function BackupExportDialog({
  open,
  projects,
  exporting,
  onCancel,
  onConfirm,
}: {
  open: boolean;
  projects: BackupProjectRef[];
  exporting: boolean;
  onCancel: () => void;
  onConfirm: (selection: BackupSelection) => void;
}) {
  const [state, setState] = useState<ExportDialogState>(() => dialogStateFor('full', projects));
  useEffect(() => {
    if (open) setState(dialogStateFor('full', projects));
  }, [open, projects]);

  const editable = flagsEditable(state.mode) && !exporting;
  const toggleProject = (id: string) =>
    setState((s) => {
      const ids = new Set(s.projectIds);
      if (ids.has(id)) ids.delete(id);
      else ids.add(id);
      return { ...s, projectIds: ids };
    });
  const toggleSection = (id: (typeof BACKUP_SECTIONS)[number]) =>
    setState((s) => {
      const set = new Set(s.sections);
      if (set.has(id)) set.delete(id);
      else set.add(id);
      return { ...s, sections: set };
    });

  return (
    <Dialog open={open} onOpenChange={(next) => !next && !exporting && onCancel()}>
      <DialogContent showCloseButton={false} className="kv-backup-dialog" data-ui="backup-export-dialog">
        <DialogHeader>
          <DialogTitle>选择备份内容</DialogTitle>
          <DialogDescription>选择需要写入 ZIP 的配置、项目和数据类别。未选择的内容不会在导入时被覆盖。</DialogDescription>
        </DialogHeader>
        <div className="kv-backup-scroll" data-backup-export-scroll="">
          <fieldset className="kv-backup-group">
            <legend>备份模式</legend>
            <div className="kv-backup-modes" role="radiogroup" aria-label="备份模式">
              {MODES.map(([mode, label]) => (
                <label key={mode} className="kv-backup-choice">
                  <input
                    type="radio"
                    name="backup-mode"
                    value={mode}
                    checked={state.mode === mode}
                    disabled={exporting}
                    onChange={() => setState(dialogStateFor(mode, projects))}
                  />
                  {label}
                </label>
              ))}
            </div>
          </fieldset>
          <fieldset className="kv-backup-group">
            <legend>全局数据</legend>
            {FLAGS.map(([flag, label, hint]) => (
              <label key={flag} className="kv-backup-flag">
                <input
                  type="checkbox"
                  aria-label={label}
                  checked={state[flag]}
                  disabled={!editable}
                  onChange={(e) => setState((s) => ({ ...s, [flag]: e.target.checked }))}
                />
                <span>
                  <span className="kv-backup-flag-title">{label}</span>
                  <span className="kv-settings-hint">{hint}</span>
                </span>
              </label>
            ))}
            {state.credentials && <p className="kv-settings-warning">备份文件未加密，包含 API Key 时请勿分享给他人。</p>}
          </fieldset>
          <fieldset className="kv-backup-group">
            <legend>项目</legend>
            <div className="kv-backup-row">
              <Button size="xs" variant="outline" aria-label="选择全部项目" disabled={exporting} onClick={() => setState((s) => ({ ...s, projectIds: new Set(projects.map((p) => p.id)) }))}>
                全选
              </Button>
              <Button size="xs" variant="outline" aria-label="取消选择全部项目" disabled={exporting} onClick={() => setState((s) => ({ ...s, projectIds: new Set() }))}>
                清空
              </Button>
              <span className="kv-settings-state">
                已选择 {state.projectIds.size} / {projects.length} 个项目
              </span>
            </div>
            {projects.length === 0 ? (
              <p className="kv-settings-empty">当前没有可备份的项目。</p>
            ) : (
              <ul className="kv-backup-projects">
                {projects.map((p) => (
                  <li key={p.id} data-backup-project={p.id}>
                    <label className="kv-backup-flag">
                      <input type="checkbox" aria-label={`导出项目 ${p.name}`} checked={state.projectIds.has(p.id)} disabled={exporting} onChange={() => toggleProject(p.id)} />
                      <span>
                        <span className="kv-backup-flag-title">{p.name}</span>
                        <span className="kv-settings-hint kv-backup-path">{p.path}</span>
                      </span>
                    </label>
                  </li>
                ))}
              </ul>
            )}
          </fieldset>
          <fieldset className="kv-backup-group">
            <legend>项目数据类别</legend>
            <div className="kv-backup-sections">
              {BACKUP_SECTIONS.map((s) => (
                <label key={s} className="kv-backup-choice">
                  <input type="checkbox" data-backup-section={s} checked={state.sections.has(s)} disabled={!editable} onChange={() => toggleSection(s)} />
                  {BACKUP_SECTION_LABELS[s]}
                </label>
              ))}
            </div>
          </fieldset>
        </div>
        <DialogFooter>
          <Button variant="outline" disabled={exporting} onClick={onCancel}>
            取消
          </Button>
          <Button disabled={!canConfirmExport(state, exporting)} onClick={() => onConfirm(selectionOf(state, projects))}>
            {exporting ? '正在导出...' : '开始导出'}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
