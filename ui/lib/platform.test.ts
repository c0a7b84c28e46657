import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { isDesktopShell, isMacPlatform, pickFolder } from './platform';
import { createAbortError, isIgnorableResourceEvent, isResourceIdInvalid } from './shell-resource-error';
import { cn } from './cn';
import { filterTreeByQuery } from './tree-helpers';

// The desktop window's bridge answers the page's probe event by cancelling it.
const claimProbe = (e: Event) => e.preventDefault();
function enterDesktopShell() {
  document.addEventListener('kavi:probe', claimProbe);
}

afterEach(() => {
  document.removeEventListener('kavi:probe', claimProbe);
  setTransport(null);
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('isMacPlatform', () => {
  it.each([
    [{ userAgentData: { platform: 'macOS' }, platform: 'Linux', userAgent: '' }, true],
    [{ userAgentData: { platform: 'Windows' }, platform: 'MacIntel', userAgent: '' }, false],
    [{ platform: 'MacIntel', userAgent: '' }, true],
    [{ platform: '', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)' }, true],
    [{ platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, false],
  ])('%j → %s', (nav, expected) => {
    expect(isMacPlatform(nav as unknown as Navigator)).toBe(expected);
  });

  it('is false without a navigator', () => {
    expect(isMacPlatform(undefined)).toBe(false);
  });
});

describe('pickFolder', () => {
  it('asks the shell dialog inside the desktop shell', async () => {
    enterDesktopShell();
    const bridge = new FakeBridge().on('plugin:dialog|open', () => '/home/u/小说');
    bridge.kind = 'desktop';
    setTransport(bridge);
    const calls = () => bridge.calls.map((c): [string, unknown] => [c.command, c.args]);
    expect(isDesktopShell()).toBe(true);
    await expect(pickFolder()).resolves.toBe('/home/u/小说');
    expect(calls()[0][0]).toBe('plugin:dialog|open');
    expect(JSON.stringify(calls()[0][1])).toContain('选择文件夹');
  });

  it('draws the chooser in the page outside the desktop shell and answers the path, not a name', async () => {
    const bridge = new FakeBridge().on('list_directory', () => [{ name: '长夜', path: '/home/u/DA-ZUVO/长夜', is_dir: true }]);
    setTransport(bridge);
    expect(isDesktopShell()).toBe(false);
    const chosen = pickFolder('/home/u/DA-ZUVO');
    await new Promise((r) => setTimeout(r, 0));
    const input = document.querySelector('[data-testid="kavi-dialog-path"]') as HTMLInputElement;
    expect(input).not.toBeNull();
    expect(bridge.calls.map((c) => c.command)).toContain('list_directory');
    input.value = '/home/u/DA-ZUVO/长夜';
    (document.querySelector('[data-testid="kavi-dialog-ok"]') as HTMLElement).click();
    await expect(chosen).resolves.toBe('/home/u/DA-ZUVO/长夜');
  });
});

describe('stale-resource errors', () => {
  it.each([
    ['The resource id 17 is invalid', true],
    [new Error('the RESOURCE ID 3 IS INVALID.'), true],
    [{ value: 'The resource id 9 is invalid' }, true],
    [{ message: 'network down' }, false],
    [null, false],
    ['The resource id x is invalid', false],
  ])('isResourceIdInvalid(%j) is %s', (value, expected) => {
    expect(isResourceIdInvalid(value)).toBe(expected);
  });

  it('recognises a report event by message or by exception value', () => {
    expect(isIgnorableResourceEvent({ exception: { values: [{ type: 'Error', value: 'The resource id 2 is invalid' }] } }, undefined)).toBe(true);
    expect(isIgnorableResourceEvent({ message: 'other' }, new Error('boom'))).toBe(false);
  });

  it('makes an AbortError', () => {
    const err = createAbortError();
    expect(err.name).toBe('AbortError');
    expect(err.message).toBe('The operation was aborted.');
  });
});

describe('cn', () => {
  it('lets a later utility of the same property win and drops falsy parts', () => {
    expect(cn('kv-button', 'u-w-full', false, ['u-w-auto', null], 'extra')).toBe('kv-button u-w-auto extra');
    expect(cn('a', 'a', 'b')).toBe('a b');
  });
});

describe('filterTreeByQuery', () => {
  const tree = [
    { name: '卷一', path: '/w/卷一', is_dir: true, children: [
      { name: '第1章.md', path: '/w/卷一/第1章.md' },
      { name: '第2章.md', path: '/w/卷一/第2章.md' },
    ] },
    { name: '番外.md', path: '/w/番外.md' },
  ];
  it('keeps matching nodes and folders with matching descendants, titles included', () => {
    expect(filterTreeByQuery(tree, '  ')).toBe(tree);
    expect(filterTreeByQuery(tree, '初遇', { '/w/卷一/第2章.md': '初遇' })).toEqual([
      { ...tree[0], children: [tree[0].children![1]] },
    ]);
    expect(filterTreeByQuery(tree, '卷一')).toEqual([tree[0]]);
    expect(filterTreeByQuery(tree, '不存在')).toEqual([]);
  });
});
