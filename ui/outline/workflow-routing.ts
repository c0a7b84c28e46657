// What the writer's moves in the outline panel become: a typed message, a module request, an
// answer on a card — each turned into one outline agent turn with the phase, prompt and options
// the chosen execution mode asks for. The turn itself, the notices and the composer are reached
// through the environment, so every route can be followed without a model.
import { routeOutlineSkillNames } from '../project/skills/task-routes';
import type { OutlineWorkflowMode } from '../project/workspace-settings';
import type { OutlineReferenceToken } from './outline-chat-types';
import { isOutlineGenerationIntent } from './outline-history';
import { findOutlineModule, OUTLINE_MODULES, type OutlineOutputMode } from './outline-modules';
import { buildMultiAgentOutlineRequest, buildOutlineDiscussionRequest, buildOutlineGenerationRequest, type SubAgentPlanEntry } from './outline-requests';
import { buildNovelGenerationRequest, buildNovelGenerationRequestText, selectRequirementSkills, type NovelGenerationForm } from './requirements';
import { detectRequestModule } from './modules';
import {
  buildIntentAnalysisRequest,
  buildOutlineDiscussAnswers,
  buildOutlineDiscussFinalization,
  buildOutlinePlanAnswers,
  buildOutlinePlanConfirmed,
  buildOutlinePlanRequest,
  formatOutlinePlan,
} from './protocol-prompts';
import { DEFAULT_MODULE, isOutlineFinalizePhrase, type IntentClarityResult, type OutlineDiscussProtocol, type OutlinePlanProtocol } from './protocols';
import { movePhase, type OutlineWorkflowPhase } from './workflow-phase';
import { planOutlineAgentsStatic } from './multi-agent';

export interface OutlineTurnOptions {
  conversationId?: string;
  clearDraft?: boolean;
  intentPhase?: 'intent_analysis' | 'generation';
  planPhase?: 'element_check';
  planModule?: string;
  systemGenerated?: boolean;
  userMessageVisibility?: 'visible' | 'internal';
  userDisplayText?: string;
  preferredSkillNames?: string[];
  disableWriteTools?: boolean;
  enableMultiAgent?: boolean;
  forceRefresh?: boolean;
  [option: string]: unknown;
}

export interface TurnResult {
  started: boolean;
  sent: boolean;
}

/** The module a conversation is working on, remembered while the panel is open. */
export interface OutlineModuleContext {
  title: string;
  hint: string;
  outputMode: OutlineOutputMode;
  originalRequest: string;
  references: OutlineReferenceToken[];
  skillNames: string[];
  result?: IntentClarityResult;
}

export type DecisionField = 'outlinePlanDecision' | 'outlineDiscussDecision';
export type DecisionMark = 'answered' | 'confirmed' | 'cancelled';

export interface RoutingEnv {
  mode: OutlineWorkflowMode;
  activeConversationId: () => string | null;
  send: (text: string, references: OutlineReferenceToken[], options: OutlineTurnOptions) => Promise<TurnResult>;
  /** An information notice, shown once per cause. */
  info: (text: string) => void;
  isRunning: (conversationId: string) => boolean;
  canStartRun: (conversationId: string) => boolean;
  composerReferences: () => OutlineReferenceToken[];
  clearComposerReferences: () => void;
  focusComposer: () => void;
  /** Marks a reply's card as decided and saves the conversation, so it stays decided after reload. */
  markDecision: (conversationId: string, messageId: string, field: DecisionField, mark: DecisionMark) => void;
  /** The latest discussion protocol of the conversation's replies. */
  latestDiscussProtocol?: (conversationId: string) => OutlineDiscussProtocol | null;
}

/** Skills for a module, as the task routing names them for its title or else its hint. */
export function moduleSkillNames(title: string, hint: string): string[] {
  const byTitle = routeOutlineSkillNames(title);
  return byTitle.length > 0 ? byTitle : routeOutlineSkillNames(hint);
}

/** "/卷纲 …": the module and what follows, or null when the word after "/" is no module title. */
export function parseSlashCommand(text: string): { title: string; rest: string } | null {
  const m = /^\/(\S+)(?:\s+([\s\S]*))?$/.exec(text.trim());
  if (!m || !OUTLINE_MODULES.some((mod) => mod.title === m[1])) return null;
  return { title: m[1], rest: (m[2] ?? '').trim() };
}

