import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setUiLanguage } from '../lib/i18n';
import { ChangelogSection, displayLanguage } from './ChangelogSection';
import type { ReleaseRecord } from './release-history';
import { patchUpdateState, resetUpdateStore, updateStore, type UpdateHandle } from './update-store';

// The addresses are settings of the build; these tests set them, and one clears them.
const links = vi.hoisted(() => ({ PRODUCT_WEBSITE_URL: '', PRODUCT_RELEASES_URL: '' }));
vi.mock('./product-links', () => links);

const LINUX_DESKTOP = { inDesktopShell: () => true, userAgent: () => 'Mozilla/5.0 (X11; Linux x86_64)' };

beforeEach(() => {
  resetUpdateStore();
  links.PRODUCT_WEBSITE_URL = 'https://writer.example/';
  links.PRODUCT_RELEASES_URL = 'https://writer.example/releases';
});
afterEach(async () => {
  cleanup();
  await act(() => setUiLanguage('zh'));
});

function card(version: string): HTMLElement {
  return document.querySelector<HTMLElement>(`[data-changelog-version="${version}"]`)!;
}

function bullets(version: string): string[] {
  return [...card(version).querySelectorAll('li')].map((li) => li.textContent ?? '');
}

const items = (n: number, prefix: string) => Array.from({ length: n }, (_, i) => `${prefix}${i + 1}`);

describe('the change log with the real history', () => {
  it('shows the running version, marks only its card and starts with every card collapsed', () => {
    render(<ChangelogSection />);
    expect(screen.getByText('当前版本：v4.0.4')).toBeTruthy();
    expect(screen.getByRole('heading', { name: '版本更新' })).toBeTruthy();
    expect(document.querySelectorAll('[data-changelog-version]')).toHaveLength(77);
    const marked = [...document.querySelectorAll('[data-changelog-version]')].filter((c) => c.textContent?.includes('← 当前版本'));
    expect(marked.map((c) => c.getAttribute('data-changelog-version'))).toEqual(['4.0.4']);
    expect(document.querySelectorAll('.kv-release-badge--current')).toHaveLength(1);
    expect(card('4.0.4').querySelector('.kv-release-badge--current')?.textContent).toBe('v4.0.4');
  });

  it('expands 2.2.32 to all 25 items with its empty bullet, and collapses it again', () => {
    render(<ChangelogSection />);
    expect(bullets('2.2.32')).toHaveLength(5);
    fireEvent.click(within(card('2.2.32')).getByRole('button', { name: '查看更多 20 条' }));
    const all = bullets('2.2.32');
    expect(all).toHaveLength(25);
    expect(all.filter((t) => t === '')).toHaveLength(1);
    // Only that record opened.
    expect(bullets('2.2.25')).toHaveLength(5);
    fireEvent.click(within(card('2.2.32')).getByRole('button', { name: '收起' }));
    expect(bullets('2.2.32')).toHaveLength(5);
  });

  it('forgets expansions when the section is left and opened again', () => {
    const first = render(<ChangelogSection />);
    fireEvent.click(within(card('2.1.0')).getByRole('button', { name: '查看更多 13 条' }));
    expect(bullets('2.1.0')).toHaveLength(18);
    first.unmount();
    render(<ChangelogSection />);
    expect(bullets('2.1.0')).toHaveLength(5);
  });

  it('in English hides the bullets and the button of the five Chinese-only releases', async () => {
    render(<ChangelogSection />);
    await act(() => setUiLanguage('en'));
    for (const v of ['3.0.1', '2.2.29', '2.2.27', '2.2.26', '2.2.25']) {
      expect(bullets(v), v).toEqual([]);
      expect(within(card(v)).queryByRole('button'), v).toBeNull();
      expect(card(v).textContent).toContain(`v${v}`);
    }
    expect(bullets('4.0.4')[0]).toMatch(/^\[Updates\] /);
    // 2.2.32 has 13 English items: eight more.
    expect(within(card('2.2.32')).getByRole('button', { name: '查看更多 8 条' })).toBeTruthy();
  });

  it('shows items as text, never as markup', () => {
    const history: ReleaseRecord[] = [{ version: '9.9.9', date: '2030-01-01', highlights: { en: [], zh: ['<b>粗</b> **强调** [链接](https://x.example)'] } }];
    render(<ChangelogSection history={history} appVersion="9.9.9" />);
    expect(card('9.9.9').querySelector('b')).toBeNull();
    expect(card('9.9.9').querySelector('a')).toBeNull();
    expect(bullets('9.9.9')).toEqual(['<b>粗</b> **强调** [链接](https://x.example)']);
  });
});

