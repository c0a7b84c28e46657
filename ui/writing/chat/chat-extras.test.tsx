import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../../project/fs';
import { writingSkillsPath } from '../../project/skills/writing-library';
import { registerWorkspaceServices, resetWorkspaceServices } from '../../project/workspace-services';
import { useWikiStore } from '../../project/wiki-store';
import { ChatEmptyState } from '../../chat/ChatEmptyState';
import type { ChatMessage } from './chat-store';
import { ReferenceImageJump, markdownImages } from './ReferenceImageJump';
import { ReferencePicker } from '../../chat/ReferencePicker';
import { chapterReferences } from '../../chat/reference-providers';
import { readContextHubSnapshotRef } from '../../context/hub/context-hub';
import { addRequestUsage, buildRequestDiagnostics, formatUsageTotal, recordTurnUsage, runRequestDiagnostics, turnUsageView } from '../../chat/request-usage';
import { outlineHistoryReferences, skillReferences } from '../../chat/skill-references';
import { TurnUsagePanel, turnUsageOf } from '../../chat/TurnUsagePanel';
import { splitCommittedBlocks } from '../../chat/StreamingMarkdown';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});
afterEach(() => {
  cleanup();
  resetWorkspaceServices();
  useWikiStore.setState(useWikiStore.getInitialState());
});

describe('request diagnostics', () => {
  it.each([
    ['usage alone counts the fallback request', { inputTokens: 100, outputTokens: 20 }, 1, {}, { requestCount: 1, providerUsageAvailable: true, inputTokens: 100, outputTokens: 20 }],
    ['no figure and no counts: the fallback', null, 3, {}, { requestCount: 3, providerUsageAvailable: false }],
    ['no figure, counts not available: 0', {}, 3, { requestCountAvailable: false }, { requestCount: 0, providerUsageAvailable: false, requestCountAvailable: false }],
    ['traces and omitted requests give the count', { inputTokens: 5 }, 1, { requests: [{}, {}], omittedRequestCount: 3 }, { requestCount: 5, omittedRequestCount: 3 }],
    ['with figures at least one request', { outputTokens: 1 }, 1, { requests: [] }, { requestCount: 1, providerUsageAvailable: true }],
    [
      'workflow totals replace the usage',
      { inputTokens: 1 },
      1,
      { usageScope: 'workflow', usageTotals: { requestCount: 4, inputTokens: 900, outputTokens: 80, cachedInputTokens: 600, cacheWriteInputTokens: 10 } },
      { requestCount: 4, inputTokens: 900, outputTokens: 80, cacheReadTokens: 600, cacheWriteTokens: 10, usageScope: 'workflow' },
    ],
    [
      'a provider thread keeps the turn usage',
      { inputTokens: 50, outputTokens: 5 },
      1,
      { usageScope: 'provider_thread', usageTotals: { requestCount: 9, inputTokens: 90_000 } },
      { requestCount: 9, inputTokens: 50, outputTokens: 5, usageScope: 'provider_thread' },
    ],
  ] as const)('%s', (_name, usage, fallback, sources, expected) => {
    expect(buildRequestDiagnostics(usage, fallback, sources as never)).toMatchObject(expected);
  });

  it('adds requests, keeping a figure unknown once it was unknown', () => {
    let d = buildRequestDiagnostics(null, 0, { requests: [] });
    expect(d.requestCount).toBe(0);
    d = addRequestUsage(d, { inputTokens: 100, outputTokens: 10 });
    expect(d).toMatchObject({ requestCount: 1, providerUsageAvailable: true, inputTokens: 100, outputTokens: 10 });
    expect(d.cacheReadTokens).toBeUndefined();
    d = addRequestUsage(d, { inputTokens: 50, outputTokens: 5, cacheReadTokens: 40 });
    expect(d).toMatchObject({ requestCount: 2, inputTokens: 150, outputTokens: 15 });
    expect(d.cacheReadTokens).toBeUndefined();
    const uncounted = addRequestUsage({ ...d, requestCountAvailable: false }, { inputTokens: 1 });
    expect(uncounted).toMatchObject({ requestCount: 2, inputTokens: 151 });
  });

  it.each([
    [undefined, '未提供'],
    [999, '999 tokens'],
    [1_000, '1.0K tokens'],
    [12_345, '12.3K tokens'],
    [1_500_000, '1.5M tokens'],
  ])('total %s reads %s', (n, text) => expect(formatUsageTotal(n)).toBe(text));

  it('shows cache hits from the tokens, else from the cacheable sections, and the timing', () => {
    const start = new Date(2024, 0, 1, 21, 5, 0).getTime();
    const v = turnUsageView(buildRequestDiagnostics({ inputTokens: 3_000, cacheReadTokens: 1_000, outputTokens: 500 }), {}, { startedAt: start, finishedAt: start + 125_000 });
    expect(v).toEqual({ total: '4.5K tokens', cacheHit: '33.3%', uncachedInput: '2000 tokens', cacheRead: '1000 tokens', output: '500 tokens', duration: '用时 2分5秒', finishedAt: '21:07' });
    const sections = turnUsageView(buildRequestDiagnostics({ outputTokens: 10 }), { cacheableLoaded: 8, cacheableHits: 3 });
    expect(sections).toMatchObject({ cacheHit: '37.5%', uncachedInput: '未提供', cacheRead: '未提供', duration: '—', finishedAt: '—' });
    expect(turnUsageView(buildRequestDiagnostics(null)).total).toBe('未提供');
  });
});