export const NO_CONVERSATION = '当前没有可用的大纲会话，请先新建会话。';
export const BUSY_CHOICE = '当前会话正在生成，请等待生成完成后再选择下一步。';
export const THREE_TASKS = '大纲 AI 会话最多同时运行 3 个任务，请等待任一任务结束后再发送。';
export const CHOICE_NOT_SENT = '发送失败，推荐操作已恢复，请稍后重试。';

function uniqueById(refs: readonly OutlineReferenceToken[]): OutlineReferenceToken[] {
  const seen = new Set<string>();
  return refs.filter((r) => (seen.has(r.id) ? false : (seen.add(r.id), true)));
}

const sameIds = (a: readonly OutlineReferenceToken[], b: readonly OutlineReferenceToken[]) =>
  a.length === b.length && a.every((r, i) => r.id === b[i].id);

/** Per-conversation phase and module, and every route of the panel. */
export class OutlineWorkflow {
  private phases = new Map<string, OutlineWorkflowPhase>();
  private modules = new Map<string, OutlineModuleContext>();

  constructor(private env: RoutingEnv) {}

  setEnv(env: RoutingEnv): void {
    this.env = env;
  }

  phase(conversationId: string): OutlineWorkflowPhase {
    return this.phases.get(conversationId) ?? 'idle';
  }

  /** A checked move along the phase table. */
  move(conversationId: string, to: OutlineWorkflowPhase): void {
    this.phases.set(conversationId, movePhase(this.phase(conversationId), to));
  }

  /** A direct set, for "idle" and the targets the cards name. */
  set(conversationId: string, phase: OutlineWorkflowPhase): void {
    this.phases.set(conversationId, phase);
  }

  moduleContext(conversationId: string): OutlineModuleContext | undefined {
    return this.modules.get(conversationId);
  }

  remember(conversationId: string, context: OutlineModuleContext): void {
    this.modules.set(conversationId, context);
  }

  /** Reopening the panel starts every conversation afresh. */
  reset(): void {
    this.phases.clear();
    this.modules.clear();
  }

  private conversation(): string | null {
    return this.env.activeConversationId();
  }

  private moduleInfo(title: string): { hint: string; outputMode: OutlineOutputMode } {
    const m = findOutlineModule(title);
    return { hint: m?.requestHint ?? '', outputMode: m?.outputMode ?? 'single' };
  }

  // --- the composer ---------------------------------------------------------------------------

  async submitOutlineInput(text: string, references: OutlineReferenceToken[]): Promise<TurnResult> {
    const typed = text.trim();
    const slash = parseSlashCommand(typed);
    if (slash) {
      const { hint } = this.moduleInfo(slash.title);
      const fullHint = slash.rest ? `${hint}\n用户补充想法：${slash.rest}` : hint;
      return this.startOutlineModule(slash.title, fullHint, typed, references);
    }
    const { mode } = this.env;
    if (mode === 'fast') return this.env.send(typed, references, {});
    if (mode === 'discuss') {
      if (!isOutlineFinalizePhrase(typed)) return this.env.send(typed, references, {});
      const id = this.conversation();
      const discussion = id ? this.env.latestDiscussProtocol?.(id) ?? null : null;
      if (!discussion) return this.env.send(typed, references, { intentPhase: 'generation' });
      const prompt = buildOutlineDiscussFinalization({ module: discussion.module, judgment: discussion.judgment, agreed: discussion.agreed });
      return this.env.send(prompt, references, {
        intentPhase: 'generation',
        systemGenerated: true,
        userMessageVisibility: 'internal',
        userDisplayText: typed,
      });
    }
    const detected = detectRequestModule(typed);
    if (!detected) return this.env.send(typed, references, {});
    const id = this.conversation();
    const { outputMode } = this.moduleInfo(detected.module);
    const context: OutlineModuleContext = {
      title: detected.module,
      hint: typed,
      outputMode,
      originalRequest: typed,
      references,
      skillNames: moduleSkillNames(detected.module, typed),
    };
    if (id) this.remember(id, context);
    if (mode === 'plan') {
      return this.startPlanInventory(id, { module: detected.module, hint: typed, initialRequest: typed, references, clearDraft: true, displayText: typed });
    }
    if (id) this.move(id, 'intent_analysis');
    return this.env.send(typed, references, { intentPhase: 'intent_analysis' });
  }

