import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { getAppStateStore, resetFileServiceForTests } from '../project/fs';
import { getRecentProjects } from '../project/project-store';
import { Bookshelf } from './Bookshelf';
import { BOOKSHELF_INDEX_KEY } from './bookshelf-index';
import { NewNovelDialog } from './NewNovelDialog';
import { CREATE_FAILED_TEXT, creationErrorText, NAME_REQUIRED } from './new-novel';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { catalogueRowFacts } from '../project/test-support/fake-files';
import { trackLeaveFlush } from '../writing/preview-controller-flushes';

let bridge: FakeBridge;

beforeEach(() => {
  localStorage.clear();
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});
afterEach(() => {
  cleanup();
  document.querySelectorAll('[data-testid="kavi-dialog"]').forEach((n) => n.remove());
});

const pageDialog = () => document.querySelector<HTMLElement>('[data-testid="kavi-dialog"]');

async function answerPageDialog(button: 'ok' | 'cancel'): Promise<string> {
  await waitFor(() => expect(pageDialog()).not.toBeNull());
  const text = document.querySelector('[data-testid="kavi-dialog-message"]')!.textContent ?? '';
  await act(async () => {
    document.querySelector<HTMLButtonElement>(`[data-testid="kavi-dialog-${button}"]`)!.click();
  });
  return text;
}

async function shelfWith(entry: { id: string; name: string; path: string }, item = '删除') {
  localStorage.setItem(BOOKSHELF_INDEX_KEY, JSON.stringify({ schemaVersion: 1, projects: [entry] }));
  await (await getAppStateStore()).set('recentProjects', [entry]);
  render(<Bookshelf onCreate={() => undefined} onOpenExisting={() => undefined} onSelectProject={() => undefined} />);
  const cover = await screen.findByRole('button', { name: `打开小说：${entry.name}` });
  fireEvent.contextMenu(cover);
  fireEvent.click(screen.getByRole('menuitem', { name: item }));
}

/** The bookshelf index can no longer be written, as with a full browser storage. */
let full: { mockRestore: () => void } | null = null;
function storageFull() {
  full = vi.spyOn(window.localStorage, 'setItem').mockImplementation(() => {
    throw new DOMException('quota', 'QuotaExceededError');
  });
}

describe('removing a novel from the shelf', () => {
  const gone = { id: 'g', name: '长夜', path: '/书/长夜' };

  it('whose folder is gone asks about the records only, and agreeing drops just them', async () => {
    await shelfWith(gone);
    expect(await answerPageDialog('ok')).toBe('“长夜”的目录已经不存在，确定从书架移除？');
    await screen.findByRole('heading', { name: '这里还没有书' });
    expect(bridge.trashed).toEqual([]);
    expect(JSON.parse(localStorage.getItem(BOOKSHELF_INDEX_KEY)!).projects).toEqual([]);
    expect(await getRecentProjects()).toEqual([]);
  });

  it('declining leaves the shelf, the index and the records as they were', async () => {
    await shelfWith(gone);
    const before = localStorage.getItem(BOOKSHELF_INDEX_KEY);
    await answerPageDialog('cancel');
    expect(screen.getByRole('button', { name: '打开小说：长夜' })).toBeTruthy();
    expect(localStorage.getItem(BOOKSHELF_INDEX_KEY)).toBe(before);
    expect(await getRecentProjects()).toEqual([gone]);
  });

  it('whose folder exists goes to the system trash after its own question', async () => {
    bridge.put('/书/长夜/schema.md', '#');
    await shelfWith(gone);
    expect(await answerPageDialog('ok')).toBe('确定将“长夜”移入系统回收站？');
    await screen.findByRole('heading', { name: '这里还没有书' });
    expect(bridge.trashed).toEqual(['/书/长夜']);
  });

  it('an existence test that fails keeps the novel and says so', async () => {
    bridge.failWhen('file_exists', (a) => (a.path === '/书/长夜' ? '' : null));
    await shelfWith(gone);
    expect(await screen.findByText('无法确认小说目录是否还在，未从书架移除。')).toBeTruthy();
    expect(pageDialog()).toBeNull();
    expect(JSON.parse(localStorage.getItem(BOOKSHELF_INDEX_KEY)!).projects).toEqual([gone]);
  });
});

describe('bookkeeping that fails after the folder changed', () => {
  const book = { id: 'g', name: '长夜', path: '/书/长夜' };
  afterEach(() => {
    full?.mockRestore();
    full = null;
  });

  it('a trashed novel leaves the shelf and the message says it was trashed', async () => {
    bridge.put('/书/长夜/schema.md', '#');
    await shelfWith(book);
    storageFull();
    await answerPageDialog('ok');
    expect(await screen.findByText(/^“长夜”已移入系统回收站，但相关记录未能全部清理：/)).toBeTruthy();
    expect(bridge.trashed).toEqual(['/书/长夜']);
    expect(screen.queryByRole('button', { name: '打开小说：长夜' })).toBeNull();
  });

  it('a renamed novel shows its new name and the message says it was renamed', async () => {
    bridge.put('/书/长夜/schema.md', '#');
    await shelfWith(book, '重命名');
    storageFull();
    fireEvent.change(screen.getByLabelText('小说名称'), { target: { value: '白昼' } });
    fireEvent.submit(screen.getByRole('form', { name: '重命名小说' }));
    expect(await screen.findByText(/^小说已重命名为“白昼”，但相关记录未能全部更新：/)).toBeTruthy();
    expect(bridge.exists('/书/白昼/schema.md')).toBe(true);
    expect(screen.getByRole('button', { name: '打开小说：白昼' })).toBeTruthy();
  });
});

