import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installCursorProxyStarter } from '../llm/cursor/proxy';
import { registerCursorProxyStarter } from '../llm/cursor-proxy';
import { setShellBackend } from '../llm/test-support/shell-backend';
import { resetHttpFetch } from '../llm/test-support/http-fetch';
import type { LlmConfig } from '../llm/types';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { CursorStatusPanel } from './CursorStatusPanel';
import { freshScopes } from '../project/test-support/fresh-scopes';
import { listProviderModels } from './model-list';

let bridge: FakeBridge;
const agent = { installed: true, version: '2026.01.02', path: '/usr/bin/agent', model: null, error: null };
const healthy = { healthy: true, base_url: 'http://127.0.0.1:9100', managed: true, error: null };

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  setShellBackend(true);
  bridge.on('cursor_cli_detect', () => agent);
  bridge.on('cursor_proxy_status', () => healthy);
  bridge.on('cursor_proxy_ensure', () => ({ ...healthy, api_key: 'k' }));
  bridge.on('cursor_cli_apply_acp_model', () => null);
  resetHttpFetch(async () => async () => new Response(JSON.stringify({ data: [] }), { status: 200 }));
});
afterEach(() => {
  cleanup();
  setShellBackend(null);
  resetHttpFetch();
  registerCursorProxyStarter(null);
  freshScopes();
});

