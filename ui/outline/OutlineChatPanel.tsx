// The outline agent's panel: the header of outline conversations, the message list with its cards,
// and the composer with the mode, module, reasoning-depth and model controls. Turns run through the
// outline turn; the panel keeps the composer, the model choice and the list's following of the stream.
import { takeOutlineWizardRequest, useOutlineWizardRequest } from './wizard-request';
import { LatestButton } from '../chat/LatestButton';
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { ChatEmptyState } from '../chat/ChatEmptyState';
import type { ReferenceToken } from '../chat/chat-types';
import { Composer, focusComposer } from '../chat/Composer';
import { ContextRing } from '../chat/ContextRing';
import { historyForSummary, liveContextUsage, type ContextUsage } from '../chat/context-usage';
import { useListScrolling } from '../chat/list-scrolling';
import { ReferencePicker } from '../chat/ReferencePicker';
import { chapterReferences, conversationReferences, deductionReferences, memoryReferences, outlineReferences, type ReferenceProvider } from '../chat/reference-providers';
import { skillReferences } from '../chat/skill-references';
import { getContextHub } from '../context';
import { backgroundTask } from '../lib/background-task';
import { hasAnyModel } from '../llm/model-resolver';
import { useOutlineTaskStore } from '../memory/outline-tasks';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import { ChatModelSelector } from '../project/ChatModelSelector';
import { refreshProjectState } from '../project/file-tree-refresh';
import { useWikiStore } from '../project/wiki-store';
import { normalizeOutlineWorkflowMode } from '../project/workspace-settings';
import { subscribeWorkspaceServices, workspaceServices } from '../project/workspace-services';
import { buildOutlineAgentSystemPrompt } from './agent-prompt';
import { OutlineChatHeader } from './OutlineChatHeader';
import { chooseOutlineModel, OutlineDepthSelector, OutlineModeMenu, OutlineModuleMenu } from './OutlineComposerControls';
import { OutlineMessageView, type OutlineMessageHandlers } from './OutlineMessageView';
import { OutlineRequirementWizard } from './OutlineRequirementWizard';
import { OutlineSaveDialogHost } from './OutlineSaveDialogHost';
import { useOutlineChatStore } from './outline-chat-store';
import type { OutlineMessage, OutlineReferenceToken } from './outline-chat-types';
import { loadOutlineDocuments } from './outline-documents';
import { isInternalOutlineMessage } from './outline-history';
import { showOperationNotice } from './outline-notices';
import { composerGate, effectiveOutlineModel, MODEL_FALLBACK_NOTICE, NO_MODEL_HINT } from './panel-rules';
import { saveOutlineAsFile } from './save-detection';
import { useOutlineSaveQueue } from './save-queue';
import { outlineModel, outlineWorkflow, regenerateOutlineReply, resetOutlineWorkflow, resumeMultiAgentRun, setOutlineComposer, stopOutlineRun, useOutlineTurnStore } from './turn';
import { confirmToolWrite, rejectToolWrite } from './tool-approvals';
import { BUSY_CHOICE } from './workflow-routing';
import './outline.css';

const NO_MESSAGES: OutlineMessage[] = [];
const SETTLE_DELAYS = [100, 300, 600, 1000, 1500] as const;
const DEFAULT_WINDOW_TOKENS = 128_000;

/** Stored outline models already announced as gone, so the notice shows once. */
const announcedFallbacks = new Set<string>();

export function resetOutlineModelNotices(): void {
  announcedFallbacks.clear();
}

function asComposerToken(t: OutlineReferenceToken): ReferenceToken {
  return { ...t, displayTitle: t.displayTitle ?? t.title } as ReferenceToken;
}

function mergeTokens(current: ReferenceToken[], more: ReferenceToken[]): ReferenceToken[] {
  const seen = new Set(current.map((t) => t.id));
  return [...current, ...more.filter((t) => !seen.has(t.id))];
}

/** The stored outline model when a provider still offers it, else a usable default, written back
 * to the settings and to the active conversation; a gone model is announced once. */
