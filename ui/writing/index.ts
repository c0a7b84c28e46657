// The writing area's public face: the preview panel as the chapter and outline editors and as the
// trash view's content, the writing chat beside them, the project file scope it keeps in step with
// the open project, and the functions other areas call to put text into chapters.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';
import { watchAssetScope } from '../project/asset-scope';
import { chatSteps } from './chat';
import { notifyDeAiConcurrencyChanged, useDeAiTaskStore } from './rewrite/de-ai-tasks';
import { writeChapterBody } from './open-update';

const PreviewPanelView = lazy(() => import('./PreviewPanel').then((m) => ({ default: m.PreviewPanel })));
const AIChatTabContainerView = lazy(() => import('./chapter-workflow/AIChatTabContainer').then((m) => ({ default: m.AIChatTabContainer })));
const MarkdownView = lazy(() => import('./MarkdownView').then((m) => ({ default: m.MarkdownView })));

export const writingArea: AreaRegistration = {
  id: 'writing',
  views: { trash: PreviewPanelView, chat: AIChatTabContainerView },
  workspacePanes: { chapterEditor: PreviewPanelView, outlineEditor: PreviewPanelView, chapterAssistant: AIChatTabContainerView },
  ...chatSteps,
  services: {
    ...chatSteps.services,
    notifyDeAiConcurrencyChanged,
    MarkdownView,
    writeChapterBody,
    deAiTaskList: () => useDeAiTaskStore.getState().tasks,
    subscribeDeAiTasks: (listener) => useDeAiTaskStore.subscribe(listener),
  },
  whileMounted: () => {
    const stopScope = watchAssetScope();
    const stopAutosave = chatSteps.whileMounted?.();
    return () => {
      stopAutosave?.();
      stopScope?.();
    };
  },
};

export { requestOpenUpdate, writeChapterBody } from './open-update';
export { mergeChapterBody, normalizeChapterMarkdown, formatChapterParagraphs } from './document-text';
export { fileKindOf, isBinaryKind, highlightLanguageOf } from './file-kinds';
export { computeLineDiff, countLineChanges } from '../lib/line-diff';
export { ContentComparison, SourceDiff } from './rewrite/ContentComparison';
export { CandidatePreviewDialog } from './rewrite/CandidatePreviewDialog';
export { deAiSkillText, resolveDeAiSkillText, withDeAiTaskPrefix, cleanDeAiOutput, extractChapterBody } from './rewrite/de-ai-text';
