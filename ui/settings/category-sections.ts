// The page each settings category opens, one line per category, read by the settings view. Each page
// loads on first use; a category without a line here shows the view's notice instead.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import type { DraftSectionProps } from './settings-sections';

export type SettingsSection = ComponentType<DraftSectionProps> | LazyExoticComponent<ComponentType<DraftSectionProps>>;

const CATEGORY_SECTIONS: ReadonlyMap<string, SettingsSection> = new Map<string, SettingsSection>([
  ['model', lazy(() => import('./ModelSettingsPanel').then((m) => ({ default: m.ModelSettingsPanel })))],
  ['novel', lazy(() => import('./NovelSettingsSection'))],
  ['network', lazy(() => import('./NetworkSection'))],
  ['web-search', lazy(() => import('./WebSearchSection'))],
  ['user-memory', lazy(() => import('./GlobalUserMemorySettings'))],
  ['interface', lazy(() => import('./InterfaceSection'))],
  ['maintenance', lazy(() => import('./MaintenanceSection'))],
  ['classification', lazy(() => import('./ClassificationSection'))],
  ['feedback', lazy(() => import('./FeedbackSection'))],
  ['contact-support', lazy(() => import('./ContactSupportSection'))],
  ['changelog', lazy(() => import('./ChangelogSection'))],
  ['data-management', lazy(() => import('./backup/DataManagementPanel'))],
  ['export-center', lazy(() => import('./export/ExportCenterPanel'))],
]);

export function settingsSectionFor(categoryId: string): SettingsSection | undefined {
  return CATEGORY_SECTIONS.get(categoryId);
}
