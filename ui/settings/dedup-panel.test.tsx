import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { EMPTY_DEDUP_SCAN, loadNotDuplicates, pauseQueue, readDedupScanCache, setDedupScanState, writeDedupScanCache, type ScanCacheGroup } from '../knowledge';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests, upsertProjectRegistry } from '../project/fs';
import { pageScope } from '../lib/scope';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { DedupPanel } from './DedupPanel';

const P = '/books/长夜';
const W = `${P}/wiki`;
const project = { id: 'proj-a', name: '长夜', path: P };
const base: LlmConfig = { provider: 'openai', apiKey: 'main-key', model: 'gpt-main' };
const providers: Record<string, ProviderConfig> = { openai: { enabled: true, apiKey: 'k', savedModels: [{ id: 's1', name: '', model: 'gpt-5.5', createdAt: 1 }] } };
let bridge: FakeBridge;
let notices: string[];

const entry = (slugs: string[], confidence: 'high' | 'medium' | 'low', reason = `${slugs.join('与')}同一`): ScanCacheGroup => ({ group: { slugs, reason, confidence }, canonicalSlug: slugs[0], skipped: false });

async function seed(groups: ScanCacheGroup[]) {
  await writeDedupScanCache(P, { version: 1, projectId: project.id, scannedAt: 1, scannedPageCount: 6, groups });
}

beforeEach(async () => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  resetWorkspaceServices();
  pageScope.renew();
  setDedupScanState(EMPTY_DEDUP_SCAN);
  notices = [];
  registerWorkspaceServices({ notify: (_kind, message) => void notices.push(message) });
  await upsertProjectRegistry(project.id, P, project.name);
  useWikiStore.setState({ ...initialWikiState(), project, llmConfig: base as never, providerConfigs: providers as never, aiChatModel: 'openai/gpt-5.5' });
});

afterEach(async () => {
  cleanup();
  await pauseQueue();
});

describe('the duplicate block of 维护工具', () => {
  it('lists the cached candidates high first and keeps a rejected group out', async () => {
    await seed([entry(['c', 'd'], 'low'), entry(['a', 'b'], 'high'), entry(['e', 'f'], 'medium')]);
    render(<DedupPanel />);
    const list = await screen.findByRole('list', { name: '重复候选' });
    expect(screen.getByText('发现 3 组重复候选，请在下方确认是否合并。')).toBeTruthy();
    expect(within(list).getAllByRole('listitem').map((li) => li.getAttribute('data-confidence'))).toEqual(['high', 'medium', 'low']);
    fireEvent.click(within(list).getAllByRole('button', { name: '不是重复' })[1]);
    await waitFor(async () => expect(await loadNotDuplicates(P)).toEqual([['e', 'f']]));
    await waitFor(async () => expect((await readDedupScanCache(P))?.groups.find((g) => g.group.slugs[0] === 'e')?.skipped).toBe(true));
    expect(within(list).queryByText('e与f同一')).toBeNull();
  });

  it('drops a group whose pages are gone instead of queueing it', async () => {
    bridge.put(`${W}/entities/a.md`, '---\ntitle: a\n---\n正文');
    await seed([entry(['a', 'b'], 'high')]);
    render(<DedupPanel />);
    fireEvent.click(await screen.findByRole('button', { name: '合并到 a' }));
    await waitFor(() => expect(notices).toEqual(['部分页面已不存在（可能已合并）：b。已从列表移除。']));
    expect(screen.queryByRole('list', { name: '重复候选' })).toBeNull();
    await waitFor(async () => expect((await readDedupScanCache(P))?.groups).toEqual([]));
  });

  it('asks for a provider before scanning when none offers a model', async () => {
    useWikiStore.setState({ providerConfigs: {} as never, aiChatModel: '' });
    render(<DedupPanel />);
    expect(await screen.findByText('请先在「设置 → 大语言模型」中添加并启用一个模型。')).toBeTruthy();
    expect((screen.getByRole('button', { name: '开始扫描重复项' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('says how many pages a scan needs when there were too few', async () => {
    await writeDedupScanCache(P, { version: 1, projectId: project.id, scannedAt: 1, scannedPageCount: 1, groups: [] });
    render(<DedupPanel />);
    expect(await screen.findByText('至少需要 2 个实体 / 概念页面才能检测重复，当前只有 1 个。')).toBeTruthy();
  });
});
