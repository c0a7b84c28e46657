// The outline agent's turn as the panel uses it.
export { sendOutlineMessage, regenerateOutlineReply, stopOutlineRun, outlineWorkflow, resetOutlineWorkflow, requestOutlineRefresh, outlineTurnRunner, outlineModel } from './live-turn';
export { OutlineTurnRunner, TurnWorkflow, NO_MODEL_TEXT, NO_TOOLS_TEXT, RESUME_FAILED_TEXT, RESUME_NO_MODEL_TEXT } from './outline-turn';
export { useOutlineTurnStore, setOutlineComposer, type OutlineComposerBridge } from './turn-store';
export type { OutlineTurnDeps, OutlineTurnSettings } from './turn-deps';

import { outlineTurnRunner } from './live-turn';
/** The run card's resume: only the failed sub-agents of that reply run again. */
export function resumeMultiAgentRun(messageId: string): Promise<void> {
  return outlineTurnRunner().resume(messageId);
}
