// A request from another view ("生成小说大纲" in the writing chat's empty state) to open the
// outline requirement wizard. The outline panel may not be mounted yet when it is asked, so the
// request waits here until the panel takes it.
import { create } from 'zustand';
import { useOutlineTaskStore } from '../memory/outline-tasks';
import { useWikiStore } from '../project/wiki-store';
import { useOutlineChatStore } from './outline-chat-store';
import { composerGate } from './panel-rules';

interface WizardRequestState {
  pending: boolean;
}

export const useOutlineWizardRequest = create<WizardRequestState>(() => ({ pending: false }));

/** Shows the outline view with its assistant and asks the panel to open the wizard. */
export function openNovelOutlineWizard(): void {
  useOutlineWizardRequest.setState({ pending: true });
  useOutlineTaskStore.getState().setPanelOpen(true);
  if (useWikiStore.getState().activeView !== 'sources') void useWikiStore.getState().setActiveView('sources');
}

/** The panel takes the request once; true when there was one. */
export function takeOutlineWizardRequest(): boolean {
  if (!useOutlineWizardRequest.getState().pending) return false;
  useOutlineWizardRequest.setState({ pending: false });
  return true;
}

/** Why the wizard cannot send now (no outline run may start), or null. */
export function novelOutlineBlockedReason(): string | null {
  const { activeConversationId, runStates } = useOutlineChatStore.getState();
  return composerGate(activeConversationId, runStates).blockedReason;
}
