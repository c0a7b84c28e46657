// The chat turn as the open project runs it: the settings read from the workspace store, the
// project's skills, the agent's tools, the model calls, notices and desktop notifications. The
// panel reaches it through the services table (`sendChatMessage`).
import { useEffect, useMemo, useState } from 'react';
import { AgentExecutor } from '../../../agent/agent-executor';
import { registerAgentTools } from '../../../agent/register-tools';
import { EntryIndex } from '../../../agent/resolve-entry';
import { projectFolders, type AgentToolOptions } from '../../../agent/tool-options';
import { modelSupportsTools, ToolRegistry } from '../../../agent/tool-registry';
import { resolveByWorkflowMode, streamChat, withReasoningOff, type ChatMessage as LlmMessage, type LlmConfig } from '../../../llm';
import { isPermissionGranted, requestPermission, sendNotification } from '../../../platform/notification';
import { transportKind } from '../../../platform';
import { loadDeAiSkillConfig, loadDeAiSkillForUse, listEnabledDeAiSkills, deAiSkillToWritingSkill, type DeAiSkillConfig } from '../../../project/skills/de-ai-library';
import { enabledWritingSkills, loadWritingSkillLibrary, resolveLinkedSkills } from '../../../project/skills/writing-library';
import type { WritingSkill } from '../../../project/skills/writing-skill';
import { applyReasoningDepth } from '../../../project/workspace-settings';
import { useWikiStore } from '../../../project/wiki-store';
import { workspaceServices, type ChatSendRequest } from '../../../project/workspace-services';
import { refreshProjectState } from '../../../project/file-tree-refresh';
import { deAiSkillText } from '../../rewrite/de-ai-text';
import { chapterWorkflowForAgent } from '../../chapter-workflow';
import { startPostWriteChecks } from '../../chapter-workflow/post-write';
import { useChatStore } from '../chat-store';
import { HabitLearner } from '../../../chat/habit-learning';
import { ChatTurnRunner, type ContextPreparation, type ContextStepRequest, type TurnAgentSetup, type TurnDeps, type TurnSettings } from './send-turn';
import { normalizeWorkflowMode, turnSkillOf, type TurnSkill } from './select-skills';
import { InputsMemo } from './setup-memo';
import type { ChainDeps, ContextPack } from './pre-turn-chain';
import { applyRouteRules, buildContextPack, contextPackToPrompt, getContextHub, loadBoundFramework, loadClassificationConfig, resolveRouteRule, type ContextHubPrepareRequest, type ContextPack as EnginePack, type DataSourceCategory } from '../../../context';

const CHAT_DISABLED_TOOLS = ['write_chapter', 'write_outline_node', 'write_memory'];

export interface ChatSkills {
  deAiConfig: DeAiSkillConfig | null;
  writingSkills: WritingSkill[];
}

let skillCache: { key: string; load: Promise<ChatSkills> } | null = null;
/** The last skills loaded, with their content's text: a load that finds the same content hands on the same object. */
let lastSkills: { project: string; text: string; skills: ChatSkills } | null = null;

/**
 * The project's de-AI configuration and enabled writing skills, loaded once per project and data
 * version. Every turn's file refresh moves the data version; a load that finds what the last one
 * found gives back that very object, so what is built from the skills (the turn's agent setup) is
 * kept instead of built again for each turn.
 */
export function loadChatSkills(projectPath: string, dataVersion: number): Promise<ChatSkills> {
  const key = `${projectPath}\u0000${dataVersion}`;
  if (skillCache?.key === key) return skillCache.load;
  const load = Promise.all([
    loadDeAiSkillConfig(projectPath).catch(() => null),
    loadWritingSkillLibrary(projectPath)
      .then((lib) => resolveLinkedSkills(lib, projectPath))
      .then(enabledWritingSkills)
      .catch(() => [] as WritingSkill[]),
  ]).then(([deAiConfig, writingSkills]) => {
    const skills: ChatSkills = { deAiConfig, writingSkills };
    const text = JSON.stringify(skills);
    if (lastSkills?.project === projectPath && lastSkills.text === text) return lastSkills.skills;
    lastSkills = { project: projectPath, text, skills };
    return skills;
  });
  skillCache = { key, load };
  return load;
}

