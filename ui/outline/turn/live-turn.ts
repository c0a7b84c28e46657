// The outline turn as the open project runs it: settings from the workspace store, the agent
// executor (Codex configurations go to the Codex executor inside it), the project's skills and soul
// document, the Context Hub's "ai-outline" surface, web research, Markdown repair, save detection,
// learning and the shell's notices. The panel reaches it through the functions at the end.
import { AgentExecutor } from '../../agent/agent-executor';
import { buildAgentConfig } from '../../agent/register-tools';
import { modelSupportsTools } from '../../agent/tool-registry';
import { getContextHub } from '../../context/hub/context-hub';
import { buildConfigForModelRef, isConfigUsable, resolveRoleModel } from '../../llm/model-resolver';
import { streamChat } from '../../llm/llm-client';
import type { LlmConfig, ProviderConfig } from '../../llm/types';
import { readSoulDoc } from '../../project/profiles/soul-doc';
import { enabledWritingSkills, loadWritingSkillLibrary, resolveLinkedSkills } from '../../project/skills/writing-library';
import { normalizeOutlineWorkflowMode } from '../../project/workspace-settings';
import { useWikiStore } from '../../project/wiki-store';
import { workspaceServices } from '../../project/workspace-services';
import { HabitLearner, recordRuleFeedback } from '../../chat/habit-learning';
import { runRequestDiagnostics } from '../../chat/request-usage';
import { repairMarkdownWithModel, repairOutlineMarkdown } from '../markdown-repair';
import { useOutlineChatStore } from '../outline-chat-store';
import { exportOutlineConversations } from '../outline-history';
import { showOperationNotice, showSaveFailure } from '../outline-notices';
import { extractCharacterDrafts } from '../biographies';
import { chapterBatchFlow, chapterProblems, completeOutlineDocument, loadOutlineDocuments, volumeProblems } from '../outline-documents';
import { detectSaveableOutline, RepairCounters } from '../save-detection';
import { useOutlineSaveQueue } from '../save-queue';
import { formatWebResearch, runOutlineWebResearch } from '../web-research';
import type { OutlineReferenceToken } from '../outline-chat-types';
import type { OutlineTurnOptions, TurnResult } from '../workflow-routing';
import { OutlineTurnRunner, type TurnWorkflow } from './outline-turn';
import type { OutlinePreparation, OutlineTurnDeps, OutlineTurnSettings } from './turn-deps';

/** The writing role's model, with the outline model the writer chose applied. */
export function outlineModel(): { llm: LlmConfig | null; usable: boolean } {
  const s = useWikiStore.getState();
  const providers = s.providerConfigs as unknown as Record<string, ProviderConfig>;
  const base = resolveRoleModel(s.llmConfig as unknown as LlmConfig, s.novelConfig as never, 'writing');
  const chosen = s.aiOutlineModel.trim();
  const llm = chosen ? buildConfigForModelRef(chosen, base, providers) : base;
  if (!llm.model) return { llm: null, usable: false };
  return { llm, usable: isConfigUsable(llm, providers) };
}

function currentSettings(): OutlineTurnSettings {
  const s = useWikiStore.getState();
  const { llm, usable } = outlineModel();
  void loadOutlineDocuments(s.project?.path ?? null);
  return {
    projectPath: s.project?.path ?? null,
    projectName: s.project?.name ?? null,
    mode: normalizeOutlineWorkflowMode(s.outlineWorkflowMode),
    llm,
    usable,
    reasoningDepth: s.aiOutlineReasoningDepth,
  };
}

async function callText(llm: LlmConfig, system: string, user: string, options: Parameters<typeof streamChat>[4], signal?: AbortSignal): Promise<string> {
  let text = '';
  let failure: Error | null = null;
  await streamChat(
    llm,
    [
      { role: 'system', content: system },
      { role: 'user', content: user },
    ],
    { onToken: (t) => (text += t), onDone: () => undefined, onError: (e) => (failure = e) },
    signal,
    options,
  );
  if (failure) throw failure;
  return text;
}

