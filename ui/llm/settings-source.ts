// Where the model resolver reads the stored model settings. The settings live in the workspace
// store, a floor above this one, so the page installs that reader when it starts; until then, and
// in tests that install none, there are no settings. Tests install their own reader.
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

const noSettings = (): ModelSettings => ({ providerConfigs: {} });

let reader: () => ModelSettings = noSettings;

/** Replaces the reader; without an argument there are no settings again. */
export function setModelSettingsReader(fn?: () => ModelSettings): void {
  reader = fn ?? noSettings;
}

export function readModelSettings(): ModelSettings {
  try {
    const s = reader();
    return { ...s, providerConfigs: s.providerConfigs ?? {} };
  } catch {
    return { providerConfigs: {} };
  }
}
