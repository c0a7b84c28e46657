// The outline agent's public face: its panel in the outline workspace with the library's header
// above it, and what other areas reach of it — references sent into its composer and its
// conversations for the writing chat's AI大纲 references, and its wizard for the writing chat's
// "生成小说大纲". Its conversations load with the project,
// empty on reset and are saved when the window closes.
import { lazy } from 'react';
import type { AreaRegistration } from '../project/area';
import { useOutlineTaskStore } from '../memory/outline-tasks';
import type { ReferenceItem } from '../project/workspace-services';
import { useWikiStore } from '../project/wiki-store';
import { useOutlineChatStore } from './outline-chat-store';
import { clearOutlineChatStore, flushOutlineChatOnClose, loadOutlineChatHistoryStep } from './outline-lifecycle';
import { novelOutlineBlockedReason, openNovelOutlineWizard } from './wizard-request';

const OutlineAssistantView = lazy(() => import('./OutlineChatPanel').then((m) => ({ default: m.OutlineAssistantPane })));
const SourcesHeaderView = lazy(() => import('./SourcesHeader').then((m) => ({ default: m.SourcesHeader })));

/** References from the directory or the memory views go into the outline composer, and the
 * outline view opens with its assistant shown. */
export function sendToOutlineChat(items: ReferenceItem[]): void {
  useOutlineChatStore.getState().enqueueReferenceTokens(items.map((i) => ({ id: i.id, category: i.category, title: i.title, displayTitle: i.displayTitle, path: i.path })));
  useOutlineTaskStore.getState().setPanelOpen(true);
  if (useWikiStore.getState().activeView !== 'sources') void useWikiStore.getState().setActiveView('sources');
}

export const outlineArea: AreaRegistration = {
  id: 'outline',
  workspacePanes: { outlineAssistant: OutlineAssistantView, outlineHeader: SourcesHeaderView },
  background: { loadOutlineChatHistory: loadOutlineChatHistoryStep },
  resetClear: { clearStores: clearOutlineChatStore },
  close: () => flushOutlineChatOnClose(),
  services: {
    sendToOutlineChat,
    outlineConversations: () => useOutlineChatStore.getState().conversations.map((c) => ({ id: c.id, title: c.title })),
    openNovelOutlineWizard,
    novelOutlineBlockedReason,
  },
};

export { useOutlineChatStore } from './outline-chat-store';
export { OutlineRequirementWizard } from './OutlineRequirementWizard';
export { NovelRequestBubble } from './NovelRequestBubble';
