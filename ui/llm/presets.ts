// The built-in provider presets, in the order the settings view lists them.
import { CODEX_DEFAULT_MODEL, CODEX_MODELS } from './codex-settings';
import { CURSOR_PROXY_ADDRESS, DEFAULT_AZURE_API_VERSION, OLLAMA_LOCAL_ADDRESS } from './provider-hosts';
import type { ApiMode, ProviderKind } from './types';

export interface ProviderPreset {
  id: string;
  label: string;
  hint: string;
  provider: ProviderKind;
  apiMode?: ApiMode;
  baseUrl?: string;
  baseUrlByMode?: Partial<Record<ApiMode, string>>;
  defaultModel?: string;
  suggestedModels: string[];
  suggestedContextSize: number;
  suggestedMaxOutputTokens?: number;
  azureApiVersion?: string;
}

const CLAUDE_MODELS = [
  'claude-opus-5',
  'claude-sonnet-5',
  'claude-opus-4-8',
  'claude-opus-4-7',
  'claude-opus-4-6',
  'claude-sonnet-4-6',
  'claude-haiku-4-5',
];
const KIMI_MODELS = ['kimi-k2.6', 'kimi-k2.5', 'kimi-k2-thinking', 'kimi-for-coding'];
const MINIMAX_MODELS = ['MiniMax-M3', 'MiniMax-M2.7'];

function hosted(p: Omit<ProviderPreset, 'hint' | 'suggestedContextSize'> & { hint?: string; suggestedContextSize?: number }): ProviderPreset {
  const hint = p.hint ?? (p.baseUrl ? new URL(p.baseUrl).host : '');
  return { ...p, hint, suggestedContextSize: p.suggestedContextSize ?? 204_800 };
}

