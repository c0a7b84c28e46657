// The writing area's public face: the preview panel as the chapter and outline editors and as the
// trash view's content, the project file scope it keeps in step with the open project, and the
// functions other areas call to put text into chapters.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';
import { watchAssetScope } from '../project/asset-scope';

const PreviewPanelView = lazy(() => import('./PreviewPanel').then((m) => ({ default: m.PreviewPanel })));

export const writingArea: AreaRegistration = {
  id: 'writing',
  views: { trash: PreviewPanelView },
  workspacePanes: { chapterEditor: PreviewPanelView, outlineEditor: PreviewPanelView },
  whileMounted: watchAssetScope,
};

export { requestOpenUpdate, writeChapterBody } from './open-update';
export { mergeChapterBody, normalizeChapterMarkdown, formatChapterParagraphs } from './document-text';
export { fileKindOf, isBinaryKind, highlightLanguageOf } from './file-kinds';
