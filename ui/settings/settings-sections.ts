// The categories and model tabs of the settings view; the page each one opens is in
// category-sections.ts and model-tab-panels.ts.
import type { SettingsDraft } from './settings-draft';

export interface SettingsCategory {
  id: string;
  labelKey: string;
  hintKey?: string;
  icon: string;
}

export const SETTINGS_CATEGORIES: readonly SettingsCategory[] = [
  { id: 'model', labelKey: 'settings.categories.model', icon: '◈' },
  { id: 'novel', labelKey: 'settings.categories.novel', hintKey: 'settings.categories.novelHint', icon: '✎' },
  { id: 'network', labelKey: 'settings.categories.network', icon: '⇄' },
  { id: 'web-search', labelKey: 'settings.categories.webSearch', icon: '⌕' },
  { id: 'interface', labelKey: 'settings.categories.interface', icon: '▣' },
  { id: 'user-memory', labelKey: 'settings.categories.userMemory', icon: '◎' },
  { id: 'maintenance', labelKey: 'settings.categories.maintenance', icon: '⚙' },
  { id: 'classification', labelKey: 'settings.categories.classification', icon: '⊞' },
  { id: 'data-management', labelKey: 'settings.categories.dataManagement', icon: '⛁' },
  // The export page needs a way in: it sits beside the backup page.
  { id: 'export-center', labelKey: 'settings.categories.exportCenter', icon: '⇪' },
  { id: 'feedback', labelKey: 'settings.categories.feedback', icon: '✉' },
  { id: 'contact-support', labelKey: 'settings.categories.contactSupport', icon: '☏' },
  { id: 'changelog', labelKey: 'settings.categories.changelog', icon: '☰' },
];

export const FOOTER_SAVE_CATEGORIES: ReadonlySet<string> = new Set(['network', 'interface', 'novel']);

export interface ModelSettingsTab {
  id: string;
  label: string;
  /** Created anew when the open novel changes. */
  perProject: boolean;
}

export const MODEL_SETTINGS_TABS: readonly ModelSettingsTab[] = [
  { id: 'default', label: '默认模型', perProject: true },
  { id: 'llm', label: '大语言模型', perProject: false },
  { id: 'rerank', label: '重排模型', perProject: true },
  { id: 'embedding', label: '向量模型', perProject: true },
];

export function isSettingsCategory(id: unknown): id is string {
  return typeof id === 'string' && SETTINGS_CATEGORIES.some((c) => c.id === id);
}

export function isModelSettingsTab(id: unknown): id is string {
  return typeof id === 'string' && MODEL_SETTINGS_TABS.some((t) => t.id === id);
}

/** The network, interface and novel sections edit the page draft; every other one saves itself. */
export interface DraftSectionProps {
  draft: SettingsDraft;
  setDraft: <K extends keyof SettingsDraft>(field: K, value: SettingsDraft[K]) => void;
}
