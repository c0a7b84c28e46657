// The plan's confirmation in a Plan Execute turn: the plan run's chapter plan goes to the
// 章节创作计划 dialog, and the writer's answer either sends the (edited) plan on as the next turn
// or marks the reply cancelled. Then the desktop hears of a finished chapter.
import { CHAPTER_ROUTE_INTENTS } from './route-task';
import { extractChapterPlan, planCancelledPatch, planFollowUp, PLAN_OPEN, type PlanAnswer } from './chapter-plan';
import { sendNotification, type FinishedTurn } from './stage-finish';
import type { OpenTurn, TurnContext, TurnEnv, TurnSkills } from './turn-record';
import { useTurnStore } from './turn-store';

/** Waits for the writer's answer to a plan and acts on it; otherwise announces the finished turn. */
export async function confirmPlan(env: TurnEnv, turn: OpenTurn, context: TurnContext, skills: TurnSkills, finished: FinishedTurn): Promise<void> {
  const { convId, assistantId, route, mode } = turn;
  const { runText } = finished;
  let planFound = false;
  if (skills.planPhase) {
    const extracted = extractChapterPlan(runText);
    const plan = extracted?.plan ?? (!route || CHAPTER_ROUTE_INTENTS.includes(route.intent) ? runText.trim() : '');
    if (plan) {
      planFound = true;
      sendNotification(env, route, true, null);
      const pack = context.preparation?.contextPack ?? skills.chain?.contextPack ?? null;
      const answer = await new Promise<PlanAnswer>((resolve) =>
        useTurnStore.getState().addPendingPlan({ planContent: plan, fullContent: runText, conversationId: convId, contextPack: pack, assistantMessageId: assistantId, workflowMode: mode, resolve }),
      );
      const next = planFollowUp(answer, plan);
      if (!next) {
        const msg = env.message(assistantId);
        if (msg) env.patchMessage(assistantId, planCancelledPatch(msg, env.now()));
        return;
      }
      await env.send(next.text, [], next.shownText, next.planBlueprint, convId, { workflowMode: mode, planExecuteActive: false }, true);
      return;
    }
    console.warn('[chat] 计划阶段未找到章节计划');
  }
  sendNotification(env, route, planFound || runText.includes(PLAN_OPEN), null);
  env.deps.onAfterDone?.();
}
