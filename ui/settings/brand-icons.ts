// Brand icons of the provider presets, bundled with the page: no icon host is ever contacted.
import claudeColor from '@lobehub/icons-static-svg/icons/claude-color.svg?url';
import claudecodeColor from '@lobehub/icons-static-svg/icons/claudecode-color.svg?url';
import codexColor from '@lobehub/icons-static-svg/icons/codex-color.svg?url';
import openai from '@lobehub/icons-static-svg/icons/openai.svg?url';
import gemini from '@lobehub/icons-static-svg/icons/gemini.svg?url';
import azureColor from '@lobehub/icons-static-svg/icons/azure-color.svg?url';
import deepseekColor from '@lobehub/icons-static-svg/icons/deepseek-color.svg?url';
import groq from '@lobehub/icons-static-svg/icons/groq.svg?url';
import xai from '@lobehub/icons-static-svg/icons/xai.svg?url';
import nvidiaColor from '@lobehub/icons-static-svg/icons/nvidia-color.svg?url';
import moonshot from '@lobehub/icons-static-svg/icons/moonshot.svg?url';
import zhipuColor from '@lobehub/icons-static-svg/icons/zhipu-color.svg?url';
import minimaxColor from '@lobehub/icons-static-svg/icons/minimax-color.svg?url';
import bailianColor from '@lobehub/icons-static-svg/icons/bailian-color.svg?url';
import xiaomimimo from '@lobehub/icons-static-svg/icons/xiaomimimo.svg?url';
import volcengineColor from '@lobehub/icons-static-svg/icons/volcengine-color.svg?url';
import ollama from '@lobehub/icons-static-svg/icons/ollama.svg?url';
import atlascloud from '@lobehub/icons-static-svg/icons/atlascloud.svg?url';
import cursor from '@lobehub/icons-static-svg/icons/cursor.svg?url';

export interface BrandIcon {
  src: string;
  mono: boolean;
}

const icon = (src: string, mono = false): BrandIcon => ({ src, mono });

export const PROVIDER_BRAND_ICONS: Readonly<Record<string, BrandIcon>> = {
  anthropic: icon(claudeColor),
  'claude-code-cli': icon(claudecodeColor),
  'codex-cli': icon(codexColor),
  openai: icon(openai, true),
  google: icon(gemini),
  azure: icon(azureColor),
  deepseek: icon(deepseekColor),
  groq: icon(groq, true),
  xai: icon(xai, true),
  'nvidia-nim': icon(nvidiaColor),
  kimi: icon(moonshot, true),
  'kimi-cn': icon(moonshot, true),
  'kimi-coding-plan': icon(moonshot, true),
  zhipu: icon(zhipuColor),
  'minimax-global': icon(minimaxColor),
  'minimax-cn': icon(minimaxColor),
  'bailian-coding': icon(bailianColor),
  'xiaomi-mimo': icon(xiaomimimo, true),
  'volcengine-ark': icon(volcengineColor),
  'ollama-local': icon(ollama, true),
  'ollama-cloud': icon(ollama, true),
  atlascloud: icon(atlascloud, true),
  'cursor-cli': icon(cursor, true),
};

export const PRESET_HINTS_ZH: Readonly<Record<string, string>> = {
  anthropic: '官方 Claude API',
  'claude-code-cli': '使用本机 claude 命令及其登录状态，无需 API Key',
  'codex-cli': '使用本机 codex 命令及其登录状态，无需 API Key',
  'cursor-cli': '通过 cursor-api-proxy 使用本机 agent 命令，无需官方 API Key',
  openai: '官方 OpenAI API',
  google: 'Google 生成式语言 API',
  azure: 'Azure OpenAI 资源接口；模型字段填写部署名称',
  'ollama-local': '本机部署的 llama.cpp / Ollama 服务',
};
