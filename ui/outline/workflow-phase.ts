// Where an outline conversation stands in its workflow. Moves along the table are checked (a refused
// move leaves the phase as it is); "idle" and a few targets the cards name are set directly.
import type { OutlineWorkflowMode } from '../project/workspace-settings';

export type OutlineWorkflowPhase =
  | 'idle'
  | 'intent_analysis'
  | 'waiting_user_input'
  | 'collecting_requirements'
  | 'sufficiency_check'
  | 'generation_plan'
  | 'waiting_user_confirm'
  | 'multi_agent_planning'
  | 'running_subagents'
  | 'merging_results'
  | 'quality_check'
  | 'auto_repair'
  | 'preview'
  | 'waiting_save_confirm'
  | 'saved';

export const PHASE_MOVES: Readonly<Record<OutlineWorkflowPhase, readonly OutlineWorkflowPhase[]>> = {
  idle: ['intent_analysis', 'collecting_requirements'],
  intent_analysis: ['sufficiency_check', 'waiting_user_input'],
  waiting_user_input: ['sufficiency_check'],
  collecting_requirements: ['sufficiency_check'],
  sufficiency_check: ['generation_plan', 'collecting_requirements'],
  generation_plan: ['waiting_user_confirm'],
  waiting_user_confirm: ['multi_agent_planning', 'collecting_requirements'],
  multi_agent_planning: ['running_subagents'],
  running_subagents: ['merging_results', 'generation_plan'],
  merging_results: ['quality_check', 'generation_plan'],
  quality_check: ['preview', 'auto_repair'],
  auto_repair: ['quality_check'],
  preview: ['waiting_save_confirm', 'auto_repair'],
  waiting_save_confirm: ['saved', 'preview'],
  saved: [],
};

export function canMovePhase(from: OutlineWorkflowPhase, to: OutlineWorkflowPhase): boolean {
  return PHASE_MOVES[from].includes(to);
}

/** A checked move: the new phase, or the old one when the table refuses. */
export function movePhase(from: OutlineWorkflowPhase, to: OutlineWorkflowPhase): OutlineWorkflowPhase {
  return canMovePhase(from, to) ? to : from;
}

/** A path of checked moves, stopping at the first step the table refuses. */
export function movePhaseAlong(from: OutlineWorkflowPhase, path: readonly OutlineWorkflowPhase[]): OutlineWorkflowPhase {
  let phase = from;
  for (const to of path) {
    if (!canMovePhase(phase, to)) break;
    phase = to;
  }
  return phase;
}

/** The phase after a turn: back to "idle" unless the writer still has to answer or confirm. */
export function phaseAfterTurn(phase: OutlineWorkflowPhase): OutlineWorkflowPhase {
  return phase === 'collecting_requirements' || phase === 'waiting_user_confirm' ? phase : 'idle';
}

/** The header chip, or null when none shows. */
export function phaseChip(phase: OutlineWorkflowPhase, mode: OutlineWorkflowMode): string | null {
  switch (phase) {
    case 'idle':
    case 'saved':
      return null;
    case 'intent_analysis':
      return '意图分析中';
    case 'waiting_user_input':
      return '等待选择';
    case 'collecting_requirements':
      return mode === 'discuss' ? '等待拍板' : '收集要素';
    case 'waiting_user_confirm':
      return mode === 'discuss' ? '等待定稿' : '等待确认计划';
    case 'sufficiency_check':
      return '生成中';
    default:
      return '处理中';
  }
}
