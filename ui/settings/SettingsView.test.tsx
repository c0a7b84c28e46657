import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { resetFileServiceForTests } from '../project/fs';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { LEAVE_TEXT, modelConfigGuards, SAVING_TEXT } from './model-config-guard';
import { tabForKey } from './ModelSettingsPanel';
import SettingsView from './SettingsView';
import { answerModelConfigDialog } from './test-support/model-config-dialog';

let bridge: FakeBridge;
let notices: Array<[string, string]>;
let asked: string[];

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  modelConfigGuards.clear();
  useWikiStore.setState(initialWikiState());
  notices = [];
  asked = [];
  resetWorkspaceServices();
  registerWorkspaceServices({ notify: (kind, message) => notices.push([kind, message]) });
  answerModelConfigDialog(async (m) => {
    asked.push(m);
    return false;
  });
});
afterEach(() => {
  cleanup();
  answerModelConfigDialog(null);
});

const page = () => document.querySelector('[data-ui-page="settings"]')!;
const category = () => page().getAttribute('data-ui-settings-category');
const button = (id: string) => document.querySelector<HTMLButtonElement>(`[data-ui-settings-category-button="${id}"]`)!;

async function shown() {
  render(<SettingsView />);
  // The model section and the library are loaded on first use.
  await screen.findByRole('heading', { name: /我的模型配置/ }, { timeout: 10_000 });
}

