// The in-app update controller: one store that lives as long as the page, and the four operations
// the update panel starts (check, download, install, re-download). The shell's signed updater does
// the work; its page binding is loaded on the first check only. Nothing here runs by itself: the
// writer asks for every check.
import { isDesktopShell } from '../lib/platform';

// 'installed' only on Linux: the new executable is in place while this window keeps running the old one.
export type UpdateStatus = 'idle' | 'checking' | 'up-to-date' | 'available' | 'downloading' | 'ready' | 'installed' | 'error';

export interface UpdateState {
  status: UpdateStatus;
  latestVersion: string;
  updateNotes: string;
  errorMessage: string;
  downloadProgress: number;
}

export type UpdateDownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }
  | { event: string; data?: unknown };

/** A found update; it holds resources in the shell until `close`. */
export interface UpdateHandle {
  version: string;
  body?: string | null;
  download(onEvent?: (e: UpdateDownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
}

export interface UpdaterBinding {
  check(): Promise<UpdateHandle | null>;
}

export type UpdatePlatform = 'windows' | 'macos' | 'linux' | 'unknown';

export const UPDATE_PLATFORM_UNSUPPORTED_MESSAGE = '当前平台暂不支持应用内自动更新，请前往 GitHub Releases 手动下载安装包。';
export const DESKTOP_ONLY_MESSAGE = '仅桌面版支持自动更新检测';
// The Linux updater replaces the program file and leaves the running window alone: the writer
// restarts the program to run the new version.
export const LINUX_READY_MESSAGE = '安装会替换程序文件，当前窗口不会关闭；安装后请保存内容，关闭并重新打开澜笺AI写作即可使用新版本。';
export const LINUX_INSTALLED_MESSAGE = '当前窗口仍在运行旧版本。请保存编辑内容后关闭并重新打开澜笺AI写作，新版本会在下次启动时运行。';
export const REDOWNLOAD_NOTHING_MESSAGE = '重新下载失败：没有从更新服务器拿到新版本。';
export const PROCESS_GONE_MARKERS = ['process exited', 'disconnected', 'closed'] as const;
const INVALID_FEED_MARKER = 'Could not fetch a valid release JSON from the remote';
const INVALID_FEED_MESSAGE = '检查更新失败：没有从更新服务器拿到有效的版本信息。请先确认网络可以访问 GitHub，若未启用代理请关闭系统或软件代理后重试。';

const INITIAL_STATE: UpdateState = { status: 'idle', latestVersion: '', updateNotes: '', errorMessage: '', downloadProgress: 0 };

/** Where the controller looks for the shell; tests put fakes here. */
export interface UpdateEnvironment {
  inDesktopShell: () => boolean;
  userAgent: () => string;
  loadUpdater: () => Promise<UpdaterBinding>;
}

const defaultEnvironment: UpdateEnvironment = {
  inDesktopShell: isDesktopShell,
  userAgent: () => (typeof navigator === 'undefined' ? '' : navigator.userAgent ?? ''),
  loadUpdater: () => import('../platform/updater'),
};

export const updateStore = {
  state: INITIAL_STATE,
  pendingUpdate: null as UpdateHandle | null,
  updateBusy: false,
  listeners: new Set<() => void>(),
  env: defaultEnvironment,
  updater: null as UpdaterBinding | null,
};

export function subscribeUpdateState(listener: () => void): () => void {
  updateStore.listeners.add(listener);
  return () => {
    updateStore.listeners.delete(listener);
  };
}

export function getUpdateState(): UpdateState {
  return updateStore.state;
}

export function setUpdateState(next: UpdateState): void {
  const cur = updateStore.state;
  if (
    cur.status === next.status &&
    cur.latestVersion === next.latestVersion &&
    cur.updateNotes === next.updateNotes &&
    cur.errorMessage === next.errorMessage &&
    cur.downloadProgress === next.downloadProgress
  ) {
    return;
  }
  updateStore.state = next;
  for (const l of [...updateStore.listeners]) l();
}

export function patchUpdateState(patch: Partial<UpdateState>): void {
  setUpdateState({ ...updateStore.state, ...patch });
}

/** Back to a fresh page: tests use it, with their own shell in place of the real one. */
export function resetUpdateStore(env: Partial<UpdateEnvironment> = {}): void {
  updateStore.state = INITIAL_STATE;
  updateStore.pendingUpdate = null;
  updateStore.updateBusy = false;
  updateStore.listeners.clear();
  updateStore.updater = null;
  updateStore.env = { ...defaultEnvironment, ...env };
}

export function detectUpdatePlatform(): UpdatePlatform {
  if (!updateStore.env.inDesktopShell()) return 'unknown';
  const ua = updateStore.env.userAgent().toLowerCase();
  if (ua.includes('windows')) return 'windows';
  if (ua.includes('mac')) return 'macos';
  if (ua.includes('linux')) return 'linux';
  return 'unknown';
}

export function isWindowsDesktop(): boolean {
  return detectUpdatePlatform() === 'windows';
}

/**
 * Whether the panel offers the check. The Linux desktop window has the shell's signed updater too
 * (it replaces the executable), so it counts like the Windows desktop.
 */
export function canUpdateInApp(): boolean {
  return isWindowsDesktop() || detectUpdatePlatform() === 'linux';
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    return String(error);
  } catch {
    return '';
  }
}

export function describeUpdateError(error: unknown): string {
  const message = messageOf(error);
  if (message.includes(INVALID_FEED_MARKER)) return INVALID_FEED_MESSAGE;
  if (message.trim()) return `检查更新失败：${message}`;
  return '检查更新失败：请稍后重试。';
}

export function describeActionError(action: '安装' | '重新下载', error: unknown): string {
  return describeUpdateError(error).replace(/^检查更新失败/, `${action}失败`);
}

export function isProcessGoneError(error: unknown): boolean {
  const text = messageOf(error).toLowerCase();
  return PROCESS_GONE_MARKERS.some((m) => text.includes(m));
}

export async function closeUpdateQuietly(handle: UpdateHandle | null | undefined): Promise<void> {
  if (!handle) return;
  try {
    await handle.close();
  } catch {
    // The shell may have dropped it already; nothing is left to release.
  }
}

function trimmedNotes(handle: UpdateHandle): string {
  return typeof handle.body === 'string' ? handle.body.trim() : '';
}

export function markUpdateReady(handle: UpdateHandle, message = ''): void {
  updateStore.pendingUpdate = handle;
  setUpdateState({ status: 'ready', latestVersion: handle.version, updateNotes: trimmedNotes(handle), downloadProgress: 100, errorMessage: message });
}

async function findUpdate(): Promise<UpdateHandle | null> {
  if (!updateStore.updater) updateStore.updater = await updateStore.env.loadUpdater();
  return updateStore.updater.check();
}

/** Downloads a handle and moves the bar; it shows 100 only once the shell says "Finished". */
export async function downloadWithProgress(handle: UpdateHandle): Promise<void> {
  let total = 0;
  let received = 0;
  await handle.download((e) => {
    if (e.event === 'Started') {
      const length = (e.data as { contentLength?: number | null } | undefined)?.contentLength;
      if (length) {
        total = length;
        received = 0;
      }
    } else if (e.event === 'Progress') {
      const chunk = (e.data as { chunkLength?: number } | undefined)?.chunkLength;
      if (!chunk) return;
      received += chunk;
      const next = total > 0 ? Math.round((received * 100) / total) : updateStore.state.downloadProgress + 1;
      patchUpdateState({ downloadProgress: Math.min(99, next) });
    } else if (e.event === 'Finished') {
      patchUpdateState({ downloadProgress: 100 });
    }
  });
}

export async function checkForUpdate(): Promise<void> {
  const { state } = updateStore;
  if (updateStore.updateBusy || state.status === 'checking' || state.status === 'downloading') return;
  if (!updateStore.env.inDesktopShell()) {
    patchUpdateState({ status: 'error', errorMessage: DESKTOP_ONLY_MESSAGE, downloadProgress: 0 });
    return;
  }
  if (!canUpdateInApp()) {
    patchUpdateState({ status: 'error', errorMessage: UPDATE_PLATFORM_UNSUPPORTED_MESSAGE, downloadProgress: 0 });
    return;
  }
  const previous = updateStore.pendingUpdate;
  const readyBefore = state.status === 'ready' && previous !== null;
  updateStore.updateBusy = true;
  patchUpdateState({ status: 'checking', errorMessage: '', downloadProgress: readyBefore ? state.downloadProgress : 0 });
  try {
    const found = await findUpdate();
    if (!found) {
      if (readyBefore) {
        markUpdateReady(previous);
        return;
      }
      await closeUpdateQuietly(previous);
      updateStore.pendingUpdate = null;
      setUpdateState({ status: 'up-to-date', latestVersion: '', updateNotes: '', errorMessage: '', downloadProgress: 0 });
      return;
    }
    if (readyBefore && found.version === previous.version) {
      await closeUpdateQuietly(found);
      markUpdateReady(previous);
      return;
    }
    await closeUpdateQuietly(previous);
    updateStore.pendingUpdate = found;
    setUpdateState({ status: 'available', latestVersion: found.version, updateNotes: trimmedNotes(found), errorMessage: '', downloadProgress: 0 });
  } catch (err) {
    if (readyBefore) markUpdateReady(previous, describeUpdateError(err));
    else patchUpdateState({ status: 'error', errorMessage: describeUpdateError(err), downloadProgress: 0 });
  } finally {
    updateStore.updateBusy = false;
  }
}

export async function downloadUpdate(): Promise<void> {
  const handle = updateStore.pendingUpdate;
  if (updateStore.updateBusy || updateStore.state.status !== 'available' || !handle) return;
  updateStore.updateBusy = true;
  patchUpdateState({ status: 'downloading', downloadProgress: 0, errorMessage: '' });
  try {
    await downloadWithProgress(handle);
    patchUpdateState({ status: 'ready', downloadProgress: 100, errorMessage: '' });
  } catch (err) {
    // A failed download reads like a failed check; the found update stays pending.
    patchUpdateState({ status: 'error', errorMessage: describeUpdateError(err), downloadProgress: 0 });
  } finally {
    updateStore.updateBusy = false;
  }
}

export async function installUpdate(): Promise<void> {
  const handle = updateStore.pendingUpdate;
  if (updateStore.updateBusy || updateStore.state.status !== 'ready' || !handle) return;
  updateStore.updateBusy = true;
  patchUpdateState({ errorMessage: '' });
  try {
    await handle.install();
    // Windows ends the program to install; here the call returns with the file replaced.
    if (detectUpdatePlatform() === 'linux') patchUpdateState({ status: 'installed', errorMessage: '', downloadProgress: 100 });
  } catch (err) {
    // The install ends the program; a failure that says so is not the writer's concern.
    if (!isProcessGoneError(err)) {
      patchUpdateState({ status: 'ready', errorMessage: describeActionError('安装', err), downloadProgress: 100 });
    }
  } finally {
    updateStore.updateBusy = false;
  }
}

export async function redownloadUpdate(): Promise<void> {
  const previous = updateStore.pendingUpdate;
  if (updateStore.updateBusy || updateStore.state.status !== 'ready' || !previous) return;
  updateStore.updateBusy = true;
  patchUpdateState({ status: 'downloading', downloadProgress: 0, errorMessage: '' });
  let fresh: UpdateHandle | null = null;
  let downloaded = false;
  try {
    fresh = await findUpdate();
    if (!fresh) {
      markUpdateReady(previous, REDOWNLOAD_NOTHING_MESSAGE);
      return;
    }
    await downloadWithProgress(fresh);
    downloaded = true;
    if (fresh !== previous) await closeUpdateQuietly(previous);
    updateStore.pendingUpdate = fresh;
    setUpdateState({ status: 'ready', latestVersion: fresh.version, updateNotes: trimmedNotes(fresh), downloadProgress: 100, errorMessage: '' });
  } catch (err) {
    if (fresh && !downloaded) await closeUpdateQuietly(fresh);
    markUpdateReady(previous, describeActionError('重新下载', err));
  } finally {
    updateStore.updateBusy = false;
  }
}
