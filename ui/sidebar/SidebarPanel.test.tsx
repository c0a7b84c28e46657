import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { listDirectory, resetFileServiceForTests } from '../project/fs';
import { SidebarPanel } from './SidebarPanel';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { catalogueRowFacts } from '../project/test-support/fake-files';
import { initialWikiState, useWikiStore } from '../project/wiki-store';

const P = '/书/长夜';
const C = `${P}/wiki/chapters`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  bridge.catalogueFacts = catalogueRowFacts;
  setTransport(bridge);
  resetFileServiceForTests();
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p', name: '长夜', path: P } });
});

afterEach(cleanup);

async function newChapter() {
  fireEvent.click(screen.getByRole('button', { name: '新建' }));
  fireEvent.click(screen.getByRole('menuitem', { name: '新建章节' }));
}

describe('sidebar directory', () => {
  it('raises the number until its title is free, and takes "-2" when the file name is taken', async () => {
    bridge.put(`${C}/第1章.md`, '---\nchapter_number: 1\n---\n');
    bridge.put(`${C}/第2章.md`, '---\nchapter_number: 2\n---\n');
    // Its title names chapter 3, but its number line says 1: only the title check sees the 3.
    bridge.put(`${C}/别名.md`, '---\nchapter_number: 1\ntitle: "第3章"\n---\n');
    render(<SidebarPanel />);
    await newChapter();
    await waitFor(() => expect(bridge.exists(`${C}/第4章.md`)).toBe(true));
    expect(bridge.text(`${C}/第4章.md`)).toBe('---\ntype: chapter\ntitle: "第4章"\nchapter_number: 4\nchapter_status: draft\n---\n\n# 第4章\n');
    await waitFor(() => expect(useWikiStore.getState().selectedFile).toBe(`${C}/第4章.md`));
    // A folder holding the name is no chapter, yet the name is taken.
    bridge.mkdirs(`${C}/第5章.md`);
    await newChapter();
    await waitFor(() => expect(bridge.exists(`${C}/第5章-2.md`)).toBe(true));
  });

  it('switching to the outline tab closes an open volume form', async () => {
    render(<SidebarPanel />);
    fireEvent.click(screen.getByRole('button', { name: '新建' }));
    fireEvent.click(screen.getByRole('menuitem', { name: '新建卷' }));
    expect(screen.getByPlaceholderText('请输入卷名称')).toBeTruthy();
    await act(() => useWikiStore.getState().setActiveView('sources'));
    expect(screen.queryByPlaceholderText('请输入卷名称')).toBeNull();
    expect(screen.getByRole('heading', { name: '大纲列表' })).toBeTruthy();
  });

  it('offers no import while the import services are absent, and shows the trash panel for the trash view', async () => {
    render(<SidebarPanel />);
    expect(screen.queryByRole('button', { name: '导入' })).toBeNull();
    await act(() => useWikiStore.getState().setActiveView('trash'));
    expect(await screen.findByText('回收站为空')).toBeTruthy();
  });

  async function folderMenu(name: string, item: string) {
    useWikiStore.getState().setFileTree(await listDirectory(P));
    const row = await screen.findByText(name);
    fireEvent.contextMenu(row.closest('[data-folder-path]')!, { clientX: 40, clientY: 40 });
    fireEvent.click(screen.getByRole('menuitem', { name: item }));
  }

  it('keeps a volume and its chapter when the chapter could not be trashed and the volume cannot be listed', async () => {
    const V = `${C}/第一卷`;
    bridge.put(`${V}/第1章.md`, '# 第1章');
    bridge.failWhen('copy_file', (a) => (String(a.source).startsWith(V) ? '磁盘忙' : null));
    render(<SidebarPanel />);
    await folderMenu('第一卷', '删除卷');
    // The listing fails only once the deletion has been agreed to.
    bridge.failWhen('list_directory', (a) => (a.path === V ? '设备未就绪' : null));
    fireEvent.click(await screen.findByTestId('kavi-dialog-ok'));
    await waitFor(() => expect(bridge.calls.some((c) => c.command === 'list_directory' && c.args.path === V)).toBe(true));
    expect(bridge.exists(`${V}/第1章.md`)).toBe(true);
    expect(bridge.calls.some((c) => c.command === 'delete_file' && c.args.path === V)).toBe(false);
  });

  it('renaming a volume moves the pictures beside its chapters too', async () => {
    const V = `${C}/第一卷`;
    bridge.put(`${V}/第1章.md`, '# 第1章');
    bridge.put(`${V}/插图/封面.png`, new Uint8Array([137, 80, 78, 71]));
    render(<SidebarPanel />);
    await folderMenu('第一卷', '重命名');
    const field = screen.getByRole('textbox', { name: '文件夹名称' });
    fireEvent.change(field, { target: { value: '上卷' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(bridge.exists(`${C}/上卷/插图/封面.png`)).toBe(true));
    await waitFor(() => expect(bridge.exists(V)).toBe(false));
    expect(bridge.exists(`${C}/上卷/第1章.md`)).toBe(true);
  });

  it('a load of the novel open before, finishing last, does not replace the pages of the open one', async () => {
    const B = '/书/白昼';
    bridge.put(`${C}/a.md`, '# 甲之章');
    bridge.put(`${B}/wiki/chapters/b.md`, '# 乙之章');
    useWikiStore.getState().setFileTree(await listDirectory(P));
    bridge.holdCommands.add('catalogue_snapshot');
    const asked = (root: string) => bridge.calls.filter((c) => c.command === 'catalogue_snapshot' && c.args.projectPath === root).length;
    render(<SidebarPanel />);
    await waitFor(() => expect(asked(P)).toBeGreaterThan(0));
    const treeB = await listDirectory(B);
    act(() => useWikiStore.setState({ project: { id: 'b', name: '白昼', path: B }, fileTree: treeB }));
    await waitFor(() => expect(asked(B)).toBeGreaterThan(0));
    bridge.holdCommands.clear();
    // The second novel's catalogue answers first; the first novel's ends last.
    act(() => bridge.releaseReversed());
    expect(await screen.findByText('乙之章')).toBeTruthy();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(screen.getByText('乙之章')).toBeTruthy();
    expect(screen.queryByText('甲之章')).toBeNull();
  });
});