export const PROVIDER_PRESETS: readonly ProviderPreset[] = [
  hosted({ id: 'custom', label: '自定义模型', hint: '任意 OpenAI、Responses 或 Anthropic 兼容接口', provider: 'custom', apiMode: 'chat_completions', suggestedModels: [] }),
  hosted({ id: 'anthropic', label: 'Anthropic (Claude)', hint: 'Official Claude API', provider: 'anthropic', defaultModel: 'claude-sonnet-5', suggestedModels: CLAUDE_MODELS }),
  hosted({ id: 'claude-code-cli', label: 'Claude Code CLI (local)', hint: 'Uses the local `claude` binary — no API key needed', provider: 'claude-code', defaultModel: 'claude-sonnet-5', suggestedModels: CLAUDE_MODELS }),
  hosted({ id: 'codex-cli', label: 'Codex CLI (local)', hint: 'Uses the local `codex` binary — no API key needed', provider: 'codex-cli', defaultModel: CODEX_DEFAULT_MODEL, suggestedModels: [...CODEX_MODELS] }),
  hosted({ id: 'cursor-cli', label: 'Cursor CLI (local)', hint: 'Local `agent` via cursor-api-proxy — no official API key needed', provider: 'cursor-cli', apiMode: 'chat_completions', baseUrl: CURSOR_PROXY_ADDRESS, defaultModel: 'composer-2.5-fast', suggestedModels: ['auto', 'composer-2.5-fast'] }),
  hosted({ id: 'openai', label: 'OpenAI (GPT)', hint: 'Official OpenAI API', provider: 'openai', defaultModel: 'gpt-5.5', suggestedModels: ['gpt-5.5', 'gpt-5.5-pro', 'gpt-5.4', 'gpt-5.4-pro', 'gpt-5.4-mini', 'gpt-5.4-nano', 'gpt-5.2'], suggestedContextSize: 272_000 }),
  hosted({ id: 'google', label: 'Google (Gemini)', hint: 'Generative Language API', provider: 'google', defaultModel: 'gemini-3.6-flash', suggestedModels: ['gemini-3.6-flash', 'gemini-3.5-flash', 'gemini-3.5-flash-lite', 'gemini-3.1-pro-preview', 'gemini-3.1-flash-lite'], suggestedContextSize: 1_000_000 }),
  hosted({ id: 'azure', label: 'Azure OpenAI', hint: 'Azure OpenAI resource endpoint; Model field is the deployment name', provider: 'azure', azureApiVersion: DEFAULT_AZURE_API_VERSION, baseUrl: 'https://your-resource.openai.azure.com', defaultModel: 'your-deployment-name', suggestedModels: [] }),
  hosted({ id: 'deepseek', label: 'DeepSeek', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://api.deepseek.com/v1', defaultModel: 'deepseek-v4-flash', suggestedModels: ['deepseek-v4-flash', 'deepseek-v4-pro', 'deepseek-chat', 'deepseek-reasoner'], suggestedContextSize: 1_000_000, suggestedMaxOutputTokens: 393_216 }),
  hosted({ id: 'atlascloud', label: 'Atlas Cloud', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://api.atlascloud.ai/v1', defaultModel: 'deepseek-ai/deepseek-v4-pro', suggestedModels: ['deepseek-ai/deepseek-v4-pro', 'deepseek-ai/deepseek-v4-flash', 'deepseek-ai/deepseek-v3.2', 'Qwen/Qwen3-Next-80B-A3B-Instruct', 'moonshotai/kimi-k2.6', 'zai-org/glm-5', 'minimaxai/minimax-m2.7', 'anthropic/claude-sonnet-4.6', 'openai/gpt-5.5', 'google/gemini-3.5-flash'] }),
  hosted({ id: 'groq', label: 'Groq', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://api.groq.com/openai/v1', defaultModel: 'openai/gpt-oss-120b', suggestedModels: ['openai/gpt-oss-120b', 'openai/gpt-oss-20b', 'qwen/qwen3.6-27b', 'minimaxai/minimax-m2.7'] }),
  hosted({ id: 'xai', label: 'xAI (Grok)', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://api.x.ai/v1', defaultModel: 'grok-4.5', suggestedModels: ['grok-4.5', 'grok-4.3', 'grok-4.20-0309-reasoning', 'grok-4.20-0309-non-reasoning', 'grok-4.20-multi-agent-0309', 'grok-build-0.1'] }),
  hosted({ id: 'nvidia-nim', label: 'NVIDIA NIM', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://integrate.api.nvidia.com/v1', defaultModel: 'meta/llama-4-maverick-17b-128e-instruct', suggestedModels: ['nvidia/llama-3.3-nemotron-super-49b-v1.5', 'nvidia/nemotron-3-nano-30b-a3b', 'meta/llama-4-maverick-17b-128e-instruct', 'meta/llama-3.3-70b-instruct', 'meta/llama-3.1-405b-instruct', 'deepseek-ai/deepseek-v4-pro', 'deepseek-ai/deepseek-v4-flash', 'moonshotai/kimi-k2.6', 'qwen/qwen3.5-397b-a17b', 'qwen/qwen3-coder-480b-a35b-instruct', 'minimaxai/minimax-m2.7', 'mistralai/mistral-large-3-675b-instruct-2512', 'openai/gpt-oss-120b'] }),
  hosted({ id: 'kimi', label: 'Kimi (Moonshot)', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://api.moonshot.ai/v1', defaultModel: 'kimi-k2.6', suggestedModels: KIMI_MODELS, suggestedContextSize: 256_000 }),
  hosted({ id: 'kimi-cn', label: 'Kimi (Moonshot, 中国)', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://api.moonshot.cn/v1', defaultModel: 'kimi-k2.6', suggestedModels: KIMI_MODELS, suggestedContextSize: 256_000 }),
  hosted({ id: 'kimi-coding-plan', label: 'Kimi (Coding Plan)', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://api.kimi.com/coding/', defaultModel: 'kimi-for-coding', suggestedModels: ['kimi-for-coding'], suggestedContextSize: 256_000 }),
  hosted({ id: 'zhipu', label: '智谱 GLM (Zhipu)', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://open.bigmodel.cn/api/paas/v4', defaultModel: 'glm-4.6', suggestedModels: ['glm-5.1', 'glm-5-turbo', 'glm-5', 'glm-5v-turbo', 'glm-4.7', 'glm-4.7-flash', 'glm-4.7-flashx', 'glm-4.6', 'glm-4.6v', 'glm-4.5', 'glm-4.5v', 'glm-4.5-air', 'glm-4.5-airx', 'glm-4.5-flash', 'glm-4-flash-250414', 'glm-4-flashx-250414', 'glm-4-plus', 'glm-4-air', 'glm-4-flash', 'glm-4v-plus', 'glm-zero-preview'] }),
  hosted({ id: 'minimax-global', label: 'MiniMax (Global)', provider: 'custom', apiMode: 'anthropic_messages', baseUrl: 'https://api.minimax.io/anthropic', defaultModel: 'MiniMax-M3', suggestedModels: MINIMAX_MODELS }),
  hosted({ id: 'minimax-cn', label: 'MiniMax (中国)', provider: 'custom', apiMode: 'anthropic_messages', baseUrl: 'https://api.minimaxi.com/anthropic', defaultModel: 'MiniMax-M3', suggestedModels: MINIMAX_MODELS }),
  hosted({ id: 'bailian-coding', label: '阿里百炼 Coding Plan', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://coding.dashscope.aliyuncs.com/v1', baseUrlByMode: { chat_completions: 'https://coding.dashscope.aliyuncs.com/v1', anthropic_messages: 'https://coding.dashscope.aliyuncs.com/apps/anthropic' }, defaultModel: 'qwen3.6-plus', suggestedModels: ['qwen3.6-plus', 'kimi-k2.5', 'glm-5', 'MiniMax-M2.5', 'qwen3.5-plus', 'qwen3-max-2026-01-23', 'qwen3-coder-plus', 'qwen3-coder-next', 'glm-4.7'] }),
  hosted({ id: 'xiaomi-mimo', label: '小米 MiMo (Xiaomi)', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://api.xiaomimimo.com/v1', baseUrlByMode: { chat_completions: 'https://token-plan-cn.xiaomimimo.com/v1', anthropic_messages: 'https://token-plan-cn.xiaomimimo.com/anthropic' }, defaultModel: 'mimo-v2.5-pro', suggestedModels: ['mimo-v2.5-pro', 'mimo-v2.5', 'mimo-v2-flash', 'mimo-v2-pro', 'mimo-v2-omni'], suggestedContextSize: 1_000_000 }),
  hosted({ id: 'volcengine-ark', label: '火山引擎 Ark (Volcengine)', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://ark.cn-beijing.volces.com/api/coding/v3', defaultModel: 'Doubao-Seed-2.0-Code', suggestedModels: ['Doubao-Seed-2.0-Code', 'Doubao-Seed-2.0-pro', 'Doubao-Seed-2.0-lite', 'Doubao-Seed-Code', 'MiniMax-M2.5', 'Kimi-K2.5', 'GLM-4.7', 'DeepSeek-V3'] }),
  hosted({ id: 'ollama-local', label: 'Ollama (Local)', hint: 'Self-hosted llama.cpp / Ollama', provider: 'ollama', baseUrl: OLLAMA_LOCAL_ADDRESS, suggestedModels: [] }),
  hosted({ id: 'ollama-cloud', label: 'Ollama Cloud', provider: 'custom', apiMode: 'chat_completions', baseUrl: 'https://ollama.com/v1', suggestedModels: ['gpt-oss:120b', 'gpt-oss:20b', 'deepseek-v4-flash', 'deepseek-v4-pro', 'qwen3.5:397b', 'kimi-k2.6'] }),
];

export const LOCAL_PRESET_IDS: Record<string, string> = {
  'claude-code': 'claude-code-cli',
  'codex-cli': 'codex-cli',
  'cursor-cli': 'cursor-cli',
  ollama: 'ollama-local',
};

export const presets = PROVIDER_PRESETS;

export function findPreset(id: string): ProviderPreset | undefined {
  return PROVIDER_PRESETS.find((p) => p.id === id);
}

/** The name the settings view uses. */
export const getProviderPreset = findPreset;
