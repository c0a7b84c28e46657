import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ToolCallRecord } from '../chat/agent-records';
import { outlineRunAbortRegistry } from '../chat/panel-model';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { defaultLlmConfig, useWikiStore } from '../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { storeDecisionMark } from './decision-marks';
import { OutlineChatHeader } from './OutlineChatHeader';
import { OutlineChatPanel, resetOutlineModelNotices } from './OutlineChatPanel';
import { flushOutlineChatSaves, outlineStoreEnvironment, useOutlineChatStore } from './outline-chat-store';
import type { OutlineMessage } from './outline-chat-types';
import { composerGate, effectiveOutlineModel, MODEL_FALLBACK_NOTICE, NO_MODEL_HINT, replyDisplay } from './panel-rules';
import type { OutlinePlanProtocol, ProtocolOption } from './protocols';
import { confirmToolWrite, rejectToolWrite, UNSUPPORTED_WRITE, WRITE_REJECTED } from './tool-approvals';
import { THREE_TASKS } from './workflow-routing';
import { novelOutlineBlockedReason, openNovelOutlineWizard, useOutlineWizardRequest } from './wizard-request';
import { useOutlineTaskStore } from '../memory/outline-tasks';

const saved = (m: string, i: number) => ({ id: `s${i}`, name: m, model: m, createdAt: 1 });
const providers: Record<string, ProviderConfig> = {
  deepseek: { apiKey: 'k', savedModels: [saved('deepseek-chat', 0)] },
  kimi: { apiKey: 'k', savedModels: [saved('kimi-k2', 0)] },
};
const base = defaultLlmConfig() as unknown as LlmConfig;
const store = () => useOutlineChatStore.getState();
const msg = (id: string, role: 'user' | 'assistant', content: string, extra: Partial<OutlineMessage> = {}): OutlineMessage => ({ id, role, content, ...extra });

let bridge: FakeBridge;
let notify: ReturnType<typeof vi.fn<(kind: string, message: string, options?: unknown) => void>>;

beforeEach(() => {
  bridge = installFakeFiles();
  bridge.mkdirs('/novel/.kavi');
  outlineStoreEnvironment.pruneSnapshots = async () => undefined;
  notify = vi.fn<(kind: string, message: string, options?: unknown) => void>();
  registerWorkspaceServices({ notify });
  resetOutlineModelNotices();
  useWikiStore.setState({ project: { id: 'p', name: '灯塔', path: '/novel' }, providerConfigs: providers as never, aiOutlineModel: '', aiChatModel: '', defaultLlmModel: '' });
  store().reset();
});

afterEach(() => {
  cleanup();
  store().reset();
  resetWorkspaceServices();
  useWikiStore.setState({ project: null, providerConfigs: {}, aiOutlineModel: '' });
});

describe('the outline model', () => {
  it.each([
    ['a stored model a provider still offers stays', { stored: 'kimi/kimi-k2', chat: 'deepseek/deepseek-chat' }, { ref: 'kimi/kimi-k2', storedUnusable: false }],
    ['a gone stored model falls back to the chat model', { stored: 'gone/model', chat: 'kimi/kimi-k2' }, { ref: 'kimi/kimi-k2', storedUnusable: true }],
    ['then the project default before the global one', { stored: 'gone/model', projectDefault: 'kimi/kimi-k2', globalDefault: 'deepseek/deepseek-chat' }, { ref: 'kimi/kimi-k2', storedUnusable: true }],
    ['an unusable chat model is passed over', { stored: '', chat: 'nobody/offers-this', globalDefault: 'kimi/kimi-k2' }, { ref: 'kimi/kimi-k2', storedUnusable: false }],
    ['nothing chosen anywhere takes the first model offered', { stored: '' }, { ref: 'deepseek/deepseek-chat', storedUnusable: false }],
  ])('%s', (_case, input, expected) => {
    expect(effectiveOutlineModel({ chat: '', projectDefault: '', globalDefault: '', base, providers, ...input })).toEqual(expected);
  });

  it('replaces a stored model that is gone, announces it once, and records it on the conversation', async () => {
    await store().loadFromDisk();
    const id = store().createConversation();
    useWikiStore.setState({ aiOutlineModel: 'gone/model', aiChatModel: 'kimi/kimi-k2' });
    const first = render(<OutlineChatPanel />);
    await waitFor(() => expect(useWikiStore.getState().aiOutlineModel).toBe('kimi/kimi-k2'));
    expect(store().conversations.find((c) => c.id === id)?.modelId).toBe('kimi/kimi-k2');
    first.unmount();
    // The same gone model stored again (another window's settings, say) is not announced twice.
    act(() => useWikiStore.setState({ aiOutlineModel: 'gone/model' }));
    render(<OutlineChatPanel />);
    await waitFor(() => expect(useWikiStore.getState().aiOutlineModel).toBe('kimi/kimi-k2'));
    expect(notify.mock.calls.filter((c) => c[1] === MODEL_FALLBACK_NOTICE)).toHaveLength(1);
    expect(notify.mock.calls[0][0]).toBe('info');
  });

  it('without any enabled model shows the hint in place of the selectors and keeps the stored choice', async () => {
    useWikiStore.setState({ providerConfigs: {}, aiOutlineModel: 'kimi/kimi-k2' });
    await store().loadFromDisk();
    render(<OutlineChatPanel />);
    expect(screen.getByText(NO_MODEL_HINT)).toBeTruthy();
    expect(useWikiStore.getState().aiOutlineModel).toBe('kimi/kimi-k2');
    expect(notify).not.toHaveBeenCalled();
  });
});

