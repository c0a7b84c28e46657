import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { ensureCursorProxyRunning as seamEnsure, registerCursorProxyStarter, rememberCursorProxyKey, withCursorProxyEndpoint } from '../cursor-proxy';
import { setShellBackend } from '../test-support/shell-backend';
import { resetHttpFetch } from '../test-support/http-fetch';
import type { LlmConfig } from '../types';
import { cursorEffortOf, cursorSpeedTier, filterCursorCliModelsByAcpCatalog, parseAcpModelId, toAcpModelName, toCursorCliModel } from './model-names';
import { cursorProxyModels, ensureCursorProxyRunning, getCursorProxyStatus, installCursorProxyStarter, setCursorProxyModels, toCursorProxyV1Endpoint } from './proxy';

describe('model names', () => {
  it.each([
    ['cursor-gpt-5-high-fast', 'gpt-5'],
    ['composer-2-fast', 'composer-2.5'],
    ['composer-2_fast', 'composer-2.5'],
    ['auto', 'default'],
    ['default', 'default'],
    ['  ', ''],
    ['claude-4-thinking-high', 'claude-4'],
    ['gpt-5[effort=high]', 'gpt-5'],
    ['gpt-5-extra-high', 'gpt-5'],
  ])('toAcpModelName(%j) is %j', (name, acp) => expect(toAcpModelName(name)).toBe(acp));

  it.each([
    ['', 'fast'],
    ['cursor-gpt-5', 'standard'],
    ['gpt-5[fast=false]', 'standard'],
    ['cursor-gpt-5[effort=high, fast = TRUE]', 'fast'],
    ['gpt-5-fast', 'fast'],
    ['gpt-5_fast', 'fast'],
    ['gpt-5', 'fast'],
  ])('cursorSpeedTier(%j) is %j', (name, tier) => expect(cursorSpeedTier(name)).toBe(tier));

  it.each([
    ['gpt-5-extra-high-fast', 'xhigh'],
    ['gpt-5[reasoning_effort=Max]', 'xhigh'],
    ['gpt-5[fast=true,reasoning=Low]', 'low'],
    ['gpt-5-medium_fast', 'medium'],
    ['gpt-5', undefined],
    ['', undefined],
  ])('cursorEffortOf(%j) is %j', (name, effort) => expect(cursorEffortOf(name)).toBe(effort));

  it('parses the options of an ACP id and keeps unknown flags unset', () => {
    expect(parseAcpModelId('gpt-5[effort=Extra-High,fast=true,thinking=maybe,x=1,novalue]')).toEqual({ name: 'gpt-5', effort: 'xhigh', fast: true });
    expect(parseAcpModelId('composer-2')).toEqual({ name: 'composer-2.5' });
    expect(toCursorCliModel(' auto ')).toBe('default');
    expect(toCursorCliModel('gpt-5-fast')).toBe('gpt-5-fast');
  });

  it('filters the proxy names by the catalogue', () => {
    expect(filterCursorCliModelsByAcpCatalog(['gpt-5-high', 'gpt-5-high-fast', 'gpt-5'], [{ name: 'GPT-5', modelId: 'gpt-5[effort=high,fast=true]' }])).toEqual(['gpt-5-high-fast']);
    expect(filterCursorCliModelsByAcpCatalog(['composer-2.5-fast', 'composer-2.5'], [{ name: 'Composer', modelId: 'composer-2' }])).toEqual(['composer-2.5']);
    // Catalogue order, one name per entry, no duplicates; entries without an id are passed over.
    expect(
      filterCursorCliModelsByAcpCatalog([' gpt-5 ', 'composer-2.5', ''], [
        { name: 'C', modelId: 'composer-2.5' },
        { name: 'blank', modelId: '  ' },
        { name: 'G', modelId: 'gpt-5' },
        { name: 'G again', modelId: 'gpt-5[fast=false]' },
      ]),
    ).toEqual(['composer-2.5', 'gpt-5']);
    expect(() => filterCursorCliModelsByAcpCatalog(['gpt-5'], [])).toThrow('ACP catalog 为空，无法过滤 Cursor CLI 模型。');
  });

  it.each([
    ['http://127.0.0.1:8765/', 'http://127.0.0.1:8765/v1'],
    ['http://127.0.0.1:9000/V1', 'http://127.0.0.1:9000/V1'],
    ['http://h:1///', 'http://h:1/v1'],
  ])('toCursorProxyV1Endpoint(%j) is %j', (address, endpoint) => expect(toCursorProxyV1Endpoint(address)).toBe(endpoint));
});

