import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { resetFileServiceForTests } from '../project/fs';
import { SidebarPanel } from './SidebarPanel';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { initialWikiState, useWikiStore } from '../project/wiki-store';

const P = '/书/长夜';
const C = `${P}/wiki/chapters`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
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
});
