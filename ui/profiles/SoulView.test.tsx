import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { resetWorkspaceServices } from '../project/workspace-services';
import { auraModel } from '../project/auras/aura-model';
import { pageScope } from '../lib/scope';
import { BUILT_IN_CHARACTER_AURAS, type CharacterAura, type CharacterAuraProgress } from '../project/auras/character-aura';
import { SoulSidebarPanel } from './SoulSidebarPanel';
import { SoulView } from './SoulView';
import { useSoulGenerationStore } from './soul-generation-store';

type Generation = { resolve: (aura: CharacterAura) => void; reject: (e: unknown) => void; progress: (p: CharacterAuraProgress) => void };
const generations: Generation[] = [];

vi.mock('../project/auras/character-aura', async (importOriginal) => {
  const real = await importOriginal<typeof import('../project/auras/character-aura')>();
  return {
    ...real,
    createCustomCharacterAuraSkill: (_path: string, _input: unknown, options: { onProgress?: (p: CharacterAuraProgress) => void }) =>
      new Promise<CharacterAura>((resolve, reject) => generations.push({ resolve, reject, progress: (p) => options.onProgress?.(p) })),
  };
});

const P = '/书/长夜';
const STORE = `${P}/.kavi/character-aura.json`;
const BUILT_IN = BUILT_IN_CHARACTER_AURAS[0];
const OTHER_BUILT_IN = BUILT_IN_CHARACTER_AURAS[1];
let bridge: FakeBridge;

const custom = (id: string, name: string): CharacterAura => ({
  id,
  builtIn: false,
  name,
  sourceNote: '来源',
  corpus: '资料',
  styleDescription: '摘要',
  behaviorRules: '规则',
  boundaries: '边界',
  notes: '备注',
});

const entity = (title: string) => `---\ntype: entity\ntitle: "${title}"\ntags: [character]\n---\n\n# ${title}\n`;

function putStore(customAuras: CharacterAura[], bindings: Array<{ characterName: string; auraId: string }>) {
  bridge.put(STORE, JSON.stringify({ customAuras, bindings }));
}

function openProject() {
  useWikiStore.setState({ project: { id: 'p1', name: '长夜', path: P } as never });
}

function show() {
  render(
    <>
      <SoulSidebarPanel />
      <SoulView />
    </>,
  );
}

const side = () => screen.getByRole('complementary', { name: '灵魂' });
const page = () => document.querySelector('[data-ui-page="soul"]')!;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  resetWorkspaceServices();
  pageScope.current().set(auraModel.slot, { usableConfig: () => null, stream: async () => {} });
  useWikiStore.setState(initialWikiState());
  useSoulGenerationStore.setState({ generating: false, progress: null });
  generations.length = 0;
  bridge.put(`${P}/wiki/entities/林焰.md`, entity('林焰'));
  bridge.put(`${P}/wiki/entities/苏澜.md`, entity('苏澜'));
});
afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

describe('the soul view without a project', () => {
  it('asks for a book on the project soul and still previews built-in auras', async () => {
    show();
    expect(page().getAttribute('data-ui-state')).toBe('empty');
    expect(page().getAttribute('data-ui-soul')).toBe('project');
    expect(screen.getByText('请先打开一本书，再编辑项目灵魂。')).toBeTruthy();
    fireEvent.click(within(side()).getByRole('button', { name: '角色灵魂' }));
    expect(await screen.findByRole('heading', { level: 2, name: BUILT_IN.name })).toBeTruthy();
    expect(page().getAttribute('data-ui-soul')).toBe('role');
    expect(within(page() as HTMLElement).getAllByText('内置灵魂', { selector: '.kv-soul-badge' })).toHaveLength(2);
    expect(screen.queryByRole('button', { name: '编辑灵魂' })).toBeNull();
  });
});

