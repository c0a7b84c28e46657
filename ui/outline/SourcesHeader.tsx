// The outline library's header: its title, the button that shows or hides the outline assistant,
// and "一键提取", which extracts the memory of every outline (or only those not yet extracted) as one
// background task. The result stays below the header; without an extraction model it leads to the
// model settings.
import { useState } from 'react';
import { t } from '../lib/i18n';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle } from '../lib/ui/dialog';
import { normalizePath } from '../lib/path-utils';
import { formatBulkOutlineIngestResult, OutlineIngestNotReadyError, outlineText, runBulkOutlineIngest, useOutlineTaskStore } from '../memory/outline-tasks';
import { useImportProgressStore } from '../project/import-progress-store';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices } from '../project/workspace-services';
import { Spinner } from '../chat/AgentTimeline';
import './outline.css';

/** Shows the model category's default tab of the settings. */
export function openModelSettings(): void {
  useWikiStore.setState({ activeSettingsCategory: 'model', activeModelSettingsTab: 'default' });
  void useWikiStore.getState().setActiveView('settings');
}

/** An outline extraction of this project runs in the background-task list. */
export function outlineIngestRunning(tasks: ReadonlyArray<{ kind: string; status: string; projectPath: string }>, projectPath: string | null): boolean {
  if (!projectPath) return false;
  const key = (path: string) => normalizePath(path).replace(/\/+$/, '');
  const project = key(projectPath);
  return tasks.some((task) => task.kind === 'outline' && task.status === 'running' && key(task.projectPath) === project);
}

export interface BulkIngestControlsProps {
  className?: string;
  onResult: (text: string) => void;
  onToggleOutlineChat?: () => void;
}

export function BulkIngestControls({ className, onResult, onToggleOutlineChat }: BulkIngestControlsProps) {
  const project = useWikiStore((s) => s.project);
  const panelOpen = useOutlineTaskStore((s) => s.panelOpen);
  const background = useImportProgressStore((s) => outlineIngestRunning(s.tasks, project?.path ?? null));
  const [own, setOwn] = useState(false);
  const [dialog, setDialog] = useState(false);
  const busy = own || background;

  const toggleChat = () => {
    if (onToggleOutlineChat) return onToggleOutlineChat();
    useOutlineTaskStore.getState().setPanelOpen(!panelOpen);
    void useWikiStore.getState().setActiveView('sources');
  };

  const run = async (mode: 'all' | 'pending') => {
    if (!project || busy) return;
    setDialog(false);
    onResult('');
    setOwn(true);
    try {
      onResult(formatBulkOutlineIngestResult(await runBulkOutlineIngest(project.path, { mode })));
    } catch (err) {
      if (err instanceof OutlineIngestNotReadyError) {
        workspaceServices().notify?.('error', err.message, { action: { label: '打开模型设置', onClick: openModelSettings } });
        onResult(err.message);
      } else {
        onResult(t('novel.outlineGenerator.bulkIngestError', { message: err instanceof Error ? err.message : String(err) }));
      }
    } finally {
      setOwn(false);
    }
  };

  return (
    <div className={className ?? 'kv-outline-bulk'}>
      <button type="button" className="kv-turn-chip" aria-pressed={panelOpen} onClick={toggleChat}>
        AI大纲
      </button>
      <button type="button" className="kv-turn-chip" disabled={busy || !project} onClick={() => setDialog(true)}>
        {busy ? (
          <>
            <Spinner /> {outlineText('bulkIngesting')}
          </>
        ) : (
          t('novel.outlineGenerator.bulkIngest')
        )}
      </button>
      <Dialog open={dialog} onOpenChange={setDialog}>
        <DialogContent>
          <DialogTitle>{t('novel.outlineGenerator.bulkIngestDialogTitle')}</DialogTitle>
          <DialogDescription>{t('novel.outlineGenerator.bulkIngestDialogDescription')}</DialogDescription>
          <p className="kv-outline-card-hint">{t('novel.outlineGenerator.bulkIngestDialogHint')}</p>
          <DialogFooter>
            <button type="button" onClick={() => setDialog(false)}>
              {t('common.cancel')}
            </button>
            <button type="button" onClick={() => void run('pending')}>
              {t('novel.outlineGenerator.bulkIngestPending')}
            </button>
            <button type="button" className="kv-button-primary" onClick={() => void run('all')}>
              {t('novel.outlineGenerator.bulkIngestAll')}
            </button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </div>
  );
}

/** The header pane above the outline workspace. */
export function SourcesHeader() {
  const novelMode = useWikiStore((s) => s.novelMode);
  const [result, setResult] = useState('');
  const noModel = result.includes(outlineText('ingestNoLlm'));
  return (
    <div className="kv-outline-sources-header" data-testid="outline-sources-header">
      <div className="kv-outline-sources-bar">
        <h2>{t(novelMode ? 'novel.sources.title' : 'sources.title')}</h2>
        {novelMode && <BulkIngestControls onResult={setResult} />}
      </div>
      {result &&
        (noModel ? (
          <button type="button" className="kv-outline-result kv-outline-result-error" onClick={openModelSettings}>
            {result}
          </button>
        ) : (
          <p className="kv-outline-result" role="status">
            {result}
          </p>
        ))}
    </div>
  );
}