describe('creation errors', () => {
  it.each([
    [NAME_REQUIRED, '请输入小说名称。'],
    ['Error: 目录已存在：\'/书/长夜\'', '目录已存在：\'/书/长夜\''],
    ['小说名称包含不允许的字符', '小说名称包含不允许的字符'],
    ['Error: EACCES: permission denied', CREATE_FAILED_TEXT],
    ['Failed to create directory', CREATE_FAILED_TEXT],
    [null, null],
  ])('%s', (error, shown) => {
    expect(creationErrorText(error)).toBe(shown);
  });

  async function openDialog(onCreated = vi.fn()) {
    render(<NewNovelDialog open onOpenChange={() => undefined} onCreated={onCreated} />);
    await waitFor(() => expect((screen.getByTestId('new-novel-location') as HTMLInputElement).value).toBe('/home/writer/DA-ZUVO'));
    return onCreated;
  }

  it('a failing creation shows the command’s Chinese message and keeps the dialog', async () => {
    bridge.failWhen('create_project', () => "目录已存在：'/home/writer/DA-ZUVO/长夜'");
    const created = await openDialog();
    fireEvent.change(screen.getByLabelText('小说名称'), { target: { value: '长夜' } });
    fireEvent.click(screen.getByRole('button', { name: '创建并写大纲' }));
    expect((await screen.findByRole('alert')).textContent).toBe("目录已存在：'/home/writer/DA-ZUVO/长夜'");
    expect(created).not.toHaveBeenCalled();
    fireEvent.change(screen.getByLabelText('小说名称'), { target: { value: '长夜2' } });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['a folder made for it is taken away again', false],
    ['a folder that was there before stays', true],
  ])('a refused name: %s', async (_n, existed) => {
    if (existed) bridge.mkdirs('/home/writer/DA-ZUVO');
    bridge.failWhen('create_project', () => '小说名称包含不允许的字符');
    await openDialog();
    fireEvent.change(screen.getByLabelText('小说名称'), { target: { value: '长/夜' } });
    fireEvent.click(screen.getByRole('button', { name: '创建并写大纲' }));
    expect((await screen.findByRole('alert')).textContent).toBe('小说名称包含不允许的字符');
    expect(bridge.dirs.has('/home/writer/DA-ZUVO')).toBe(existed);
  });

  it('a blank name is refused before anything is created, and marks the field', async () => {
    await openDialog();
    fireEvent.change(screen.getByLabelText('小说名称'), { target: { value: '   ' } });
    fireEvent.submit(screen.getByLabelText('小说名称').closest('form')!);
    expect((await screen.findByRole('alert')).textContent).toBe('请输入小说名称。');
    expect(screen.getByLabelText('小说名称').getAttribute('aria-invalid')).toBe('true');
    expect(bridge.count('create_directory')).toBe(0);
  });

  it('creates in the default folder with the template and the output language', async () => {
    const created = await openDialog();
    fireEvent.change(screen.getByLabelText('小说名称'), { target: { value: ' 长夜 ' } });
    fireEvent.click(screen.getByRole('button', { name: '创建并写大纲' }));
    await waitFor(() => expect(created).toHaveBeenCalledTimes(1));
    expect(created.mock.calls[0][0]).toMatchObject({ name: '长夜', path: '/home/writer/DA-ZUVO/长夜' });
    expect(bridge.text('/home/writer/DA-ZUVO/长夜/purpose.md')).toContain('## Scope');
    expect(await (await getAppStateStore()).get('outputLanguage')).toBe('Chinese');
  });
});

describe('the counts', () => {
  const novel = { id: 'n1', name: '长夜', path: '/书/长夜' };
  const chapter = '/书/长夜/wiki/chapters/第1章.md';
  const countShown = () => document.querySelector('.kv-shelf-count')?.textContent ?? '';

  it('a novel of the index is counted while the other lists are still read, once the chapter being left is on disk', async () => {
    bridge.catalogueFacts = catalogueRowFacts;
    bridge.put(chapter, '---\ntype: chapter\n---\n\n一二三');
    localStorage.setItem(BOOKSHELF_INDEX_KEY, JSON.stringify({ schemaVersion: 1, projects: [novel] }));
    await (await getAppStateStore()).set('recentProjects', [novel]);
    let land!: () => void;
    const landed = new Promise<void>((r) => (land = r));
    trackLeaveFlush(landed.then(() => bridge.put(chapter, '---\ntype: chapter\n---\n\n一二三四五六')));
    bridge.holdCommands.add('plugin:store|get');

    render(<Bookshelf onCreate={() => undefined} onOpenExisting={() => undefined} onSelectProject={() => undefined} />);
    await waitFor(() => expect(bridge.count('plugin:store|get')).toBeGreaterThan(0));
    expect(bridge.count('catalogue_snapshot')).toBe(0);
    land();
    await waitFor(() => expect(bridge.count('catalogue_snapshot')).toBe(1));
    expect(screen.queryByRole('button', { name: `打开小说：${novel.name}` })).toBeNull();

    bridge.holdCommands.clear();
    bridge.release();
    await waitFor(() => expect(countShown()).toBe('6 字'));
    expect(bridge.count('catalogue_snapshot')).toBe(1);
  });
});
