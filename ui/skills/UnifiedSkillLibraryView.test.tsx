import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { resetWorkspaceServices } from '../project/workspace-services';
import { BUILT_IN_DE_AI_SKILLS } from '../project/skills/de-ai-builtins';
import { useFavoriteSkillStore } from '../project/skills/favorite-skill-store';
import { UnifiedSkillLibrarySidebarPanel } from './UnifiedSkillLibrarySidebarPanel';
import { UnifiedSkillLibraryView } from './UnifiedSkillLibraryView';
import { readPriority } from './WritingSkillEditor';

const picks: Array<string | null> = [];
vi.mock('../platform/dialog', async (importOriginal) => {
  const real = await importOriginal<typeof import('../platform/dialog')>();
  return { ...real, open: async () => picks.shift() ?? null, save: async () => picks.shift() ?? null };
});

const P = '/书/长夜';
const DE_AI = `${P}/de-ai-skills.json`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  resetWorkspaceServices();
  useWikiStore.setState(initialWikiState());
  useFavoriteSkillStore.setState({ favorites: [], currentProjectPath: '', loaded: false, loading: false });
  picks.length = 0;
});
afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

function open(view = 'skillLibrary', withProject = true) {
  useWikiStore.setState({ activeView: view, ...(withProject ? { project: { id: 'p', name: '长夜', path: P } as never } : {}) });
  render(
    <>
      <UnifiedSkillLibrarySidebarPanel />
      <UnifiedSkillLibraryView />
    </>,
  );
}

const answer = async (button: 'kavi-dialog-ok' | 'kavi-dialog-cancel', question?: string) => {
  if (question) expect((await screen.findByTestId('kavi-dialog-message')).textContent).toBe(question);
  fireEvent.click(await screen.findByTestId(button));
  await waitFor(() => expect(document.querySelector('[data-testid="kavi-dialog"]')).toBeNull());
};

