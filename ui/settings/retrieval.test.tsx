import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { DEFAULT_RERANK_CONFIG, type RerankConfig } from '../project/workspace-settings';
import { resolveRoleTestModel } from './default-models';
import { DefaultModelsSection, ROLE_CONFLICT_TEXT } from './DefaultModelsSection';
import { EmbeddingSection } from './EmbeddingSection';
import { modelConfigGuards } from './model-config-guard';
import { modelIdPickerOptions, testEmbeddingModel, testRerankModel, validateEmbeddingConfig, validateRerankConfig } from './retrieval-config';
import { CONFLICT_TEXT, useRetrievalConfigDraft } from './retrieval-draft';
import { RerankSection } from './RerankSection';
import { installWorkspaceModelSettings } from '../project/model-settings';
import { setModelSettingsReader } from '../llm/settings-source';
import { answerModelConfigDialog } from './test-support/model-config-dialog';

let bridge: FakeBridge;
const base: LlmConfig = { provider: 'openai', apiKey: 'main-key', model: 'gpt-main' };
const map: Record<string, ProviderConfig> = {
  openai: { enabled: true, apiKey: 'k-openai', savedModels: [{ id: 's1', name: '', model: 'gpt-5.5', createdAt: 1 }] },
  anthropic: { enabled: false, apiKey: 'k-ant', savedModels: [{ id: 's2', name: 'Claude', model: 'claude-x', createdAt: 1 }] },
};

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  resetWorkspaceServices();
  modelConfigGuards.clear();
  answerModelConfigDialog(async () => true);
  useWikiStore.setState({ ...initialWikiState() });
});
afterEach(() => {
  cleanup();
  answerModelConfigDialog(null);
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('the model a role test uses', () => {
  it.each([
    ['a bare model id listed by an enabled configuration is tested as it is', 'gpt-5.5', '', '', 'gpt-5.5', false],
    ['a disabled configuration falls back to the default', 'anthropic/claude-x', 'openai/gpt-5.5', '', 'gpt-5.5', true],
    ['a disabled configuration falls back to the chat model', 'anthropic/claude-x', '', 'openai/gpt-5.5', 'gpt-5.5', true],
    ['its own usable key, no warning', 'openai/gpt-5.5', '', '', 'gpt-5.5', false],
  ])('%s', (_name, own, def, chat, model, fallback) => {
    const r = resolveRoleTestModel(own, def, chat, base, map);
    expect(r.config?.model).toBe(model);
    expect(r.fallback).toBe(fallback);
  });

  it('with nothing chosen and no usable chat model there is no model and no warning', () => {
    expect(resolveRoleTestModel('', '', '', base, map)).toEqual({ config: null, fallback: false });
    expect(resolveRoleTestModel('gone/x', '', '', base, map)).toEqual({ config: null, fallback: true });
  });
});

describe('the default-models tab', () => {
  beforeEach(() => {
    useWikiStore.setState({ providerConfigs: map as never, llmConfig: base as never, aiChatModel: '' });
  });

  it('keeps an unavailable choice visible with its warning, and disables the test without any model', async () => {
    useWikiStore.setState({ novelConfig: { ...useWikiStore.getState().novelConfig, reviewModel: 'anthropic/claude-x' } });
    render(<DefaultModelsSection />);
    const review = screen.getByRole('combobox', { name: '审稿模型' }) as HTMLSelectElement;
    expect([...review.options].map((o) => o.text)).toEqual(['跟随默认模型', '原选择（不可用）：anthropic/claude-x', 'OpenAI (GPT) · gpt-5.5']);
    expect(screen.getAllByText('原选择不可用，将按默认／聊天模型回退。请核对后保存。')).toHaveLength(1);
    const defaultRow = document.querySelector('[data-ui-role="defaultLlmModel"]')!;
    expect((defaultRow.querySelector('button') as HTMLButtonElement).disabled).toBe(true);
  });

  it('refuses to save over a choice changed elsewhere and keeps the draft', async () => {
    render(<DefaultModelsSection />);
    fireEvent.change(screen.getByRole('combobox', { name: '摘要模型' }), { target: { value: 'openai/gpt-5.5' } });
    act(() => useWikiStore.setState({ novelConfig: { ...useWikiStore.getState().novelConfig, extractModel: 'openai/gpt-5.5' } }));
    fireEvent.click(screen.getByRole('button', { name: '保存设置' }));
    await screen.findByText(ROLE_CONFLICT_TEXT);
    expect((screen.getByRole('combobox', { name: '摘要模型' }) as HTMLSelectElement).value).toBe('openai/gpt-5.5');
    expect(useWikiStore.getState().novelConfig.summaryModel).toBe('');
  });

  it('saves the roles into the novel file and the global default', async () => {
    useWikiStore.setState({ project: { id: 'p1', name: '长夜', path: '/书/长夜' } as never });
    render(<DefaultModelsSection />);
    fireEvent.change(screen.getByRole('combobox', { name: '审稿模型' }), { target: { value: 'openai/gpt-5.5' } });
    fireEvent.click(screen.getByRole('button', { name: '保存设置' }));
    await screen.findByText('模型选择已保存，将用于下一次请求。');
    expect(JSON.parse(bridge.text('/书/长夜/.kavi/novel-config.json')!).reviewModel).toBe('openai/gpt-5.5');
    expect(useWikiStore.getState().novelConfig.reviewModel).toBe('openai/gpt-5.5');
  });
});

describe('checks before saving', () => {
  const on = { enabled: true, endpoint: 'https://e.example/v1/embeddings', model: 'emb' };
  it.each([
    ['disabled saves anything', { enabled: false, endpoint: '' }, null],
    ['valid with the defaults', on, null],
    ['empty chunk size is read as 1000', { ...on, maxChunkChars: undefined }, null],
    ['chunk 199 refused', { ...on, maxChunkChars: 199 }, '每块字符数必须是至少 200 的整数。'],
    ['overlap equal to the chunk refused', { ...on, maxChunkChars: 500, overlapChunkChars: 500 }, '重叠字符数必须是非负整数，且小于每块字符数。'],
    ['no model', { ...on, model: ' ' }, '请填写向量模型 ID。'],
    ['bad dimension', { ...on, outputDimensionality: 0 }, '输出维度必须为正整数，留空则使用模型默认维度。'],
    ['bad endpoint first', { ...on, endpoint: 'ftp://x', model: '' }, '接口地址必须以 http:// 或 https:// 开头。'],
  ])('embedding: %s', (_n, config, message) => {
    expect(validateEmbeddingConfig(config)).toBe(message);
  });

  const rr = (patch: Partial<RerankConfig>): RerankConfig => ({ ...DEFAULT_RERANK_CONFIG, enabled: true, ...patch }) as RerankConfig;
  it.each([
    ['TOPN 2 while enabled', rr({ maxCandidates: 2 }), 'gpt', '候选 TOPN 必须是 3–30 的整数，不是最终返回数量 TOPK。'],
    ['TOPN 31 while enabled', rr({ maxCandidates: 31 }), 'gpt', '候选 TOPN 必须是 3–30 的整数，不是最终返回数量 TOPK。'],
    ['TOPN 2 while disabled', rr({ enabled: false, maxCandidates: 2 }), '', null],
    ['main model missing', rr({}), '', '当前主模型未配置，请先保存大语言模型，或选择独立重排模型。'],
    ['cursor-cli needs no model id', rr({ useMainLlm: false, provider: 'cursor-cli', model: '' }), '', null],
    ['custom needs a model id', rr({ useMainLlm: false, provider: 'custom', customEndpoint: 'http://h/v1/rerank' }), '', '请填写重排模型 ID。'],
    ['azure still needs an endpoint', rr({ useMainLlm: false, provider: 'azure', model: 'm' }), '', '请填写接口地址。'],
  ])('rerank: %s', (_n, config, main, message) => {
    expect(validateRerankConfig(config, main)).toBe(message);
  });

  it('a rerank model named like an embedding model is refused before any request', async () => {
    const call = vi.fn();
    registerWorkspaceServices({ callRerankEndpoint: call });
    await expect(testRerankModel(base, rr({ useMainLlm: false, model: 'bge-Embedding-m3', customEndpoint: 'http://h/v1/rerank' }))).rejects.toThrow('当前填写的更像是嵌入模型');
    expect(call).not.toHaveBeenCalled();
  });

  it('a direct rerank endpoint passes with an indexed answer', async () => {
    registerWorkspaceServices({ isDirectRerankEndpoint: (c) => c.provider === 'custom' && !!c.customEndpoint?.endsWith('/rerank'), callRerankEndpoint: async () => [{ index: 0, relevanceScore: 0.9 }] });
    const r = await testRerankModel(base, rr({ useMainLlm: false, model: 'rr', customEndpoint: 'http://h/v1/rerank' }));
    expect(r).toEqual({ model: 'rr', content: '[{"index":0,"relevanceScore":0.9}]', usedMainLlm: false });
  });

  it('the embedding test reports the vector length, asking the client for one retry', async () => {
    const embed = vi.fn(async () => [0.1, 0.2, 0.3]);
    registerWorkspaceServices({ fetchEmbedding: embed });
    expect(await testEmbeddingModel({ endpoint: 'http://h/v1/embeddings', model: 'e' })).toEqual({ model: 'e', dimensions: 3 });
    expect(embed).toHaveBeenCalledWith(expect.any(String), expect.objectContaining({ enabled: true }), 1);
  });
});

describe('model id picker options', () => {
  it.each([
    ['typed value not fetched', 'x', ['b', 'a', 'b', ' '], ['当前填写：x（不在已拉取模型中）', 'b', 'a']],
    ['typed value among fetched goes first', 'a', ['b', 'a'], ['a', 'b']],
    ['typed value without a list', 'x', [], ['x']],
    ['nothing typed', ' ', ['b', 'a'], ['b', 'a']],
  ])('%s', (_n, value, fetched, labels) => {
    expect(modelIdPickerOptions(value, fetched).map((o) => o.label)).toEqual(labels);
  });
});

describe('the retrieval draft', () => {
  it('refuses to overwrite a stored value changed while dirty', async () => {
    let stored = { model: 'a' };
    const hook = renderHook(({ s }) => useRetrievalConfigDraft('k', s, () => []), { initialProps: { s: stored } });
    act(() => hook.result.current.update({ model: 'b' }));
    stored = { model: 'c' };
    hook.rerender({ s: stored });
    expect(hook.result.current.draft.model).toBe('b');
    const persist = vi.fn(async () => undefined);
    await act(async () => hook.result.current.save(null, persist));
    expect(persist).not.toHaveBeenCalled();
    expect(hook.result.current.status).toEqual({ text: CONFLICT_TEXT, error: true });
  });
});

describe('the embedding tab and the vector index', () => {
  const saved = { enabled: true, endpoint: 'http://h/v1/embeddings', apiKey: 'emb-secret', model: 'e' };

  it('disables maintenance while the draft is dirty and asks to save first', async () => {
    registerWorkspaceServices({ getEmbeddingCount: async () => 7, legacyVectorRowCount: async () => 2 });
    useWikiStore.setState({ project: { id: 'p1', name: '长夜', path: '/书/长夜' } as never, embeddingConfig: saved });
    render(<EmbeddingSection />);
    await screen.findByText('长夜 · 7 个文本块 · 旧版索引 2 条');
    expect((screen.getByRole('button', { name: '重建索引' }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.change(screen.getByRole('textbox', { name: '向量模型 ID' }), { target: { value: 'e2' } });
    expect((screen.getByRole('button', { name: '重建索引' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: '删除旧版索引' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('先保存配置，再执行索引维护。')).toBeTruthy();
  });

  it('a rebuild of the previous novel never writes into the new tab', async () => {
    const job = deferred<number>();
    let progress: ((d: number, t: number) => void) | undefined;
    registerWorkspaceServices({
      getEmbeddingCount: async () => 0,
      legacyVectorRowCount: async () => 0,
      embedAllPages: (_p, _c, onProgress) => {
        progress = onProgress;
        return job.promise;
      },
      getLastEmbeddingError: () => null,
    });
    useWikiStore.setState({ project: { id: 'p1', name: '长夜', path: '/书/长夜' } as never, embeddingConfig: saved });
    const first = render(<EmbeddingSection key="p1" />);
    fireEvent.click(await screen.findByRole('button', { name: '重建索引' }));
    await screen.findByText('正在处理索引…');
    await waitFor(() => expect(modelConfigGuards.get('embedding-index')?.saving).toBe(true));
    first.unmount();
    useWikiStore.setState({ project: { id: 'p2', name: '短昼', path: '/书/短昼' } as never });
    render(<EmbeddingSection key="p2" />);
    await screen.findByText('短昼 · 0 个文本块 · 旧版索引 0 条');
    act(() => progress?.(1, 3));
    await act(async () => job.resolve(3));
    expect(screen.queryByText(/索引进度|索引重建完成/)).toBeNull();
    expect(document.querySelector('[data-ui="embedding-job-status"]')).toBeNull();
  });

  it('says nothing is set up before anything is, and drops "not saved" from a test once its draft is saved', async () => {
    registerWorkspaceServices({ getEmbeddingCount: async () => 0, legacyVectorRowCount: async () => 0, fetchEmbedding: async () => [0.1, 0.2, 0.3] });
    useWikiStore.setState({ project: { id: 'p1', name: '长夜', path: '/书/长夜' } as never });
    render(<EmbeddingSection />);
    const footer = () => document.querySelector('[data-ui="retrieval-save-footer"] [role="status"]')?.textContent;
    expect(footer()).toBe('尚未配置，填写后保存才会生效。');
    fireEvent.change(screen.getByRole('textbox', { name: '向量模型 ID' }), { target: { value: 'e3' } });
    fireEvent.change(screen.getByRole('textbox', { name: '接口地址' }), { target: { value: 'http://h/v1/embeddings' } });
    fireEvent.click(screen.getByRole('button', { name: '测试向量模型' }));
    await screen.findByText('向量测试通过：e3，返回 3 维。当前配置尚未保存。');
    fireEvent.click(screen.getByRole('button', { name: '保存配置' }));
    await waitFor(() => expect(footer()).toBe('配置已保存，将用于下一次检索。'));
    expect(document.querySelector('[data-ui="embedding-action-status"]')?.textContent).toBe('向量测试通过：e3，返回 3 维。');
  });

  it('a failed request of the rebuild ends with the redacted error', async () => {
    registerWorkspaceServices({
      getEmbeddingCount: async () => 1,
      legacyVectorRowCount: async () => 0,
      embedAllPages: async (_p, _c, onProgress) => {
        onProgress?.(1, 1);
        return 1;
      },
      getLastEmbeddingError: () => 'HTTP 500: bad key emb-secret',
    });
    useWikiStore.setState({ project: { id: 'p1', name: '长夜', path: '/书/长夜' } as never, embeddingConfig: saved });
    render(<EmbeddingSection />);
    fireEvent.click(await screen.findByRole('button', { name: '重建索引' }));
    await screen.findByText('HTTP 500: bad key [已隐藏]');
  });
});

describe('the rerank tab', () => {
  it('names the main model a rerank would call: the library default, not the bare model field', () => {
    installWorkspaceModelSettings();
    try {
      useWikiStore.setState({
        project: { id: 'p1', name: '长夜', path: '/书/长夜' } as never,
        llmConfig: { provider: 'openai', apiKey: '', model: '' } as never,
        providerConfigs: map as never,
        defaultLlmModel: 'openai/gpt-5.5',
      });
      render(<RerankSection />);
      expect(screen.getByText(/当前主模型：gpt-5\.5。/)).toBeTruthy();
      expect(screen.queryByText(/尚未配置/)).toBeNull();
    } finally {
      setModelSettingsReader();
    }
  });

  it('a save finishing after another novel opened writes the old novel and leaves the store', async () => {
    useWikiStore.setState({ project: { id: 'p1', name: '长夜', path: '/书/长夜' } as never, llmConfig: base as never });
    bridge.holdCommands.add('write_file_atomic');
    render(<RerankSection />);
    fireEvent.click(screen.getByRole('switch', { name: '启用检索重排' }));
    fireEvent.change(screen.getByRole('spinbutton', { name: '候选 TOPN' }), { target: { value: '20' } });
    fireEvent.click(screen.getByRole('button', { name: '保存配置' }));
    await waitFor(() => expect(bridge.count('write_file_atomic')).toBeGreaterThan(0));
    const otherNovel = { ...DEFAULT_RERANK_CONFIG, maxCandidates: 5 };
    act(() => useWikiStore.setState({ project: { id: 'p2', name: '短昼', path: '/书/短昼' } as never, rerankConfig: otherNovel }));
    bridge.holdCommands.clear();
    await act(async () => bridge.release());
    await waitFor(() => expect(bridge.text('/书/长夜/.kavi/rerank-config.json')).toBeDefined());
    expect(JSON.parse(bridge.text('/书/长夜/.kavi/rerank-config.json')!)).toMatchObject({ enabled: true, maxCandidates: 20 });
    expect(useWikiStore.getState().rerankConfig.maxCandidates).toBe(5);
  });
});
