// The outline agent's public face. Its conversations load with the project, empty on reset and are
// saved when the window closes. The outline view is not offered yet, and neither are its
// conversations to the writing chat's AI大纲 references: that chat's agent cannot read them yet.
import type { AreaRegistration } from '../project/area';
import { clearOutlineChatStore, flushOutlineChatOnClose, loadOutlineChatHistoryStep } from './outline-lifecycle';

export const outlineArea: AreaRegistration = {
  id: 'outline',
  background: { loadOutlineChatHistory: loadOutlineChatHistoryStep },
  resetClear: { clearStores: clearOutlineChatStore },
  close: () => flushOutlineChatOnClose(),
};

export { useOutlineChatStore } from './outline-chat-store';
export { OutlineRequirementWizard } from './OutlineRequirementWizard';
export { NovelRequestBubble } from './NovelRequestBubble';
