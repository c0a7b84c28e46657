// The writing area's public face: its views, loaded on first use, and the functions other areas
// call to put text into chapters.
import { lazy } from 'react';

export const PreviewPanelView = lazy(() => import('./PreviewPanel').then((m) => ({ default: m.PreviewPanel })));

/** View ids this area fills: the chapter editor, the outline editor and the trash view's content. */
export const WRITING_VIEWS = ['editor', 'outlineEditor', 'trash'] as const;

export { requestOpenUpdate, writeChapterBody } from './open-update';
export { mergeChapterBody, normalizeChapterMarkdown, formatChapterParagraphs } from './document-text';
export { fileKindOf, isBinaryKind, highlightLanguageOf } from './file-kinds';