describe('custom auras', () => {
  it('opens the creation form at once when the project has no custom aura', async () => {
    openProject();
    show();
    fireEvent.click(within(side()).getByRole('button', { name: '自定义灵魂' }));
    expect(await screen.findByRole('heading', { name: '新建角色灵魂' })).toBeTruthy();
    expect(useWikiStore.getState().selectedSoulId).toBe('new-custom-soul');
    expect((screen.getByRole('button', { name: '从资料生成角色灵魂' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('guards the aura actions during a generation, lets the sidebar rebind, and selects the new aura at the end', async () => {
    putStore([custom('custom-a', '甲')], [{ characterName: '林焰', auraId: BUILT_IN.id }]);
    openProject();
    show();
    fireEvent.click(within(side()).getByRole('button', { name: '自定义灵魂' }));
    await screen.findByRole('heading', { level: 2, name: '甲' });
    fireEvent.click(within(side()).getByRole('button', { name: '新建自定义灵魂' }));
    fireEvent.change(await screen.findByLabelText('名称'), { target: { value: '  乙  ' } });
    fireEvent.click(screen.getByRole('button', { name: '从资料生成角色灵魂' }));
    await waitFor(() => expect(generations).toHaveLength(1));
    act(() => generations[0].progress({ step: 3, total: 10, stage: '生成研究文件', detail: '02 对话方式', researchFileName: '02-conversations.md' }));
    expect(screen.getByRole('button', { name: '正在生成角色灵魂（3/10）' })).toBeTruthy();
    expect(screen.getByText(/当前研究文件：02-conversations\.md/)).toBeTruthy();

    // The writer looks at another aura meanwhile: every action there is refused.
    fireEvent.click(within(side()).getByRole('button', { name: /^甲/ }));
    await screen.findByRole('heading', { level: 2, name: '甲' });
    const before = bridge.text(STORE);
    fireEvent.click(screen.getByRole('button', { name: '编辑灵魂' }));
    expect(screen.getByText('当前正在执行「生成研究文件」(3/10)，请等待完成后再切换或操作其他灵魂。')).toBeTruthy();
    expect(screen.queryByRole('heading', { name: '编辑角色灵魂' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '删除灵魂' }));
    expect(document.querySelector('[data-testid="kavi-dialog-ok"]')).toBeNull();
    const select = screen.getByRole('combobox', { name: '绑定小说人物' }) as HTMLSelectElement;
    expect(select.disabled).toBe(true);
    await act(async () => {
      select.disabled = false;
      fireEvent.change(select, { target: { value: '苏澜' } });
    });
    fireEvent.click(screen.getByRole('button', { name: '绑定' }));
    expect(screen.getByText('角色灵魂生成完成后再绑定人物，避免把半成品绑定进剧情。')).toBeTruthy();
    expect(bridge.text(STORE)).toBe(before);

    // The sidebar does not wait for the generation.
    fireEvent.change(within(side()).getByRole('combobox', { name: '林焰绑定的角色灵魂' }), { target: { value: OTHER_BUILT_IN.id } });
    expect(await within(side()).findByText(`已将「林焰」改绑到「${OTHER_BUILT_IN.name}」`)).toBeTruthy();
    expect(JSON.parse(bridge.text(STORE)!).bindings).toEqual([{ characterName: '林焰', auraId: OTHER_BUILT_IN.id }]);

    const made = custom('custom-b', '乙');
    putStore([custom('custom-a', '甲'), made], JSON.parse(bridge.text(STORE)!).bindings);
    await act(async () => generations[0].resolve(made));
    await screen.findByText('自定义灵魂已按 6 步工作流生成并保存到当前小说项目');
    expect(useWikiStore.getState()).toMatchObject({ selectedSoulSection: 'custom', selectedSoulId: 'custom-b' });
    expect(screen.getByRole('heading', { level: 2, name: '乙' })).toBeTruthy();
    expect(useSoulGenerationStore.getState().generating).toBe(false);
  });

  it('shows the error of a failed generation and releases the guard', async () => {
    openProject();
    show();
    fireEvent.click(within(side()).getByRole('button', { name: '自定义灵魂' }));
    fireEvent.change(await screen.findByLabelText('名称'), { target: { value: '丙' } });
    fireEvent.click(screen.getByRole('button', { name: '从资料生成角色灵魂' }));
    await waitFor(() => expect(generations).toHaveLength(1));
    await act(async () => generations[0].reject(new Error('')));
    expect(await screen.findByText('自定义灵魂生成失败，请检查项目文件权限后重试')).toBeTruthy();
    expect(useSoulGenerationStore.getState()).toMatchObject({ generating: false, progress: null });
  });

  it('keeps the aura and its bindings when the writer declines the deletion', async () => {
    putStore([custom('custom-a', '甲')], [{ characterName: '苏澜', auraId: 'custom-a' }]);
    openProject();
    show();
    fireEvent.click(within(side()).getByRole('button', { name: '自定义灵魂' }));
    await screen.findByRole('heading', { level: 2, name: '甲' });
    expect(screen.getByText('已绑定苏澜')).toBeTruthy();
    const before = bridge.text(STORE);
    fireEvent.click(screen.getByRole('button', { name: '删除灵魂' }));
    fireEvent.click(await screen.findByTestId('kavi-dialog-cancel'));
    await waitFor(() => expect(document.querySelector('[data-testid="kavi-dialog-cancel"]')).toBeNull());
    expect(bridge.text(STORE)).toBe(before);
    expect(screen.getByRole('heading', { level: 2, name: '甲' })).toBeTruthy();
  });

  it('deletes the aura being edited from the edit form', async () => {
    putStore([custom('custom-a', '甲'), custom('custom-c', '丁')], [{ characterName: '苏澜', auraId: 'custom-a' }]);
    openProject();
    show();
    fireEvent.click(within(side()).getByRole('button', { name: '自定义灵魂' }));
    await screen.findByRole('heading', { level: 2, name: '甲' });
    fireEvent.click(screen.getByRole('button', { name: '编辑灵魂' }));
    expect((screen.getByLabelText('怎么判断 / 决策启发式') as HTMLTextAreaElement).value).toBe('规则');
    fireEvent.click(screen.getByRole('button', { name: '删除' }));
    fireEvent.click(await screen.findByTestId('kavi-dialog-ok'));
    expect(await screen.findByText('自定义灵魂已删除')).toBeTruthy();
    expect(JSON.parse(bridge.text(STORE)!)).toEqual({ customAuras: [custom('custom-c', '丁')], bindings: [] });
  });

  it('binds a character that another aura holds, and the sidebar follows', async () => {
    putStore([custom('custom-a', '甲')], [{ characterName: '林焰', auraId: BUILT_IN.id }]);
    openProject();
    show();
    fireEvent.click(within(side()).getByRole('button', { name: '自定义灵魂' }));
    await screen.findByRole('heading', { level: 2, name: '甲' });
    await waitFor(() => expect(screen.getAllByRole('option', { name: '林焰' }).length).toBeGreaterThan(0));
    fireEvent.change(screen.getByRole('combobox', { name: '绑定小说人物' }), { target: { value: '林焰' } });
    fireEvent.click(screen.getByRole('button', { name: '绑定' }));
    expect(await screen.findByText('已将「甲」绑定到人物「林焰」')).toBeTruthy();
    expect(JSON.parse(bridge.text(STORE)!).bindings).toEqual([{ characterName: '林焰', auraId: 'custom-a' }]);
    await waitFor(() => expect((within(side()).getByRole('combobox', { name: '林焰绑定的角色灵魂' }) as HTMLSelectElement).value).toBe('custom-a'));
    expect(within(page() as HTMLElement).getByRole('button', { name: '取消绑定' })).toBeTruthy();
  });

  it('shows a soul added elsewhere while the view stays open, as the sidebar does', async () => {
    openProject();
    show();
    fireEvent.click(within(side()).getByRole('button', { name: '自定义灵魂' }));
    expect(await screen.findByRole('heading', { name: '新建角色灵魂' })).toBeTruthy();
    // 拆书库 hands a character over and the project's data version moves on.
    putStore([custom('custom-b', '沈青崖')], []);
    act(() => {
      useWikiStore.getState().setSelectedSoulId('custom-b');
      useWikiStore.getState().bumpDataVersion();
    });
    expect(await screen.findByRole('heading', { level: 2, name: '沈青崖' })).toBeTruthy();
    expect(screen.queryByText(/还没有自定义灵魂/)).toBeNull();
    expect(await within(side()).findByText('沈青崖')).toBeTruthy();
  });

  it('opens the custom section for a binding whose aura is gone', async () => {
    putStore([custom('custom-a', '甲')], [{ characterName: '苏澜', auraId: 'custom-gone' }]);
    openProject();
    show();
    fireEvent.click(await within(side()).findByRole('button', { name: '苏澜' }));
    expect(useWikiStore.getState()).toMatchObject({ selectedSoulTab: 'character', selectedSoulSection: 'custom', selectedSoulId: 'custom-gone' });
    expect(await screen.findByRole('heading', { level: 2, name: '甲' })).toBeTruthy();
  });

  it('shows the folder path when the skill document cannot be read', async () => {
    putStore([{ ...custom('custom-a', '甲'), skillFolder: '.kavi/character-auras/custom-a-甲' }], []);
    bridge.failWhen('read_file', (args) => (String(args.path).endsWith('SKILL.md') ? '读取失败' : null));
    openProject();
    show();
    fireEvent.click(within(side()).getByRole('button', { name: '自定义灵魂' }));
    expect(await screen.findByText('灵魂文档读取失败：.kavi/character-auras/custom-a-甲/SKILL.md')).toBeTruthy();
  });
});