/**
 * Loads the open project's skills again whenever its data version changes, so that a send finds
 * them loaded for the version it asks for instead of reading them before its request. Returns the
 * unsubscribe.
 */
export function keepChatSkillsLoaded(): () => void {
  const load = (s: { project: { path: string } | null; dataVersion: number }) => {
    if (s.project?.path) void loadChatSkills(s.project.path, s.dataVersion);
  };
  load(useWikiStore.getState());
  return useWikiStore.subscribe((s, prev) => {
    if (s.dataVersion !== prev.dataVersion || s.project?.path !== prev.project?.path) load(s);
  });
}

let frameworkCache: { key: string; title: Promise<string | null> } | null = null;

/**
 * The title of the project's bound story framework, read again whenever the project, the novel mode
 * or the binding version changes; an unreadable binding counts as none.
 */
export function boundFrameworkTitle(projectPath: string | null, novelMode: boolean, bindingVersion: number): Promise<string | null> {
  if (!projectPath) return Promise.resolve(null);
  const key = `${projectPath}\u0000${novelMode}\u0000${bindingVersion}`;
  if (frameworkCache?.key === key) return frameworkCache.title;
  const title = loadBoundFramework(projectPath).then(
    (bound) => bound?.framework.title.trim() || null,
    () => null,
  );
  frameworkCache = { key, title };
  return title;
}

function currentBoundFrameworkTitle(): Promise<string | null> {
  const s = useWikiStore.getState();
  return boundFrameworkTitle(s.project?.path ?? null, s.novelMode, s.bindingVersion);
}

export function schedulingModel(): LlmConfig {
  const s = useWikiStore.getState();
  const base = resolveByWorkflowMode(s.llmConfig as unknown as LlmConfig, s.novelConfig as never, normalizeWorkflowMode(s.aiWorkflowMode));
  return applyReasoningDepth(base as LlmConfig & { reasoning?: Record<string, unknown> }, s.aiChatReasoningDepth) as LlmConfig;
}

function chapterWritingModel(): LlmConfig {
  const s = useWikiStore.getState();
  return applyReasoningDepth(resolveByWorkflowMode(s.llmConfig as unknown as LlmConfig, s.novelConfig as never, 'fast') as LlmConfig & { reasoning?: Record<string, unknown> }, s.aiChatReasoningDepth) as LlmConfig;
}

export function chatSupportsTools(config: LlmConfig): boolean {
  return modelSupportsTools(config.model, config.provider) && config.functionCallingEnabled !== false;
}

function currentSettings(): TurnSettings {
  const s = useWikiStore.getState();
  const llm = schedulingModel();
  const novel = s.novelConfig as unknown as { writingWebSearchEnabled?: boolean };
  return {
    projectPath: s.project?.path ?? null,
    projectName: s.project?.name ?? null,
    novelMode: s.novelMode,
    ingestMode: useChatStore.getState().mode === 'ingest',
    workflowMode: normalizeWorkflowMode(s.aiWorkflowMode),
    planExecuteEnabled: s.planExecuteEnabled,
    chatEditModeEnabled: s.chatEditModeEnabled,
    writingWebSearchEnabled: novel.writingWebSearchEnabled !== false,
    selectedFile: s.selectedFile,
    schedulingModel: llm.model ? llm : null,
    supportsTools: chatSupportsTools(llm),
  };
}

function availableSkills(skills: ChatSkills): TurnSkill[] {
  const deAi = skills.deAiConfig ? listEnabledDeAiSkills(skills.deAiConfig).map(deAiSkillToWritingSkill) : [];
  const seen = new Set<string>();
  const out: TurnSkill[] = [];
  for (const s of [...skills.writingSkills, ...deAi]) {
    if (seen.has(s.id)) continue;
    seen.add(s.id);
    out.push(turnSkillOf(s));
  }
  return out;
}

