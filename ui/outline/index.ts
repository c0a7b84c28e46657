// The outline agent's public face. Its conversations load with the project, empty on reset and are
// saved when the window closes; the other areas read their titles. The outline view itself is not
// offered yet.
import type { AreaRegistration } from '../project/area';
import { useOutlineChatStore } from './outline-chat-store';
import { clearOutlineChatStore, flushOutlineChatOnClose, loadOutlineChatHistoryStep } from './outline-lifecycle';

export const outlineArea: AreaRegistration = {
  id: 'outline',
  services: {
    outlineConversations: () => useOutlineChatStore.getState().conversations.map((c) => ({ id: c.id, title: c.title })),
  },
  background: { loadOutlineChatHistory: loadOutlineChatHistoryStep },
  resetClear: { clearStores: clearOutlineChatStore },
  close: () => flushOutlineChatOnClose(),
};

export { useOutlineChatStore } from './outline-chat-store';
export { OutlineRequirementWizard } from './OutlineRequirementWizard';
export { NovelRequestBubble } from './NovelRequestBubble';
