// The "资料分类" page: the open novel's classification.md (which kinds of context each writing
// intent may load). It shows whether the file exists, parses and is current, and lets the writer
// create, upgrade, edit, save and restore it; a text that no longer parses is never saved.
import { useCallback, useEffect, useState } from 'react';
import { t } from '../lib/i18n';
import { useWikiStore } from '../project/wiki-store';
import {
  checkClassificationVersion,
  CLASSIFICATION_PARSE_ERROR,
  DEFAULT_CLASSIFICATION_CONFIG,
  deserializeClassificationFromMarkdown,
  initProjectClassification,
  readProjectClassificationRaw,
  upgradeClassificationConfig,
  writeProjectClassification,
} from '../context';
import { writeFileAtomic } from '../project/fs';

type Status = 'checking' | 'notFound' | 'valid' | 'needsUpgrade' | 'error';
const k = (name: string) => `classification.${name}`;
const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function ClassificationSection() {
  const projectPath = useWikiStore((s) => s.project?.path ?? '');
  const [status, setStatus] = useState<Status>('checking');
  const [errorText, setErrorText] = useState('');
  const [draft, setDraft] = useState('');
  const [saved, setSaved] = useState('');
  const [notice, setNotice] = useState<{ kind: 'ok' | 'error'; text: string } | null>(null);
  const [busy, setBusy] = useState(false);

  const refresh = useCallback(async () => {
    if (!projectPath) return;
    setStatus('checking');
    try {
      const raw = await readProjectClassificationRaw(projectPath);
      setDraft(raw);
      setSaved(raw);
      if (!raw) return setStatus('notFound');
      const config = deserializeClassificationFromMarkdown(raw);
      if (!config) {
        setErrorText(t(k('error'), { message: CLASSIFICATION_PARSE_ERROR }));
        return setStatus('error');
      }
      setStatus(checkClassificationVersion(config).needsUpgrade ? 'needsUpgrade' : 'valid');
    } catch (e) {
      setErrorText(t(k('error'), { message: messageOf(e) }));
      setStatus('error');
    }
  }, [projectPath]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const act = async (job: () => Promise<void>, done: string, failed: (message: string) => string) => {
    setBusy(true);
    setNotice(null);
    try {
      await job();
      setNotice({ kind: 'ok', text: done });
      await refresh();
    } catch (e) {
      setNotice({ kind: 'error', text: failed(messageOf(e)) });
    } finally {
      setBusy(false);
    }
  };

  if (!projectPath) {
    return (
      <section className="classification-settings" data-ui="classification-settings">
        <h2>{t(k('title'))}</h2>
        <p className="settings-lead">{t(k('noProject'))}</p>
      </section>
    );
  }

  const create = () => act(() => initProjectClassification(projectPath), t(k('created')), (detail) => t(k('createError'), { detail }));
  const upgrade = () =>
    act(
      async () => {
        const config = deserializeClassificationFromMarkdown(saved);
        if (!config) throw new Error(CLASSIFICATION_PARSE_ERROR);
        await writeProjectClassification(projectPath, upgradeClassificationConfig(config));
      },
      t(k('upgraded')),
      (detail) => t(k('upgradeError'), { detail }),
    );
  const restore = () => act(() => writeProjectClassification(projectPath, DEFAULT_CLASSIFICATION_CONFIG), t(k('restored')), (detail) => t(k('restoreError'), { detail }));
  const save = () => {
    if (!deserializeClassificationFromMarkdown(draft)) {
      setNotice({ kind: 'error', text: t(k('saveInvalid')) });
      return;
    }
    void act(() => writeFileAtomic(`${projectPath}/classification/classification.md`, draft), t(k('saved')), (message) => t(k('saveError'), { message }));
  };

  const statusText = status === 'error' ? errorText : t(k(status));
  return (
    <section className="classification-settings" data-ui="classification-settings">
      <h2>{t(k('title'))}</h2>
      <p className="settings-lead">{t(k('description'))}</p>
      <p className={status === 'error' ? 'settings-error' : 'settings-help'} data-ui="classification-status" role="status">
        {statusText}
      </p>
      <div className="kv-settings-actions">
        {status === 'notFound' && (
          <button type="button" className="kv-button kv-button--default kv-button-size--sm" disabled={busy} onClick={() => void create()}>
            {t(k('create'))}
          </button>
        )}
        {status === 'needsUpgrade' && (
          <button type="button" className="kv-button kv-button--default kv-button-size--sm" disabled={busy} onClick={() => void upgrade()}>
            {t(k('upgrade'))}
          </button>
        )}
        <button type="button" className="kv-button kv-button--outline kv-button-size--sm" disabled={busy} onClick={() => void refresh()}>
          {t(k('refresh'))}
        </button>
        {status !== 'notFound' && status !== 'checking' && (
          <button type="button" className="kv-button kv-button--outline kv-button-size--sm" disabled={busy} onClick={() => void restore()}>
            {t(k('restoreDefault'))}
          </button>
        )}
      </div>
      {status !== 'notFound' && status !== 'checking' && (
        <>
          <p className="settings-help">{t(k('editorHint'))}</p>
          <textarea className="kv-input classification-editor" aria-label={t(k('title'))} spellCheck={false} rows={24} value={draft} onChange={(e) => setDraft(e.target.value)} />
          <div className="kv-settings-actions">
            <button type="button" className="kv-button kv-button--default kv-button-size--sm" disabled={busy || draft === saved} onClick={save}>
              {t(k('save'))}
            </button>
          </div>
        </>
      )}
      {notice && (
        <p className={notice.kind === 'error' ? 'settings-error' : 'settings-help'} data-ui="classification-notice" role={notice.kind === 'error' ? 'alert' : 'status'}>
          {notice.text}
        </p>
      )}
    </section>
  );
}

export default ClassificationSection;
