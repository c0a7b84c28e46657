import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { turnUsageView, type RequestDiagnostics } from '../../chat/request-usage';
import { installWorkspaceModelSettings } from '../../project/model-settings';
import { setModelSettingsReader } from '../../llm/settings-source';
import { useWikiStore } from '../../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../../project/workspace-services';
import { outlineModel, prepareContext, writingChatConversations } from './live-turn';
import { harness, resetTurnState, until } from './test-support/turn-harness';

const contextHubMock = vi.hoisted(() => ({ hub: null as unknown }));
vi.mock('../../context/hub/context-hub', async (importOriginal) => ({
  ...(await importOriginal<object>()),
  getContextHub: () => contextHubMock.hub,
}));

const CONFIG = 'custom-7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f';
const provider = () => ({
  [CONFIG]: { enabled: true, label: '本地', apiKey: 'sk-1', baseUrl: 'http://127.0.0.1:9/v1', model: 'writer-a', savedModels: [{ model: 'writer-a' }, { model: 'outliner-b' }], functionCallingEnabled: true },
});

beforeEach(() => installWorkspaceModelSettings());
afterEach(() => {
  setModelSettingsReader();
  useWikiStore.setState({ providerConfigs: {}, aiChatModel: '', aiOutlineModel: '', defaultLlmModel: '' } as never);
});

describe('the outline model', () => {
  it.each([
    ['the writing model when no outline model is chosen', '', 'writer-a'],
    ['the chosen outline model', `${CONFIG}/outliner-b`, 'outliner-b'],
  ])('%s', (_n, chosen, model) => {
    useWikiStore.setState({ providerConfigs: provider(), aiChatModel: `${CONFIG}/writer-a`, defaultLlmModel: `${CONFIG}/writer-a`, aiOutlineModel: chosen } as never);
    const got = outlineModel();
    expect(got.usable).toBe(true);
    expect(got.llm?.model).toBe(model);
  });

  it('no provider at all gives no usable model', () => {
    useWikiStore.setState({ providerConfigs: {}, aiChatModel: '', defaultLlmModel: '', aiOutlineModel: '' } as never);
    expect(outlineModel().usable).toBe(false);
  });
});

describe('the usage an outline reply keeps', () => {
  it('stores the run in the figures the usage panel reads, cache reads included', async () => {
    const saved: Array<Record<string, unknown>> = [];
    const result = { stableCore: '', sessionSummary: '', dynamicContext: '', stats: { stableTokens: 0, summaryTokens: 0, dynamicTokens: 0 } };
    const hub = {
      compose: async () => ({ ...result, stableTokens: 0, summaryTokens: 0, dynamicTokens: 0, dependencyStamp: { fingerprint: 'f' }, result: Promise.resolve(result) }),
      saveSnapshot: async (id: string, r: { stats: Record<string, unknown> }) => {
        saved.push(r.stats);
        return { id, surface: 'ai-outline' };
      },
    };
    contextHubMock.hub = hub;
    const prep = await prepareContext({ projectPath: '/书/长夜', sessionId: 's', task: '卷纲', history: [] } as never);
    await prep!.saveUsageSnapshot!('m1', { toolCalls: [], roundsUsed: 2, finalText: '', usage: { inputTokens: 8000, outputTokens: 1500, cachedInputTokens: 2000 } });
    const diagnostics = saved[0].requestDiagnostics as RequestDiagnostics;
    const view = turnUsageView(diagnostics);
    expect(diagnostics.cacheReadTokens).toBe(2000);
    expect(view.cacheHit).toBe('25.0%');
    expect(view.cacheRead).not.toBe(turnUsageView({ ...diagnostics, cacheReadTokens: undefined }).cacheRead);
    expect(diagnostics.requestCount).toBe(2);
  });
});

describe("the hub's preparation of an outline turn", () => {
  it('answers with the layers before the stores are written, which wait for the model to answer', async () => {
    let storeAfter: Promise<unknown> | undefined;
    let stored = false;
    let settle!: (r: unknown) => void;
    const result = new Promise((r) => (settle = r));
    const saveSnapshot = vi.fn(async (id: string) => ({ id, surface: 'ai-outline' }));
    contextHubMock.hub = {
      compose: async (_request: unknown, options: { storeAfter?: Promise<unknown> }) => {
        storeAfter = options.storeAfter;
        void storeAfter?.then(() => (stored = true));
        return { stableCore: '核心', sessionSummary: '', dynamicContext: '资料', stableTokens: 1, summaryTokens: 0, dynamicTokens: 1, dependencyStamp: { fingerprint: 'f' }, result };
      },
      saveSnapshot,
    };
    const prep = await prepareContext({ projectPath: '/书/长夜', sessionId: 's', task: '卷纲', history: [] } as never);
    expect(prep?.stableCore).toBe('核心');
    const snapshot = prep!.saveSnapshot('m1');
    await new Promise((r) => setTimeout(r, 10));
    // Neither the stores nor the snapshot that names them are written before the model answers.
    expect(stored).toBe(false);
    expect(saveSnapshot).not.toHaveBeenCalled();
    prep!.afterRequest!();
    await new Promise((r) => setTimeout(r, 0));
    expect(stored).toBe(true);
    settle({ stats: {} });
    expect(await snapshot).toEqual({ id: 'm1', surface: 'ai-outline' });
  });

  it('a hub that prepares nothing leaves no stores held', async () => {
    let stored = false;
    contextHubMock.hub = {
      compose: async (_request: unknown, options: { storeAfter?: Promise<unknown> }) => {
        void options.storeAfter?.then(() => (stored = true));
        return null;
      },
    };
    expect(await prepareContext({ projectPath: '/书/长夜', sessionId: 's', task: '卷纲', history: [] } as never)).toBeNull();
    await new Promise((r) => setTimeout(r, 0));
    expect(stored).toBe(true);
  });
});

describe('the writing chat as an outline turn reads it', () => {
  afterEach(() => resetWorkspaceServices());

  it('read_chat_history finds a writing-chat conversation by id and by title and returns its transcript', async () => {
    resetTurnState();
    registerWorkspaceServices({
      chatTranscripts: () => [
        { id: 'conv_1', title: '雨夜开篇', messages: [{ role: 'user', content: '开篇写雨夜' }, { role: 'assistant', content: '好，从破庙写起。' }] },
        { id: 'conv_2', title: '主角林风的来历', messages: [{ role: 'user', content: '林风是谁？' }, { role: 'assistant', content: '剑宗弃徒。' }] },
      ],
    });
    const h = harness({ mode: 'fast' }, { chatConversations: writingChatConversations });
    const done = h.turn.send('参考写作会话里的设定写总纲');
    const call = await until(() => h.calls[0]);
    const read = (args: Record<string, unknown>) => call.registry.get('read_chat_history')!.execute(args, undefined, {} as never);
    const lin = '[用户]: 林风是谁？\n\n[AI]: 剑宗弃徒。';
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ conversationId: 'conv_2' }, lin],
      [{ conversationTitle: '林风' }, lin],
      [{ conversationTitle: '雨夜' }, '[用户]: 开篇写雨夜\n\n[AI]: 好，从破庙写起。'],
      [{ conversationId: 'conv_9' }, '错误：未找到会话「conv_9」'],
    ];
    for (const [args, expected] of cases) expect(await read(args)).toBe(expected);
    call.finish('# 总纲');
    expect(await done).toEqual({ started: true, sent: true });
  });

  it('without the writing area there is no conversation to read', () => {
    expect(writingChatConversations()).toEqual([]);
  });
});