describe('sending and the run limit', () => {
  const running = (id: string) => ({ status: 'running' as const, runId: `r-${id}`, updatedAt: 1 });
  it.each([
    ['idle', 'a', {}, { running: false, blockedReason: null }],
    ['its own run', 'a', { a: running('a') }, { running: true, blockedReason: null }],
    ['two others run', 'a', { b: running('b'), c: running('c') }, { running: false, blockedReason: null }],
    ['three others run', 'a', { b: running('b'), c: running('c'), d: running('d') }, { running: false, blockedReason: THREE_TASKS }],
    ['no conversation while three run', null, { b: running('b'), c: running('c'), d: running('d') }, { running: false, blockedReason: THREE_TASKS }],
  ])('%s', (_case, active, runs, expected) => {
    expect(composerGate(active, runs)).toEqual(expected);
  });
});

const options: ProtocolOption[] = [
  { id: 'A', label: '热血', description: '' },
  { id: 'CUSTOM', label: '其它（我来补充描述）', description: '' },
];
const planQuestions: OutlinePlanProtocol = {
  status: 'needs_input',
  module: '总纲',
  elements: [],
  missing: ['题材'],
  questions: [{ id: 'q1', key: 'genre', question: '什么题材？', multiple: false, options }],
};

describe('what a reply shows', () => {
  it.each([
    ['a plan reply without its block', msg('m', 'assistant', '先补几个要素。\n<!-- outline_plan -->{"status":"needs_input"}<!-- /outline_plan -->', { outlinePlanProtocol: planQuestions }), '先补几个要素。', true],
    ['nothing of an invalid intent block', msg('m', 'assistant', '<!-- intent_clarity -->[]<!-- /intent_clarity -->'), '', false],
    ['nothing of a reply with a stored intent error', msg('m', 'assistant', '# 总纲', { intentProtocolError: '意图分析格式无效' }), '', false],
    ['nothing of a reply that is only thinking', msg('m', 'assistant', '<think>先想想主角是谁</think>'), '', false],
    ['a valid intent reply is a protocol reply shown without its block', msg('m', 'assistant', '范围清楚了。\n<!-- intent_clarity -->{"clarity":"clear","module":"卷纲"}<!-- /intent_clarity -->'), '范围清楚了。', true],
    ['the outline text of an ordinary reply', msg('m', 'assistant', '好的，下面是大纲。\n# 总纲\n主角：林风'), '# 总纲\n- **主角：**林风', false],
  ])('%s', (_case, message, answer, protocolReply) => {
    const shown = replyDisplay(message);
    expect(shown.answer).toBe(answer);
    expect(shown.protocolReply).toBe(protocolReply);
  });
});

