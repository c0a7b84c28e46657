// The settings area as the rest of the front end sees it: its view, the category and tab lists, the
// model-configuration guard the shell asks before leaving, and the shared editor pieces.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';
import { confirmLeaveModelConfig } from './model-config-guard';
import { loadSettingsStoreOnce } from './settings-store';

export const SettingsView = lazy(() => import('./SettingsView'));

export const settingsArea: AreaRegistration = {
  id: 'settings',
  views: { settings: SettingsView },
  startup: { loadMaxHistoryMessages: loadSettingsStoreOnce },
  // Leaving the view, going back to the bookshelf and closing the window all ask the model editors.
  leaveGuards: { settings: confirmLeaveModelConfig },
};

export { SETTINGS_CATEGORIES, MODEL_SETTINGS_TABS, FOOTER_SAVE_CATEGORIES } from './settings-sections';
export type { DraftSectionProps } from './settings-sections';
export type { SettingsDraft } from './settings-draft';
export { confirmLeaveModelConfig, confirmModelConfigAction, modelConfigGuards, useModelConfigDirtyGuard } from './model-config-guard';
export { saveWithRollback, commitProviderConfig } from './provider-commit';
export { redactSecrets, validateEndpointUrl, requireText, humanizeModelError } from './error-text';
export { fetchModelList, deriveModelsUrl, modelListRequest, listProviderModels, registerCursorModelService } from './model-list';
export type { CursorModelService } from './cursor-model-service';
export { testConnection, testFunction, testChatModel, runModelProbe } from './model-tests';
export { useBatchModelTest } from './use-batch-model-test';
export { ModelSecretInput } from './ModelSecretInput';