describe('turn usage kept in the context snapshot', () => {
  const base = { cacheHits: 1, reloaded: 0, empty: 0, fallbackUsed: 0, readFailed: 0, writeFailed: 0, stableTokens: 10, summaryTokens: 0, dynamicTokens: 5, candidateTokens: 0, estimatedSavedTokens: 0, estimatedSavedPercent: 0, expanded: false, providerCacheEnabled: true, cacheableLoaded: 4, cacheableHits: 1 };
  const saver = () => vi.fn(async (stats: Record<string, unknown>) => ({ id: 'a', surface: 'ai-chat', createdAt: 7, stats: { ...base, ...stats } }));

  it('a provider thread run survives saving and reloading and shows the turn, not the thread', async () => {
    const save = saver();
    const run = { roundsUsed: 2, usage: { inputTokens: 2_000, cachedInputTokens: 500, outputTokens: 300 }, usageAggregationScope: 'provider_thread' as const, providerRequestCountAvailable: false, requestUsageTotals: { requestCount: 40, inputTokens: 900_000 } };
    const ref = await recordTurnUsage(save, run.usage, { requestDiagnostics: runRequestDiagnostics(run) });
    const reloaded = readContextHubSnapshotRef(JSON.parse(JSON.stringify(ref)));
    const message = { id: 'a', role: 'assistant', content: '好', timestamp: 1, conversationId: 'c', contextHubSnapshot: reloaded } as ChatMessage;
    const usage = turnUsageOf(message)!;
    expect(usage.diagnostics).toMatchObject({ inputTokens: 2_000, cacheReadTokens: 500, outputTokens: 300, usageScope: 'provider_thread', requestCountAvailable: false });
    expect(turnUsageView(usage.diagnostics, usage.sections).total).toBe('2.8K tokens');
    expect(reloaded!.stats).toMatchObject({ providerUsageReported: true, providerInputTokens: 2_000, providerCachedTokens: 500 });
  });

  it('saves nothing without usage and diagnostics', async () => {
    const save = saver();
    expect(await recordTurnUsage(save, null, {})).toBeNull();
    expect(await recordTurnUsage(save, { totalTokens: 9 }, { requestDiagnostics: null })).toBeNull();
    expect(save).not.toHaveBeenCalled();
    // Requests without figures still count: the panel can say the provider gave none.
    await recordTurnUsage(save, null, { requestDiagnostics: runRequestDiagnostics({ roundsUsed: 0, requestTraces: [] }) });
    expect(save.mock.calls[0][0]).toMatchObject({ providerUsageReported: false, requestDiagnostics: { requestCount: 0, providerUsageAvailable: false } });
  });
});

