import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import { setTransport } from '../platform';
import { resetFileServiceForTests } from '../project/fs';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { cliStatusLines, CliStatusBox } from './CliStatusBox';
import { CustomModelConfigCard } from './CustomModelConfigCard';
import { modelConfigGuards } from './model-config-guard';
import { ProviderPresetCard } from './ProviderPresetCard';
import { getProviderPreset } from '../llm/presets';
import { detectLocalCli } from '../llm/llm-client';
import { setShellBackend } from '../llm/test-support/shell-backend';
import type { TestResult } from './model-tests';
import { COMMIT_CONFLICT_TEXT } from './provider-commit';
import { useCardActions } from './use-card-actions';
import { SAVED_TEXT, useProviderConfigDraft } from './use-provider-config-draft';
import { answerModelConfigDialog } from './test-support/model-config-dialog';

beforeEach(() => {
  setTransport(new FakeBridge());
  resetFileServiceForTests();
  modelConfigGuards.clear();
  useWikiStore.setState({ ...initialWikiState(), providerConfigs: { openai: { apiKey: 'k0', model: 'gpt-5.5' } } });
});
afterEach(cleanup);

describe('two editors of one stored configuration', () => {
  const defaults: ProviderConfig = { model: 'gpt-5.5' };

  it('after one saves, a clean editor follows and a dirty one meets the conflict, keeping its input', async () => {
    const a = renderHook(() => useProviderConfigDraft('openai', defaults));
    const clean = renderHook(() => useProviderConfigDraft('openai', defaults));
    const dirty = renderHook(() => useProviderConfigDraft('openai', defaults));
    act(() => a.result.current.update({ apiKey: 'k1' }));
    act(() => dirty.result.current.update({ model: 'gpt-5.4' }));
    let ok = false;
    await act(async () => {
      ok = await a.result.current.save(null);
    });
    expect(ok).toBe(true);
    expect(a.result.current.status).toEqual({ error: false, text: SAVED_TEXT });
    expect(a.result.current.dirty).toBe(false);
    await waitFor(() => expect(clean.result.current.draft.apiKey).toBe('k1'));
    expect(clean.result.current.dirty).toBe(false);
    expect(dirty.result.current.draft).toMatchObject({ apiKey: 'k0', model: 'gpt-5.4' });
    await act(async () => {
      ok = await dirty.result.current.save(null);
    });
    expect(ok).toBe(false);
    expect(dirty.result.current.status).toEqual({ error: true, text: `保存失败：${COMMIT_CONFLICT_TEXT}；当前输入已保留，请重试。` });
    expect(dirty.result.current.draft.model).toBe('gpt-5.4');
    expect(useWikiStore.getState().providerConfigs.openai).toMatchObject({ apiKey: 'k1', model: 'gpt-5.5' });
  });

  it('a validation message becomes the status and nothing is written', async () => {
    const e = renderHook(() => useProviderConfigDraft('openai', defaults));
    act(() => e.result.current.update({ apiKey: 'k9' }));
    await act(async () => {
      await e.result.current.save('请填写配置名称。');
    });
    expect(e.result.current.status).toEqual({ error: true, text: '请填写配置名称。' });
    expect(useWikiStore.getState().providerConfigs.openai).toMatchObject({ apiKey: 'k0' });
  });

  it('a save failure shows the reason without the key', async () => {
    const bridge = new FakeBridge();
    setTransport(bridge);
    resetFileServiceForTests();
    let first = true;
    bridge.failWhen('write_app_state_atomic', () => (first ? ((first = false), 'write refused for key sk-live-777') : null));
    const e = renderHook(() => useProviderConfigDraft('openai', defaults));
    act(() => e.result.current.update({ apiKey: 'sk-live-777' }));
    await act(async () => {
      await e.result.current.save(null);
    });
    expect(e.result.current.status?.text).toBe('保存失败：write refused for key [已隐藏]；当前输入已保留，请重试。');
    expect(e.result.current.dirty).toBe(true);
  });
});

