// The confirm section that starts a bulk extraction: every chapter without a snapshot, or every
// outline not yet extracted.
import './memory.css';
import { useState } from 'react';
import { buttonClassName } from '../lib/ui/button';
import { useWikiStore } from '../project/wiki-store';
import { extractUnextractedChapters, formatBulkOutlineIngestResult, formatChapterExtractionResult, runBulkOutlineIngest } from './outline-tasks';

let running = false;

export function BulkExtractionConfirm({ kind = 'outline' }: { kind?: 'outline' | 'chapter' }) {
  const project = useWikiStore((s) => s.project);
  const [asking, setAsking] = useState(true);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');

  const run = async () => {
    if (!project || running) return;
    running = true;
    setBusy(true);
    setMessage('');
    try {
      if (kind === 'chapter') setMessage(formatChapterExtractionResult(await extractUnextractedChapters(project.path)));
      else setMessage(formatBulkOutlineIngestResult(await runBulkOutlineIngest(project.path, { mode: 'pending' })));
    } catch (err) {
      setMessage(err instanceof Error && err.message ? err.message : '批量提取失败。');
    } finally {
      running = false;
      setBusy(false);
    }
  };

  return (
    <section className="kv-bulk-extract" aria-label="批量大纲提取确认">
      {asking && (
        <div role="dialog" aria-label="是否确认批量提取？" className="kv-bulk-extract-box">
          <p>是否确认批量提取？</p>
          <div className="kv-bulk-extract-buttons">
            <button type="button" className={buttonClassName('ghost', 'sm')} disabled={busy} onClick={() => setAsking(false)}>
              取消
            </button>
            <button
              type="button"
              className={buttonClassName('default', 'sm')}
              disabled={busy}
              onClick={() => {
                setAsking(false);
                void run();
              }}
            >
              确认
            </button>
          </div>
        </div>
      )}
      <p className="kv-bulk-extract-status" role="status" aria-live="polite">
        {busy ? '提取中…' : message}
      </p>
    </section>
  );
}