describe('the Cursor status panel', () => {
  it('calls no command outside the program', async () => {
    render(<CursorStatusPanel desktop={() => false} />);
    expect(await screen.findByText('仅桌面应用可检测 CLI 状态。')).toBeTruthy();
    expect(screen.getByRole('status').getAttribute('data-state')).toBe('err');
    expect(bridge.calls).toEqual([]);
  });

  it('reuses a running proxy on opening and restarts it only from the recheck button', async () => {
    render(<CursorStatusPanel />);
    expect(await screen.findByText('cursor-api-proxy 已就绪（http://127.0.0.1:9100）。')).toBeTruthy();
    expect(screen.getByText('Cursor agent 可用 2026.01.02。')).toBeTruthy();
    expect(screen.getByRole('status').getAttribute('data-state')).toBe('ok');
    expect(bridge.commands('cursor_proxy_ensure').map((c) => c.args.forceRestart)).toEqual([false]);
    fireEvent.click(screen.getByText('重新检查'));
    await waitFor(() => expect(bridge.commands('cursor_proxy_ensure').map((c) => c.args.forceRestart)).toEqual([false, true]));
  });

  it("checks with the card's key, so a proxy started for the card's requests is reused", async () => {
    render(<CursorStatusPanel apiKey=" card " />);
    await screen.findByText('cursor-api-proxy 已就绪（http://127.0.0.1:9100）。');
    expect(bridge.commands('cursor_proxy_ensure')[0].args).toEqual({ forceRestart: false, apiKey: 'card' });
  });

  it('puts a Chinese sentence before the commands\' English texts, which stay under 详细信息', async () => {
    bridge.on('cursor_cli_detect', () => ({ installed: false, version: null, path: null, model: null, error: '`agent` not found on PATH' }));
    bridge.on('cursor_proxy_ensure', () => {
      throw 'This build pins no cursor-api-proxy version; set CURSOR_API_PROXY_BIN';
    });
    bridge.on('cursor_proxy_status', () => ({ healthy: false, base_url: 'http://127.0.0.1:8765', managed: false, error: 'cursor-api-proxy is not reachable' }));
    const { container } = render(<CursorStatusPanel />);
    await screen.findByText('未检测到 Cursor agent CLI。');
    const line = (name: string) => container.querySelector(`[data-line="${name}"]`)!;
    expect(line('agent').querySelector('p')!.textContent).toBe('未检测到 Cursor agent CLI。');
    expect(line('agent').querySelector('details summary')!.textContent).toBe('详细信息');
    expect(line('agent').querySelector('details pre')!.textContent).toBe('`agent` not found on PATH');
    expect(line('proxy').querySelector('p')!.textContent).toBe('cursor-api-proxy 未就绪。');
    expect(line('proxy').querySelector('details pre')!.textContent).toBe('This build pins no cursor-api-proxy version; set CURSOR_API_PROXY_BIN');
  });

  it('shows the start failure and the npx hint', async () => {
    bridge.on('cursor_proxy_ensure', () => {
      throw 'CURSOR_API_PROXY_BIN is set but is not a file: /nope';
    });
    bridge.on('cursor_proxy_status', () => ({ healthy: false, base_url: 'http://127.0.0.1:8765', managed: false, error: 'cursor-api-proxy is not reachable' }));
    render(<CursorStatusPanel />);
    expect(await screen.findByText('CURSOR_API_PROXY_BIN is set but is not a file: /nope')).toBeTruthy();
    // The hint names what this build starts: its pinned version through npx, never the newest one.
    const hint = screen.getByText(/需要 Node.js 18\+/).textContent ?? '';
    expect(hint).toContain('本版本固定的 cursor-api-proxy 版本');
    expect(hint).not.toMatch(/cursor-api-proxy@latest/);
    expect(screen.getByRole('status').getAttribute('data-state')).toBe('err');
  });

  it('says an update is already running, and keeps the success message through the silent recheck', async () => {
    bridge.on('cursor_cli_update', () => ({ ok: false, version: null, output: '', error: 'cursor-agent update is already running' }));
    render(<CursorStatusPanel />);
    await screen.findByText('cursor-api-proxy 已就绪（http://127.0.0.1:9100）。');
    fireEvent.click(screen.getByText('更新 Agent'));
    expect(await screen.findByText('已有更新在进行。')).toBeTruthy();
    expect(screen.queryByText(/更新失败/)).toBeNull();

    bridge.on('cursor_cli_update', () => ({ ok: true, version: '2026.02.01', output: 'updated', error: null }));
    bridge.on('cursor_cli_detect', () => ({ ...agent, version: '2026.02.01' }));
    fireEvent.click(screen.getByText('更新 Agent'));
    expect(await screen.findByText('已更新到 2026.02.01。')).toBeTruthy();
    await waitFor(() => expect(screen.getByText('Cursor agent 可用 2026.02.01。')).toBeTruthy());
    expect(screen.getByText('已更新到 2026.02.01。')).toBeTruthy();
    expect(bridge.count('cursor_cli_detect')).toBe(2);
  });

  it.each([
    ['an error', { ok: false, version: null, output: 'partial', error: 'network unreachable' }, '更新失败：network unreachable'],
    ['only output', { ok: false, version: null, output: 'disk full', error: null }, '更新失败：disk full'],
  ])('says an update failed with %s, in the panel\'s own words', async (_name, answer, shown) => {
    bridge.on('cursor_cli_update', () => answer);
    render(<CursorStatusPanel />);
    await screen.findByText('cursor-api-proxy 已就绪（http://127.0.0.1:9100）。');
    fireEvent.click(screen.getByText('更新 Agent'));
    expect(await screen.findByText(shown)).toBeTruthy();
  });

  it('reports the update check', async () => {
    bridge.on('cursor_cli_about', () => ({ installed: true, version: '2026.01.02', latest_status: 'update_available', latest_version: '2026.03.01', path: '/usr/bin/agent', error: null }));
    render(<CursorStatusPanel />);
    await screen.findByText('cursor-api-proxy 已就绪（http://127.0.0.1:9100）。');
    fireEvent.click(screen.getByText('检查更新'));
    expect(await screen.findByText('可更新到 2026.03.01。')).toBeTruthy();
  });
});

describe('the Cursor model list', () => {
  it('restarts the proxy once after "authentication required" and filters by the catalogue', async () => {
    installCursorProxyStarter();
    let catalogueCalls = 0;
    bridge.on('cursor_cli_acp_models', () => {
      catalogueCalls += 1;
      if (catalogueCalls === 1) throw 'Authentication required: please run agent login';
      return [{ name: 'Composer', modelId: 'composer-2' }, { name: 'GPT', modelId: 'gpt-5[effort=high,fast=true]' }];
    });
    resetHttpFetch(async () => async () => new Response(JSON.stringify({ data: [{ id: 'composer-2.5-fast' }, { id: 'composer-2.5' }, { id: 'gpt-5-high-fast' }, { id: 'gpt-5-high' }] }), { status: 200 }));
    const list = await listProviderModels({ provider: 'cursor-cli', model: 'auto' } as LlmConfig);
    expect(list.models).toEqual(['composer-2.5', 'gpt-5-high-fast']);
    expect(bridge.commands('cursor_proxy_ensure').map((c) => c.args.forceRestart)).toEqual([false, true]);
    expect(catalogueCalls).toBe(2);
  });
});