describe('the custom card model box', () => {
  function card() {
    render(<CustomModelConfigCard id="custom-1" expanded isNew onToggle={() => undefined} onRemoved={() => undefined} />);
    return screen.getByLabelText("添加模型") as HTMLTextAreaElement;
  }
  const tags = () => screen.queryAllByRole('listitem').map((li) => li.querySelector('span')!.textContent);

  it('adds four ids typed with a comma, a full-width comma and a line break, then empties', () => {
    const box = card();
    fireEvent.change(box, { target: { value: 'm-a,m-b，m-c\nm-d' } });
    expect(modelConfigGuards.get('provider-manual:custom-1')?.dirty).toBe(true);
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(tags()).toEqual(['m-a', 'm-b', 'm-c', 'm-d']);
    expect(box.value).toBe('');
    expect(modelConfigGuards.get('provider-manual:custom-1')?.dirty).toBe(false);
    fireEvent.change(box, { target: { value: 'm-b' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(tags()).toEqual(['m-a', 'm-b', 'm-c', 'm-d']);
  });

  it('ignores Enter while an input method is composing', () => {
    const box = card();
    fireEvent.change(box, { target: { value: 'qwen' } });
    fireEvent.keyDown(box, { key: 'Enter', isComposing: true });
    expect(tags()).toEqual([]);
    expect(box.value).toBe('qwen');
    expect(screen.getByText('还有未加入列表的模型 ID，请先点击“添加”，再保存配置。')).toBeTruthy();
    expect((screen.getByRole('button', { name: '保存配置' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('refuses to save without a name', async () => {
    card();
    fireEvent.change(screen.getByLabelText('配置名称'), { target: { value: '  ' } });
    fireEvent.click(screen.getByRole('button', { name: '保存配置' }));
    await screen.findByText('请填写配置名称。');
    expect(useWikiStore.getState().providerConfigs['custom-1']).toBeUndefined();
  });
});

describe('card actions', () => {
  it('a test whose key changed meanwhile leaves no result and no failed marks', async () => {
    let finish!: (r: TestResult) => void;
    const tests = { connection: () => new Promise<TestResult>((r) => (finish = r)), function: async () => ({ ok: true, message: '' }) };
    const draft = (apiKey: string): ProviderConfig => ({ baseUrl: 'http://h/v1', apiKey, savedModels: [{ id: '1', name: 'm', model: 'm', createdAt: 0 }] });
    const hook = renderHook(({ d, rev }) => useCardActions(d, rev, false, (model) => ({ provider: 'custom', apiKey: d.apiKey ?? '', model }) as LlmConfig, { tests }), {
      initialProps: { d: draft('k1'), rev: 0 },
    });
    let running!: Promise<void>;
    act(() => {
      running = hook.result.current.test('connection');
    });
    expect(hook.result.current.feedback?.text).toBe('正在测试 0/1…');
    hook.rerender({ d: draft('k2'), rev: 1 });
    await act(async () => {
      finish({ ok: false, message: 'HTTP 401' });
      await running;
    });
    expect(hook.result.current.feedback).toBeNull();
    expect(hook.result.current.failed).toEqual([]);
    expect(hook.result.current.busy).toBe(false);
  });

  it('a finished test marks its failures and says which, with the key hidden', async () => {
    const tests = {
      connection: async (c: LlmConfig) => (c.model === 'bad' ? { ok: false, message: `denied for k1` } : { ok: true, message: 'ok' }),
      function: async () => ({ ok: true, message: '' }),
    };
    const d: ProviderConfig = { baseUrl: 'http://h/v1', apiKey: 'k1', savedModels: ['good', 'bad'].map((m) => ({ id: m, name: m, model: m, createdAt: 0 })) };
    const hook = renderHook(() => useCardActions(d, 0, true, (model) => ({ provider: 'custom', apiKey: 'k1', model }), { tests }));
    await act(async () => {
      await hook.result.current.test('connection');
    });
    expect(hook.result.current.failed).toEqual(['bad']);
    expect(hook.result.current.feedback).toEqual({ error: true, text: '测试完成，1/2 通过。bad：denied for [已隐藏]' });
  });

  it.each([
    ['tested unsaved, then saved', true, false, '连接测试通过（1/1）。'],
    ['tested unsaved, still unsaved', true, true, '连接测试通过（1/1）。当前配置尚未保存。'],
    ['tested saved, still saved', false, false, '连接测试通过（1/1）。本次测试没有修改配置。'],
  ])('a passed test worded for the card as it is now: %s', async (_name, dirtyAtTest, dirtyNow, text) => {
    const tests = { connection: async () => ({ ok: true, message: 'ok' }), function: async () => ({ ok: true, message: '' }) };
    const d: ProviderConfig = { baseUrl: 'http://h/v1', apiKey: 'k1', savedModels: [{ id: 'm', name: 'm', model: 'm', createdAt: 0 }] };
    const hook = renderHook(({ dirty }) => useCardActions(d, 0, dirty, (model) => ({ provider: 'custom', apiKey: 'k1', model }), { tests }), { initialProps: { dirty: dirtyAtTest } });
    await act(async () => {
      await hook.result.current.test('connection');
    });
    // 保存配置 clears the card's dirty state without a new revision.
    hook.rerender({ dirty: dirtyNow });
    expect(hook.result.current.feedback).toEqual({ error: false, text });
  });

  it.each([
    [{ baseUrl: 'ftp://h' }, '接口地址必须以 http:// 或 https:// 开头。'],
    [{ baseUrl: 'http://h/v1' }, '请先在模型框中选择要测试的模型。'],
  ])('checks first: %j', async (d, text) => {
    const hook = renderHook(() => useCardActions(d, 0, false, () => ({ provider: 'custom', apiKey: '', model: '' })));
    await act(async () => {
      await hook.result.current.test('function');
    });
    expect(hook.result.current.feedback).toEqual({ error: true, text });
  });
});

describe('command-line agent status', () => {
  const codex = (r: Record<string, unknown>) => async () => ({ installed: true, version: '0.9.1', path: '/usr/bin/codex', ...r });

  it('a Codex program whose tools are not ready shows the red box with its error', async () => {
    render(<CliStatusBox kind="codex" desktop={() => true} detect={codex({ appServerReady: true, dynamicToolsReady: false, error: 'dynamic tools unsupported' })} />);
    const box = await screen.findByRole('status');
    await waitFor(() => expect(box.getAttribute('data-state')).toBe('err'));
    expect(box.textContent).toContain('dynamic tools unsupported');
    expect(box.textContent).toContain('可执行npm install -g @openai/codex安装后再重新检查。');
  });

  it('a ready Codex shows the green line with version and path; re-checking runs again', async () => {
    let runs = 0;
    render(<CliStatusBox kind="codex" desktop={() => true} detect={async () => (runs++, { installed: true, version: '0.9.1', path: '/usr/bin/codex', appServerReady: true, dynamicToolsReady: true })} />);
    await waitFor(() => expect(screen.getByRole('status').getAttribute('data-state')).toBe('ok'));
    expect(screen.getByRole('status').textContent).toContain('Codex CLI 可用 0.9.1，无需填写 API Key。');
    fireEvent.click(screen.getByRole('button', { name: '重新检查' }));
    await waitFor(() => expect(runs).toBe(2));
  });

  it.each([
    ['a page with the back end behind it detects, as the model fetch does', true, 'ok'],
    ['a page without it says so, as the model fetch does', false, 'err'],
  ] as const)('%s', async (_name, backend, state) => {
    setShellBackend(backend);
    try {
      let runs = 0;
      render(<CliStatusBox kind="claude" detect={async () => (runs++, { installed: true, version: null, path: null })} />);
      await waitFor(() => expect(screen.getByRole('status').getAttribute('data-state')).toBe(state));
      expect(runs).toBe(backend ? 1 : 0);
      const fetched = await detectLocalCli('claude-code').catch(() => null);
      expect(fetched?.error === '仅桌面端支持本地 CLI 检测').toBe(!backend);
    } finally {
      setShellBackend(null);
    }
  });

  it('outside the desktop shell says so without detecting', async () => {
    let runs = 0;
    render(<CliStatusBox kind="claude" desktop={() => false} detect={async () => (runs++, { installed: true, version: null, path: null })} />);
    await waitFor(() => expect(screen.getByRole('status').textContent).toContain('仅桌面应用可检测 CLI 状态。'));
    expect(runs).toBe(0);
  });

  it.each([
    ['claude', { installed: true, version: null, path: null }, 'ok', 'Claude CLI 可用，无需填写 API Key。'],
    ['claude', { installed: true, version: '  ', path: null }, 'ok', 'Claude CLI 可用，无需填写 API Key。'],
    ['claude', { installed: false, version: null, path: null }, 'err', '未检测到 Claude CLI。'],
    ['codex', { installed: true, version: null, path: null }, 'err', '未检测到 Codex CLI。'],
  ] as const)('%s %j in state %s reads %s', (kind, record, state, main) => {
    expect(cliStatusLines(kind, state, record).main).toBe(main);
  });

  it('the Claude ready line tells how to log in', () => {
    expect(cliStatusLines('claude', 'ok', { installed: true, version: '2.1', path: '/bin/claude' }).help).toBe('如果运行时报认证错误，请先在终端执行claude完成 Claude OAuth 登录。');
  });
});

describe('deleting a custom card', () => {
  it('a card never saved only leaves the list after the confirmation, committing nothing', async () => {
    answerModelConfigDialog(async () => true);
    let removed = 0;
    render(<CustomModelConfigCard id="custom-new" expanded isNew onToggle={() => undefined} onRemoved={() => removed++} />);
    expect(screen.queryByRole('button', { name: '放弃修改' })).toBeNull();
    const before = JSON.stringify(useWikiStore.getState().providerConfigs);
    fireEvent.click(screen.getByRole('button', { name: '删除配置' }));
    await waitFor(() => expect(removed).toBe(1));
    expect(JSON.stringify(useWikiStore.getState().providerConfigs)).toBe(before);
    answerModelConfigDialog(null);
  });

  it('a stored card is removed from the store after the confirmation; a declined one stays', async () => {
    useWikiStore.setState({ providerConfigs: { 'custom-s': { label: '旧稿模型', baseUrl: 'http://h/v1', model: 'm' } } });
    const questions: string[] = [];
    let yes = false;
    answerModelConfigDialog(async (m) => (questions.push(m), yes));
    let removed = 0;
    render(<CustomModelConfigCard id="custom-s" expanded isNew={false} onToggle={() => undefined} onRemoved={() => removed++} />);
    fireEvent.click(screen.getByRole('button', { name: '删除配置' }));
    await waitFor(() => expect(questions).toEqual(['确定删除“旧稿模型”？引用此模型的默认选择可能回退；不会删除小说。']));
    expect(useWikiStore.getState().providerConfigs['custom-s']).toBeDefined();
    yes = true;
    fireEvent.click(screen.getByRole('button', { name: '删除配置' }));
    await waitFor(() => expect(removed).toBe(1));
    expect(useWikiStore.getState().providerConfigs['custom-s']).toBeUndefined();
    answerModelConfigDialog(null);
  });
});

describe('preset cards', () => {
  const card = (id: string) => render(<ProviderPresetCard preset={getProviderPreset(id)!} expanded onToggle={() => undefined} />);
  const headerSwitch = (id: string) => screen.getByRole('switch', { name: getProviderPreset(id)!.label });

  it('the switch shows the effective state and writes the opposite', () => {
    useWikiStore.setState({ providerConfigs: { openai: { apiKey: 'k', model: 'gpt-5.5' } } });
    card('openai');
    const sw = headerSwitch('openai');
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(sw.getAttribute('title')).toBe('停用此模型');
    fireEvent.click(sw);
    expect(sw.getAttribute('aria-checked')).toBe('false');
    expect(screen.getByText('有未保存修改，启用状态也将在保存后生效。')).toBeTruthy();
  });

  it.each([
    ['a local server needs its endpoint', 'ollama-local', '', '请填写接口地址。'],
    ['a local server with an endpoint still needs a model', 'ollama-local', 'http://127.0.0.1:11434', '请填写或选择至少一个模型 ID。'],
    ['a hosted preset needs no endpoint', 'anthropic', null, SAVED_TEXT],
    ['a command-line preset needs neither endpoint nor model', 'codex-cli', null, SAVED_TEXT],
  ])('%s', async (_n, id, endpoint, message) => {
    useWikiStore.setState({ providerConfigs: {} });
    card(id);
    fireEvent.click(headerSwitch(id));
    if (endpoint !== null) {
      const field = screen.getByLabelText('接口地址');
      fireEvent.change(field, { target: { value: endpoint } });
      fireEvent.blur(field);
    }
    fireEvent.click(screen.getByRole('button', { name: '保存配置' }));
    await screen.findByText(message);
    if (message === SAVED_TEXT) expect(useWikiStore.getState().providerConfigs[id]).toMatchObject({ enabled: true });
    else expect(useWikiStore.getState().providerConfigs[id]).toBeUndefined();
  });
});
