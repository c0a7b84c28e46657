// The update panel at the top of the change log: the check button with its status line, then the
// found, downloading or downloaded update. It only shows the page's update store; an operation
// goes on when the writer leaves the section.
import { useSyncExternalStore } from 'react';
import { Button } from '../lib/ui/button';
import { ExternalLink } from './ExternalLink';
import { PRODUCT_RELEASES_URL, PRODUCT_WEBSITE_URL } from './product-links';
import { AlertIcon, CheckIcon, DownloadIcon, RefreshIcon } from './update-icons';
import {
  canUpdateInApp,
  checkForUpdate,
  downloadUpdate,
  getUpdateState,
  detectUpdatePlatform,
  installUpdate,
  LINUX_INSTALLED_MESSAGE,
  LINUX_READY_MESSAGE,
  redownloadUpdate,
  subscribeUpdateState,
  UPDATE_PLATFORM_UNSUPPORTED_MESSAGE,
} from './update-store';

export function UpdatePanel() {
  const state = useSyncExternalStore(subscribeUpdateState, getUpdateState);
  const { status } = state;
  const checking = status === 'checking';
  const linux = detectUpdatePlatform() === 'linux';

  return (
    <div className="kv-update-panel" data-ui="update-panel" data-update-status={status}>
      {canUpdateInApp() ? (
        <div className="kv-update-row">
          <Button variant="outline" size="sm" data-ui="update-check" disabled={checking || status === 'downloading' || status === 'installed'} onClick={() => void checkForUpdate()}>
            <RefreshIcon spin={checking} />
            {checking ? '正在检查...' : '检查更新'}
          </Button>
          {status === 'up-to-date' && (
            <span className="kv-update-ok" role="status">
              <CheckIcon />
              当前已是最新版本
            </span>
          )}
          {status === 'error' && (
            <div className="kv-update-error-block">
              <span className="kv-update-error" role="alert">
                <AlertIcon />
                {state.errorMessage || '检查更新失败'}
              </span>
              {PRODUCT_WEBSITE_URL && (
                <span className="kv-update-muted">
                  可前往官网下载最新版本：<ExternalLink href={PRODUCT_WEBSITE_URL}>{PRODUCT_WEBSITE_URL}</ExternalLink>
                </span>
              )}
            </div>
          )}
        </div>
      ) : (
        <p className="kv-update-unsupported" data-ui="update-unsupported">
          {UPDATE_PLATFORM_UNSUPPORTED_MESSAGE} <ExternalLink href={PRODUCT_RELEASES_URL}>GitHub Releases</ExternalLink>
        </p>
      )}

      {status === 'available' && (
        <div className="kv-update-box kv-update-box--available" data-ui="update-available">
          <div className="kv-update-box-text">
            <strong>发现新版本：v{state.latestVersion}</strong>
            {state.updateNotes && <p className="kv-update-notes">{state.updateNotes}</p>}
          </div>
          <Button size="sm" data-ui="update-download" onClick={() => void downloadUpdate()}>
            <DownloadIcon />
            下载更新
          </Button>
        </div>
      )}

      {status === 'downloading' && (
        <div className="kv-update-progress" data-ui="update-downloading">
          <div className="kv-update-progress-line">
            <span>正在下载更新...</span>
            <span>{state.downloadProgress}%</span>
          </div>
          <div className="kv-update-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={state.downloadProgress}>
            <div className="kv-update-bar-fill" style={{ width: `${state.downloadProgress}%` }} />
          </div>
        </div>
      )}

      {status === 'ready' && (
        <div className="kv-update-box kv-update-box--ready" data-ui="update-ready">
          <p className="kv-update-box-text">
            v{state.latestVersion} 已下载完成。{linux ? LINUX_READY_MESSAGE : '安装时会关闭当前软件，请确保已保存编辑内容。'}
          </p>
          {state.errorMessage && (
            <p className="kv-update-error" role="alert">
              {state.errorMessage}
            </p>
          )}
          <div className="kv-update-actions">
            <Button size="sm" data-ui="update-install" onClick={() => void installUpdate()}>
              <DownloadIcon />
              安装
            </Button>
            <Button variant="outline" size="sm" data-ui="update-redownload" onClick={() => void redownloadUpdate()}>
              <RefreshIcon />
              重新下载
            </Button>
          </div>
        </div>
      )}

      {status === 'installed' && (
        <div className="kv-update-box kv-update-box--ready" data-ui="update-installed" role="status">
          <p className="kv-update-box-text kv-update-installed">
            <CheckIcon />
            v{state.latestVersion} 已安装。{LINUX_INSTALLED_MESSAGE}
          </p>
        </div>
      )}
    </div>
  );
}
