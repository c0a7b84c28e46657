// A card's decision on a reply ("answered", "confirmed", "cancelled"): kept on the message and saved
// with the conversation, so the card stays disabled after the project is opened again.
import { useOutlineChatStore } from './outline-chat-store';
import type { OutlineMessage } from './outline-chat-types';
import type { DecisionField, DecisionMark } from './workflow-routing';

const MARKS: readonly DecisionMark[] = ['answered', 'confirmed', 'cancelled'];

export function decisionOf(message: OutlineMessage, field: DecisionField): DecisionMark | null {
  const v = message[field];
  return typeof v === 'string' && (MARKS as readonly string[]).includes(v) ? (v as DecisionMark) : null;
}

export function storeDecisionMark(conversationId: string, messageId: string, field: DecisionField, mark: DecisionMark): void {
  useOutlineChatStore.getState().updateMessage(conversationId, messageId, { [field]: mark });
}
