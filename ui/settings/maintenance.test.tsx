import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests, upsertProjectRegistry } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { resetWorkspaceServices } from '../project/workspace-services';

const dialogs = vi.hoisted(() => ({ answer: true, asked: [] as string[] }));
vi.mock('../platform/dialog', async (orig) => ({
  ...((await orig()) as object),
  confirm: async (text: string) => {
    dialogs.asked.push(text);
    return dialogs.answer;
  },
}));

import { getForeshadowingCleanupQueue, loadForeshadowingTracker, pauseForeshadowingCleanupQueue, saveForeshadowingTracker, saveScanCache, type ForeshadowingItem, type ForeshadowingIssue } from '../memory';
import MaintenanceSection from './MaintenanceSection';

const P = '/books/长夜';
const project = { id: 'proj-a', name: '长夜', path: P };
const base: LlmConfig = { provider: 'openai', apiKey: 'main-key', model: 'gpt-main' };
const providers: Record<string, ProviderConfig> = { openai: { enabled: true, apiKey: 'k', savedModels: [{ id: 's1', name: '', model: 'gpt-5.5', createdAt: 1 }] } };
let bridge: FakeBridge;

const item = (id: string, name: string): ForeshadowingItem => ({ id, name, description: '', status: 'planted', plantedChapter: 1, advancedChapters: [], relatedCharacters: [], relatedEvents: [], notes: '' });
const issue = (kind: ForeshadowingIssue['kind'], ids: string[]): ForeshadowingIssue => ({ kind, ids, reason: `${kind} 原因`, confidence: 'medium', ...(kind === 'duplicate' ? { canonicalId: ids[0] } : {}) });

async function seedFindings(issues: ForeshadowingIssue[]) {
  await saveForeshadowingTracker(P, { items: [item('F001', '灰门'), item('F002', '灰色之门'), item('F003', '世界敌意值持续上升'), item('F004', '旧日约定')], lastUpdated: '' });
  await saveScanCache(P, { version: 1, projectId: project.id, scannedAt: 1, scannedItemCount: 4, currentChapter: 30, issues: issues.map((i) => ({ issue: i, canonicalId: i.ids[0], skipped: false })) });
}

const openPanel = async () => {
  const view = render(<MaintenanceSection />);
  await screen.findByText('清理伏笔');
  await screen.findByText('总计 4');
  return view;
};

beforeEach(async () => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  resetWorkspaceServices();
  bridge.mkdirs(`${P}/wiki/chapters`);
  await upsertProjectRegistry(project.id, P, project.name);
  dialogs.answer = true;
  dialogs.asked = [];
  useWikiStore.setState({ ...initialWikiState(), project, llmConfig: base as never, providerConfigs: providers as never, aiChatModel: 'openai/gpt-5.5' });
});

afterEach(async () => {
  cleanup();
  await pauseForeshadowingCleanupQueue();
});

describe('the 清理伏笔 panel', () => {
  it('declining the delete question enqueues nothing', async () => {
    await seedFindings([issue('noise', ['F003'])]);
    await openPanel();
    dialogs.answer = false;
    fireEvent.click(await screen.findByRole('button', { name: '删除' }));
    await waitFor(() => expect(dialogs.asked).toEqual(['将永久删除这 1 条伏笔（先备份）。是否继续？']));
    await new Promise((r) => setTimeout(r, 30));
    expect(getForeshadowingCleanupQueue()).toEqual([]);
    expect((await loadForeshadowingTracker(P)).items).toHaveLength(4);
    expect(screen.getByText('noise 原因')).toBeTruthy();
  });

  it('a kept finding stays hidden after reopening', async () => {
    await seedFindings([issue('duplicate', ['F001', 'F002']), issue('noise', ['F003'])]);
    const view = await openPanel();
    const card = (await screen.findAllByRole('listitem')).find((li) => li.getAttribute('data-kind') === 'duplicate')!;
    fireEvent.click(within(card).getByRole('button', { name: '保留' }));
    await waitFor(() => expect(screen.queryByText('duplicate 原因')).toBeNull());
    view.unmount();
    await openPanel();
    await screen.findByText('noise 原因');
    expect(screen.queryByText('duplicate 原因')).toBeNull();
    expect(JSON.parse(bridge.text(`${P}/.kavi/foreshadowing-keep.json`)!)).toEqual([['F001', 'F002']]);
  });

  it.each([
    ['the combined button removes both kinds', '一键清理噪声与失效（删 1 / 弃 1）', [], ['F001', 'F002']],
    ['the noise-only button leaves the stale finding', '一键删除全部噪声（1）', ['stale 原因'], ['F001', 'F002', 'F004']],
  ])('%s', async (_l, button, left, remaining) => {
    dialogs.answer = true;
    await seedFindings([issue('noise', ['F003']), issue('stale', ['F004'])]);
    await openPanel();
    fireEvent.click(await screen.findByRole('button', { name: button }));
    await screen.findByText(/已处理：删除 1 条/);
    expect(dialogs.asked[0]).toMatch(/^将删除噪声 1 条，并把失效 \d 条标记为已放弃（先备份，一次写入）。是否继续？$/);
    await waitFor(() => expect(screen.queryByText('noise 原因')).toBeNull());
    for (const text of ['stale 原因']) expect(!!screen.queryByText(text)).toBe(left.includes(text));
    const tracker = await loadForeshadowingTracker(P);
    expect(tracker.items.filter((i) => i.status !== 'abandoned').map((i) => i.id)).toEqual(remaining);
  });

  it('without any chat model the pickers hide and the scan button is disabled', async () => {
    useWikiStore.setState({ providerConfigs: {} as never, aiChatModel: '' });
    await seedFindings([]);
    await openPanel();
    expect(screen.queryByLabelText('检测模型')).toBeNull();
    expect((screen.getByRole('button', { name: '开始扫描伏笔问题' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('a merge goes through the queue and the tracker follows', async () => {
    await seedFindings([issue('duplicate', ['F001', 'F002'])]);
    await openPanel();
    fireEvent.click(within(screen.getByRole('list', { name: '问题候选' })).getByLabelText('以 灰色之门 为主条目'));
    fireEvent.click(await screen.findByRole('button', { name: '合并 → 灰色之门' }));
    await waitFor(async () => expect((await loadForeshadowingTracker(P)).items.map((i) => i.id)).toEqual(['F002', 'F003', 'F004']));
    await waitFor(() => expect(screen.queryByText('duplicate 原因')).toBeNull(), { timeout: 3000 });
  });
});
