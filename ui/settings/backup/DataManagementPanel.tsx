// The "数据管理" page: write a backup of chosen data, restore one fully, its settings only, or
// chosen projects of it, with the back end's progress while either runs and the outcome after.
import { useState } from 'react';
import { t } from '../../lib/i18n';
import { Button } from '../../lib/ui/button';
import { loadProjectRegistry } from '../../project/fs';
import {
  BACKUP_TEXT,
  errorText,
  failedExport,
  failedImport,
  formatBackupSize,
  pickBackupArchive,
  readBackupManifest,
  runBackupExport,
  runBackupImport,
  STAGE_LABELS,
  type BackupProgress,
  type BackupProjectRef,
  type BackupSelection,
  type ExportResult,
  type ImportResult,
  type ImportStrategy,
  type ManifestProjectInfo,
  type RestoreTarget,
} from './backup-ops';
import { BackupExportDialog } from './BackupExportDialog';
import { RestoreProjectPicker } from './RestoreProjectPicker';
import './backup.css';

const key = (name: string) => `settings.sections.dataManagement.${name}`;

const STRATEGIES: Array<[ImportStrategy, string]> = [
  ['full', '恢复备份中包含的全部内容（V1 会覆盖全局配置）'],
  ['selective', '选择性导入（仅恢复选中的项目）'],
  ['global-only', '仅导入全局配置（模型、UI偏好）'],
];

function ProgressView({ progress }: { progress: BackupProgress }) {
  const pct = progress.total > 0 ? Math.min(100, (progress.current / progress.total) * 100) : 0;
  return (
    <div className="kv-backup-progress" data-ui="backup-progress" role="status">
      <div className="kv-backup-row">
        <span className="kv-model-card-badge">{STAGE_LABELS[progress.stage] ?? progress.stage}</span>
        <span className="kv-backup-progress-message">{progress.message}</span>
      </div>
      <div className="kv-backup-bar">
        <div className="kv-backup-bar-fill" style={{ width: `${pct}%` }} />
      </div>
      <span className="kv-settings-state">
        {progress.current} / {progress.total}
      </span>
    </div>
  );
}

function Warnings({ warnings }: { warnings: string[] }) {
  if (!warnings?.length) return null;
  return (
    <ul className="kv-backup-warnings">
      {warnings.map((w, i) => (
        <li key={i}>⚠ {w}</li>
      ))}
    </ul>
  );
}

function ExportResultCard({ result }: { result: ExportResult }) {
  return (
    <div className="kv-backup-result" data-ui="backup-export-result" data-error={!result.success}>
      {result.success ? (
        <p>
          <strong>{t(key('exportSuccess'))}</strong> {t(key('fileCount'), { count: result.fileCount, size: formatBackupSize(result.totalSize) })}
        </p>
      ) : (
        <p className="kv-backup-error">{result.error}</p>
      )}
      <Warnings warnings={result.warnings} />
    </div>
  );
}

function ImportResultCard({ result }: { result: ImportResult }) {
  const projects = result.projects ?? [];
  return (
    <div className="kv-backup-result" data-ui="backup-import-result" data-error={!result.success}>
      {result.success ? (
        <p>
          <strong>{t(key('importSuccess'))}</strong>
          {projects.length > 0 && <> {t(key('restoredProjects'), { count: projects.filter((p) => p.success).length })}</>}
        </p>
      ) : (
        <p className="kv-backup-error">{result.error}</p>
      )}
      {projects.length > 0 && (
        <ul className="kv-backup-restored">
          {projects.map((p) => (
            <li key={p.id} data-restored-project={p.id} data-ok={p.success}>
              <span aria-label={p.success ? '成功' : '失败'}>{p.success ? '✓' : '✗'}</span> <span className="kv-backup-flag-title">{p.name}</span>{' '}
              <span className="kv-settings-hint kv-backup-path">{p.path}</span>
              {!p.success && p.error && <span className="kv-backup-error"> {p.error}</span>}
            </li>
          ))}
        </ul>
      )}
      <Warnings warnings={result.warnings} />
    </div>
  );
}

