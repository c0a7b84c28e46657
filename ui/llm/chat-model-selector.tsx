// The chat's model picker: the enabled providers' saved models in groups, the chosen one on the button.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { t } from '../lib/i18n';
import { Button } from '../lib/ui/button';
import { useWikiStore } from '../project/wiki-store';
import { enabledEntries, placeModelDropdown, savedModelsOf, type DropdownPlacement } from './model-resolver';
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

export interface ChatModelSelectorProps {
  value: string;
  onChange: (ref: string) => void;
  disabled?: boolean;
}

export function ChatModelSelector({ value, onChange, disabled }: ChatModelSelectorProps) {
  const providerConfigs = useWikiStore((s) => s.providerConfigs) as Record<string, ProviderConfig>;
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<DropdownPlacement | null>(null);
  const anchor = useRef<HTMLButtonElement>(null);
  const groups = modelGroups(providerConfigs ?? {});

  const measure = useCallback(() => {
    const el = anchor.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPlace(placeModelDropdown(r, { width: window.innerWidth, height: window.innerHeight }));
  }, []);

  useLayoutEffect(() => {
    if (!open) return;
    // The list is measured once layout has settled after opening, and again whenever it may move.
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(measure);
    });
    window.addEventListener('resize', measure);
    window.addEventListener('scroll', measure, true);
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
      window.removeEventListener('resize', measure);
      window.removeEventListener('scroll', measure, true);
    };
  }, [open, measure]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  if (groups.length === 0) return null;
  const chosen = selectedModel(groups, value);
  const caption = chosen ? chosen.model.name || chosen.model.model : value.trim() !== '' ? value : t('chat.selectModel');

  return (
    <>
      <Button ref={anchor} variant="outline" size="sm" disabled={disabled} onClick={() => !disabled && setOpen((o) => !o)}>
        {caption}
      </Button>
      {open && (
        <>
          <div data-testid="model-selector-backdrop" style={{ position: 'fixed', inset: 0, zIndex: 9998, background: 'transparent' }} onClick={() => setOpen(false)} />
          <div
            className="model-selector-dropdown"
            role="listbox"
            style={{
              position: 'fixed',
              zIndex: 9999,
              overflowY: 'auto',
              width: place?.width,
              right: place?.right,
              top: place?.top,
              bottom: place?.bottom,
              maxHeight: place?.maxHeight,
              visibility: place ? 'visible' : 'hidden',
            }}
          >
            {groups.map((group, gi) => (
              <div key={group.id} role="group" aria-label={group.label} style={gi > 0 ? { borderTop: '1px solid var(--border, #ddd)' } : undefined}>
                <div className="model-selector-group-label">{group.label}</div>
                {group.models.map((m) => {
                  const ref = `${group.id}/${m.model}`;
                  return (
                    <button
                      key={ref}
                      type="button"
                      role="option"
                      aria-selected={value === ref}
                      className="model-selector-option"
                      onClick={() => {
                        onChange(ref);
                        setOpen(false);
                      }}
                    >
                      <span aria-hidden>{value === ref ? '✓' : ''}</span>
                      <span>{m.name}</span>
                      <span className="model-selector-model-id">{m.model}</span>
                    </button>
                  );
                })}
              </div>
            ))}
          </div>
        </>
      )}
    </>
  );
}
