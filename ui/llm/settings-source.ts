// Where the model resolver reads the stored model settings (the global store's novelConfig,
// defaultLlmModel, aiChatModel and providerConfigs). The workspace store registers its reader here
// when it starts; until then the resolver sees no providers and every role gets the fallback.
import type { ProviderConfig } from './types';

export interface NovelModelSettings {
  defaultLlmModel?: string;
  reviewModel?: string;
  summaryModel?: string;
  extractModel?: string;
  deAiModel?: string;
  [key: string]: unknown;
}

export interface ModelSettings {
  novelConfig?: NovelModelSettings | null;
  defaultLlmModel?: string;
  aiChatModel?: string;
  providerConfigs: Record<string, ProviderConfig>;
}

let reader: () => ModelSettings = () => ({ providerConfigs: {} });

export function setModelSettingsReader(fn: () => ModelSettings): void {
  reader = fn;
}

export function readModelSettings(): ModelSettings {
  try {
    const s = reader();
    return { ...s, providerConfigs: s.providerConfigs ?? {} };
  } catch {
    return { providerConfigs: {} };
  }
}
