import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installWorkspaceModelSettings } from '../../project/model-settings';
import { setModelSettingsReader } from '../../llm/settings-source';
import { useWikiStore } from '../../project/wiki-store';
import { outlineModel } from './live-turn';

const CONFIG = 'custom-7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f';
const provider = () => ({
  [CONFIG]: { enabled: true, label: '本地', apiKey: 'sk-1', baseUrl: 'http://127.0.0.1:9/v1', model: 'writer-a', savedModels: [{ model: 'writer-a' }, { model: 'outliner-b' }], functionCallingEnabled: true },
});

beforeEach(() => installWorkspaceModelSettings());
afterEach(() => {
  setModelSettingsReader();
  useWikiStore.setState({ providerConfigs: {}, aiChatModel: '', aiOutlineModel: '', defaultLlmModel: '' } as never);
});

describe('the outline model', () => {
  it.each([
    ['the writing model when no outline model is chosen', '', 'writer-a'],
    ['the chosen outline model', `${CONFIG}/outliner-b`, 'outliner-b'],
  ])('%s', (_n, chosen, model) => {
    useWikiStore.setState({ providerConfigs: provider(), aiChatModel: `${CONFIG}/writer-a`, defaultLlmModel: `${CONFIG}/writer-a`, aiOutlineModel: chosen } as never);
    const got = outlineModel();
    expect(got.usable).toBe(true);
    expect(got.llm?.model).toBe(model);
  });

  it('no provider at all gives no usable model', () => {
    useWikiStore.setState({ providerConfigs: {}, aiChatModel: '', defaultLlmModel: '', aiOutlineModel: '' } as never);
    expect(outlineModel().usable).toBe(false);
  });
});