function useOutlineModelChoice(activeId: string | null): { ref: string; anyModel: boolean } {
  const stored = useWikiStore((s) => s.aiOutlineModel);
  const chat = useWikiStore((s) => s.aiChatModel);
  const globalDefault = useWikiStore((s) => s.defaultLlmModel);
  const novelConfig = useWikiStore((s) => s.novelConfig) as { defaultLlmModel?: string } | null;
  const llmConfig = useWikiStore((s) => s.llmConfig) as unknown as LlmConfig;
  const providers = useWikiStore((s) => s.providerConfigs) as unknown as Record<string, ProviderConfig>;
  const anyModel = hasAnyModel(providers ?? {});
  const choice = useMemo(
    () => effectiveOutlineModel({ stored, chat, projectDefault: novelConfig?.defaultLlmModel ?? '', globalDefault, base: llmConfig, providers: providers ?? {} }),
    [stored, chat, novelConfig?.defaultLlmModel, globalDefault, llmConfig, providers],
  );
  const conversationModel = useOutlineChatStore((s) => s.conversations.find((c) => c.id === activeId)?.modelId);
  useEffect(() => {
    // Before any provider offers a model (settings still loading, or none set up) nothing is changed.
    if (!anyModel) return;
    if (choice.ref !== stored) {
      if (choice.storedUnusable && !announcedFallbacks.has(stored)) {
        announcedFallbacks.add(stored);
        workspaceServices().notify?.('info', MODEL_FALLBACK_NOTICE, { dedupeKey: `outline-model-fallback:${stored}` });
      }
      chooseOutlineModel(choice.ref, null, () => undefined);
    }
  }, [anyModel, choice, stored]);
  useEffect(() => {
    if (anyModel && activeId && choice.ref && conversationModel !== choice.ref) useOutlineChatStore.getState().setConversationModel(activeId, choice.ref);
  }, [anyModel, activeId, choice.ref, conversationModel]);
  return { ref: choice.ref, anyModel };
}

function useProviders(): ReferenceProvider[] {
  const services = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices);
  const chats = services.chatConversations;
  return useMemo(() => {
    const list: ReferenceProvider[] = [chapterReferences, memoryReferences, outlineReferences, deductionReferences, skillReferences];
    if (chats) list.push(conversationReferences('chat_history', chats));
    list.push(conversationReferences('outline_history', () => useOutlineChatStore.getState().conversations.map((c) => ({ id: c.id, title: c.title }))));
    return list;
  }, [chats]);
}

