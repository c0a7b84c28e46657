import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import type { ProjectSoulStyleStore } from '../project/profiles/writing-profiles';
import { ProjectSoulEditor } from './ProjectSoulEditor';
import { addSoulStyle, deleteSoulStyle, enableSoulStyle, KEEP_ONE_STYLE_MESSAGE, type SoulWorkingCopy } from './project-soul-model';

const P = '/书/长夜';
let bridge: FakeBridge;

const three = (enabled: string, selected: string | null): SoulWorkingCopy => ({
  store: {
    version: 1,
    enabledStyleId: enabled,
    styles: ['a', 'b', 'c'].map((id) => ({ id, name: id, content: id, enabled: id === enabled, createdAt: 1, updatedAt: 1 })),
  },
  selectedId: selected,
});

describe('editor operations', () => {
  it.each([
    ['the enabled and selected one', 'b', 'b', 'b', 'a', 'a'],
    ['a disabled one', 'b', 'c', 'a', 'b', 'c'],
    ['the first, enabled', 'a', 'b', 'a', 'b', 'b'],
  ])('deleting %s of three', (_label, enabled, selected, target, nextEnabled, nextSelected) => {
    const next = deleteSoulStyle(three(enabled, selected), target) as SoulWorkingCopy;
    expect(next.store!.styles.map((s) => s.id)).not.toContain(target);
    expect(next.store!.enabledStyleId).toBe(nextEnabled);
    expect(next.store!.styles.filter((s) => s.enabled).map((s) => s.id)).toEqual([nextEnabled]);
    expect(next.selectedId).toBe(nextSelected);
  });

  it('refuses to delete the only style', () => {
    const one: SoulWorkingCopy = { store: { version: 1, enabledStyleId: 'a', styles: [three('a', 'a').store!.styles[0]] }, selectedId: 'a' };
    expect(deleteSoulStyle(one, 'a')).toBe(KEEP_ONE_STYLE_MESSAGE);
  });

  it('adds numbered styles, also before anything was loaded', () => {
    const first = addSoulStyle({ store: null, selectedId: null }, 9);
    expect(first.store).toMatchObject({ enabledStyleId: null, styles: [{ name: '写作风格 1', enabled: false, createdAt: 9 }] });
    const second = addSoulStyle(three('a', 'a'), 9);
    expect(second.store!.styles[3].name).toBe('写作风格 4');
    expect(second.selectedId).toBe(second.store!.styles[3].id);
  });

  it('keeps one style enabled when its checkbox is clicked again', () => {
    const again = enableSoulStyle(three('b', 'a'), 'b', 50);
    expect(again.store!.enabledStyleId).toBe('b');
    expect(again.selectedId).toBe('b');
    expect(again.store!.styles.map((s) => s.enabled)).toEqual([false, true, false]);
  });
});

describe('the editor', () => {
  beforeEach(() => {
    bridge = new FakeBridge();
    setTransport(bridge);
    resetFileServiceForTests();
    useWikiStore.setState({ ...initialWikiState(), project: { id: 'p1', name: '长夜', path: P } as never });
  });
  afterEach(cleanup);

  it('writes two versions, enables the second and saves it into soul.md', async () => {
    bridge.put(`${P}/soul.md`, '旧的灵魂');
    render(<ProjectSoulEditor />);
    expect(await screen.findByDisplayValue('旧的灵魂')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '新增写作风格' }));
    fireEvent.change(screen.getByLabelText('写作风格内容'), { target: { value: '冷峻，克制' } });
    fireEvent.click(screen.getByRole('checkbox', { name: '启用写作风格：写作风格 2' }));
    fireEvent.click(screen.getByRole('button', { name: '保存项目灵魂' }));
    expect(await screen.findByText('项目灵魂已保存')).toBeTruthy();
    expect(bridge.text(`${P}/soul.md`)).toBe('冷峻，克制');
    const list = JSON.parse(bridge.text(`${P}/.kavi/project-soul-styles.json`)!) as ProjectSoulStyleStore;
    expect(list.styles.map((s) => [s.name, s.enabled])).toEqual([
      ['默认项目灵魂', false],
      ['写作风格 2', true],
    ]);
  });

  it('says once that an unreadable list was kept aside', async () => {
    bridge.put(`${P}/.kavi/project-soul-styles.json`, '{ broken');
    render(<ProjectSoulEditor />);
    const save = await screen.findByRole('button', { name: '保存项目灵魂' });
    await waitFor(() => expect((save as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(save);
    const status = await screen.findByRole('status');
    await waitFor(() => expect(status.textContent).toBe('项目灵魂已保存\n项目灵魂列表无法读取，已另存副本'));
    expect([...bridge.files.keys()].some((k) => k.includes('project-soul-styles.json.corrupt-'))).toBe(true);
    fireEvent.click(save);
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('项目灵魂已保存'));
  });

  it('refuses to delete the last style on screen and reports a failed save', async () => {
    render(<ProjectSoulEditor />);
    await screen.findByDisplayValue('默认项目灵魂');
    fireEvent.click(screen.getByRole('button', { name: '删除写作风格' }));
    expect(screen.getByText(KEEP_ONE_STYLE_MESSAGE)).toBeTruthy();
    bridge.failWhen('write_file_atomic', () => '只读');
    fireEvent.click(screen.getByRole('button', { name: '保存项目灵魂' }));
    expect(await screen.findByText('项目灵魂保存失败，请检查项目文件权限后重试')).toBeTruthy();
    expect(within(screen.getByRole('region', { name: '写作风格' })).getAllByRole('checkbox')).toHaveLength(1);
  });
});