describe('the settings frame', () => {
  it('starts at the model category with the library tab, and lists the categories with the export page after data management', async () => {
    await shown();
    expect(category()).toBe('model');
    expect([...document.querySelectorAll('[data-ui-settings-category-button]')].map((b) => b.textContent)).toEqual([
      '◈模型设置',
      '✎写作设置其他写作设置',
      '⇄网络',
      '⌕网页搜索',
      '▣界面',
      '◎全局用户记忆',
      '⚙维护',
      '⊞资料分类',
      '⛁数据管理',
      '⇪统一导出中心',
      '✉反馈',
      '☏联系与支持',
      '☰更新日志',
    ]);
    expect(screen.getByRole('tab', { name: '大语言模型' }).getAttribute('aria-selected')).toBe('true');
    expect(document.querySelector('.ui-test-page-title')?.textContent).toBe('大语言模型');
  });

  it('the contact page shows its help and version, and only the draft categories have the footer', async () => {
    await shown();
    fireEvent.click(button('contact-support'));
    await waitFor(() => expect(category()).toBe('contact-support'));
    expect(await screen.findByRole('heading', { name: '联系与支持' })).toBeTruthy();
    expect(screen.queryByText(/暂不可用/)).toBeNull();
    expect(screen.getByRole('button', { name: '复制版本信息' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '前往反馈' }));
    await waitFor(() => expect(category()).toBe('feedback'));
    fireEvent.click(button('contact-support'));
    await waitFor(() => expect(category()).toBe('contact-support'));
    expect(document.querySelector('[data-ui="settings-footer"]')).toBeNull();
    fireEvent.click(button('network'));
    await waitFor(() => expect(document.querySelector('[data-ui="settings-footer"]')).not.toBeNull());
  });

  it.each([
    ['an id outside the list is dropped', 'nonsense', 'model'],
    ['a listed id is shown', 'interface', 'interface'],
  ])('requested category: %s, and the request is cleared', async (_n, requested, want) => {
    await shown();
    act(() => useWikiStore.getState().setActiveSettingsCategory(requested));
    await waitFor(() => expect(useWikiStore.getState().activeSettingsCategory).toBeNull());
    await waitFor(() => expect(category()).toBe(want));
  });

  it('a requested tab is selected even from another category', async () => {
    await shown();
    fireEvent.click(button('network'));
    await waitFor(() => expect(category()).toBe('network'));
    act(() => useWikiStore.setState({ activeSettingsCategory: 'model', activeModelSettingsTab: 'default' }));
    await waitFor(() => expect(screen.getByRole('tab', { name: '默认模型' }).getAttribute('aria-selected')).toBe('true'));
    expect(useWikiStore.getState().activeModelSettingsTab).toBeNull();
  });

  it('leaving the model category with an unsaved card asks once; 取消 keeps the category and the card', async () => {
    await shown();
    fireEvent.click(screen.getByRole('button', { name: '＋ 添加自定义模型' }));
    await screen.findByText('未保存');
    fireEvent.click(button('network'));
    await waitFor(() => expect(asked).toEqual([LEAVE_TEXT]));
    expect(category()).toBe('model');
    expect(screen.getByText('未保存')).toBeTruthy();
    fireEvent.click(button('model'));
    expect(asked).toHaveLength(1);
  });

  it('leaving while a card saves shows the message and stays', async () => {
    await shown();
    modelConfigGuards.set('provider:custom-x', { token: {}, dirty: true, saving: true });
    fireEvent.click(button('maintenance'));
    await waitFor(() => expect(notices).toEqual([['info', SAVING_TEXT]]));
    expect(category()).toBe('model');
    expect(asked).toEqual([]);
  });

  it('tabs follow Home, End and the arrows with wrap-around, focus moving along', async () => {
    await shown();
    const list = screen.getByRole('tablist');
    const selected = () => screen.getAllByRole('tab').find((t) => t.getAttribute('aria-selected') === 'true')!.textContent;
    fireEvent.keyDown(list, { key: 'End' });
    expect(selected()).toBe('向量模型');
    expect(document.activeElement?.textContent).toBe('向量模型');
    fireEvent.keyDown(list, { key: 'ArrowRight' });
    expect(selected()).toBe('默认模型');
    fireEvent.keyDown(list, { key: 'ArrowLeft' });
    expect(selected()).toBe('向量模型');
    fireEvent.keyDown(list, { key: 'Home' });
    expect(selected()).toBe('默认模型');
    expect(screen.getAllByRole('tab').map((t) => t.tabIndex)).toEqual([0, -1, -1, -1]);
  });

  it('keeps a visited tab alive while hidden', async () => {
    await shown();
    fireEvent.click(screen.getByRole('button', { name: '＋ 添加自定义模型' }));
    fireEvent.change(await screen.findByLabelText('配置名称'), { target: { value: '留着' } });
    fireEvent.click(screen.getByRole('tab', { name: '重排模型' }));
    fireEvent.click(screen.getByRole('tab', { name: '大语言模型' }));
    expect((screen.getByLabelText('配置名称') as HTMLInputElement).value).toBe('留着');
  });

  it('a failing save-all shows the reason as a toast and never the saved state', async () => {
    await shown();
    fireEvent.click(button('network'));
    await waitFor(() => expect(category()).toBe('network'));
    bridge.failWhen('write_app_state_atomic', () => '磁盘已满');
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await waitFor(() => expect(notices).toEqual([['error', '保存失败：磁盘已满']]));
    expect(document.querySelector('[data-ui="settings-footer"]')!.textContent).toBe('改动会在保存后应用。保存');
  });

  it('a completed save-all shows the saved state', async () => {
    await shown();
    fireEvent.click(button('interface'));
    await waitFor(() => expect(category()).toBe('interface'));
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await waitFor(() => expect(document.querySelector('[data-ui="settings-footer"]')!.textContent).toBe('已保存 ✓已保存'));
    expect(notices).toEqual([]);
  });
});

describe('tabForKey', () => {
  it.each([
    ['Home', 2, 0],
    ['End', 0, 3],
    ['ArrowRight', 3, 0],
    ['ArrowLeft', 0, 3],
    ['ArrowRight', 1, 2],
    ['Enter', 1, null],
  ])('%s from %i → %s', (key, from, to) => {
    expect(tabForKey(key, from, 4)).toBe(to);
  });
});

describe('the settings title', () => {
  it("is the shell's help title for the settings manual page", () => {
    const seen: Array<{ title: string; helpKey?: string }> = [];
    registerWorkspaceServices({
      TitleWithHelp: (p: { title: string; helpKey?: string }) => {
        seen.push(p);
        return <span data-testid="help-title">{p.title}</span>;
      },
    });
    render(<SettingsView />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('设置');
    expect(screen.getByTestId('help-title')).toBeTruthy();
    expect(seen.at(-1)).toEqual({ title: '设置', helpKey: 'settings' });
  });
});