/** What a turn's tools are built from that stays the same from turn to turn until the project, its skills or a setting changes. */
interface SetupBase {
  availableSkills: TurnSkill[];
  options: AgentToolOptions;
  /** The tools' names, registered once for the base on first ask: the pre-turn chain reads nothing else of them. */
  toolNames?: Array<{ name: string }>;
}

function toolNamesOf(base: SetupBase): Array<{ name: string }> {
  if (!base.toolNames) {
    const registry = new ToolRegistry();
    registerAgentTools(registry, { ...base.options, listAhead: false });
    base.toolNames = registry.list().map((t) => ({ name: t.name }));
  }
  return base.toolNames;
}

const setupBase = new InputsMemo<[project: string, skills: ChatSkills, models: string, workflowMode: string, novelMode: boolean], SetupBase>();

function buildSetupBase(project: string, skills: ChatSkills, llm: LlmConfig, chapterLlm: LlmConfig, workflowMode: string, novelMode: boolean): SetupBase {
  const skillConfig = skills.deAiConfig ? { skills: listEnabledDeAiSkills(skills.deAiConfig).map((k) => ({ id: k.id, name: k.name, content: k.content })) } : null;
  const userSkills = skills.writingSkills.map((k) => ({ id: k.id, name: k.name, content: k.content }));
  return {
    availableSkills: availableSkills(skills),
    options: {
      wikiPath: `${project.replace(/\/+$/, '')}/wiki`,
      projectPath: project,
      disabledTools: CHAT_DISABLED_TOOLS,
      getChatConversations: () => {
        const chat = useChatStore.getState();
        return chat.conversations.map((c) => ({ id: c.id, title: c.title, messages: chat.messages.filter((m) => m.conversationId === c.id).map((m) => ({ role: m.role, content: m.content })) }));
      },
      getSkillConfig: () => skillConfig,
      getUserSkills: () => userSkills,
      getSearchApiConfig: () => useWikiStore.getState().searchApiConfig as never,
      llmConfig: llm,
      chapterWritingLlmConfig: chapterLlm,
      aiWorkflowMode: workflowMode,
      draftMode: novelMode,
      maxContextSize: Number(llm.maxContextSize) || undefined,
      runDeepChapterGeneration: chapterWorkflowForAgent(),
    },
  };
}

/**
 * The chat's agent setup for one turn. What it is built from is kept between turns (the models by
 * their content, so a setting changed in place still rebuilds it); each turn has its own folder scans.
 * A turn hands in the scheduling model of its settings, which is not resolved a second time; in fast
 * mode the chapter workflow's model is that same resolution.
 */
export async function agentSetup(turnModel?: LlmConfig): Promise<TurnAgentSetup | null> {
  const s = useWikiStore.getState();
  const project = s.project?.path;
  if (!project) return null;
  const skills = await loadChatSkills(project, s.dataVersion);
  const now = useWikiStore.getState();
  const mode = normalizeWorkflowMode(now.aiWorkflowMode);
  const llm = turnModel ?? schedulingModel();
  // The turn's model was resolved from the settings as they stood when the setup was asked for.
  const chapterLlm = normalizeWorkflowMode((turnModel ? s : now).aiWorkflowMode) === 'fast' ? llm : chapterWritingModel();
  const base = setupBase.get([project, skills, JSON.stringify([llm, chapterLlm]), mode, now.novelMode], () => buildSetupBase(project, skills, llm, chapterLlm, mode, now.novelMode));
  const entryIndex = new EntryIndex();
  return {
    availableSkills: base.availableSkills,
    toolNames: () => toolNamesOf(base),
    listChaptersAhead: () => entryIndex.listAhead(projectFolders(base.options.wikiPath).chapters),
    registerTools: (registry, extra) =>
      registerAgentTools(registry, {
        ...base.options,
        entryIndex,
        readTextFile: extra.readTextFile,
        listAhead: extra.listAhead,
        readToolsOnly: extra.readToolsOnly,
        getPlanBlueprint: extra.getPlanBlueprint,
        getSelectedSkillsPrompt: extra.getSelectedSkillsPrompt,
      }),
    deAiSkill: async (conversationId) => {
      const conv = useChatStore.getState().conversations.find((c) => c.id === conversationId);
      const loaded = await loadDeAiSkillForUse(project, conv?.selectedDeAiSkillId ?? null);
      return { content: loaded.skill?.content ?? null, warning: loaded.warning || undefined };
    },
  };
}