export function OutlineChatPanel({ onClose }: { onClose?: () => void }) {
  const project = useWikiStore((s) => s.project);
  const mode = normalizeOutlineWorkflowMode(useWikiStore((s) => s.outlineWorkflowMode));
  const loaded = useOutlineChatStore((s) => s.loaded);
  const activeId = useOutlineChatStore((s) => s.activeConversationId);
  const conversation = useOutlineChatStore((s) => s.conversations.find((c) => c.id === s.activeConversationId));
  const messages = conversation?.messages ?? NO_MESSAGES;
  const streamingText = useOutlineChatStore((s) => (activeId ? s.streamingContents[activeId] : undefined));
  const runStates = useOutlineChatStore((s) => s.runStates);
  const pending = useOutlineChatStore((s) => s.pendingReferenceTokens);
  const statusText = useOutlineTurnStore((s) => (activeId ? s.status[activeId] : undefined));
  const followSignal = useOutlineTurnStore((s) => s.followScroll);
  const [draft, setDraft] = useState('');
  const [tokens, setTokens] = useState<ReferenceToken[]>([]);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [moduleOpen, setModuleOpen] = useState(false);
  const [wizardOpen, setWizardOpen] = useState(false);
  const panel = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const tokensRef = useRef(tokens);
  tokensRef.current = tokens;
  const providers = useProviders();
  const model = useOutlineModelChoice(activeId);
  const gate = composerGate(activeId, runStates);
  const running = gate.running;

  // Opening the panel starts every conversation's workflow afresh.
  useEffect(() => resetOutlineWorkflow(), []);

  useEffect(() => {
    if (project && !loaded) void useOutlineChatStore.getState().loadFromDisk();
  }, [project, loaded]);

  // While the panel is open its novel's Context Hub has its file versions and stamps made, and the
  // outline templates and volume companions are read, ahead of the first send: on a long novel the
  // turn would otherwise do both before its request. Once the page has nothing else waiting.
  const projectPath = project?.path;
  useEffect(() => {
    if (!projectPath) return;
    let live = true;
    void backgroundTask()
      .then(() => {
        if (!live) return;
        void loadOutlineDocuments(projectPath);
        return getContextHub(projectPath).warm();
      })
      .catch((e) => console.warn('[Context Hub] 预备资料版本失败，首轮大纲对话时再做：', e));
    return () => {
      live = false;
    };
  }, [projectPath]);

  // The turn and the cards reach the composer through this bridge.
  useEffect(() => {
    setOutlineComposer({
      references: () => tokensRef.current as unknown as OutlineReferenceToken[],
      clearReferences: () => setTokens([]),
      clearDraft: () => {
        setDraft('');
        setTokens([]);
      },
      focus: () => focusComposer(panel.current),
    });
    return () => setOutlineComposer(null);
  }, []);

  // "生成小说大纲" from another view opens the wizard once the panel is here, when a run may start.
  const wizardAsked = useOutlineWizardRequest((s) => s.pending);
  useEffect(() => {
    if (wizardAsked && takeOutlineWizardRequest() && !gate.blockedReason) setWizardOpen(true);
  }, [wizardAsked, gate.blockedReason]);

  // References sent from other views land in the composer.
  useEffect(() => {
    if (pending.length === 0) return;
    const taken = useOutlineChatStore.getState().consumePendingReferenceTokens();
    setTokens((cur) => mergeTokens(cur, taken.map(asComposerToken)));
    focusComposer(panel.current);
  }, [pending]);

  const visible = useMemo(() => messages.filter((m) => !isInternalOutlineMessage(m)), [messages]);
  const { userScrolled, scrollToLatest } = useListScrolling(list, activeId, [visible, streamingText], { settleDelays: SETTLE_DELAYS, followSignal });

  const usage = useMemo<ContextUsage | undefined>(() => {
    const summary = conversation?.contextSummary?.text;
    const history = historyForSummary(messages, summary).map((m) => (typeof m.content === 'string' ? m.content : ''));
    const windowTokens = outlineModel().llm?.maxContextSize || DEFAULT_WINDOW_TOKENS;
    return liveContextUsage(conversation?.lastContextUsage as ContextUsage | undefined, {
      windowTokens,
      rulesText: buildOutlineAgentSystemPrompt({ projectName: project?.name, mode }),
      historyTexts: history,
      summaryText: summary,
      currentInput: draft,
    });
  }, [conversation?.contextSummary?.text, conversation?.lastContextUsage, messages, draft, mode, project?.name, model.ref]); // eslint-disable-line react-hooks/exhaustive-deps

  const cardsDisabledReason = running ? BUSY_CHOICE : gate.blockedReason;

  const submit = (text: string, refs: ReferenceToken[]) => {
    void outlineWorkflow()
      .submitOutlineInput(text, refs as unknown as OutlineReferenceToken[])
      .catch((err) => console.error('[outline] 发送失败:', err));
  };

  const selectModule = (title: string) => {
    // The command replaces a command already typed and keeps the rest of the text.
    setDraft((d) => `/${title} ${d.replace(/^\/\S+\s*/, '')}`);
    focusComposer(panel.current);
  };

  const handlers = useMemo<OutlineMessageHandlers>(() => {
    const flow = () => outlineWorkflow();
    const messageIndex = (id: string) => useOutlineChatStore.getState().conversations.find((c) => c.id === useOutlineChatStore.getState().activeConversationId)?.messages.findIndex((m) => m.id === id) ?? -1;
    return {
      saveAsOutline: (text) => {
        const s = useOutlineChatStore.getState();
        saveOutlineAsFile(text, {
          hasProject: !!useWikiStore.getState().project,
          hasConversation: !!s.activeConversationId,
          error: (msg) => workspaceServices().notify?.('error', msg),
          operationNotice: showOperationNotice,
          enqueue: (item) => useOutlineSaveQueue.getState().enqueue(item),
        });
      },
      resumeMultiAgentRun: (id) => resumeMultiAgentRun(id),
      regenerate: (id) => {
        const i = messageIndex(id);
        if (i >= 0) void regenerateOutlineReply(i);
      },
      confirmToolWrite: (messageId, callId) => {
        const conversationId = useOutlineChatStore.getState().activeConversationId;
        if (!conversationId) return;
        void confirmToolWrite(conversationId, messageId, callId, {
          projectPath: useWikiStore.getState().project?.path ?? null,
          report: (msg) => workspaceServices().notify?.('error', msg),
          refresh: refreshProjectState,
        });
      },
      rejectToolWrite: (messageId, callId) => {
        const conversationId = useOutlineChatStore.getState().activeConversationId;
        if (conversationId) rejectToolWrite(conversationId, messageId, callId);
      },
      chooseIntentOption: (option) => {
        if (option.id.trim().toUpperCase() === 'D') focusComposer(panel.current);
        return flow().chooseIntentOption(option);
      },
      continueGeneration: (messageId, result) => {
        const msgs = useOutlineChatStore.getState().conversations.find((c) => c.id === useOutlineChatStore.getState().activeConversationId)?.messages ?? [];
        const at = msgs.findIndex((m) => m.id === messageId);
        const user = [...msgs.slice(0, at)].reverse().find((m) => m.role === 'user');
        const text = typeof user?.modelContent === 'string' && user.modelContent ? user.modelContent : user?.content ?? '';
        const refs = Array.isArray(user?.attachedReferences) ? (user!.attachedReferences as OutlineReferenceToken[]) : [];
        return flow().continueIntentGeneration(text, refs, result);
      },
      submitPlanAnswers: (messageId, protocol, answers) => flow().submitPlanAnswers(messageId, protocol, answers),
      confirmPlan: (messageId, protocol, edited) => flow().confirmPlan(messageId, protocol, edited),
      cancelPlan: (messageId) => void flow().cancelPlan(messageId),
      submitDiscussAnswers: (messageId, protocol, answers) => flow().submitDiscussAnswers(messageId, protocol, answers),
      confirmDiscussion: (messageId, protocol) => flow().confirmDiscussion(messageId, protocol),
      chooseNextStep: (label, generationContext) => flow().chooseNextStep(label, { generationContext }),
      focusComposer: () => focusComposer(panel.current),
    };
  }, []);

  const stop = running ? () => stopOutlineRun() : undefined;
  const emptyList = visible.length === 0 && !running;
  const streamingId = running ? [...visible].reverse().find((m) => m.role === 'assistant' && m.isAgentRunning)?.id : undefined;

  return (
    <div ref={panel} className="kv-chat-panel kv-outline-panel" data-ui-ai-panel="" data-testid="outline-chat-panel">
      <OutlineChatHeader onClose={onClose} />
      <div ref={list} className="kv-chat-messages" aria-live="polite">
        {emptyList ? (
          <ChatEmptyState variant="outline" onGenerateOutline={() => setWizardOpen(true)} generateOutlineBlockedReason={gate.blockedReason} />
        ) : (
          visible.map((m) => (
            <OutlineMessageView
              key={m.id}
              conversationId={activeId ?? ''}
              message={m}
              streamingText={m.id === streamingId ? streamingText ?? '' : undefined}
              running={m.id === streamingId}
              mode={mode}
              statusText={m.id === streamingId ? statusText : undefined}
              cardsDisabledReason={cardsDisabledReason}
              handlers={handlers}
            />
          ))
        )}
      </div>
      <LatestButton show={running && userScrolled} onClick={scrollToLatest} />
      <div className="kv-outline-wizard-hint">
        <span>不知道怎么开始？用向导填写需求，一次生成完整大纲。</span>
        <button type="button" disabled={!!gate.blockedReason} title={gate.blockedReason ?? undefined} onClick={() => setWizardOpen(true)}>
          需求向导
        </button>
      </div>
      <Composer
        value={draft}
        tokens={tokens}
        placeholder="输入关于大纲的问题..."
        blockedReason={gate.blockedReason}
        streaming={running}
        footerLeft={
          <>
            {usage ? <ContextRing usage={usage} onNewConversation={() => useOutlineChatStore.getState().createConversation()} /> : null}
            <OutlineModeMenu />
            <OutlineModuleMenu open={moduleOpen} onOpenChange={setModuleOpen} onSelect={selectModule} disabled={running} />
          </>
        }
        footerRight={
          model.anyModel ? (
            <>
              <OutlineDepthSelector disabled={running} />
              <ChatModelSelector value={model.ref} disabled={running} onChange={(ref) => chooseOutlineModel(ref, activeId, (id, r) => useOutlineChatStore.getState().setConversationModel(id, r))} />
            </>
          ) : (
            <span className="kv-outline-no-model" role="note">
              {NO_MODEL_HINT}
            </span>
          )
        }
        onChange={setDraft}
        onTokensChange={setTokens}
        onSubmit={submit}
        onStop={stop}
        onAtTrigger={() => setPickerOpen(true)}
      />
      <ReferencePicker
        open={pickerOpen}
        providers={providers}
        projectPath={project?.path ?? null}
        onClose={() => setPickerOpen(false)}
        onConfirm={(picked) => {
          setTokens((cur) => mergeTokens(cur, picked));
          focusComposer(panel.current);
        }}
      />
      <OutlineRequirementWizard
        open={wizardOpen}
        onOpenChange={setWizardOpen}
        onSubmit={(form) => void outlineWorkflow().submitRequirementWizard(form).catch((err) => console.error('[outline] 发送失败:', err))}
      />
      <OutlineSaveDialogHost />
    </div>
  );
}

/** The shell's pane: the panel whose close button folds the outline assistant away. */
export function OutlineAssistantPane() {
  const close = useCallback(() => useOutlineTaskStore.getState().setPanelOpen(false), []);
  return <OutlineChatPanel onClose={close} />;
}
