// The writing chat's face towards the writing area: the panel, its steps in the shell's phases and
// the references other areas send to it.
import { lazy } from 'react';
import type { AreaRegistration } from '../../project/area';
import type { ReferenceItem } from '../../project/workspace-services';
import { useWikiStore } from '../../project/wiki-store';
import { clearChatStores, loadChatHistoryStep, loadReviewItemsStep, saveChatOnClose, startChatAutosave } from './chat-lifecycle';
import { useChatStore } from './chat-store';
import { keepContextHubWarm } from './hub-warm';
import { loadMaxHistoryMessages } from '../../project/project-store';

export const ChatPanelView = lazy(() => import('./ChatPanel').then((m) => ({ default: m.ChatPanel })));

function sendToChat(items: ReferenceItem[]): void {
  useChatStore.getState().enqueueReferenceTokens(items.map((i) => ({ id: i.id, category: i.category, title: i.title, displayTitle: i.displayTitle, path: i.path })));
  useWikiStore.getState().setChatExpanded(true);
}

export const chatSteps: Pick<AreaRegistration, 'startup' | 'background' | 'resetClear' | 'close' | 'whileMounted' | 'services'> = {
  startup: {
    loadMaxHistoryMessages: async () => {
      const n = await loadMaxHistoryMessages().catch(() => null);
      if (n !== null && Number.isFinite(n)) useChatStore.getState().setMaxHistoryMessages(n);
    },
  },
  background: { loadReviewItems: loadReviewItemsStep, loadChatHistory: loadChatHistoryStep },
  resetClear: { clearStores: clearChatStores },
  close: saveChatOnClose,
  whileMounted: () => {
    const stopAutosave = startChatAutosave();
    const stopWarm = keepContextHubWarm();
    return () => {
      stopWarm();
      stopAutosave();
    };
  },
  services: {
    sendToChat,
    sendChatMessage: (request) => import('./turn/chat-turn').then((m) => m.sendChatMessage(request)),
    chatConversations: () => useChatStore.getState().conversations.map((c) => ({ id: c.id, title: c.title })),
  },
};

export { useChatStore } from './chat-store';
export { useReviewStore } from '../../project/review-store';
