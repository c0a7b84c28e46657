// The workflow of the outline panel as the turn drives it: each conversation's phase published for
// the header chip as the workflow moves it.
import { OutlineWorkflow } from '../workflow-routing';
import type { OutlineWorkflowPhase } from '../workflow-phase';
import { useOutlineTurnStore } from './turn-store';

export class TurnWorkflow extends OutlineWorkflow {
  override move(conversationId: string, to: OutlineWorkflowPhase): void {
    super.move(conversationId, to);
    useOutlineTurnStore.getState().setPhase(conversationId, this.phase(conversationId));
  }
  override set(conversationId: string, phase: OutlineWorkflowPhase): void {
    super.set(conversationId, phase);
    useOutlineTurnStore.getState().setPhase(conversationId, phase);
  }
  override reset(): void {
    super.reset();
    useOutlineTurnStore.getState().reset();
  }
}