describe('the proxy before a request', () => {
  let bridge: FakeBridge;
  let fetched: string[];
  const cursor = (model?: string, apiKey?: string): LlmConfig => ({ provider: 'cursor-cli', model, apiKey }) as LlmConfig;

  beforeEach(() => {
    bridge = new FakeBridge();
    setTransport(bridge);
    setShellBackend(true);
    setCursorProxyModels([]);
    rememberCursorProxyKey(null);
    fetched = [];
    bridge.on('cursor_proxy_ensure', () => ({ healthy: true, base_url: 'http://127.0.0.1:9100', managed: true, error: null, api_key: 'k'.repeat(64) }));
    bridge.on('cursor_cli_apply_acp_model', () => null);
    resetHttpFetch(async () => async (input: RequestInfo | URL, init?: RequestInit) => {
      fetched.push(`${String(input)} ${(init?.headers as Record<string, string>).Authorization}`);
      return new Response(JSON.stringify({ data: [{ id: ' composer-2.5 ' }, 'gpt-5', { id: '' }, 7] }), { status: 200 });
    });
  });
  afterEach(() => {
    setShellBackend(null);
    resetHttpFetch();
    registerCursorProxyStarter(null);
  });

  it('answers the default endpoint for other providers without a call', async () => {
    expect(await ensureCursorProxyRunning({ provider: 'openai', model: 'x' } as LlmConfig)).toBe('http://127.0.0.1:8765/v1');
    expect(bridge.calls).toEqual([]);
  });

  it('refuses outside the program and reports a proxy that is not ready', async () => {
    setShellBackend(false);
    await expect(ensureCursorProxyRunning(cursor('gpt-5'))).rejects.toThrow(/桌面应用/);
    expect(bridge.calls).toEqual([]);
    expect((await getCursorProxyStatus()).error).toBe('仅桌面端可托管 cursor-api-proxy');
    setShellBackend(true);
    bridge.on('cursor_proxy_ensure', () => ({ healthy: false, base_url: 'http://127.0.0.1:8765', managed: false, error: null }));
    await expect(ensureCursorProxyRunning(cursor('gpt-5'))).rejects.toThrow('cursor-api-proxy 未就绪：http://127.0.0.1:8765');
  });

  it('applies "auto" as the default model, fetches /models once and sends the proxy key', async () => {
    expect(await ensureCursorProxyRunning(cursor('auto'))).toBe('http://127.0.0.1:9100/v1');
    expect(bridge.commands('cursor_proxy_ensure')[0].args).toEqual({ forceRestart: false, apiKey: null });
    expect(bridge.commands('cursor_cli_apply_acp_model')[0].args).toEqual({ model: 'default', cliModel: 'default', fast: true });
    expect(fetched).toEqual([`http://127.0.0.1:9100/v1/models Bearer ${'k'.repeat(64)}`]);
    expect(cursorProxyModels()).toEqual(['composer-2.5', 'gpt-5']);

    await ensureCursorProxyRunning(cursor('cursor-gpt-5-extra-high'), { forceRestart: true });
    expect(fetched).toHaveLength(1);
    expect(bridge.commands('cursor_proxy_ensure')[1].args).toEqual({ forceRestart: true, apiKey: null });
    expect(bridge.commands('cursor_cli_apply_acp_model')[1].args).toEqual({ model: 'gpt-5', cliModel: 'cursor-gpt-5-extra-high', fast: false, effort: 'xhigh' });

    // The model-call layer's seam reaches this module and puts the key where the bearer goes.
    installCursorProxyStarter();
    const endpoint = await seamEnsure(cursor('gpt-5'));
    expect(withCursorProxyEndpoint(cursor('auto'), endpoint)).toMatchObject({ customEndpoint: 'http://127.0.0.1:9100/v1', apiMode: 'chat_completions', model: 'default', apiKey: 'k'.repeat(64) });
    expect(withCursorProxyEndpoint(cursor('gpt-5', ' mine '), endpoint).apiKey).toBe(' mine ');
  });

  it("starts the proxy with the card's key when it has one", async () => {
    await ensureCursorProxyRunning(cursor('gpt-5', '  card  '));
    expect(bridge.commands('cursor_proxy_ensure')[0].args).toEqual({ forceRestart: false, apiKey: 'card' });
    expect(fetched[0]).toBe('http://127.0.0.1:9100/v1/models Bearer card');
  });
});
