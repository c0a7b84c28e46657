// The writing area's public face: the preview panel as the chapter and outline editors and as the
// trash view's content, the writing chat beside them, the project file scope it keeps in step with
// the open project, and the functions other areas call to put text into chapters.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';
import { watchAssetScope } from '../project/asset-scope';
import { chatSteps, useChatStore } from './chat';
import { notifyDeAiConcurrencyChanged, useDeAiTaskStore } from './rewrite/de-ai-tasks';
import { writeChapterBody } from './open-update';

/** Every writing-chat conversation with its messages in order, the messages grouped in one pass. */
function chatTranscripts(): Array<{ id: string; title: string; messages: Array<{ role: string; content: string }> }> {
  const { conversations, messages } = useChatStore.getState();
  const byConversation = new Map<string, Array<{ role: string; content: string }>>(conversations.map((c) => [c.id, []]));
  for (const m of messages) byConversation.get(m.conversationId)?.push({ role: m.role, content: m.content });
  return conversations.map((c) => ({ id: c.id, title: c.title, messages: byConversation.get(c.id) ?? [] }));
}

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
    chatTranscripts,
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
