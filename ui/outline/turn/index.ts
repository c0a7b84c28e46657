// The outline agent's turn as the panel uses it.
export { sendOutlineMessage, regenerateOutlineReply, stopOutlineRun, outlineWorkflow, resetOutlineWorkflow, requestOutlineRefresh, outlineTurnRunner, outlineModel } from './live-turn';
export { OutlineTurnRunner, TurnWorkflow, NO_MODEL_TEXT, NO_TOOLS_TEXT } from './outline-turn';
export { useOutlineTurnStore, setOutlineComposer, type OutlineComposerBridge } from './turn-store';
export type { OutlineTurnDeps, OutlineTurnSettings } from './turn-deps';