  // --- module requests ---------------------------------------------------------------------

  async startOutlineModule(title: string, hint: string, displayText?: string, references: OutlineReferenceToken[] = []): Promise<TurnResult> {
    const id = this.conversation();
    const { mode } = this.env;
    const { outputMode } = this.moduleInfo(title);
    const skills = mode === 'fast' ? [] : moduleSkillNames(title, hint);
    if (id) this.remember(id, { title, hint, outputMode, originalRequest: hint, references, skillNames: skills });
    if (mode === 'fast') {
      return this.env.send(buildOutlineGenerationRequest(title, hint, hint, outputMode, ''), references, {
        intentPhase: 'generation',
        systemGenerated: true,
        userDisplayText: displayText ?? `生成${title}`,
      });
    }
    if (mode === 'discuss') {
      return this.env.send(buildOutlineDiscussionRequest(title, hint, ''), references, {
        systemGenerated: true,
        userDisplayText: displayText ?? `讨论${title}`,
        preferredSkillNames: skills,
      });
    }
    if (mode === 'plan') {
      return this.startPlanInventory(id, { module: title, hint, initialRequest: '', references, clearDraft: true, displayText: displayText ?? `生成${title}` });
    }
    if (id) this.move(id, 'intent_analysis');
    return this.env.send(buildIntentAnalysisRequest(title, hint), references, {
      intentPhase: 'intent_analysis',
      systemGenerated: true,
      userDisplayText: displayText ?? `生成${title}`,
      preferredSkillNames: skills,
    });
  }

  async startPlanInventory(
    conversationId: string | null,
    p: { module: string; hint: string; initialRequest: string; references: OutlineReferenceToken[]; clearDraft: boolean; displayText: string },
  ): Promise<TurnResult> {
    if (conversationId) this.move(conversationId, 'collecting_requirements');
    return this.env.send(buildOutlinePlanRequest({ module: p.module, originalRequest: p.initialRequest, requestHint: p.hint }), p.references, {
      planPhase: 'element_check',
      planModule: p.module,
      systemGenerated: true,
      clearDraft: p.clearDraft,
      userDisplayText: p.displayText,
      preferredSkillNames: moduleSkillNames(p.module, p.hint),
    });
  }

  /** The requirement wizard's submit, per mode. */
  async submitRequirementWizard(form: NovelGenerationForm): Promise<TurnResult> {
    const id = this.conversation();
    const { mode } = this.env;
    const references = this.env.composerReferences();
    const summary = buildNovelGenerationRequest(form, '').summary;
    const skills = selectRequirementSkills(form);
    if (mode === 'discuss' || mode === 'plan') {
      const module = form.targets[0] ?? '完整新书规划';
      const requestText = buildNovelGenerationRequestText(form, { mode: 'standard' });
      const inspiration = form.inspiration.trim();
      if (id) this.remember(id, { title: module, hint: requestText, outputMode: this.moduleInfo(module).outputMode, originalRequest: inspiration, references, skillNames: skills });
      if (mode === 'plan') {
        return this.startPlanInventory(id, { module, hint: requestText, initialRequest: inspiration, references, clearDraft: true, displayText: summary });
      }
      return this.env.send(buildOutlineDiscussionRequest(module, requestText, inspiration), references, {
        systemGenerated: true,
        userDisplayText: summary,
        disableWriteTools: true,
        preferredSkillNames: skills,
      });
    }
    const fast = mode === 'fast';
    // The request names the static plan of the wizard's skills; the planner may replace it when the run starts.
    const text = fast ? buildNovelGenerationRequestText(form, { mode: 'fast' }) : buildMultiAgentOutlineRequest(form, wizardAgentPlan(form, skills), 'standard');
    return this.env.send(text, references, {
      intentPhase: 'generation',
      systemGenerated: true,
      disableWriteTools: true,
      preferredSkillNames: fast ? [] : skills,
      enableMultiAgent: !fast,
      novelGenerationRequest: buildNovelGenerationRequest(form, text),
    });
  }

