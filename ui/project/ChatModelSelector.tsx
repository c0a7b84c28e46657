// The chat's model picker over the workspace store's providers: the enabled providers' saved models
// in groups, the chosen one on the button.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { t } from '../lib/i18n';
import { Button } from '../lib/ui/button';
import { useWikiStore } from './wiki-store';
import { modelGroups, selectedModel } from '../llm/model-groups';
import { placeModelDropdown, type DropdownPlacement } from '../llm/model-resolver';
import type { ProviderConfig } from '../llm/types';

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
