// The model-call layer's settings, read from the workspace store: the page installs this reader
// when it starts, so that model resolution always sees the settings the writer last chose.
import { setModelSettingsReader, type ModelSettings, type NovelModelSettings } from '../llm/settings-source';
import type { ProviderConfig } from '../llm/types';
import { useWikiStore } from './wiki-store';

export function readWorkspaceModelSettings(): ModelSettings {
  const s = useWikiStore.getState();
  return {
    novelConfig: s.novelConfig as NovelModelSettings,
    defaultLlmModel: s.defaultLlmModel,
    aiChatModel: s.aiChatModel,
    providerConfigs: s.providerConfigs as Record<string, ProviderConfig>,
  };
}

export function installWorkspaceModelSettings(): void {
  setModelSettingsReader(readWorkspaceModelSettings);
}
