// The Cursor agent's local proxy is one more HTTP endpoint. Starting it belongs to the Cursor bridge,
// which registers its starter here; the model-call layer only asks for a ready address.
import { CURSOR_PROXY_ADDRESS } from './provider-hosts';
import type { LlmConfig } from './types';

export type CursorProxyStarter = (config: LlmConfig, options?: { forceRestart?: boolean }) => Promise<string>;

let starter: CursorProxyStarter | null = null;
// The access key of the proxy the program started, for the requests that go to it. Kept in memory
// only, for this page load.
let proxyKey: string | null = null;

export function registerCursorProxyStarter(fn: CursorProxyStarter | null): void {
  starter = fn;
}

/** The starter hands over the key its proxy expects (null: none known). */
export function rememberCursorProxyKey(key: string | null): void {
  proxyKey = key && key.trim() ? key.trim() : null;
}

export async function ensureCursorProxyRunning(config: LlmConfig, options?: { forceRestart?: boolean }): Promise<string> {
  if (config.provider !== 'cursor-cli') return CURSOR_PROXY_ADDRESS;
  if (!starter) throw new Error('Cursor CLI 暂不可用：本机代理通道尚未接入，请在设置中选择其他模型服务。');
  return starter(config, options);
}

export function withCursorProxyEndpoint(config: LlmConfig, endpoint: string): LlmConfig {
  const m = (config.model ?? '').trim();
  const cardKey = (config.apiKey ?? '').trim();
  return {
    ...config,
    customEndpoint: endpoint,
    apiMode: 'chat_completions',
    model: m === '' || m === 'auto' || m === 'default' ? 'default' : m,
    // The card's key when it has one (the proxy was then started with it), else the program's own.
    ...(cardKey ? {} : proxyKey ? { apiKey: proxyKey } : {}),
  };
}
