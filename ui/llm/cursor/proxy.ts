// The Cursor agent as a model provider: the local proxy started (or reused) by the program before
// each request, the model the agent is to run applied on the way, and the agent's detection, update
// and status commands for the settings view. Outside the program (no back end) nothing is called.
import { invoke } from '../../platform';
import { registerCursorProxyStarter, rememberCursorProxyKey, withCursorProxyEndpoint } from '../cursor-proxy';
import { hasShellBackend } from '../shell-env';
import { getHttpFetch } from '../shell-fetch';
import type { LlmConfig } from '../types';
import { cursorEffortOf, cursorSpeedTier, toAcpModelName, toCursorCliModel } from './model-names';

export const DEFAULT_CURSOR_PROXY_BASE = 'http://127.0.0.1:8765';
export const DEFAULT_CURSOR_PROXY_ENDPOINT = 'http://127.0.0.1:8765/v1';

export interface CursorDetectResult {
  installed: boolean;
  version: string | null;
  path: string | null;
  model?: string | null;
  error: string | null;
}
export interface CursorAboutResult {
  installed: boolean;
  version: string | null;
  latest_status: string | null;
  latest_version: string | null;
  path: string | null;
  error: string | null;
}
export interface CursorUpdateResult {
  ok: boolean;
  version: string | null;
  output: string;
  error: string | null;
}
export interface CursorProxyStatus {
  healthy: boolean;
  base_url: string;
  managed: boolean;
  error: string | null;
}
interface CursorProxyEnsureAnswer extends CursorProxyStatus {
  api_key?: string | null;
}

const DESKTOP_DETECT = '仅桌面端支持本地 CLI 检测';

export async function detectCursorCli(): Promise<CursorDetectResult> {
  if (!hasShellBackend()) return { installed: false, version: null, path: null, error: DESKTOP_DETECT };
  return invoke<CursorDetectResult>('cursor_cli_detect');
}

export async function checkCursorAgentUpdate(): Promise<CursorAboutResult> {
  if (!hasShellBackend()) return { installed: false, version: null, latest_status: null, latest_version: null, path: null, error: DESKTOP_DETECT };
  return invoke<CursorAboutResult>('cursor_cli_about');
}

export async function updateCursorAgent(): Promise<CursorUpdateResult> {
  if (!hasShellBackend()) return { ok: false, version: null, output: '', error: '仅桌面端可更新 Cursor agent' };
  return invoke<CursorUpdateResult>('cursor_cli_update');
}

export async function getCursorProxyStatus(): Promise<CursorProxyStatus> {
  if (!hasShellBackend()) return { healthy: false, base_url: DEFAULT_CURSOR_PROXY_BASE, managed: false, error: '仅桌面端可托管 cursor-api-proxy' };
  return invoke<CursorProxyStatus>('cursor_proxy_status');
}

export function toCursorProxyV1Endpoint(address: string): string {
  const base = address.replace(/\/+$/, '');
  return /\/v1$/i.test(base) ? base : `${base}/v1`;
}

// --- the proxy's model list ------------------------------------------------------------------------

let proxyModels: string[] = [];

export function setCursorProxyModels(ids: string[]): void {
  proxyModels = ids.map((id) => id.trim()).filter(Boolean);
}

/** The list as last set (tests and the settings view read it). */
export function cursorProxyModels(): string[] {
  return [...proxyModels];
}

async function refreshCursorProxyModels(endpoint: string, apiKey: string): Promise<void> {
  try {
    if (proxyModels.length) return;
    const fetchFn = await getHttpFetch();
    const res = await fetchFn(`${endpoint.replace(/\/+$/, '')}/models`, {
      method: 'GET',
      headers: { Authorization: `Bearer ${apiKey.trim() || 'unused'}` },
    });
    if (!res.ok) return;
    const body = (await res.json()) as { data?: unknown };
    const ids: string[] = [];
    for (const e of Array.isArray(body?.data) ? body.data : []) {
      if (typeof e === 'string' && e.trim()) ids.push(e.trim());
      else if (e && typeof e === 'object' && typeof (e as { id?: unknown }).id === 'string' && (e as { id: string }).id.trim()) ids.push((e as { id: string }).id.trim());
    }
    if (ids.length) setCursorProxyModels(ids);
  } catch {
    // The list only saves a later fetch; a failure here changes nothing for the request.
  }
}

// --- start and reuse -------------------------------------------------------------------------------

export async function ensureCursorProxyRunning(config: LlmConfig, options?: { forceRestart?: boolean }): Promise<string> {
  if (config.provider !== 'cursor-cli') return DEFAULT_CURSOR_PROXY_ENDPOINT;
  if (!hasShellBackend()) {
    throw new Error('Cursor CLI 仅在桌面应用中可用；在浏览器中使用时，请先手动启动 cursor-api-proxy，再选择自定义 OpenAI 兼容服务。');
  }
  const cardKey = (config.apiKey ?? '').trim();
  const answer = await invoke<CursorProxyEnsureAnswer>('cursor_proxy_ensure', {
    forceRestart: options?.forceRestart ?? false,
    apiKey: cardKey || null,
  });
  if (!answer.healthy) throw new Error(answer.error ?? `cursor-api-proxy 未就绪：${answer.base_url}`);
  rememberCursorProxyKey(answer.api_key ?? null);
  const endpoint = toCursorProxyV1Endpoint(answer.base_url);
  await refreshCursorProxyModels(endpoint, cardKey || answer.api_key || '');
  const acp = toAcpModelName(config.model ?? '');
  if (acp) {
    const cli = toCursorCliModel(config.model);
    const effort = cursorEffortOf(cli);
    await invoke('cursor_cli_apply_acp_model', {
      model: acp,
      cliModel: cli,
      fast: cursorSpeedTier(cli) === 'fast',
      ...(effort !== undefined ? { effort } : {}),
    });
  }
  return endpoint;
}

export function restartCursorProxyWithAuth(config: LlmConfig): Promise<string> {
  return ensureCursorProxyRunning(config, { forceRestart: true });
}

export { withCursorProxyEndpoint };

/** Makes this module the model-call layer's way to the proxy (once, at start-up). */
export function installCursorProxyStarter(): void {
  registerCursorProxyStarter(ensureCursorProxyRunning);
}
