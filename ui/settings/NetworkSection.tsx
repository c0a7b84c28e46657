// The "网络" page: the proxy every outbound request of the program goes through, edited in the page
// draft and applied by the page's save without a restart.
import { validateProxyUrl } from './network';
import type { DraftSectionProps } from './settings-sections';

export function NetworkSection({ draft, setDraft }: DraftSectionProps) {
  const on = draft.proxyEnabled;
  const check = draft.proxyUrl.trim() ? validateProxyUrl(draft.proxyUrl) : { ok: true as const };
  const error = on && !check.ok ? check.error : null;
  return (
    <div className="network-settings" data-ui="network-settings">
      <h2>网络</h2>
      <p className="settings-lead">让所有外部 HTTP 请求（LLM、向量、搜索、更新检查）走代理。点击保存即时生效，不需要重启应用。</p>
      <label className="settings-check">
        <input type="checkbox" checked={on} onChange={(e) => setDraft('proxyEnabled', e.target.checked)} />
        启用代理
      </label>
      <label className="settings-field">
        <span>代理地址</span>
        <input
          className={error ? 'kv-input is-invalid' : 'kv-input'}
          aria-label="代理地址"
          aria-invalid={error ? true : undefined}
          placeholder="http://127.0.0.1:7890"
          disabled={!on}
          spellCheck={false}
          value={draft.proxyUrl}
          onChange={(e) => setDraft('proxyUrl', e.target.value)}
        />
      </label>
      <p className="settings-help">完整 URL，必须带协议头。支持：http://、https://（当前版本不支持 SOCKS5）。</p>
      {error && (
        <p className="settings-error" data-ui="proxy-error">
          <span aria-hidden="true">⚠</span> {error}
        </p>
      )}
      <label className="settings-check">
        <input type="checkbox" checked={draft.proxyBypassLocal} disabled={!on} onChange={(e) => setDraft('proxyBypassLocal', e.target.checked)} />
        本地地址不走代理（推荐）
      </label>
      <p className="settings-help">
        对 localhost、127.0.0.0/8、10.0.0.0/8、172.16.0.0/12、192.168.0.0/16 以及 *.local 的请求会绕过代理。如果你用 Ollama / LM Studio 或局域网内的 LLM 服务，请保持开启。
      </p>
    </div>
  );
}

export default NetworkSection;
