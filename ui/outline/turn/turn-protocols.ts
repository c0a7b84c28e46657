// The protocol blocks of a finished outline reply read for the turn: the plan or discussion block
// in the turns that must return one, the intent block (and its errors per phase), the next steps,
// and where the workflow moves afterwards.
import { parseNextStep, type NextStepRecommendation } from '../next-step';
import {
  parseIntentClarity,
  parseOutlineDiscussProtocol,
  parseOutlinePlanProtocol,
  validateOutlineDiscussProtocol,
  validateOutlinePlanProtocol,
  type IntentClarityResult,
  type OutlineDiscussProtocol,
  type OutlinePlanProtocol,
  type RequirementField,
} from '../protocols';
import { movePhaseAlong, type OutlineWorkflowPhase } from '../workflow-phase';

export const REPEATED_INTENT_ERROR = '正文生成阶段返回了 intent_clarity，已阻止重复意图分析和自动循环。';

export interface ProtocolPhases {
  intentPhase?: 'intent_analysis' | 'generation';
  planTurn: boolean;
  discussDecisionTurn: boolean;
}

export interface ReplyProtocols {
  planProtocol?: OutlinePlanProtocol;
  planError?: string;
  discussProtocol?: OutlineDiscussProtocol;
  discussError?: string;
  intentFound: boolean;
  intentResult?: IntentClarityResult;
  intentError?: string;
  nextStep: NextStepRecommendation | null;
  /** The reply without its next-step block. */
  textWithoutNextStep: string;
}

export function readReplyProtocols(text: string, kind: ProtocolPhases, module: string, fields: readonly RequirementField[]): ReplyProtocols {
  const out: ReplyProtocols = { intentFound: false, nextStep: null, textWithoutNextStep: text };

  if (kind.planTurn) {
    const parsed = parseOutlinePlanProtocol(text);
    if (parsed.kind === 'none') out.planError = '计划协议格式无效，尚未开始生成：模型未返回 outline_plan 协议块';
    else if (parsed.kind === 'invalid') out.planError = `计划协议格式无效，尚未开始生成：${parsed.error}`;
    else {
      const checked = validateOutlinePlanProtocol(parsed.protocol, fields);
      if (checked.kind === 'invalid') out.planError = `计划协议不满足计划模式要求，尚未开始生成：${checked.error}`;
      else out.planProtocol = checked.protocol;
    }
  }
  if (kind.discussDecisionTurn) {
    const parsed = parseOutlineDiscussProtocol(text);
    if (parsed.kind === 'none') out.discussError = '共创协议格式无效，尚未开始生成：模型未返回 outline_discuss 协议块';
    else if (parsed.kind === 'invalid') out.discussError = `共创协议格式无效，尚未开始生成：${parsed.error}`;
    else {
      const checked = validateOutlineDiscussProtocol(parsed.protocol);
      if (checked.kind === 'invalid') out.discussError = `共创协议不满足共创模式要求，尚未开始生成：${checked.error}`;
      else out.discussProtocol = checked.protocol;
    }
  }

  const intent = parseIntentClarity(text);
  out.intentFound = intent.kind !== 'none';
  if (kind.intentPhase === 'intent_analysis') {
    if (intent.kind === 'none') out.intentError = '意图分析格式无效，尚未开始生成：模型未返回 intent_clarity 协议块';
    else if (intent.kind === 'invalid') out.intentError = `意图分析格式无效，尚未开始生成：${intent.error}`;
    else out.intentResult = intent.result;
  } else if (kind.intentPhase === 'generation' && intent.kind !== 'none') {
    out.intentError = REPEATED_INTENT_ERROR;
  } else if (intent.kind === 'valid') {
    out.intentResult = intent.result;
  }

  const next = parseNextStep(text, { allowFallback: kind.intentPhase === 'generation', completedModule: module || '当前模块' });
  out.textWithoutNextStep = next.cleanText;
  // Plan and discussion turns, and replies with a broken intent, offer no next step.
  out.nextStep = out.intentError || kind.planTurn || kind.discussDecisionTurn ? null : next.recommendation;
  return out;
}

/** Where a plan or discussion reply moves the workflow. */
export function phaseAfterProtocol(phase: OutlineWorkflowPhase, protocols: ReplyProtocols): OutlineWorkflowPhase {
  const needs = protocols.planProtocol?.status === 'needs_input' || protocols.discussProtocol?.status === 'needs_decision';
  const ready = protocols.planProtocol?.status === 'ready' || protocols.discussProtocol?.status === 'ready';
  if (needs) return movePhaseAlong(phase, ['collecting_requirements']);
  if (ready) return movePhaseAlong(phase, ['sufficiency_check', 'generation_plan', 'waiting_user_confirm']);
  return phase;
}
