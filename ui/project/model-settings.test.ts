import { afterEach, describe, expect, it } from 'vitest';
import { resolveRoleModel, setModelSettingsReader } from '../llm/model-resolver';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import { installWorkspaceModelSettings } from './model-settings';
import { useWikiStore } from './wiki-store';

const base: LlmConfig = { provider: 'openai', apiKey: '', model: '', maxContextSize: 204_800, ollamaUrl: 'http://localhost:11434', customEndpoint: '' };
const providers: Record<string, ProviderConfig> = {
  'custom-1': { label: '我的', apiKey: 'k3', baseUrl: 'https://gw.example/v1', savedModels: [{ id: 's0', name: '名gw-model', model: 'gw-model', createdAt: 1 }] },
  zhipu: { apiKey: 'k4', model: 'glm-4.6' },
};

const before = useWikiStore.getState();
afterEach(() => {
  setModelSettingsReader();
  useWikiStore.setState({ providerConfigs: before.providerConfigs, aiChatModel: before.aiChatModel, defaultLlmModel: before.defaultLlmModel, novelConfig: before.novelConfig });
});

describe('model settings of the workspace store', () => {
  it('are what the resolver reads once installed, and follow later changes of the store', () => {
    useWikiStore.setState({ providerConfigs: providers as never, aiChatModel: 'custom-1/gw-model', defaultLlmModel: '' });
    // Before the page installs the reader the model-call layer sees no settings at all.
    expect(resolveRoleModel(base, null, 'writing')).toMatchObject({ provider: 'openai', model: '' });
    installWorkspaceModelSettings();
    expect(resolveRoleModel(base, null, 'writing')).toMatchObject({ provider: 'custom', model: 'gw-model', apiKey: 'k3' });
    useWikiStore.getState().setNovelConfig({ defaultLlmModel: 'zhipu/glm-4.6' });
    expect(resolveRoleModel(base, null, 'review')).toMatchObject({ model: 'glm-4.6', apiKey: 'k4' });
  });
});