describe('turn usage panel', () => {
  const message = (stats: unknown): ChatMessage => ({
    id: 'a',
    role: 'assistant',
    content: '好',
    timestamp: 1,
    conversationId: 'c',
    contextHubSnapshot: { stats },
    generationTiming: { startedAt: 1_000, finishedAt: 62_000 },
  });

  it('opens 本轮用量 from the total', () => {
    render(<TurnUsagePanel message={message({ requestDiagnostics: buildRequestDiagnostics({ inputTokens: 10_000, cacheReadTokens: 2_500, outputTokens: 1_200 }) })} />);
    const button = screen.getByRole('button', { name: '13.7K tokens' });
    expect(screen.queryByRole('group', { name: '本轮用量' })).toBeNull();
    fireEvent.click(button);
    const panel = screen.getByRole('group', { name: '本轮用量' });
    expect(within(panel).getByText('缓存命中').nextSibling!.textContent).toBe('25.0%');
    expect(within(panel).getByText('未缓存输入').nextSibling!.textContent).toBe('7500 tokens');
    expect(panel.textContent).toContain('用时 1分1秒');
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('group', { name: '本轮用量' })).toBeNull();
    fireEvent.click(button);
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('group', { name: '本轮用量' })).toBeNull();
  });

  it('shows nothing without diagnostics', () => {
    const { container } = render(<TurnUsagePanel message={message({})} />);
    expect(container.innerHTML).toBe('');
  });
});

describe('empty state', () => {
  it('offers 生成小说大纲 only where given, disabled with its reason', () => {
    const generate = vi.fn();
    const { rerender } = render(<ChatEmptyState />);
    expect(screen.getByText('一起写下一段故事')).toBeTruthy();
    expect(screen.queryByRole('button', { name: '生成小说大纲' })).toBeNull();
    rerender(<ChatEmptyState variant="outline" onGenerateOutline={generate} generateOutlineBlockedReason="请先选择模型" />);
    expect(screen.getByText('聊聊故事方向，或用 @ 引用已有大纲和章节。')).toBeTruthy();
    const button = screen.getByRole('button', { name: '生成小说大纲' });
    expect(button).toHaveProperty('disabled', true);
    expect(button.getAttribute('title')).toBe('请先选择模型');
    rerender(<ChatEmptyState variant="outline" onGenerateOutline={generate} />);
    fireEvent.click(screen.getByRole('button', { name: '生成小说大纲' }));
    expect(generate).toHaveBeenCalledTimes(1);
  });
});

describe('reference image jump', () => {
  it('reads the images of a page as written', () => {
    expect(markdownImages('前 ![a](media/x.png) 中 ![](<media/y 1.png>) ![c](z.jpg "题") [不是](w.png)')).toEqual(['media/x.png', 'media/y 1.png', 'z.jpg']);
  });

  it('offers the first image of a cited page and opens the page with it as the scroll target', async () => {
    bridge.put('/p/wiki/entities/林渊.md', '# 林渊\n\n![画像](media/lin.png)\n\n![旧照](media/old.png)\n');
    bridge.put('/p/wiki/entities/空白.md', '# 空白\n');
    useWikiStore.getState().setProject({ id: 'p', name: '长夜', path: '/p' } as never);
    render(
      <>
        <ReferenceImageJump reference={{ title: '林渊', path: 'wiki/entities/林渊.md' }} />
        <ReferenceImageJump reference={{ title: '空白', path: 'wiki/entities/空白.md' }} />
      </>,
    );
    const button = await screen.findByTitle('打开第一张图片所在原始文档（本页共 2 张图片）');
    expect(screen.getAllByRole('button')).toHaveLength(1);
    await act(async () => fireEvent.click(button));
    expect(useWikiStore.getState().selectedFile).toBe('/p/wiki/entities/林渊.md');
    expect(useWikiStore.getState().pendingScrollImageSrc).toBe('media/lin.png');
  });
});