describe('the de-AI tab', () => {
  it('a corrupt library shows the recovery panel; restore without a backup fails, recreate asks first', async () => {
    bridge.put(DE_AI, '{ 坏');
    open();
    expect(await screen.findByText('技能库配置文件损坏')).toBeTruthy();
    expect(screen.queryByTestId('skill-name-input')).toBeNull();
    fireEvent.click(screen.getByTestId('skill-restore-backup-button'));
    expect(await screen.findByText('备份恢复失败')).toBeTruthy();
    fireEvent.click(screen.getByTestId('skill-recreate-config-button'));
    await answer('kavi-dialog-cancel', '确定重新创建技能库配置吗？这会用默认内置 Skill 覆盖当前损坏的配置文件。');
    expect(bridge.text(DE_AI)).toBe('{ 坏');
    fireEvent.click(screen.getByTestId('skill-recreate-config-button'));
    await answer('kavi-dialog-ok');
    expect(await screen.findByTestId('skill-name-input')).toBeTruthy();
    expect(JSON.parse(bridge.text(DE_AI)!).defaultSkillId).toBe('built-in:comprehensive');
  });

  it.each([
    ['/导入/冷峻.md', '---\nname: 冷峻笔法\n---\n规则', '冷峻笔法'],
    ['/导入/短句.md', '只写短句', '短句'],
    ['/导入/RULES.TXT', '规则', 'RULES'],
  ])('imports %s as the new default named %s', async (path, text, name) => {
    bridge.put(path, text);
    picks.push(path);
    open();
    await screen.findByTestId('skill-name-input');
    fireEvent.click(within(screen.getByTestId('skill-library-header-actions')).getByRole('button', { name: '导入' }));
    expect(await screen.findByText('去AI味技能已保存')).toBeTruthy();
    const saved = JSON.parse(bridge.text(DE_AI)!);
    expect(saved.projectSkills[0].name).toBe(name);
    expect(saved.defaultSkillId).toBe(saved.projectSkills[0].id);
    await waitFor(() => expect((screen.getByTestId('skill-name-input') as HTMLInputElement).value).toBe(name));
  });

  it('refuses a JSON file without content and leaves the library alone', async () => {
    bridge.put('/导入/a.json', '{"name":"甲"}');
    picks.push('/导入/a.json');
    open();
    await screen.findByTestId('skill-name-input');
    fireEvent.click(within(screen.getByTestId('skill-library-header-actions')).getByRole('button', { name: '导入' }));
    expect(await screen.findByText('导入失败：文件内容不是有效的去AI味 Skill')).toBeTruthy();
    expect(bridge.exists(DE_AI)).toBe(false);
  });

  it('trim-only edits are not dirty; Ctrl+S saves a real change with its backup; leaving asks and refusing keeps the edit', async () => {
    open();
    const content = (await screen.findByTestId('skill-content-input')) as HTMLTextAreaElement;
    // The field can show before the skill's text has loaded into it.
    await waitFor(() => expect(content.value).not.toBe(''));
    const original = content.value;
    fireEvent.change(content, { target: { value: `  ${original}\n\n` } });
    expect(useWikiStore.getState().skillLibraryDraftDirty).toBe(false);
    expect((screen.getByTestId('skill-save-button') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    expect(bridge.count('write_file_atomic')).toBe(0);

    fireEvent.change(content, { target: { value: `${original}\n补一条` } });
    expect(useWikiStore.getState().skillLibraryDraftDirty).toBe(true);
    expect(screen.getByText('未保存')).toBeTruthy();
    const leaving = useWikiStore.getState().setActiveView('writingSkillLibrary');
    await answer('kavi-dialog-cancel', '当前 Skill 还有未保存修改，确定放弃修改吗？');
    await act(async () => {
      await leaving;
    });
    expect(useWikiStore.getState().activeView).toBe('skillLibrary');
    expect((screen.getByTestId('skill-content-input') as HTMLTextAreaElement).value).toBe(`${original}\n补一条`);

    fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    expect(await screen.findByText('已保存')).toBeTruthy();
    const saved = JSON.parse(bridge.text(DE_AI)!);
    expect(saved.builtInSkillOverrides[0]).toMatchObject({ id: 'built-in:comprehensive', content: `${original}\n补一条` });
    expect(useWikiStore.getState().skillLibraryDraftDirty).toBe(false);
    expect((screen.getByTestId('skill-reset-default-button') as HTMLButtonElement).disabled).toBe(false);
    expect((screen.getByTestId('skill-default-button') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByTestId('skill-delete-button')).toBeNull();
  });
});

describe('the writing tab', () => {
  const library = (skills: unknown[]) => bridge.put(`${P}/writing-skills.json`, JSON.stringify({ skills, selectedSkillId: 'skill:1' }));

  it('exports the stored skill, not the unsaved draft', async () => {
    library([{ id: 'skill:1', name: '节奏', content: '已存的规则', source: 'uploaded' }]);
    open('writingSkillLibrary');
    const content = (await screen.findByTestId('writing-skill-content-input')) as HTMLTextAreaElement;
    await waitFor(() => expect(content.value).toBe('已存的规则'));
    fireEvent.change(content, { target: { value: '草稿' } });
    picks.push('/导出/节奏.json');
    fireEvent.click(screen.getByRole('button', { name: '导出' }));
    expect(await screen.findByText('导出成功')).toBeTruthy();
    expect(JSON.parse(bridge.text('/导出/节奏.json')!).content).toBe('已存的规则');
  });

  it('unticking every kind saves style; tags take Enter, comma and blur once each', async () => {
    library([{ id: 'skill:1', name: '节奏', content: '规则', source: 'uploaded', kind: ['review', 'output'], tags: ['甲'] }]);
    open('writingSkillLibrary');
    await screen.findByTestId('writing-skill-kind-review');
    await waitFor(() => expect((screen.getByTestId('writing-skill-name-input') as HTMLInputElement).value).toBe('节奏'));
    fireEvent.click(screen.getByTestId('writing-skill-kind-review'));
    fireEvent.click(screen.getByTestId('writing-skill-kind-output'));
    const tags = screen.getByPlaceholderText('输入标签后按回车添加') as HTMLInputElement;
    for (const [value, key] of [['甲', 'Enter'], ['乙', ','], ['丙', null]] as const) {
      fireEvent.change(tags, { target: { value } });
      if (key) fireEvent.keyDown(tags, { key });
      else fireEvent.blur(tags);
      expect(tags.value).toBe('');
    }
    fireEvent.click(screen.getByTestId('writing-skill-save-button'));
    expect(await screen.findByText('已保存')).toBeTruthy();
    const saved = JSON.parse(bridge.text(`${P}/writing-skills.json`)!).skills.find((s: { id: string }) => s.id === 'skill:1');
    expect(saved.kind).toEqual(['style']);
    expect(saved.tags).toEqual(['甲', '乙', '丙']);
  });

  it('shows an outside link empty until the writer approves it', async () => {
    bridge.put('/外部/技能.md', '外部规则');
    library([{ id: 'skill:1', name: '外链', content: '', source: 'linked', linkedPath: '/外部/技能.md' }]);
    open('writingSkillLibrary');
    expect(await screen.findByText('此引用位于项目文件夹之外，尚未允许读取，内容暂为空。', { exact: false })).toBeTruthy();
    expect(screen.getByText('引用路径：/外部/技能.md')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '允许读取' }));
    expect(await screen.findByDisplayValue('外部规则')).toBeTruthy();
  });

  it.each([
    ['/导入/节奏.MD', '# 节奏\n规则', { name: '节奏', content: '# 节奏\n规则' }, null],
    ['/导入/外来.json', JSON.stringify({ name: '外来', content: '规则', kind: ['review'] }), { name: '外来', content: '规则', kind: ['review'] }, null],
    ['/导入/坏.json', JSON.stringify({ name: '坏' }), null, 'JSON 文件格式不正确，导入失败'],
  ])('importing %s', async (path, text, expected, failure) => {
    bridge.put(path, text);
    picks.push(path);
    open('writingSkillLibrary');
    await screen.findByTestId('writing-skill-name-input');
    fireEvent.click(within(screen.getByTestId('skill-library-header-actions')).getByRole('button', { name: '导入' }));
    if (failure) {
      expect(await screen.findByText(failure)).toBeTruthy();
      expect(bridge.exists(`${P}/writing-skills.json`)).toBe(false);
      return;
    }
    expect(await screen.findByText('写作 Skill 已保存')).toBeTruthy();
    const saved = JSON.parse(bridge.text(`${P}/writing-skills.json`)!);
    expect(saved.skills[0]).toMatchObject({ ...expected, source: 'uploaded' });
    expect(saved.selectedSkillId).toBe(saved.skills[0].id);
  });

  it('reports a damaged library file on the page', async () => {
    bridge.put(`${P}/writing-skills.json`, '{ 坏');
    open('writingSkillLibrary');
    expect(await screen.findByText(/writing-skills.json 已损坏/)).toBeTruthy();
  });

  it.each([
    ['0', 1],
    ['250', 100],
    ['abc', 50],
    ['37', 37],
  ])('priority %s reads as %i', (text, value) => {
    expect(readPriority(text)).toBe(value);
  });
});

describe('the side panel', () => {
  it('filters by type and kind, finds names regardless of case, stars without choosing, and chooses on click', async () => {
    open('skillFavorites', false);
    const side = await screen.findByTestId('unified-skill-library-sidebar');
    await within(side).findByTestId('unified-skill-entry-de-ai:built-in:comprehensive');
    fireEvent.click(within(side).getByRole('button', { name: '去AI味' }));
    expect(within(side).getAllByTestId(/^unified-skill-entry-/).map((e) => e.dataset.testid)).toEqual(BUILT_IN_DE_AI_SKILLS.map((s) => `unified-skill-entry-de-ai:${s.id}`));
    fireEvent.click(within(side).getByRole('button', { name: '知识' }));
    expect(within(side).queryAllByTestId(/^unified-skill-entry-de-ai/)).toHaveLength(0);
    fireEvent.click(within(side).getByRole('button', { name: '全部' }));
    fireEvent.change(within(side).getByTestId('unified-skill-search-input'), { target: { value: '综合去ai' } });
    expect(within(side).getAllByTestId(/^unified-skill-entry-/).map((e) => e.dataset.testid)).toContain('unified-skill-entry-de-ai:built-in:comprehensive');
    const entry = within(side).getByTestId('unified-skill-entry-de-ai:built-in:comprehensive');
    fireEvent.click(within(entry).getByRole('button', { name: '收藏' }));
    await waitFor(() => expect(within(entry).getByRole('button', { name: '取消收藏' })).toBeTruthy());
    expect(useWikiStore.getState().activeView).toBe('skillFavorites');
    expect(useWikiStore.getState().selectedSkillLibrarySkillId).toBeNull();
    fireEvent.click(entry);
    await waitFor(() => expect(useWikiStore.getState().activeView).toBe('skillLibrary'));
    expect(useWikiStore.getState().selectedSkillLibrarySkillId).toBe('built-in:comprehensive');
    expect(entry.getAttribute('aria-current')).toBe('true');
  });
});
