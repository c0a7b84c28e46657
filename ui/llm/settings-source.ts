// Where the model resolver reads the stored model settings: the global workspace store's
// novelConfig, defaultLlmModel, aiChatModel and providerConfigs. Tests install their own reader.
import { useWikiStore } from '../project/wiki-store';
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

function fromWorkspaceStore(): ModelSettings {
  const s = useWikiStore.getState();
  return {
    novelConfig: s.novelConfig as NovelModelSettings,
    defaultLlmModel: s.defaultLlmModel,
    aiChatModel: s.aiChatModel,
    providerConfigs: s.providerConfigs as Record<string, ProviderConfig>,
  };
}

let reader: () => ModelSettings = fromWorkspaceStore;

/** Replaces the reader; without an argument the workspace store is read again. */
export function setModelSettingsReader(fn?: () => ModelSettings): void {
  reader = fn ?? fromWorkspaceStore;
}

export function readModelSettings(): ModelSettings {
  try {
    const s = reader();
    return { ...s, providerConfigs: s.providerConfigs ?? {} };
  } catch {
    return { providerConfigs: {} };
  }
}
