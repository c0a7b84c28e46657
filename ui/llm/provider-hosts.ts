// Addresses of the official services and the domains by which compatible endpoints are recognised.
export const OPENAI_API_BASE = 'https://api.openai.com';
export const OPENAI_API_HOST = 'api.openai.com';
export const ANTHROPIC_API_BASE = 'https://api.anthropic.com';
export const GEMINI_API_BASE = 'https://generativelanguage.googleapis.com';
export const MINIMAX_GLOBAL_ANTHROPIC_BASE = 'https://api.minimax.io/anthropic';
export const MINIMAX_CN_ANTHROPIC_BASE = 'https://api.minimaxi.com/anthropic';
export const BAILIAN_CODING_HOST = 'https://coding.dashscope.aliyuncs.com';
export const BAILIAN_CODING_ANTHROPIC_BASE = `${BAILIAN_CODING_HOST}/apps/anthropic`;
/** Anthropic-compatible bases that take bearer keys instead of x-api-key. */
export const BEARER_ANTHROPIC_BASES = [MINIMAX_GLOBAL_ANTHROPIC_BASE, MINIMAX_CN_ANTHROPIC_BASE, BAILIAN_CODING_ANTHROPIC_BASE];
export const AZURE_OPENAI_SUFFIX = '.openai.azure.com';
export const MOONSHOT_HOSTS = ['api.moonshot.ai', 'api.moonshot.cn', 'api.kimi.com'];
export const XIAOMI_MIMO_HOST = 'api.xiaomimimo.com';
export const XIAOMI_MIMO_TOKEN_PLAN_HOST = 'token-plan-cn.xiaomimimo.com';
export const ZHIPU_OPEN_HOST = 'open.bigmodel.cn';
export const CURSOR_PROXY_ADDRESS = 'http://127.0.0.1:8765/v1';
export const OLLAMA_LOCAL_ADDRESS = 'http://localhost:11434';
export const DEFAULT_AZURE_API_VERSION = '2024-10-21';
export const ANTHROPIC_VERSION = '2023-06-01';
export const CLAUDE_CODE_PAGE = 'https://docs.anthropic.com/en/docs/claude-code';