describe('a finished reply on screen', () => {
  const snapshot = {
    id: 'a1',
    surface: 'ai-outline',
    createdAt: 1,
    stats: { requestDiagnostics: { requestCount: 2, providerUsageAvailable: true, inputTokens: 8_000, cacheReadTokens: 2_000, outputTokens: 1_500 } },
  };
  const timing = { startedAt: Date.UTC(2026, 0, 1, 8, 0, 0), finishedAt: Date.UTC(2026, 0, 1, 8, 1, 5) };

  async function shown(reply: OutlineMessage): Promise<void> {
    await store().loadFromDisk();
    const id = store().createConversation();
    store().addMessage(id, msg('u1', 'user', '写总纲'));
    store().addMessage(id, reply);
    render(<OutlineChatPanel />);
    await screen.findByText('写总纲');
  }

  it('renders the cleaned bold of key lines without literal asterisks', async () => {
    await shown(msg('a1', 'assistant', '好的，下面是大纲。\n# 总纲\n主角：林渊\n身份（化名）：外门弟子', { generationTiming: timing }));
    const bold = Array.from(document.querySelectorAll('.kv-chat-msg-assistant strong'), (b) => b.textContent);
    expect(bold).toEqual(['主角：', '身份（化名）：']);
    expect(document.querySelector('.kv-chat-msg-assistant .kv-chat-markdown')?.textContent).not.toContain('**');
  });

  it.each([
    ['an outline reply with its usage', msg('a1', 'assistant', '# 总纲\n主角：林渊', { contextHubSnapshot: snapshot, generationTiming: timing } as Partial<OutlineMessage>), '11.5K tokens'],
    ['an outline reply whose snapshot holds no usage', msg('a1', 'assistant', '# 总纲\n主角：林渊', { contextHubSnapshot: { id: 'a1', surface: 'ai-outline' }, generationTiming: timing }), null],
    ['a protocol reply', msg('a1', 'assistant', '范围清楚了。\n<!-- intent_clarity -->{"clarity":"clear","module":"卷纲"}<!-- /intent_clarity -->', { contextHubSnapshot: snapshot, generationTiming: timing } as Partial<OutlineMessage>), null],
  ])('%s', async (_case, reply, total) => {
    await shown(reply);
    const button = screen.queryByRole('button', { name: /tokens$/ });
    expect(button?.textContent ?? null).toBe(total);
    if (!button) return;
    fireEvent.click(button);
    const panel = screen.getByRole('group', { name: '本轮用量' });
    expect(panel.textContent).toContain('用时 1分5秒');
    expect(panel.textContent).toContain('25.0%');
  });
});

describe('生成小说大纲 asked from another view', () => {
  const running = (id: string) => ({ status: 'running' as const, runId: `r-${id}`, updatedAt: 1 });
  it.each([
    ['opens the wizard when a run may start', {}, true],
    ['leaves it closed while three outline runs go', { b: running('b'), c: running('c'), d: running('d') }, false],
  ])('%s', async (_case, runs, opens) => {
    await store().loadFromDisk();
    useOutlineChatStore.setState({ runStates: runs });
    useWikiStore.setState({ activeView: 'wiki' });
    expect(novelOutlineBlockedReason()).toBe(opens ? null : THREE_TASKS);
    openNovelOutlineWizard();
    expect(useWikiStore.getState().activeView).toBe('sources');
    expect(useOutlineTaskStore.getState().panelOpen).toBe(true);
    render(<OutlineChatPanel />);
    await waitFor(() => expect(useOutlineWizardRequest.getState().pending).toBe(false));
    expect(!!screen.queryByRole('dialog', { name: '生成小说大纲' })).toBe(opens);
    cleanup();
    // The request is taken once: the panel shown again does not reopen the wizard.
    render(<OutlineChatPanel />);
    expect(screen.queryByRole('dialog', { name: '生成小说大纲' })).toBeNull();
  });
});

describe('cards after a reload', () => {
  it('a plan card answered before the project closed stays disabled with its reason', async () => {
    await store().loadFromDisk();
    const id = store().createConversation();
    store().addMessage(id, msg('u1', 'user', '写总纲'));
    store().addMessage(id, msg('a1', 'assistant', '先补几个要素。', { outlinePlanProtocol: planQuestions }));
    storeDecisionMark(id, 'a1', 'outlinePlanDecision', 'answered');
    await flushOutlineChatSaves();
    store().reset();
    await store().loadFromDisk();
    render(<OutlineChatPanel />);
    expect(await screen.findByText('该轮追问已提交，请在最新消息里继续。')).toBeTruthy();
    expect(screen.getByRole('button', { name: '提交补充要素' })).toHaveProperty('disabled', true);
  });
});

function scrollable(el: HTMLElement, sizes: { scrollHeight: number; clientHeight: number }): void {
  Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => sizes.scrollHeight });
  Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => sizes.clientHeight });
  el.scrollTo = ((opts: ScrollToOptions) => {
    el.scrollTop = opts.top ?? 0;
  }) as typeof el.scrollTo;
}

describe('following the stream', () => {
  it('offers "回到最新" after scrolling up while a reply streams, and follows again when clicked', async () => {
    await store().loadFromDisk();
    const id = store().createConversation();
    store().addMessage(id, msg('u1', 'user', '写总纲'));
    store().addMessage(id, msg('a1', 'assistant', '', { isAgentRunning: true }));
    store().startConversationRun(id, 'run-1');
    store().setStreamingContent(id, '# 总纲\n第一段');
    const { container } = render(<OutlineChatPanel />);
    const list = container.querySelector<HTMLElement>('.kv-chat-messages')!;
    scrollable(list, { scrollHeight: 2000, clientHeight: 400 });
    act(() => {
      list.scrollTop = 1600;
      fireEvent.scroll(list);
    });
    expect(screen.queryByRole('button', { name: '回到最新' })).toBeNull();
    act(() => {
      list.scrollTop = 900;
      fireEvent.scroll(list);
    });
    const latest = screen.getByRole('button', { name: '回到最新' });
    fireEvent.click(latest);
    expect(list.scrollTop).toBe(2000);
    expect(screen.queryByRole('button', { name: '回到最新' })).toBeNull();
  });
});

