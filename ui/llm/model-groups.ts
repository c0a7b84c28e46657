// The chat model picker's list: the enabled providers' saved models in groups, and the entry a
// stored model reference names.
import { enabledEntries, savedModelsOf } from './model-resolver';
import { findPreset } from './presets';
import type { ProviderConfig, SavedModel } from './types';

export interface ModelGroup {
  id: string;
  label: string;
  models: SavedModel[];
}

/** Enabled entries with saved models: presets first (map order), then the user's custom endpoints. */
export function modelGroups(map: Record<string, ProviderConfig>): ModelGroup[] {
  const groups: ModelGroup[] = [];
  for (const [id, entry] of enabledEntries(map)) {
    const models = savedModelsOf(entry);
    if (models.length === 0) continue;
    const custom = id.startsWith('custom-');
    const label = custom ? entry.label || '自定义模型' : findPreset(id)?.label || entry.label || id;
    groups.push({ id, label, models });
  }
  return groups;
}

/** The group and model a value names: "{id}/{model}" first, else the first model with that id. */
export function selectedModel(groups: ModelGroup[], value: string): { group: ModelGroup; model: SavedModel } | null {
  for (const group of groups) {
    if (value.startsWith(`${group.id}/`)) {
      const model = group.models.find((m) => m.model === value.slice(group.id.length + 1));
      if (model) return { group, model };
    }
  }
  for (const group of groups) {
    const model = group.models.find((m) => m.model === value);
    if (model) return { group, model };
  }
  return null;
}
