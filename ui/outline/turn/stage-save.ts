// Whether a finished reply is offered for saving. An outline reply is; a reply still carrying (or
// failing) an intent analysis, one cut short by the provider, and the plan and discussion replies
// whose cards decide what comes next are not: a truncated reply stays saveable by hand.
import type { SettledReply } from './stage-reply';
import { protocolPhases, type OutlineTurn, type TurnEnv } from './turn-record';

export function offersSave(turn: OutlineTurn, reply: SettledReply): boolean {
  const phases = protocolPhases(turn);
  return !reply.intentFound && !reply.intentError && !reply.truncated && !phases.planTurn && !phases.discussDecisionTurn;
}

export function offerSave(env: TurnEnv, turn: OutlineTurn, reply: SettledReply): void {
  if (offersSave(turn, reply)) env.deps.detectSave?.(turn.conversationId, reply.content, turn.run.current);
}