export function DataManagementPanel() {
  const [exporting, setExporting] = useState(false);
  const [importing, setImporting] = useState(false);
  const [loadingProjects, setLoadingProjects] = useState(false);
  const [exportResult, setExportResult] = useState<ExportResult | null>(null);
  const [importResult, setImportResult] = useState<ImportResult | null>(null);
  const [importStrategy, setImportStrategy] = useState<ImportStrategy>('full');
  const [progress, setProgress] = useState<BackupProgress | null>(null);
  const [exportDialogOpen, setExportDialogOpen] = useState(false);
  const [exportProjects, setExportProjects] = useState<BackupProjectRef[]>([]);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [manifestProjects, setManifestProjects] = useState<ManifestProjectInfo[]>([]);
  const [pickedIds, setPickedIds] = useState<Set<string>>(new Set());
  const [pickedArchive, setPickedArchive] = useState('');
  const busy = exporting || importing || loadingProjects;

  const keepDoneProgress = () => setProgress((p) => (p?.stage === 'done' ? p : null));

  const openExportDialog = async () => {
    setExportResult(null);
    setLoadingProjects(true);
    try {
      const registry = await loadProjectRegistry();
      setExportProjects(Object.values(registry).map((e) => ({ id: e.id, name: e.name, path: e.path })));
      setExportDialogOpen(true);
    } catch (err) {
      setExportResult(failedExport(`${BACKUP_TEXT.registryFailed}${errorText(err)}`));
    } finally {
      setLoadingProjects(false);
    }
  };

  const confirmExport = async (selection: BackupSelection) => {
    setExportDialogOpen(false);
    setExporting(true);
    setExportResult(null);
    setProgress(null);
    try {
      setExportResult(await runBackupExport(selection, setProgress));
    } catch (err) {
      setExportResult(failedExport(errorText(err)));
    } finally {
      setExporting(false);
      keepDoneProgress();
    }
  };

  const runImport = async (strategy: ImportStrategy, targets: RestoreTarget[] | null, archive: string | null) => {
    setImporting(true);
    setImportResult(null);
    setProgress(null);
    try {
      setImportResult(await runBackupImport(strategy, targets, setProgress, archive));
    } catch (err) {
      setImportResult(failedImport(errorText(err)));
    } finally {
      setImporting(false);
      keepDoneProgress();
    }
  };

  const startImport = async () => {
    if (importStrategy !== 'selective') {
      await runImport(importStrategy, null, null);
      return;
    }
    const archive = await pickBackupArchive();
    if (!archive) return;
    try {
      const summary = await readBackupManifest(archive);
      if (!summary.projects?.length) {
        setImportResult(failedImport(BACKUP_TEXT.noProjects));
        return;
      }
      setManifestProjects(summary.projects);
      setPickedIds(new Set(summary.projects.map((p) => p.id)));
      setPickedArchive(archive);
      setPickerOpen(true);
    } catch {
      setImportResult(failedImport(BACKUP_TEXT.manifestFailed));
    }
  };

  const startPicked = () => {
    setPickerOpen(false);
    const targets = manifestProjects.filter((p) => pickedIds.has(p.id)).map((p) => ({ id: p.id, targetPath: p.path }));
    void runImport('selective', targets, pickedArchive);
  };

  return (
    <div className="kv-backup" data-ui="data-management">
      <header className="kv-backup-header">
        <h2 className="kv-backup-title">{t(key('title'))}</h2>
        <p className="kv-settings-hint">{t(key('description'))}</p>
      </header>

      <section className="kv-backup-card" data-ui="backup-export-card">
        <h3>{t(key('exportTitle'))}</h3>
        <p className="kv-settings-hint">{t(key('exportDescription'))}</p>
        <div className="kv-settings-actions kv-backup-actions">
          <Button disabled={busy} onClick={() => void openExportDialog()}>
            {exporting || loadingProjects ? (
              <>
                <span className="kv-backup-spinner" aria-hidden="true" />
                {t(key('exporting'))}
              </>
            ) : (
              t(key('exportButton'))
            )}
          </Button>
        </div>
        {exportResult && <ExportResultCard result={exportResult} />}
      </section>

      <section className="kv-backup-card" data-ui="backup-import-card">
        <h3>{t(key('importTitle'))}</h3>
        <p className="kv-settings-hint">{t(key('importDescription'))}</p>
        <fieldset className="kv-backup-group">
          <legend>{t(key('importStrategy'))}</legend>
          {STRATEGIES.map(([id, label]) => (
            <label key={id} className="kv-backup-choice">
              <input type="radio" name="import-strategy" value={id} checked={importStrategy === id} onChange={() => setImportStrategy(id)} />
              {label}
            </label>
          ))}
        </fieldset>
        <div className="kv-settings-actions kv-backup-actions">
          <Button disabled={busy} onClick={() => void startImport()}>
            {importing ? (
              <>
                <span className="kv-backup-spinner" aria-hidden="true" />
                {t(key('importing'))}
              </>
            ) : (
              t(key('importButton'))
            )}
          </Button>
        </div>
        {importResult && <ImportResultCard result={importResult} />}
      </section>

      {busy && progress && <ProgressView progress={progress} />}

      <p className="kv-backup-notice">{t(key('securityWarning'))}</p>

      <BackupExportDialog open={exportDialogOpen} projects={exportProjects} exporting={exporting} onCancel={() => setExportDialogOpen(false)} onConfirm={(s) => void confirmExport(s)} />
      {pickerOpen && manifestProjects.length > 0 && (
        <RestoreProjectPicker projects={manifestProjects} picked={pickedIds} onPickedChange={setPickedIds} onCancel={() => setPickerOpen(false)} onStart={startPicked} />
      )}
    </div>
  );
}

export default DataManagementPanel;
