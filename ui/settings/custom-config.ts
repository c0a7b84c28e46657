// How a custom configuration card turns its draft into a callable model configuration.
import { presetToModelConfig } from '../llm/model-resolver';
import { getProviderPreset, type ProviderPreset } from '../llm/presets';
import type { ApiMode, LlmConfig, ProviderConfig } from '../llm/types';

export function customModelConfig(draft: ProviderConfig, model: string, base: LlmConfig): LlmConfig {
  const custom = getProviderPreset('custom') as ProviderPreset;
  const preset: ProviderPreset = {
    ...custom,
    label: draft.label?.trim() || '自定义模型',
    provider: 'custom',
    baseUrl: draft.baseUrl,
    defaultModel: model,
    apiMode: (draft.apiMode as ApiMode) || 'chat_completions',
  };
  return presetToModelConfig(preset, { ...draft, model }, base);
}