/**
 * The project's Context Hub prepares the turn; its snapshot is kept under the reply's id. The
 * request goes out with the hub's layers while the values it stores are still being written: the
 * snapshot and the statistics wait for those writes, so they say what was really kept.
 */
async function prepareContext(request: ContextStepRequest): Promise<ContextPreparation | null> {
  const hub = getContextHub(request.projectPath);
  const summary = request.contextSummary as { text?: string; dependencyFingerprint?: string } | undefined;
  // What the hub stores for the turn is written once the model has begun to answer (or the turn
  // ended): those writes would otherwise share the page's time with the request.
  let afterRequest!: () => void;
  const answered = new Promise<void>((resolve) => (afterRequest = resolve));
  const prepareRequest: ContextHubPrepareRequest = {
    projectPath: request.projectPath,
    surface: 'ai-chat',
    sessionId: request.sessionId,
    task: request.task,
    intent: request.intent,
    chapterNumber: request.chapterNumber,
    references: request.references,
    existingSummary: summary?.text ? { ...summary, text: summary.text } : null,
    maxContextSize: request.maxContextSize,
    messages: request.history,
  };
  const composed = await hub.compose(prepareRequest, { storeAfter: answered });
  if (!composed) {
    afterRequest();
    return null;
  }
  const settled = composed.result;
  // The snapshot is a record of the turn: it is written after the request, with the stores it names.
  const snapshot = settled
    .then((result) => (result ? hub.saveSnapshot(request.assistantMessageId, result) : undefined))
    .catch((err) => {
      console.error('上下文快照保存失败，继续生成：', err);
      return undefined;
    });
  return {
    contextPack: composed.contextPack as unknown as ContextPack,
    stableCore: composed.stableCore,
    sessionSummary: composed.sessionSummary,
    dynamicContext: composed.dynamicContext,
    stableTokens: composed.stableTokens,
    summaryTokens: composed.summaryTokens,
    dynamicTokens: composed.dynamicTokens,
    stats: settled.then((result) => result?.stats),
    dependencyFingerprint: composed.dependencyStamp.fingerprint,
    snapshot,
    readFile: composed.readFile,
    afterRequest,
    saveUsageSnapshot: async (stats) => {
      const result = await settled;
      return result ? hub.saveSnapshot(request.assistantMessageId, { ...result, stats: { ...result.stats, ...stats } }) : undefined;
    },
  };
}

/** The classification routes of the project, loaded once per turn for both steps that need them. */
function chainDeps(): ChainDeps {
  let loaded: ReturnType<typeof loadClassificationConfig> | null = null;
  const load = (projectPath: string) => (loaded ??= loadClassificationConfig(projectPath));
  let project = '';
  return {
    loadClassificationConfig: async (projectPath) => {
      project = projectPath;
      const c = await load(projectPath);
      return {
        routeSource: c.source,
        fallbackReason: c.fallbackReason,
        version: { upToDate: c.versionInfo.upToDate, currentVersion: c.versionInfo.currentVersion, latestVersion: c.versionInfo.latestVersion, needsUpgrade: c.versionInfo.needsUpgrade },
        categoriesFor: (intent) => {
          const r = resolveRouteRule(c.config, intent);
          return { required: [...r.required], optional: [...r.optional] };
        },
      };
    },
    applyRouteRules: async (pack, intent) => {
      const c = await load(project);
      return applyRouteRules(pack, resolveRouteRule(c.config, intent));
    },
  };
}

