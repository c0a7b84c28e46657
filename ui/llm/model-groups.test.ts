import { describe, expect, it } from 'vitest';
import { modelGroups, selectedModel } from './model-groups';
import type { ProviderConfig } from './types';

const saved = (...models: string[]) => models.map((m, i) => ({ id: `s${i}`, name: `名${m}`, model: m, createdAt: 1 }));
const providers: Record<string, ProviderConfig> = {
  'custom-a': { label: '', savedModels: saved('gw') },
  deepseek: { apiKey: 'k', savedModels: saved('deepseek-v4-pro', 'deepseek-chat') },
  openai: { enabled: false, savedModels: saved('gpt-5.5') },
  zhipu: { label: '我的智谱', apiKey: 'k', model: 'glm-4.6' },
};

describe('model groups', () => {
  it('lists enabled presets first, then custom endpoints, with their labels', () => {
    expect(modelGroups(providers).map((g) => [g.id, g.label, g.models.map((m) => m.model)])).toEqual([
      ['deepseek', 'DeepSeek', ['deepseek-v4-pro', 'deepseek-chat']],
      ['zhipu', '智谱 GLM (Zhipu)', ['glm-4.6']],
      ['custom-a', '自定义模型', ['gw']],
    ]);
  });

  it('finds the selection by reference, else by bare model id', () => {
    const groups = modelGroups(providers);
    expect(selectedModel(groups, 'deepseek/deepseek-chat')?.model.model).toBe('deepseek-chat');
    expect(selectedModel(groups, 'gw')?.group.id).toBe('custom-a');
    expect(selectedModel(groups, 'nothing')).toBeNull();
  });
});
