// The writing area in the shell: its panel fills the editor views and the trash view, and the
// shell lends it the background task list and the document skin.
import { watchAssetScope } from '../project/asset-scope';
import { registerWorkspaceServices } from '../project/workspace-services';
import { PreviewPanelView, WRITING_VIEWS } from '../writing';
import { applySkinToHtml, currentSkin } from './document-skin';
import { useImportProgressStore } from './import-progress-store';
import { registerView } from './views';

export function wireWritingArea(): void {
  for (const id of WRITING_VIEWS) registerView(id, PreviewPanelView);
  watchAssetScope();
  registerWorkspaceServices({
    startBackgroundTask: (input) => useImportProgressStore.getState().startTask(input),
    finishBackgroundTask: (id, status, fields) => useImportProgressStore.getState().finishTask(id, status, fields),
    applyDocumentSkin: (html) => applySkinToHtml(html, currentSkin()),
  });
}
