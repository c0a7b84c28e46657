// The overlay in which the writer ticks the projects of a backup to restore.
import { Button } from '../../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../lib/ui/dialog';
import type { ManifestProjectInfo } from './backup-ops';

export function RestoreProjectPicker({
  projects,
  picked,
  onPickedChange,
  onCancel,
  onStart,
}: {
  projects: ManifestProjectInfo[];
  picked: ReadonlySet<string>;
  onPickedChange: (ids: Set<string>) => void;
  onCancel: () => void;
  onStart: () => void;
}) {
  const count = (
    <p className="kv-settings-state">
      已选择 {picked.size} / {projects.length} 个项目
    </p>
  );
  const toggle = (id: string) => {
    const next = new Set(picked);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    onPickedChange(next);
  };
  return (
    <Dialog open onOpenChange={(next) => !next && onCancel()}>
      <DialogContent showCloseButton={false} className="kv-backup-dialog" data-ui="restore-project-picker">
        <DialogHeader>
          <DialogTitle>选择要恢复的项目</DialogTitle>
          <DialogDescription>请勾选需要恢复的项目，未勾选的项目将不会被导入。</DialogDescription>
        </DialogHeader>
        <div className="kv-backup-row">
          <Button size="xs" variant="outline" onClick={() => onPickedChange(new Set(projects.map((p) => p.id)))}>
            全选
          </Button>
          <Button size="xs" variant="outline" onClick={() => onPickedChange(new Set())}>
            取消全选
          </Button>
        </div>
        {count}
        <ul className="kv-backup-projects kv-backup-scroll">
          {projects.map((p) => (
            <li key={p.id} data-restore-project={p.id}>
              <label className="kv-backup-flag">
                <input type="checkbox" aria-label={`恢复项目 ${p.name}`} checked={picked.has(p.id)} onChange={() => toggle(p.id)} />
                <span>
                  <span className="kv-backup-flag-title">{p.name}</span>
                  <span className="kv-settings-hint kv-backup-path">{p.path}</span>
                </span>
              </label>
            </li>
          ))}
        </ul>
        {count}
        <DialogFooter>
          <Button variant="outline" onClick={onCancel}>
            取消
          </Button>
          <Button disabled={picked.size === 0} onClick={onStart}>
            开始恢复
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
