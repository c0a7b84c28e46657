// The panel each tab of the model settings opens, one line per tab, read by the model settings page.
// Each panel loads on first use; a tab without a line here shows the page's notice instead.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';

export type ModelTabPanel = ComponentType | LazyExoticComponent<ComponentType>;

const MODEL_TAB_PANELS: ReadonlyMap<string, ModelTabPanel> = new Map<string, ModelTabPanel>([
  ['llm', lazy(() => import('./ModelConfigLibrary').then((m) => ({ default: m.ModelConfigLibrary })))],
  ['default', lazy(() => import('./DefaultModelsSection'))],
  ['embedding', lazy(() => import('./EmbeddingSection'))],
  ['rerank', lazy(() => import('./RerankSection'))],
]);

export function modelTabPanelFor(tabId: string): ModelTabPanel | undefined {
  return MODEL_TAB_PANELS.get(tabId);
}