/** One model call answering its text; a model error is raised. */
export async function callModelText(llm: LlmConfig, messages: LlmMessage[], options: Parameters<typeof streamChat>[4]): Promise<string> {
  let text = '';
  let failure: Error | null = null;
  await streamChat(llm, messages, { onToken: (t) => (text += t), onDone: () => undefined, onError: (e) => (failure = e) }, undefined, options);
  if (failure) throw failure;
  return text;
}

/** The plan dialog's model: the chat's model with reasoning off, or null when none is ready. */
export function planModelCall(): ((prompt: string) => Promise<string>) | null {
  const llm = schedulingModel();
  if (!llm.model) return null;
  return (prompt) => callModelText(llm, [{ role: 'user', content: prompt }], withReasoningOff({}));
}

const habitLearner = new HabitLearner({
  extractor: (system, user, llm) =>
    callModelText(
      llm as LlmConfig,
      [
        { role: 'system', content: system },
        { role: 'user', content: user },
      ],
      { temperature: 0.1, max_tokens: 1200, skipUserMemory: true },
    ),
});

function turnDeps(): TurnDeps {
  return {
    runner: new AgentExecutor(),
    settings: currentSettings,
    boundFrameworkTitle: currentBoundFrameworkTitle,
    openStorySimulation: async (preset) => workspaceServices().openStorySimulation?.(preset),
    agentSetup,
    prepareContext,
    chainDeps,
    buildNovelContextPack: async (r) => (await buildContextPack(r.projectPath, r.userMessage, r.chapterNumber, r.categories ? { categories: r.categories as DataSourceCategory[] } : {})) as unknown as ContextPack,
    renderContextPack: (pack, budget) => contextPackToPrompt(pack as unknown as EnginePack, budget),
    kzQuaiText: () => deAiSkillText(),
    toast: (kind, message, options) => workspaceServices().notify?.(kind, message, options),
    notifier: {
      isDesktop: () => transportKind() === 'desktop',
      ensurePermission: async () => (await isPermissionGranted()) || (await requestPermission()) === 'granted',
      // The sound names of the original platforms mean nothing to the Linux notification service.
      send: (title, body) => sendNotification({ title, body }),
    },
    habitLearner,
    postWriteChecks: (request) => void startPostWriteChecks(request),
    onAfterDone: () => {
      const p = useWikiStore.getState().project?.path;
      if (p) void refreshProjectState(p).catch(() => undefined);
    },
  };
}

let runner: ChatTurnRunner | null = null;

export function chatTurnRunner(): ChatTurnRunner {
  runner ??= new ChatTurnRunner(turnDeps());
  return runner;
}

export function sendChatMessage(request: ChatSendRequest): Promise<void> {
  return chatTurnRunner().send(request.text, request.references, request.shownText, request.planBlueprint, request.conversationId, request.options ?? {}, request.explicitConversation ?? false);
}

export function stopChatRun(): void {
  chatTurnRunner().stop();
}

/** The panel's agent configuration: whether the scheduling model can use tools and the project's loaded skills. */
export function useChatAgentConfig() {
  const project = useWikiStore((s) => s.project?.path ?? null);
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const model = useWikiStore((s) => [s.llmConfig, s.providerConfigs, s.aiChatModel, s.aiWorkflowMode, s.aiChatReasoningDepth, s.novelConfig]);
  const [skills, setSkills] = useState<ChatSkills | null>(null);
  useEffect(() => {
    let live = true;
    setSkills(null);
    if (project) void loadChatSkills(project, dataVersion).then((s) => live && setSkills(s));
    return () => {
      live = false;
    };
  }, [project, dataVersion]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const llm = useMemo(() => schedulingModel(), model);
  const supportsTools = chatSupportsTools(llm);
  return { config: supportsTools && project && skills ? llm : null, supportsTools, skillConfigLoaded: skills !== null, skillConfig: skills?.deAiConfig ?? null, writingSkills: skills?.writingSkills ?? [] };
}
