import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  checkForUpdate,
  describeActionError,
  describeUpdateError,
  detectUpdatePlatform,
  downloadUpdate,
  getUpdateState,
  installUpdate,
  isProcessGoneError,
  isWindowsDesktop,
  patchUpdateState,
  redownloadUpdate,
  resetUpdateStore,
  subscribeUpdateState,
  updateStore,
  UPDATE_PLATFORM_UNSUPPORTED_MESSAGE,
  type UpdateDownloadEvent,
  type UpdateHandle,
  type UpdateState,
} from './update-store';

type Emit = (e: UpdateDownloadEvent) => void;

interface FakeHandle extends UpdateHandle {
  closed: number;
  downloads: number;
}

function handle(version: string, opts: { body?: string; download?: (emit: Emit) => Promise<void>; install?: () => Promise<void> } = {}): FakeHandle {
  const h: FakeHandle = {
    version,
    body: opts.body,
    closed: 0,
    downloads: 0,
    async download(onEvent) {
      h.downloads += 1;
      if (opts.download) await opts.download(onEvent ?? (() => undefined));
      else onEvent?.({ event: 'Finished' });
    },
    install: opts.install ?? (async () => undefined),
    async close() {
      h.closed += 1;
    },
  };
  return h;
}

/** The feed answers in turn what `answers` holds (a handle, null, or an error to throw). */
function feed(...answers: Array<UpdateHandle | null | Error>) {
  const loads = { count: 0 };
  const check = vi.fn(async () => {
    const next = answers.shift();
    if (next instanceof Error) throw next;
    return next ?? null;
  });
  resetUpdateStore({
    inDesktopShell: () => true,
    userAgent: () => 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15',
    loadUpdater: async () => {
      loads.count += 1;
      return { check };
    },
  });
  return { check, loads };
}

async function reachReady(version = '4.1.0') {
  const h = handle(version, { body: '  新版说明  ' });
  const f = feed(h);
  await checkForUpdate();
  await downloadUpdate();
  expect(getUpdateState()).toMatchObject({ status: 'ready', latestVersion: version, downloadProgress: 100 });
  return { h, f };
}

beforeEach(() => resetUpdateStore());

describe('checking while a download is ready', () => {
  type Offer = () => FakeHandle | null | Error;
  it.each<[string, Offer, Partial<UpdateState>, number, boolean]>([
    ['the same version', () => handle('4.1.0'), { status: 'ready', latestVersion: '4.1.0', errorMessage: '', downloadProgress: 100 }, 0, true],
    ['another version', () => handle('4.2.0', { body: '\n更多\n' }), { status: 'available', latestVersion: '4.2.0', updateNotes: '更多', downloadProgress: 0 }, 1, false],
    ['nothing', () => null, { status: 'ready', latestVersion: '4.1.0', errorMessage: '', downloadProgress: 100 }, 0, false],
    ['a failure', () => new Error('timeout'), { status: 'ready', latestVersion: '4.1.0', errorMessage: '检查更新失败：timeout', downloadProgress: 100 }, 0, false],
  ])('when the feed offers %s', async (_name, offer, expected, oldClosed, newClosed) => {
    const old = handle('4.1.0');
    const next = offer();
    feed(old, next);
    await checkForUpdate();
    await downloadUpdate();
    expect(getUpdateState().status).toBe('ready');
    await checkForUpdate();
    expect(getUpdateState()).toMatchObject(expected);
    expect(old.closed).toBe(oldClosed);
    expect(old.downloads).toBe(1);
    if (next && !(next instanceof Error)) {
      expect(next.closed).toBe(newClosed ? 1 : 0);
      expect(next.downloads).toBe(0);
      expect(updateStore.pendingUpdate).toBe(newClosed ? old : next);
    } else {
      expect(updateStore.pendingUpdate).toBe(old);
    }
  });
});

describe('checkForUpdate', () => {
  it('loads the updater binding on the first check only', async () => {
    const { loads, check } = feed(null, null);
    expect(loads.count).toBe(0);
    await checkForUpdate();
    await checkForUpdate();
    expect(loads.count).toBe(1);
    expect(check).toHaveBeenCalledTimes(2);
    expect(getUpdateState()).toEqual({ status: 'up-to-date', latestVersion: '', updateNotes: '', errorMessage: '', downloadProgress: 0 });
  });

  it('finds a newer version with trimmed notes, and a later empty feed releases it', async () => {
    const h = handle('4.1.0', { body: '  修复若干问题\n' });
    feed(h, null);
    await checkForUpdate();
    expect(getUpdateState()).toEqual({ status: 'available', latestVersion: '4.1.0', updateNotes: '修复若干问题', errorMessage: '', downloadProgress: 0 });
    await checkForUpdate();
    expect(h.closed).toBe(1);
    expect(updateStore.pendingUpdate).toBeNull();
    expect(getUpdateState().status).toBe('up-to-date');
  });

  it.each([
    ['outside the desktop shell', false, 'Mozilla/5.0 (Windows NT 10.0)', '仅桌面版支持自动更新检测'],
    ['on a Mac desktop', true, 'Mozilla/5.0 (Macintosh; Intel Mac OS X)', UPDATE_PLATFORM_UNSUPPORTED_MESSAGE],
    ['on an unknown desktop', true, 'SomeAgent/1.0', UPDATE_PLATFORM_UNSUPPORTED_MESSAGE],
  ])('refuses %s without asking the feed', async (_name, desktop, ua, message) => {
    const loadUpdater = vi.fn();
    resetUpdateStore({ inDesktopShell: () => desktop, userAgent: () => ua, loadUpdater });
    await checkForUpdate();
    expect(getUpdateState()).toMatchObject({ status: 'error', errorMessage: message, downloadProgress: 0 });
    expect(loadUpdater).not.toHaveBeenCalled();
  });

  it('reports a failed check with the feed marker in plain words', async () => {
    feed(new Error('Could not fetch a valid release JSON from the remote'));
    await checkForUpdate();
    expect(getUpdateState().status).toBe('error');
    expect(getUpdateState().errorMessage).toMatch(/^检查更新失败：没有从更新服务器拿到有效的版本信息。/);
  });
});

