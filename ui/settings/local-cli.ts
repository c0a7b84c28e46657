// The local command-line agents as the model library sees them: whether a detection record means
// ready, and the model list they offer to fetches and tests.
import { detectLocalCli, type LocalCliRecord } from '../llm/llm-client';
import type { LlmConfig } from '../llm/types';
import { uniqueSortedModels } from './model-ids';

export type CliKind = 'claude' | 'codex';
export type CliStatusState = 'loading' | 'ok' | 'err';

export interface CodexCliRecord extends LocalCliRecord {
  appServerReady?: boolean;
  dynamicToolsReady?: boolean;
  models?: unknown;
}

export const CODEX_UPGRADE_TEXT = '当前 Codex CLI 不支持 KAVI 主 Agent，请升级 Codex CLI。';
export const CODEX_NO_MODELS_TEXT = 'Codex app-server 未返回可用模型，请检查本机 Codex 登录状态。';
export const CLAUDE_NO_MODEL_TEXT = '当前本地 CLI 未配置默认模型，请先在本地 CLI 中设置模型，或在软件里手动填写模型。';

export function cliStateOf(kind: CliKind, record: CodexCliRecord | null | undefined): 'ok' | 'err' {
  if (!record?.installed) return 'err';
  if (kind === 'claude') return 'ok';
  return record.appServerReady === true && record.dynamicToolsReady === true ? 'ok' : 'err';
}

type Detect = (provider: string) => Promise<CodexCliRecord | null>;

export async function listLocalCliModels(config: LlmConfig, detect: Detect = detectLocalCli): Promise<{ models: string[] }> {
  const typed = (config.model ?? '').trim();
  if (config.provider === 'claude-code' && typed) return { models: [typed] };
  const record = await detect(config.provider);
  if (config.provider === 'codex-cli') {
    if (!(record?.appServerReady === true && record.dynamicToolsReady === true)) {
      throw new Error((typeof record?.error === 'string' && record.error.trim()) || CODEX_UPGRADE_TEXT);
    }
    const listed = Array.isArray(record.models) ? record.models.filter((m): m is string => typeof m === 'string') : [];
    const models = uniqueSortedModels([typed, ...listed]);
    if (!models.length) throw new Error(CODEX_NO_MODELS_TEXT);
    return { models };
  }
  const model = typeof record?.model === 'string' ? record.model.trim() : '';
  if (!model) throw new Error(CLAUDE_NO_MODEL_TEXT);
  return { models: [model] };
}
