import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { resetFileServiceForTests } from '../project/fs';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { TrashPanel } from './TrashPanel';
import { initialWikiState, useWikiStore } from '../project/wiki-store';

const P = '/书/长夜';
let bridge: FakeBridge;

const entry = {
  id: 'a1',
  name: '第1章.md',
  originalPath: 'wiki/chapters/第1章.md',
  trashPath: '.trash/files/a1.md',
  deletedAt: Date.now(),
  expiresAt: Date.now() + 5 * 86_400_000,
  kind: 'chapter',
};

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p', name: '长夜', path: P } });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('trash panel failures', () => {
  it.each([
    ['restoring', '恢复：第1章.md', 'read_file', '恢复“第1章.md”失败：无法读取'],
    ['deleting for good', '永久删除：第1章.md', 'delete_file', '永久删除“第1章.md”失败：无法读取'],
  ])('%s that fails says so in the panel and keeps the entry', async (_n, button, command, shown) => {
    bridge.put(`${P}/.trash/items.json`, JSON.stringify([entry]));
    bridge.put(`${P}/.trash/files/a1.md`, '# 第1章\n');
    render(<TrashPanel />);
    await screen.findByRole('button', { name: button });
    bridge.failWhen(command, (a) => (String(a.path).endsWith('a1.md') ? '无法读取' : null));
    fireEvent.click(screen.getByRole('button', { name: button }));
    expect((await screen.findByRole('alert')).textContent).toBe(shown);
    expect(screen.getByTestId('trash-count').textContent).toBe('1');
    expect(bridge.exists(`${P}/.trash/files/a1.md`)).toBe(true);
  });

  it('a failure is cleared when the next operation starts', async () => {
    bridge.put(`${P}/.trash/items.json`, JSON.stringify([entry]));
    render(<TrashPanel />);
    // The copy is missing: opening it fails, deleting it succeeds.
    fireEvent.click(await screen.findByRole('button', { name: /^第1章\.md/ }));
    expect((await screen.findByRole('alert')).textContent).toMatch(/^无法打开“第1章.md”/);
    fireEvent.click(screen.getByRole('button', { name: '永久删除：第1章.md' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    await screen.findByText('回收站为空');
  });
});