  // --- intent results and next steps ---------------------------------------------------------

  /** Option "D" leaves the answer to the writer; any other sends its label as the scope. */
  async chooseIntentOption(option: { id: string; label: string; description?: string }): Promise<boolean> {
    if (option.id.trim().toUpperCase() === 'D') {
      this.env.focusComposer();
      return false;
    }
    const text = option.description ? `${option.label}：${option.description}` : option.label;
    return this.sendGenerationChoice(text);
  }

  /** Whether a conversation may start a run now, with the notice that says why not. */
  private admit(conversationId: string | null, busyText: string): conversationId is string {
    if (!conversationId) {
      this.env.info(NO_CONVERSATION);
      return false;
    }
    if (this.env.canStartRun(conversationId)) return true;
    this.env.info(this.env.isRunning(conversationId) ? busyText : THREE_TASKS);
    return false;
  }

  private async sendGenerationChoice(choice: string): Promise<boolean> {
    const id = this.conversation();
    if (!this.admit(id, BUSY_CHOICE)) return false;
    this.move(id, 'sufficiency_check');
    const context = this.moduleContext(id);
    const title = context?.title ?? DEFAULT_MODULE;
    const info = this.moduleInfo(title);
    const composer = this.env.composerReferences();
    const references = uniqueById([...(context?.references ?? []), ...composer]);
    const skills = context?.skillNames.length ? context.skillNames : moduleSkillNames(title, context?.hint ?? '');
    const request = buildOutlineGenerationRequest(title, context?.hint || info.hint, choice, context?.outputMode ?? info.outputMode, context?.originalRequest ?? '');
    const result = await this.env.send(request, references, {
      intentPhase: 'generation',
      systemGenerated: true,
      userMessageVisibility: 'internal',
      clearDraft: false,
      preferredSkillNames: skills,
    });
    if (result.sent && sameIds(composer, references)) this.env.clearComposerReferences();
    if (!result.sent) this.env.info(CHOICE_NOT_SENT);
    return result.sent;
  }

  async chooseNextStep(label: string, options: { generationContext?: boolean } = {}): Promise<boolean> {
    if (isOutlineGenerationIntent(label, { generationContext: options.generationContext })) return this.sendGenerationChoice(label);
    const id = this.conversation();
    if (!this.admit(id, BUSY_CHOICE)) return false;
    const composer = this.env.composerReferences();
    const result = await this.env.send(label, composer, {});
    if (result.sent && composer.length > 0) this.env.clearComposerReferences();
    if (!result.sent) this.env.info(CHOICE_NOT_SENT);
    return result.sent;
  }

  /** "继续生成" under a reply whose "clear" result was never acted on. */
  async continueIntentGeneration(userText: string, userReferences: OutlineReferenceToken[], result: IntentClarityResult): Promise<boolean> {
    const id = this.conversation();
    if (!id || !this.env.canStartRun(id)) return false;
    const title = result.module || detectRequestModule(userText)?.module || DEFAULT_MODULE;
    const info = this.moduleInfo(title);
    const skills = moduleSkillNames(title, userText);
    this.remember(id, { title, hint: userText, outputMode: info.outputMode, originalRequest: userText, references: userReferences, skillNames: skills, result });
    this.set(id, 'sufficiency_check');
    const sent = await this.env.send(buildOutlineGenerationRequest(title, userText, result.detectedScope, info.outputMode, userText), userReferences, {
      intentPhase: 'generation',
      systemGenerated: true,
      userMessageVisibility: 'internal',
      preferredSkillNames: skills,
    });
    return sent.sent;
  }

  // --- plan and discussion cards ------------------------------------------------------------------