describe('preview and marking rules', () => {
  const history: ReleaseRecord[] = [
    { version: '1.0.2', date: '2030-01-03', highlights: { en: [], zh: items(5, '五') } },
    { version: '1.0.1', date: '2030-01-02', highlights: { en: [], zh: items(6, '六') } },
    { version: '1.0.0', date: '2030-01-01', highlights: { en: [], zh: [] } },
  ];

  it('five items need no button; six show five and offer one more', () => {
    render(<ChangelogSection history={history} appVersion="1.0.1" />);
    expect(bullets('1.0.2')).toEqual(items(5, '五'));
    expect(within(card('1.0.2')).queryByRole('button')).toBeNull();
    expect(bullets('1.0.1')).toEqual(items(5, '六'));
    fireEvent.click(within(card('1.0.1')).getByRole('button', { name: '查看更多 1 条' }));
    expect(bullets('1.0.1')).toEqual(items(6, '六'));
    expect(card('1.0.1').textContent).toContain('← 当前版本');
  });

  it('marks no card when the running version matches none', () => {
    render(<ChangelogSection history={history} appVersion="2.0.0" />);
    expect(document.body.textContent).not.toContain('← 当前版本');
    expect(document.querySelectorAll('.kv-release-badge--current')).toHaveLength(0);
  });

  it.each([
    ['zh', 'zh'],
    ['zh-CN', 'zh'],
    ['en', 'en'],
    ['ja', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ] as const)('language code %s shows %s', (code, lang) => {
    expect(displayLanguage(code)).toBe(lang);
  });
});

describe('the update panel', () => {
  function ready(version: string): UpdateHandle {
    return { version, download: async () => undefined, install: async () => undefined, close: async () => undefined };
  }

  it('in a browser page shows the notice and the release link instead of the check', () => {
    resetUpdateStore({ inDesktopShell: () => false });
    render(<ChangelogSection />);
    const notice = document.querySelector('[data-ui="update-unsupported"]')!;
    expect(notice.textContent).toBe('当前平台暂不支持应用内自动更新，请前往 GitHub Releases 手动下载安装包。 GitHub Releases');
    const link = within(notice as HTMLElement).getByRole('link', { name: 'GitHub Releases' });
    expect(link.getAttribute('target')).toBe('_blank');
    expect(link.getAttribute('rel')).toContain('noreferrer');
    expect(screen.queryByRole('button', { name: '检查更新' })).toBeNull();
  });

  it('without addresses from the build, links stay plain text and the website lines are left out', () => {
    links.PRODUCT_WEBSITE_URL = '';
    links.PRODUCT_RELEASES_URL = '';
    resetUpdateStore({ inDesktopShell: () => false });
    const page = render(<ChangelogSection />);
    const notice = document.querySelector('[data-ui="update-unsupported"]')!;
    expect(notice.textContent).toContain('GitHub Releases');
    expect(within(notice as HTMLElement).queryByRole('link')).toBeNull();
    expect(document.querySelector('.kv-changelog-website')).toBeNull();
    page.unmount();
    resetUpdateStore(LINUX_DESKTOP);
    patchUpdateState({ status: 'error', errorMessage: '检查更新失败：网络断开' });
    render(<ChangelogSection />);
    const panel = document.querySelector<HTMLElement>('[data-ui="update-panel"]')!;
    expect(within(panel).getByRole('alert').textContent).toBe('检查更新失败：网络断开');
    expect(panel.textContent).not.toContain('可前往官网下载最新版本：');
  });

  it('on the desktop checks and shows what the feed answered', async () => {
    resetUpdateStore({
      ...LINUX_DESKTOP,
      loadUpdater: async () => ({ check: async () => ({ ...ready('4.1.0'), body: '  新版说明 <i>x</i>  ' }) }),
    });
    render(<ChangelogSection />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '检查更新' })));
    const box = document.querySelector<HTMLElement>('[data-ui="update-available"]')!;
    expect(box.textContent).toContain('发现新版本：v4.1.0');
    expect(box.querySelector('i')).toBeNull();
    expect(box.textContent).toContain('新版说明 <i>x</i>');
    expect(within(box).getByRole('button', { name: '下载更新' })).toBeTruthy();
  });

  it.each([
    ['checking', {}, (el: HTMLElement) => expect((within(el).getByRole('button', { name: '正在检查...' }) as HTMLButtonElement).disabled).toBe(true)],
    ['up-to-date', {}, (el: HTMLElement) => expect(el.textContent).toContain('当前已是最新版本')],
    ['error', { errorMessage: '' }, (el: HTMLElement) => expect(within(el).getByRole('alert').textContent).toBe('检查更新失败')],
    ['error', { errorMessage: '检查更新失败：网络断开' }, (el: HTMLElement) => expect(el.textContent).toContain('可前往官网下载最新版本：')],
    ['downloading', { downloadProgress: 42 }, (el: HTMLElement) => {
      expect(el.textContent).toContain('正在下载更新...');
      expect(el.textContent).toContain('42%');
      expect((el.querySelector('.kv-update-bar-fill') as HTMLElement).style.width).toBe('42%');
      expect((within(el).getByRole('button', { name: '检查更新' }) as HTMLButtonElement).disabled).toBe(true);
    }],
  ] as const)('status %s', (status, extra, expectation) => {
    resetUpdateStore(LINUX_DESKTOP);
    patchUpdateState({ status, ...extra });
    render(<ChangelogSection />);
    expectation(document.querySelector<HTMLElement>('[data-ui="update-panel"]')!);
  });

  it('shows a ready download with its red text, kept when the section is left and opened again', () => {
    resetUpdateStore(LINUX_DESKTOP);
    updateStore.pendingUpdate = ready('4.2.0');
    patchUpdateState({ status: 'ready', latestVersion: '4.2.0', downloadProgress: 100, errorMessage: '安装失败：磁盘已满' });
    const first = render(<ChangelogSection />);
    first.unmount();
    render(<ChangelogSection />);
    const box = document.querySelector<HTMLElement>('[data-ui="update-ready"]')!;
    expect(box.textContent).toContain('v4.2.0 已下载完成。安装会替换程序文件，当前窗口不会关闭；安装后请保存内容，关闭并重新打开澜笺AI写作即可使用新版本。');
    expect(within(box).getByRole('alert').textContent).toBe('安装失败：磁盘已满');
    expect(within(box).getByRole('button', { name: '安装' })).toBeTruthy();
    expect(within(box).getByRole('button', { name: '重新下载' })).toBeTruthy();
  });

  it('tells the Windows writer the install closes the program, and the Linux writer to restart after it', () => {
    resetUpdateStore({ inDesktopShell: () => true, userAgent: () => 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' });
    patchUpdateState({ status: 'ready', latestVersion: '4.2.0', downloadProgress: 100 });
    const windows = render(<ChangelogSection />);
    expect(document.querySelector('[data-ui="update-ready"]')!.textContent).toContain('v4.2.0 已下载完成。安装时会关闭当前软件，请确保已保存编辑内容。');
    windows.unmount();
    resetUpdateStore(LINUX_DESKTOP);
    patchUpdateState({ status: 'installed', latestVersion: '4.2.0', downloadProgress: 100 });
    render(<ChangelogSection />);
    const panel = document.querySelector<HTMLElement>('[data-ui="update-panel"]')!;
    expect(panel.querySelector('[data-ui="update-installed"]')!.textContent).toBe(
      'v4.2.0 已安装。当前窗口仍在运行旧版本。请保存编辑内容后关闭并重新打开澜笺AI写作，新版本会在下次启动时运行。',
    );
    expect((within(panel).getByRole('button', { name: '检查更新' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