const habitLearner = new HabitLearner({
  extractor: (system, user, llm) => callText(llm as LlmConfig, system, user, { temperature: 0.1, max_tokens: 1200, skipUserMemory: true }),
});

/**
 * The hub's layers as soon as they are made: what the preparation stores (the manifest of every file
 * version is the slow write on a long novel) is written once the model has begun to answer, and the
 * snapshots, which name those stores, after them.
 */
export async function prepareContext(request: Parameters<NonNullable<OutlineTurnDeps['prepareContext']>>[0]): Promise<OutlinePreparation | null> {
  const hub = getContextHub(request.projectPath);
  let afterRequest!: () => void;
  const answered = new Promise<void>((resolve) => (afterRequest = resolve));
  const composed = await hub
    .compose(
      {
        projectPath: request.projectPath,
        surface: 'ai-outline',
        sessionId: request.sessionId,
        task: request.task,
        intent: request.intent,
        references: request.references,
        messages: request.history,
        existingSummary: request.existingSummary,
        tokenBudget: request.tokenBudget,
        maxContextSize: request.maxContextSize,
        forceRefresh: request.forceRefresh,
      },
      { storeAfter: answered },
    )
    .catch((err: unknown) => {
      afterRequest();
      throw err;
    });
  if (!composed) {
    afterRequest();
    return null;
  }
  const settled = composed.result;
  const save = async (id: string, extra?: Record<string, unknown>) => {
    const result = await settled;
    return result ? hub.saveSnapshot(id, extra ? { ...result, stats: { ...result.stats, ...extra } } : result) : null;
  };
  return {
    stableCore: composed.stableCore,
    sessionSummary: composed.sessionSummary,
    dynamicContext: composed.dynamicContext,
    stableTokens: composed.stableTokens,
    summaryTokens: composed.summaryTokens,
    dynamicTokens: composed.dynamicTokens,
    dependencyFingerprint: composed.dependencyStamp?.fingerprint,
    contextPack: composed.contextPack,
    readFile: composed.readFile,
    afterRequest,
    saveSnapshot: (id) => save(id),
    // The writing chat's reading of a run, so the usage panel finds its cache figures under the
    // names it reads.
    saveUsageSnapshot: (id, record) => save(id, { requestDiagnostics: { ...runRequestDiagnostics(record), memoryDecision: record.userMemoryDecision ?? null } }),
  };
}

/** The writing chat's conversations, through the service the writing area registers (none without it). */
export function writingChatConversations(): Array<{ id: string; title: string; messages: Array<{ role: string; content: string }> }> {
  return workspaceServices().chatTranscripts?.() ?? [];
}

const repairs = new RepairCounters();
let runner: OutlineTurnRunner | null = null;

function sourceHint(conversationId: string): string {
  const conversation = useOutlineChatStore.getState().conversations.find((c) => c.id === conversationId);
  const remembered = runner?.workflow.moduleContext(conversationId);
  const lastUser = [...(conversation?.messages ?? [])].reverse().find((m) => m.role === 'user' && m.visibility !== 'internal');
  return [remembered?.originalRequest, remembered?.title, lastUser?.content, conversation?.title].filter((x) => !!x && x.trim()).join('\n');
}

/**
 * A system-generated turn asked for while the reply that asked is still finishing: the run must
 * end first, or the conversation would refuse the turn as busy and nothing would happen.
 */
function sendAfterRun(conversationId: string, prompt: string, display: string): void {
  setTimeout(() => void runner?.send(prompt, [], { conversationId, clearDraft: false, intentPhase: 'generation', systemGenerated: true, userDisplayText: display }), 0);
}

/** The chapter batch series: each next batch is an internal, system-generated turn. */
function batches() {
  return chapterBatchFlow({
    projectPath: () => useWikiStore.getState().project?.path ?? null,
    sendInternal: (conversationId, prompt, display) => sendAfterRun(conversationId, prompt, display),
    saveFailure: showSaveFailure,
    enqueue: (item) => useOutlineSaveQueue.getState().enqueue(item),
  });
}

