import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { cutText, installStaleResourceRejectionFilter, scrubBreadcrumb, scrubEvent, scrubSecrets } from './crash-reporting';
import { ErrorBoundary } from './ErrorBoundary';
import { isOpenableUrl, openExternalUrl } from './external-url';
import { configureHelpLinks, helpLinkFor, TitleWithHelp } from './help-links';

// The desktop window's bridge answers the page's probe event by cancelling it.
const claimProbe = (e: Event) => e.preventDefault();
function enterDesktopShell() {
  document.addEventListener('kavi:probe', claimProbe);
}

let bridge: FakeBridge;
let failOpener = false;
const calls = () => bridge.calls.map((c): [string, unknown] => [c.command, c.args]);


beforeEach(() => {
  failOpener = false;
  bridge = new FakeBridge()
    .on('log_error', () => null)
    .on('plugin:opener|open_url', () => {
      if (failOpener) throw 'no handler';
      return null;
    });
  setTransport(bridge);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  document.removeEventListener('kavi:probe', claimProbe);
  setTransport(null);
  configureHelpLinks({});
  vi.restoreAllMocks();
});

let shouldThrow = true;
function Fragile({ error }: { error: Error }) {
  if (shouldThrow) throw error;
  return <p>章节视图</p>;
}

describe('ErrorBoundary', () => {
  it('shows the panel, logs through log_error in the shell and renders again on retry', async () => {
    enterDesktopShell();
    shouldThrow = true;
    const err = new Error('视图坏了');
    render(
      <ErrorBoundary>
        <Fragile error={err} />
      </ErrorBoundary>,
    );
    expect(screen.getByText('应用运行出错')).toBeTruthy();
    expect(screen.getByText('视图坏了')).toBeTruthy();
    expect(screen.getByText('错误详情')).toBeTruthy();
    expect(screen.getByText('调用栈')).toBeTruthy();
    await Promise.resolve();
    const log = calls().find(([c]) => c === 'log_error');
    expect(log?.[1]).toMatchObject({ message: '视图坏了', stack: err.stack });
    expect(String((log?.[1] as { componentStack: string }).componentStack)).toContain('Fragile');
    expect(console.error).toHaveBeenCalledWith('ErrorBoundary caught:', err, expect.any(String));

    fireEvent.click(screen.getByText('重试'));
    expect(screen.getByText('应用运行出错')).toBeTruthy();
    shouldThrow = false;
    fireEvent.click(screen.getByText('重试'));
    expect(screen.getByText('章节视图')).toBeTruthy();
  });

  it('sends an empty stack and shows no stack section for an error without one', async () => {
    enterDesktopShell();
    shouldThrow = true;
    const err = new Error('无栈');
    err.stack = undefined;
    render(
      <ErrorBoundary>
        <Fragile error={err} />
      </ErrorBoundary>,
    );
    await Promise.resolve();
    expect(screen.queryByText('调用栈')).toBeNull();
    expect((calls().find(([c]) => c === 'log_error')?.[1] as { stack: string }).stack).toBe('');
  });

  it('does not call log_error outside the shell and renders a given fallback', () => {
    shouldThrow = true;
    render(
      <ErrorBoundary fallback={<p>备用内容</p>}>
        <Fragile error={new Error('x')} />
      </ErrorBoundary>,
    );
    expect(screen.getByText('备用内容')).toBeTruthy();
    expect(calls()).toEqual([]);
  });
});

