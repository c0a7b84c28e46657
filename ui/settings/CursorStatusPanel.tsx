// The status panel of the Cursor agent preset: the agent program and the local proxy, a recheck that
// restarts the proxy, and the agent's update check and update. Opening the panel reuses a proxy that
// already answers, so chats and analyses running through it go on; only the recheck button restarts it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { t } from '../lib/i18n';
import { hasShellBackend } from '../llm/shell-env';
import type { LlmConfig } from '../llm/types';

const L = (key: string, values?: Record<string, unknown>) => t(`settings.sections.llm.cliStatus.${key}`, values);

type CursorModule = typeof import('../llm/cursor/proxy');
type AgentRecord = { installed: boolean; version: string | null; path: string | null; error: string | null };
type UpdateMessage = { kind: 'ok' | 'info' | 'err'; text: string } | null;

const INSTALL_COMMAND = 'curl https://cursor.com/install -fsS | bash';

let loaded: Promise<CursorModule> | null = null;
const loadCursorModule = (): Promise<CursorModule> => (loaded ??= import('../llm/cursor/proxy'));

const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

function updateFailedText(message: string): string {
  return L('cursorUpdateFailed', { message });
}

const CHINESE = /[\u3400-\u9fff]/;

/**
 * One line of the panel. The commands' own texts are English and fixed; a writer reads the
 * Chinese sentence first and finds the program's text under 详细信息. A text already in Chinese
 * (the page's own) stands alone.
 */
function StatusLine({ name, lead, detail }: { name: string; lead: string; detail?: string | null }) {
  const raw = detail?.trim();
  if (!raw || CHINESE.test(raw)) return <p data-line={name}>{raw || lead}</p>;
  return (
    <div data-line={name}>
      <p>{lead}</p>
      <details className="kv-cli-detail">
        <summary>详细信息</summary>
        <pre>{raw}</pre>
      </details>
    </div>
  );
}