describe('skill and AI outline references', () => {
  it('lists enabled de-AI and writing skills with their badges, by sub-tab in the picker', async () => {
    bridge.put(
      writingSkillsPath('/p'),
      JSON.stringify({
        version: 1,
        selectedSkillId: null,
        disabledSkillIds: ['off'],
        categories: [],
        skills: [
          { id: 'mine', name: '冷峻白描', description: '', kind: ['style'], stages: ['drafting'], modes: ['strict'], content: '少形容', source: 'project', priority: 50, tags: [], categoryId: '' },
          { id: 'off', name: '停用的技能', description: '', kind: ['style'], stages: ['drafting'], modes: ['fast'], content: 'x', source: 'project', priority: 50, tags: [], categoryId: '' },
        ],
      }),
    );
    const items = await skillReferences.fetchItems('/p');
    const mine = items.find((i) => i.skillId === 'mine')!;
    expect(mine).toMatchObject({ category: 'skill', title: '冷峻白描', skillSubtype: 'writing', skillKinds: ['风格'], skillStages: ['正文'], skillModes: ['严格'] });
    expect(items.some((i) => i.skillId === 'off')).toBe(false);
    expect(items.some((i) => i.skillSubtype === 'deai')).toBe(true);

    const onConfirm = vi.fn();
    render(<ReferencePicker open providers={[chapterReferences, skillReferences]} projectPath="/p" onConfirm={onConfirm} onClose={() => undefined} />);
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['章节', '技能库']);
    fireEvent.click(screen.getByRole('tab', { name: '技能库' }));
    await waitFor(() => expect(screen.queryByText('加载中...')).toBeNull());
    expect(screen.queryByText('冷峻白描')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '写作Skill' }));
    const row = screen.getByText('冷峻白描').closest('label')!;
    expect([...row.querySelectorAll('.kv-chat-picker-badge')].map((b) => b.textContent)).toEqual(['风格', '正文', '严格']);
    fireEvent.click(within(row).getByRole('checkbox'));
    fireEvent.click(screen.getByRole('button', { name: '确认引用 1 项' }));
    expect(onConfirm.mock.calls[0][0]).toMatchObject([{ category: 'skill', skillId: 'mine', skillSubtype: 'writing' }]);
  });

  it('offers the AI大纲 tab only while an outline agent lists its conversations', async () => {
    expect(outlineHistoryReferences()).toBeNull();
    registerWorkspaceServices({ outlineConversations: () => [{ id: 'o1', title: '第一卷大纲讨论' }] });
    const provider = outlineHistoryReferences()!;
    expect(await provider.fetchItems('/p')).toMatchObject([{ category: 'outline_history', title: '第一卷大纲讨论', conversationId: 'o1' }]);
  });
});

describe('streamed reply blocks', () => {
  it.each([
    ['paragraphs', '甲\n\n乙\n\n丙', ['甲\n\n', '乙\n\n', '丙']],
    ['a fence keeps its blank lines', '前\n\n```js\na\n\nb\n```\n\n后', ['前\n\n', '```js\na\n\nb\n```\n\n', '后']],
    ['a display formula keeps its blank lines', '$$\na\n\nb\n$$\n\n后', ['$$\na\n\nb\n$$\n\n', '后']],
    ['an inline formula line does not open one', '$$x$$\n\n后', ['$$x$$\n\n', '后']],
    ['blank runs stay with the block before', '甲\n\n\n\n乙', ['甲\n\n', '\n\n乙']],
  ])('%s', (_name, text, blocks) => {
    expect(splitCommittedBlocks(text)).toEqual(blocks);
    expect(splitCommittedBlocks(text).join('')).toBe(text);
  });
});