function turnDeps(): OutlineTurnDeps {
  return {
    runner: new AgentExecutor(),
    settings: currentSettings,
    buildAgentConfig,
    supportsTools: (llm) => modelSupportsTools(llm.model, llm.provider) && llm.functionCallingEnabled !== false,
    loadSkills: async (projectPath) => {
      const skills = enabledWritingSkills(await resolveLinkedSkills(await loadWritingSkillLibrary(projectPath), projectPath));
      return skills.map((s) => ({ id: s.id, name: s.name, description: s.description, kind: s.kind, stages: s.stages, content: s.content, priority: s.priority, tags: s.tags }));
    },
    loadSoul: (projectPath) => readSoulDoc(projectPath),
    prepareContext,
    webResearch: async (text) => formatWebResearch(await runOutlineWebResearch(text, useWikiStore.getState().searchApiConfig as never, 5, 4)),
    repairMarkdown: (text, llm, onFailure, signal) =>
      repairOutlineMarkdown(text, {
        repairWithModel: (content, maxTokens) => repairMarkdownWithModel({ content, config: llm, signal, maxTokens }),
        onFailure,
      }),
    detectSave: (conversationId, reply, isCurrent) =>
      detectSaveableOutline(conversationId, reply, {
        isCurrent,
        saveFailure: showSaveFailure,
        operationNotice: showOperationNotice,
        enqueue: (item) => useOutlineSaveQueue.getState().enqueue(item),
        enqueueCharacterAndOutline: (character, normal) => useOutlineSaveQueue.getState().enqueueCharacterAndOutline(character, normal),
        sourceHint: sourceHint(conversationId),
        repairs,
        startRepairTurn: (_kind, prompt, display) => sendAfterRun(conversationId, prompt, display),
        complete: completeOutlineDocument,
        validateVolume: volumeProblems,
        validateChapter: (reply) => chapterProblems(reply),
        takeChapterBatch: (reply) => batches().handleReply(conversationId, reply),
        extractCharacterDrafts,
      }),
    chapterBatchContinuation: (conversationId) => batches().continuation(conversationId),
    learnUserMemory: ({ message, llm, projectPath, conversationId }) => {
      habitLearner.schedule({ message, llmConfig: llm, surface: 'ai-outline', projectKey: projectPath, sessionKey: conversationId });
    },
    negativeFeedback: () => void recordRuleFeedback('negative'),
    searchApiConfig: () => useWikiStore.getState().searchApiConfig,
    chatConversations: writingChatConversations,
    outlineConversations: () => exportOutlineConversations(useOutlineChatStore.getState().conversations),
    notify: (kind, message, options) => workspaceServices().notify?.(kind, message, options),
  };
}

export function outlineTurnRunner(): OutlineTurnRunner {
  runner ??= new OutlineTurnRunner(turnDeps());
  return runner;
}

export function sendOutlineMessage(text: string, references: OutlineReferenceToken[] = [], options: OutlineTurnOptions = {}): Promise<TurnResult> {
  return outlineTurnRunner().send(text, references, options);
}

export function regenerateOutlineReply(messageIndex: number): Promise<void> {
  return outlineTurnRunner().regenerate(messageIndex);
}

export function stopOutlineRun(): void {
  outlineTurnRunner().stop();
}

/** The panel's routes: the composer's submit, module requests, the wizard and the card actions. */
export function outlineWorkflow(): TurnWorkflow {
  return outlineTurnRunner().workflow;
}

/** The panel opened again: every conversation starts at "idle" and forgets its module. */
export function resetOutlineWorkflow(): void {
  outlineTurnRunner().workflow.reset();
  repairs.clear();
}

export function requestOutlineRefresh(): void {
  outlineTurnRunner().requestRefresh();
}