// `apiKey`: the card's key, which a proxy started for the card's requests was started with, so the
// check reuses that proxy instead of replacing it with one of the program's own key.
export function CursorStatusPanel({ apiKey = '', load = loadCursorModule, desktop = hasShellBackend }: { apiKey?: string; load?: () => Promise<CursorModule>; desktop?: () => boolean }) {
  const [status, setStatus] = useState<'loading' | 'ok' | 'err'>('loading');
  const [agent, setAgent] = useState<AgentRecord | null>(null);
  const [proxyError, setProxyError] = useState<string | null>(null);
  const [proxyHealthy, setProxyHealthy] = useState(false);
  const [baseUrl, setBaseUrl] = useState<string | null>(null);
  const [activity, setActivity] = useState<'idle' | 'checking' | 'updating'>('idle');
  const [message, setMessage] = useState<UpdateMessage>(null);
  const live = useRef(true);
  const busy = useRef(false);
  const keyRef = useRef(apiKey);
  keyRef.current = apiKey;

  const check = useCallback(
    async ({ silent = false, restart = false }: { silent?: boolean; restart?: boolean } = {}) => {
      if (!silent) {
        setStatus('loading');
        setProxyError(null);
      }
      if (!desktop()) {
        setAgent({ installed: false, version: null, path: null, error: L('desktopOnly') });
        setProxyHealthy(false);
        setStatus('err');
        return;
      }
      try {
        const m = await load();
        const record = await m.detectCursorCli();
        if (!live.current) return;
        setAgent(record);
        let last = await m.getCursorProxyStatus();
        let ensureError: string | null = null;
        let address: string | null = null;
        try {
          const endpoint = await m.ensureCursorProxyRunning({ provider: 'cursor-cli', apiKey: keyRef.current } as LlmConfig, { forceRestart: restart });
          last = await m.getCursorProxyStatus();
          address = last.base_url || endpoint.replace(/\/v1$/i, '');
        } catch (err) {
          ensureError = messageOf(err);
        }
        if (!live.current) return;
        setProxyHealthy(last.healthy);
        setProxyError(ensureError ?? (!last.healthy ? last.error : null));
        setBaseUrl(address ?? (last.base_url || null));
        setStatus(record.installed && last.healthy ? 'ok' : 'err');
      } catch (err) {
        if (!live.current) return;
        setAgent({ installed: false, version: null, path: null, error: messageOf(err) });
        setProxyHealthy(false);
        setStatus('err');
      }
    },
    [desktop, load],
  );

  useEffect(() => {
    live.current = true;
    void check();
    return () => {
      live.current = false;
    };
  }, [check]);

  const checkUpdate = async () => {
    if (busy.current) return;
    busy.current = true;
    setActivity('checking');
    setMessage(null);
    try {
      const m = await load();
      const about = await m.checkCursorAgentUpdate();
      if (about.version) setAgent((prev) => ({ installed: true, version: about.version, path: about.path ?? prev?.path ?? null, error: about.error }));
      if (!about.installed) setMessage({ kind: 'err', text: about.error || L('cursorAgentUnavailable') });
      else if (about.latest_status === 'up_to_date') setMessage({ kind: 'ok', text: L('cursorLatestUpToDate') });
      else if (about.latest_status === 'update_available') setMessage({ kind: 'info', text: L('cursorLatestAvailable', { version: about.latest_version || '?' }) });
      else setMessage({ kind: 'err', text: about.error || L('cursorLatestUnknown') });
    } catch (err) {
      setMessage({ kind: 'err', text: messageOf(err) });
    } finally {
      busy.current = false;
      setActivity('idle');
    }
  };

  const update = async () => {
    if (busy.current) return;
    busy.current = true;
    setActivity('updating');
    setMessage(null);
    try {
      const m = await load();
      const r = await m.updateCursorAgent();
      if (r.ok) {
        setMessage({ kind: 'ok', text: L('cursorUpdateOk', { version: r.version || '?' }) });
        await check({ silent: true });
      } else if (/already running/i.test(r.error ?? '')) {
        setMessage({ kind: 'err', text: L('cursorUpdateBusy') });
      } else {
        setMessage({ kind: 'err', text: updateFailedText(r.error || r.output) });
      }
    } catch (err) {
      setMessage({ kind: 'err', text: updateFailedText(messageOf(err)) });
    } finally {
      busy.current = false;
      setActivity('idle');
    }
  };

  const installed = !!agent?.installed;
  const disabled = status === 'loading' || activity !== 'idle';
  const version = agent?.version?.trim() ? ` ${agent.version.trim()}` : '';
  const agentLine = installed ? L('cursorAgentReady', { versionSuffix: version }) : L('cursorAgentUnavailable');
  const proxyLine = proxyHealthy ? L('cursorProxyReady', { baseUrl: baseUrl ?? '' }) : L('cursorProxyUnavailable');

  return (
    <div className="kv-cli-status" data-ui="cli-status" data-cli="cursor">
      <div className="kv-settings-inline">
        <span className="kv-settings-label">{L('title')}</span>
        <button type="button" className="kv-button kv-button--ghost kv-button-size--xs" disabled={disabled} onClick={() => void check({ restart: true })}>
          {status === 'loading' ? L('checking') : L('recheck')}
        </button>
        {installed && (
          <>
            <button type="button" className="kv-button kv-button--ghost kv-button-size--xs" disabled={disabled} onClick={() => void checkUpdate()}>
              {L('cursorCheckUpdate')}
            </button>
            <button type="button" className="kv-button kv-button--ghost kv-button-size--xs" disabled={disabled} onClick={() => void update()}>
              {L('cursorUpdateNow')}
            </button>
          </>
        )}
      </div>
      <div className="kv-cli-box" data-state={status} role="status">
        {status === 'loading' ? <span className="kv-spinner" aria-hidden="true" /> : <span aria-hidden="true">{status === 'ok' ? '✓' : '✕'}</span>}
        {status === 'loading' && !agent ? (
          <p>{L('cursorDetecting')}</p>
        ) : (
          <>
            <StatusLine name="agent" lead={agentLine} detail={installed ? null : agent?.error} />
            {agent?.path && <code className="kv-cli-path">{agent.path}</code>}
            <StatusLine name="proxy" lead={proxyLine} detail={proxyHealthy ? null : proxyError} />
          </>
        )}
        <p className="kv-settings-hint">
          {L('authErrorPrefix')} <code>agent login</code> {L('cursorAuthErrorSuffix')}
        </p>
        {installed && (
          <p className="kv-settings-hint">
            {L('cursorUpdatePrefix')} <code>agent update</code>
            {L('cursorUpdateSuffix')}
          </p>
        )}
        {activity === 'checking' && <p className="kv-settings-hint">{L('cursorUpdateChecking')}</p>}
        {activity === 'updating' && <p className="kv-settings-hint">{L('cursorUpdating')}</p>}
        {message && (
          <p className="kv-settings-hint" data-kind={message.kind} data-ui="cursor-update-message">
            {message.text}
          </p>
        )}
        {agent && !installed && status !== 'loading' && (
          <p className="kv-settings-hint">
            {L('installPrefix')} <code>{INSTALL_COMMAND}</code> {L('installSuffix')}
          </p>
        )}
        {installed && !proxyHealthy && status !== 'loading' && <p className="kv-settings-hint">{L('cursorProxyNpxHint')}</p>}
      </div>
    </div>
  );
}
