// The model category: four tabs whose panels are created on first visit and then kept, so unsaved
// work in a hidden tab survives switching tabs.
import { Suspense, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useWikiStore } from '../project/wiki-store';
import { modelTabPanelFor } from './model-tab-panels';
import { isModelSettingsTab, MODEL_SETTINGS_TABS } from './settings-sections';

function Unavailable({ label }: { label: string }) {
  return <div className="kv-view-missing">「{label}」暂不可用。</div>;
}

/** The tab a key moves to: Home and End to the ends, the arrows to the neighbours with wrap-around. */
export function tabForKey(key: string, index: number, count: number): number | null {
  switch (key) {
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    case 'ArrowRight':
      return (index + 1) % count;
    case 'ArrowLeft':
      return (index - 1 + count) % count;
    default:
      return null;
  }
}

export function ModelSettingsPanel() {
  const requested = useWikiStore((s) => s.activeModelSettingsTab);
  const projectKey = useWikiStore((s) => s.project?.id ?? 'global');
  const [tab, setTab] = useState(() => (isModelSettingsTab(requested) ? requested : 'llm'));
  const [created, setCreated] = useState<Set<string>>(() => new Set([tab]));
  const buttons = useRef<Array<HTMLButtonElement | null>>([]);

  const select = (id: string) => {
    setTab(id);
    setCreated((set) => (set.has(id) ? set : new Set(set).add(id)));
  };

  useEffect(() => {
    if (requested === null) return;
    if (isModelSettingsTab(requested)) select(requested);
    useWikiStore.getState().setActiveModelSettingsTab(null);
  }, [requested]);

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const index = MODEL_SETTINGS_TABS.findIndex((t) => t.id === tab);
    const next = tabForKey(e.key, index, MODEL_SETTINGS_TABS.length);
    if (next === null) return;
    e.preventDefault();
    select(MODEL_SETTINGS_TABS[next].id);
    buttons.current[next]?.focus();
  };

  const label = MODEL_SETTINGS_TABS.find((t) => t.id === tab)?.label ?? '';
  return (
    <div className="kv-model-settings" data-ui="settings-model">
      <h2 className="ui-test-page-title hidden">{label}</h2>
      <div className="ui-test-tool-tabs kv-tabs" role="tablist" aria-label="模型设置" onKeyDown={onKey}>
        {MODEL_SETTINGS_TABS.map((t, i) => (
          <button
            key={t.id}
            ref={(el) => {
              buttons.current[i] = el;
            }}
            type="button"
            role="tab"
            id={`model-tab-${t.id}`}
            aria-selected={tab === t.id}
            aria-controls={`model-panel-${t.id}`}
            tabIndex={tab === t.id ? 0 : -1}
            data-ui-model-tab={t.id}
            onClick={() => select(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {MODEL_SETTINGS_TABS.filter((t) => created.has(t.id)).map((t) => {
        const Panel = modelTabPanelFor(t.id);
        return (
          <div key={t.perProject ? `${t.id}:${projectKey}` : t.id} role="tabpanel" id={`model-panel-${t.id}`} aria-labelledby={`model-tab-${t.id}`} hidden={tab !== t.id} data-ui="settings-model-panel" data-ui-model={t.id}>
            {Panel ? (
              <Suspense fallback={<div className="kv-view-loading">加载中...</div>}>
                <Panel />
              </Suspense>
            ) : (
              <Unavailable label={t.label} />
            )}
          </div>
        );
      })}
    </div>
  );
}