describe('download progress', () => {
  async function progressOf(events: UpdateDownloadEvent[]) {
    const seen: number[] = [];
    const h = handle('4.1.0', {
      download: async (emit) => {
        for (const e of events) emit(e);
      },
    });
    feed(h);
    await checkForUpdate();
    subscribeUpdateState(() => {
      if (getUpdateState().status === 'downloading') seen.push(getUpdateState().downloadProgress);
    });
    await downloadUpdate();
    return seen;
  }

  it('shows 33, 67, 99 for 333/333/334 of 1,000 and 100 only at Finished', async () => {
    const seen = await progressOf([
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 333 } },
      { event: 'Progress', data: { chunkLength: 333 } },
      { event: 'Progress', data: { chunkLength: 334 } },
      { event: 'Finished' },
    ]);
    // The first value is the switch to "downloading" at 0.
    expect(seen).toEqual([0, 33, 67, 99, 100]);
    expect(getUpdateState().status).toBe('ready');
  });

  it('adds one per piece without a length and stops at 99', async () => {
    const pieces = Array.from({ length: 120 }, () => ({ event: 'Progress', data: { chunkLength: 10 } }) as const);
    const seen = await progressOf([{ event: 'Started', data: { contentLength: 0 } }, ...pieces, { event: 'Finished' }]);
    expect(seen.slice(0, 4)).toEqual([0, 1, 2, 3]);
    expect(seen.at(-2)).toBe(99);
    expect(seen.filter((p) => p === 99)).toHaveLength(1);
    expect(seen.at(-1)).toBe(100);
  });

  it('ignores empty pieces and unknown events', async () => {
    const seen = await progressOf([
      { event: 'Started', data: {} },
      { event: 'Progress', data: { chunkLength: 0 } },
      { event: 'Paused', data: null },
      { event: 'Finished' },
    ]);
    expect(seen).toEqual([0, 100]);
  });

  it('a failed download reads like a failed check and keeps the update pending', async () => {
    const h = handle('4.1.0', { download: async () => Promise.reject(new Error('signature mismatch')) });
    feed(h);
    await checkForUpdate();
    await downloadUpdate();
    expect(getUpdateState()).toMatchObject({ status: 'error', errorMessage: '检查更新失败：signature mismatch', downloadProgress: 0 });
    expect(updateStore.pendingUpdate).toBe(h);
    expect(h.closed).toBe(0);
  });

  it('two quick presses start one download', async () => {
    let finish: () => void = () => undefined;
    const h = handle('4.1.0', {
      download: (emit) =>
        new Promise<void>((resolve) => {
          finish = () => {
            emit({ event: 'Finished' });
            resolve();
          };
        }),
    });
    feed(h);
    await checkForUpdate();
    const first = downloadUpdate();
    const second = downloadUpdate();
    await second;
    expect(h.downloads).toBe(1);
    finish();
    await first;
    expect(h.downloads).toBe(1);
    expect(getUpdateState().status).toBe('ready');
  });
});