describe('the header', () => {
  it('keeps new conversation off until the fresh conversation has a message', async () => {
    await store().loadFromDisk();
    const id = store().createConversation();
    render(<OutlineChatHeader />);
    const button = screen.getByRole('button', { name: /^新建大纲对话/ });
    expect(button).toHaveProperty('disabled', true);
    expect(button.getAttribute('title')).toBe('请先发送当前会话内容，再新建对话。');
    act(() => store().addMessage(id, msg('u1', 'user', '写总纲')));
    expect(screen.getByRole('button', { name: '新建大纲对话' })).toHaveProperty('disabled', false);
  });

  it('asks before deleting a running conversation, then stops its run and deletes it', async () => {
    await store().loadFromDisk();
    const id = store().createConversation();
    store().addMessage(id, msg('u1', 'user', '写总纲'));
    store().startConversationRun(id, 'run-1');
    const controller = new AbortController();
    outlineRunAbortRegistry.register(id, controller);
    render(<OutlineChatHeader />);
    fireEvent.click(screen.getAllByRole('button', { name: /^删除大纲会话：/ })[0]);
    expect(await screen.findByText('停止并删除会话？')).toBeTruthy();
    expect(store().conversations).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: '停止并删除' }));
    expect(controller.signal.aborted).toBe(true);
    expect(store().conversations).toHaveLength(0);
  });

  it('deletes an idle conversation at once', async () => {
    await store().loadFromDisk();
    store().createConversation();
    render(<OutlineChatHeader />);
    fireEvent.click(screen.getAllByRole('button', { name: /^删除大纲会话：/ })[0]);
    expect(screen.queryByText('停止并删除会话？')).toBeNull();
    expect(store().conversations).toHaveLength(0);
  });
});

describe('tool writes waiting for approval', () => {
  const call = (name: string): ToolCallRecord => ({ id: 'c1', name, params: { outlineName: '总纲', nodeTitle: '第一卷', nodeContent: '开端' }, result: '', status: 'approval_required', startedAt: 1, finishedAt: 0 });

  async function waiting(name: string): Promise<string> {
    await store().loadFromDisk();
    const id = store().createConversation();
    store().addMessage(id, msg('a1', 'assistant', '要写入总纲', { agentToolCalls: [call(name)], isAgentRunning: true }));
    return id;
  }
  const recorded = (id: string) => {
    const m = store().conversations.find((c) => c.id === id)!.messages[0];
    return { call: (m.agentToolCalls as ToolCallRecord[])[0], running: m.isAgentRunning };
  };

  it.each([
    ['a write the tool reports done', async () => '已写入大纲「总纲.md」', 'done', null],
    ['a write the tool refuses', async () => '错误：大纲名称无效', 'error', '错误：大纲名称无效'],
    ['a write that throws', async () => Promise.reject(new Error('磁盘已满')), 'error', '写入大纲失败：磁盘已满'],
  ])('%s', async (_case, execute, status, reported) => {
    const id = await waiting('write_outline_node');
    const roots: string[] = [];
    const report = vi.fn();
    await confirmToolWrite(id, 'a1', 'c1', {
      projectPath: '/novel/',
      report,
      refresh: async () => undefined,
      outlineTool: (folder) => (roots.push(folder), { execute }),
    });
    expect(roots).toEqual(['/novel/wiki/outlines']);
    expect(recorded(id)).toMatchObject({ call: { status }, running: false });
    if (reported) expect(report).toHaveBeenCalledWith(reported);
    else expect(report).not.toHaveBeenCalled();
  });

  it('refuses any other write with its notice and leaves it waiting', async () => {
    const id = await waiting('write_chapter');
    const report = vi.fn();
    const execute = vi.fn();
    await confirmToolWrite(id, 'a1', 'c1', { projectPath: '/novel', report, refresh: async () => undefined, outlineTool: () => ({ execute }) });
    expect(report).toHaveBeenCalledWith(UNSUPPORTED_WRITE);
    expect(execute).not.toHaveBeenCalled();
    expect(recorded(id).call.status).toBe('approval_required');
  });

  it('a rejected write is cancelled with its text and saved', async () => {
    const id = await waiting('write_outline_node');
    rejectToolWrite(id, 'a1', 'c1');
    expect(recorded(id)).toMatchObject({ call: { status: 'cancelled', result: WRITE_REJECTED }, running: false });
    await flushOutlineChatSaves();
    expect(bridge.text('/novel/.kavi/outline-chats.json')).toContain(WRITE_REJECTED);
  });
});