  async submitPlanAnswers(messageId: string, protocol: OutlinePlanProtocol, answers: Array<{ key: string; label?: string; value: string }>): Promise<boolean> {
    const id = this.conversation();
    if (!this.admit(id, '当前会话正在生成，请等待生成完成后再补充信息。')) return false;
    this.env.markDecision(id, messageId, 'outlinePlanDecision', 'answered');
    const context = this.moduleContext(id);
    const module = protocol.module || context?.title || DEFAULT_MODULE;
    const result = await this.env.send(buildOutlinePlanAnswers({ module, answers, collected: protocol.elements }), context?.references ?? [], {
      planPhase: 'element_check',
      planModule: module,
      systemGenerated: true,
      userMessageVisibility: 'internal',
      clearDraft: false,
      preferredSkillNames: context?.skillNames ?? [],
    });
    return result.sent;
  }

  /** Confirms a ready plan, with the writer's edited text when there is one (blank sends nothing). */
  async confirmPlan(messageId: string, protocol: OutlinePlanProtocol, editedText?: string): Promise<boolean> {
    const id = this.conversation();
    if (!protocol.plan) return false;
    const planText = editedText === undefined ? formatOutlinePlan(protocol.plan) : editedText.trim();
    if (!planText) return false;
    if (!this.admit(id, '当前会话正在生成，请等待生成完成后再确认计划。')) return false;
    this.env.markDecision(id, messageId, 'outlinePlanDecision', 'confirmed');
    this.set(id, 'idle');
    const context = this.moduleContext(id);
    const module = protocol.module || context?.title || DEFAULT_MODULE;
    const result = await this.env.send(buildOutlinePlanConfirmed({ module, elements: protocol.elements, planText }), context?.references ?? [], {
      intentPhase: 'generation',
      systemGenerated: true,
      userMessageVisibility: 'internal',
      enableMultiAgent: protocol.plan.files.length > 1,
      preferredSkillNames: context?.skillNames.length ? context.skillNames : moduleSkillNames(module, context?.hint ?? ''),
    });
    return result.sent;
  }

  cancelPlan(messageId: string): boolean {
    const id = this.conversation();
    if (!id) return false;
    this.env.markDecision(id, messageId, 'outlinePlanDecision', 'cancelled');
    this.set(id, 'idle');
    return false;
  }

  async submitDiscussAnswers(messageId: string, protocol: OutlineDiscussProtocol, answers: Array<{ id: string; question: string; value: string }>): Promise<boolean> {
    const id = this.conversation();
    if (!this.admit(id, '当前会话正在生成，请等待生成完成后再拍板。')) return false;
    this.env.markDecision(id, messageId, 'outlineDiscussDecision', 'answered');
    const context = this.moduleContext(id);
    const module = protocol.module || context?.title || DEFAULT_MODULE;
    const result = await this.env.send(buildOutlineDiscussAnswers({ module, answers, agreed: protocol.agreed }), context?.references ?? [], {
      systemGenerated: true,
      userMessageVisibility: 'internal',
      clearDraft: false,
      preferredSkillNames: context?.skillNames ?? [],
    });
    return result.sent;
  }

  async confirmDiscussion(messageId: string, protocol: OutlineDiscussProtocol): Promise<boolean> {
    const id = this.conversation();
    if (!this.admit(id, '当前会话正在生成，请等待生成完成后再确认定稿。')) return false;
    this.env.markDecision(id, messageId, 'outlineDiscussDecision', 'confirmed');
    this.set(id, 'idle');
    const context = this.moduleContext(id);
    const module = protocol.module || context?.title || DEFAULT_MODULE;
    const result = await this.env.send(buildOutlineDiscussFinalization({ module, judgment: protocol.judgment, agreed: protocol.agreed }), context?.references ?? [], {
      intentPhase: 'generation',
      systemGenerated: true,
      userMessageVisibility: 'internal',
      preferredSkillNames: context?.skillNames ?? [],
    });
    return result.sent;
  }
}

/** The sub-agents a wizard request names: the static plan of its skills, at most three at a time. */
function wizardAgentPlan(form: NovelGenerationForm, skills: readonly string[]): SubAgentPlanEntry[] {
  const taskPrompt = buildNovelGenerationRequestText(form, { mode: 'standard' });
  return planOutlineAgentsStatic({ preferredSkills: skills, taskPrompt, maxConcurrency: 3 }).map((t) => ({ name: t.name, kind: t.kind, skills: t.skillNames }));
}