describe('installUpdate', () => {
  it.each([['Process Exited unexpectedly'], ['IPC DISCONNECTED'], ['channel Closed'], [new Error('the window was closed')]])(
    'stays silent and ready when the failure says the program is going: %s',
    async (failure) => {
      const { h } = await reachReady();
      h.install = async () => Promise.reject(failure);
      await installUpdate();
      expect(getUpdateState()).toMatchObject({ status: 'ready', errorMessage: '', downloadProgress: 100 });
    },
  );

  it('offers another try with the install wording', async () => {
    const { h } = await reachReady();
    h.install = async () => Promise.reject(new Error('permission denied'));
    await installUpdate();
    expect(getUpdateState()).toMatchObject({ status: 'ready', errorMessage: '安装失败：permission denied', downloadProgress: 100 });
  });

  it('on Linux a finished install says so, since the window keeps running; on Windows the program ends instead', async () => {
    await reachReady();
    await installUpdate();
    expect(getUpdateState()).toMatchObject({ status: 'installed', latestVersion: '4.1.0', errorMessage: '' });
    const { h } = await reachReady('4.2.0');
    updateStore.env = { ...updateStore.env, userAgent: () => 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' };
    h.install = async () => undefined;
    await installUpdate();
    expect(getUpdateState()).toMatchObject({ status: 'ready', latestVersion: '4.2.0' });
  });

  it('does nothing unless a download is ready', async () => {
    const install = vi.fn(async () => undefined);
    const h = handle('4.1.0', { install });
    feed(h);
    await checkForUpdate();
    await installUpdate();
    expect(install).not.toHaveBeenCalled();
  });
});

describe('redownloadUpdate', () => {
  it('keeps the old download with its message when the feed offers nothing', async () => {
    const { h, f } = await reachReady();
    f.check.mockResolvedValueOnce(null);
    await redownloadUpdate();
    expect(getUpdateState()).toMatchObject({ status: 'ready', latestVersion: '4.1.0', errorMessage: '重新下载失败：没有从更新服务器拿到新版本。', downloadProgress: 100 });
    expect(updateStore.pendingUpdate).toBe(h);
    expect(h.closed).toBe(0);
  });

  it('replaces the download only once the new one is complete', async () => {
    const { h, f } = await reachReady();
    const newer = handle('4.2.0', { body: '更新' });
    f.check.mockResolvedValueOnce(newer);
    await redownloadUpdate();
    expect(getUpdateState()).toEqual({ status: 'ready', latestVersion: '4.2.0', updateNotes: '更新', errorMessage: '', downloadProgress: 100 });
    expect(h.closed).toBe(1);
    expect(updateStore.pendingUpdate).toBe(newer);
  });

  it('releases an unfinished new download and keeps the old one with the re-download wording', async () => {
    const { h, f } = await reachReady();
    const broken = handle('4.2.0', { download: async () => Promise.reject(new Error('reset by peer')) });
    f.check.mockResolvedValueOnce(broken);
    await redownloadUpdate();
    expect(getUpdateState()).toMatchObject({ status: 'ready', latestVersion: '4.1.0', errorMessage: '重新下载失败：reset by peer' });
    expect(broken.closed).toBe(1);
    expect(h.closed).toBe(0);
    expect(updateStore.pendingUpdate).toBe(h);
  });
});

describe('failure texts', () => {
  it.each([
    [new Error(''), '检查更新失败：请稍后重试。'],
    ['   ', '检查更新失败：请稍后重试。'],
    [new Error(' disk full '), '检查更新失败： disk full '],
    [42, '检查更新失败：42'],
  ])('describeUpdateError(%j)', (failure, text) => {
    expect(describeUpdateError(failure)).toBe(text);
  });

  it.each([
    ['安装', new Error('busy'), '安装失败：busy'],
    ['重新下载', new Error(''), '重新下载失败：请稍后重试。'],
    ['安装', new Error('Could not fetch a valid release JSON from the remote'), '安装失败：没有从更新服务器拿到有效的版本信息。请先确认网络可以访问 GitHub，若未启用代理请关闭系统或软件代理后重试。'],
  ] as const)('describeActionError(%s)', (action, failure, text) => {
    expect(describeActionError(action, failure)).toBe(text);
  });

  it.each([
    ['PROCESS EXITED', true],
    ['socket Disconnected', true],
    ['closed', true],
    ['disk full', false],
    ['', false],
  ])('isProcessGoneError(%j) is %s', (text, gone) => {
    expect(isProcessGoneError(new Error(text))).toBe(gone);
  });
});

describe('the store', () => {
  it('calls listeners only when a field really changes, and keeps the snapshot until then', () => {
    const listener = vi.fn();
    const stop = subscribeUpdateState(listener);
    const before = getUpdateState();
    patchUpdateState({ status: 'idle', downloadProgress: 0 });
    expect(listener).not.toHaveBeenCalled();
    expect(getUpdateState()).toBe(before);
    patchUpdateState({ downloadProgress: 5 });
    expect(listener).toHaveBeenCalledTimes(1);
    expect(getUpdateState()).not.toBe(before);
    stop();
    patchUpdateState({ downloadProgress: 6 });
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe('detectUpdatePlatform', () => {
  it.each([
    [true, 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120', 'windows', true],
    [true, 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', 'macos', false],
    [true, 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux', false],
    [true, 'mozilla/5.0 (x11; LINUX aarch64)', 'linux', false],
    [true, 'windows and mac and linux', 'windows', true],
    [true, 'Mac with linux', 'macos', false],
    [true, 'FreeBSD', 'unknown', false],
    [false, 'Mozilla/5.0 (Windows NT 10.0)', 'unknown', false],
  ])('desktop %s, %s → %s', (desktop, ua, platform, windows) => {
    resetUpdateStore({ inDesktopShell: () => desktop, userAgent: () => ua });
    expect(detectUpdatePlatform()).toBe(platform);
    expect(isWindowsDesktop()).toBe(windows);
  });
});