describe('crash-report scrubbing', () => {
  it('cuts a 250-character breadcrumb to 200 and an ellipsis', () => {
    const crumb = scrubBreadcrumb({ message: '字'.repeat(250), data: { arguments: ['整段提示词'], url: 'https://api.example.com/v1?key=abc' } });
    expect(crumb?.message).toBe(`${'字'.repeat(200)}…`);
    expect(crumb?.data).toEqual({ url: 'https://api.example.com/v1' });
    expect(cutText('短', 200)).toBe('短');
  });

  it.each([
    ['请求失败 sk-abcdef1234567890', '请求失败 [已隐藏]'],
    ['Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.x', 'Authorization: [已隐藏]'],
    ['api_key=abcd1234 成功', 'api_key=[已隐藏] 成功'],
    ['hash 0123456789abcdef0123456789abcdef01', 'hash [已隐藏]'],
    ['普通错误：文件不存在', '普通错误：文件不存在'],
  ])('scrubs %j', (text, expected) => {
    expect(scrubSecrets(text)).toBe(expected);
  });

  it('drops user data, request bodies and query strings from events', () => {
    const event = scrubEvent({
      type: undefined,
      message: '长'.repeat(600),
      user: { id: 'u' },
      request: { url: 'https://h/p?token=1', data: '正文', headers: { a: 'b' } },
      exception: { values: [{ type: 'Error', value: 'key: sk-1234567890abcdef' }] },
    });
    expect(event.user).toBeUndefined();
    expect(event.request).toEqual({ url: 'https://h/p' });
    expect(event.message?.length).toBe(501);
    expect(event.exception?.values?.[0].value).toBe('key: [已隐藏]');
  });

  it('keeps a stale-resource rejection from being reported as unhandled', () => {
    installStaleResourceRejectionFilter(window);
    const stale = new Event('unhandledrejection', { cancelable: true }) as Event & { reason?: unknown };
    stale.reason = new Error('The resource id 17 is invalid');
    window.dispatchEvent(stale);
    expect(stale.defaultPrevented).toBe(true);
    const other = new Event('unhandledrejection', { cancelable: true }) as Event & { reason?: unknown };
    other.reason = new Error('真正的错误');
    window.dispatchEvent(other);
    expect(other.defaultPrevented).toBe(false);
  });
});

describe('openExternalUrl', () => {
  it.each([
    ['https://example.com/manual', true],
    ['http://example.com', true],
    ['mailto:a@example.com', true],
    ['tel:+8610', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['vscode://open', false],
    ['not a url', false],
  ])('%s openable: %s', (url, ok) => {
    expect(isOpenableUrl(url)).toBe(ok);
  });

  it('uses the shell opener inside the shell and falls back to a new window when it fails', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    enterDesktopShell();
    await openExternalUrl('https://example.com/a');
    expect(calls()).toEqual([['plugin:opener|open_url', { url: 'https://example.com/a' }]]);
    expect(open).not.toHaveBeenCalled();
    failOpener = true;
    await openExternalUrl('https://example.com/b');
    expect(open).toHaveBeenCalledWith('https://example.com/b', '_blank', 'noopener,noreferrer');
    expect(console.warn).toHaveBeenCalledWith('[openExternalUrl]', 'no handler');
  });

  it('opens a new browsing context outside the shell and refuses other schemes', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    await openExternalUrl('https://example.com');
    await openExternalUrl('file:///home/u/.ssh/id_rsa');
    expect(open).toHaveBeenCalledTimes(1);
    expect(calls()).toEqual([]);
  });
});

describe('TitleWithHelp', () => {
  it('is plain text without a link', () => {
    render(<TitleWithHelp title="拆书库" helpKey="bookAnalysis" />);
    expect(screen.getByText('拆书库').getAttribute('role')).toBeNull();
    expect(document.querySelector('.kv-help-icon')).toBeNull();
    expect(helpLinkFor('bookAnalysis')).toBeUndefined();
  });

  it('opens the manual page on click and on Enter', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    configureHelpLinks({ soul: 'https://manual.example.com/soul' });
    render(<TitleWithHelp title="灵魂" helpKey="soul" />);
    const title = screen.getByRole('button');
    expect(title.getAttribute('title')).toBe('灵魂使用说明');
    fireEvent.click(title);
    fireEvent.keyDown(title, { key: 'Enter' });
    await Promise.resolve();
    expect(open).toHaveBeenCalledTimes(2);
  });
});
