// The model list of a preset form: like a custom card's, except that typed ids keep the current
// model, so the preset's default model stays first until the writer picks another.
import { useState } from 'react';
import type { ProviderConfig, SavedModel } from '../llm/types';
import { ModelTags } from './ModelTags';
import { addSavedModels, removeSavedModel, splitModelInput, toggleFetchedModel } from './provider-records';

export interface SavedModelsFieldProps {
  model: string;
  savedModels: SavedModel[];
  fetched: readonly string[] | null;
  failed: readonly string[];
  onChange: (patch: Pick<ProviderConfig, 'model' | 'savedModels'>) => void;
  disabled?: boolean;
}

export function SavedModelsField({ model, savedModels, fetched, failed, onChange, disabled }: SavedModelsFieldProps) {
  const [compose, setCompose] = useState('');
  const record: ProviderConfig = { model, savedModels };
  const pick = (next: ProviderConfig) => onChange({ model: next.model ?? '', savedModels: next.savedModels ?? [] });
  const firstCurrent = (next: ProviderConfig) => pick({ ...next, model: next.savedModels?.[0]?.model ?? '' });
  return (
    <ModelTags
      savedModels={savedModels}
      failed={failed}
      fetched={fetched}
      compose={compose}
      onCompose={setCompose}
      onAdd={() => {
        const ids = splitModelInput(compose);
        if (!ids.length) return;
        pick(addSavedModels(record, ids));
        setCompose('');
      }}
      onRemove={(m) => pick(removeSavedModel(record, m))}
      onSelectAll={() => firstCurrent(addSavedModels(record, fetched ?? []))}
      onClear={() => pick({ model: '', savedModels: [] })}
      onToggle={(m) => pick(toggleFetchedModel(record, m))}
      disabled={disabled}
    />
  );
}
