// The end of a turn. A finished run: its usage kept in the context snapshot, the reply closed with
// its trace, chapter check, references and session summary, habits learned, the draft checks
// started and the run slot given back. A failed run: the reply keeps the failure in place, the
// notice offers 强制重试 where the chapter workflow did not run, and the desktop is told.
import { RequiredToolFallbackError, type AgentRunRecord } from '../../../agent';
import { explainModelError } from '../../../llm/model-error-text';
import type { PostWriteChecks } from '../../chapter-workflow/post-write';
import { failureWithoutDraft } from '../../chapter-workflow/workflow-events';
import { closeOpenStages, closeRunningToolCalls, type StageRecord, type ToolCallRecord } from '../../../chat/agent-records';
import { useChatStore, type ReplyReference } from '../chat-store';
import { buildSessionSummary, rescaleContextUsage } from '../../../chat/context-usage';
import { extractChapterText, readReferencesFromToolCalls } from '../reply-text';
import { recordTurnUsage, runRequestDiagnostics } from '../../../chat/request-usage';
import { chatRunAbortRegistry } from '../../../chat/panel-model';
import { checkChapterResult } from './follow-ups';
import { buildContextTraceInfo, type ContextPack, type ContextTraceInfo } from './pre-turn-chain';
import { isWritingIntent, type TaskRoute } from './route-task';
import type { ContextPreparation, OpenTurn, RunOutcome, TurnContext, TurnEnv, TurnSkills } from './turn-record';

const NO_REPLY = 'Agent未返回内容。';

const chat = () => useChatStore.getState();
const cut = (text: string, n: number) => (Array.from(text).length > n ? `${Array.from(text).slice(0, n).join('')}…` : text);

/** The failure line of a reply: the Chinese sentence first, the call's own text after it. */
function failureText(message: string): string {
  const explained = explainModelError(message);
  return explained ? `${explained.lead}\n\n详细信息：${explained.detail}` : failureWithoutDraft(message);
}

/** A failure that the "强制重试" action can answer: the required chapter workflow did not run. */
export function isRequiredWorkflowFailure(err: unknown): boolean {
  if (err instanceof RequiredToolFallbackError) return err.toolName === 'run_chapter_workflow';
  if (err instanceof Error && err.name === 'RequiredToolFallbackError') return err.message.includes('run_chapter_workflow');
  return false;
}

/** What the turn left for the plan's confirmation: the run's failure, and the plan run's text. */
export interface FinishedTurn {
  failed: Error | null;
  runText: string;
}

/** Closes the reply of a run that came back; null when the run was stopped or replaced meanwhile. */
export async function finishTurn(env: TurnEnv, turn: OpenTurn, context: TurnContext, skills: TurnSkills, outcome: RunOutcome): Promise<FinishedTurn | null> {
  const { convId, assistantId, token, controller, trace, route, mode, llm, projectPath, trimmed, continuation, runId } = turn;
  const { preparation } = context;
  const { chain, planPhase } = skills;
  const { record, reasoning } = outcome;

  const usage = record.lastRequestUsage ?? outcome.lastUsage;
  if (usage?.inputTokens) {
    const current = useChatStore.getState().conversations.find((c) => c.id === convId)?.lastContextUsage;
    if (current) chat().setConversationContextUsage(convId, rescaleContextUsage(current, usage.inputTokens));
  }
  await saveUsageSnapshot(env, preparation, record, assistantId);
  const hubStats = await Promise.resolve(preparation?.stats).catch(() => undefined);
  if (!turn.active()) return null;
  const runText = planPhase ? env.message(assistantId)?.content || record.finalText : '';
  const failed = outcome.failure;
  // A chapter reply that passed the chapter check; its draft checks start once the reply is final.
  let checkedChapter: string | null = null;
  env.tokens.finish(convId, token, () => {
    chat().clearStreaming(convId);
    chatRunAbortRegistry.remove(convId, controller);
    const now = env.now();
    if (failed) {
      trace.status = 'error';
      trace.errorMessage = failed.message;
      trace.finishedAt = now;
      env.patchMessage(assistantId, { contextTrace: { ...trace } });
    }
    const current = env.message(assistantId);
    const toolCalls = (current?.agentToolCalls as ToolCallRecord[] | undefined) ?? [];
    let content = current?.content || record.finalText || '';
    if (!failed && route) {
      trace.contextInfo = {
        ...buildContextTraceInfo(route, chain, { workflowMode: mode, contextHub: hubStats }),
        webSearches: trace.contextInfo?.webSearches ?? [],
        requiredToolDiagnostics: record.requiredToolDiagnostics,
      };
      const chapter = extractChapterText(content, toolCalls);
      if (chapter) content = chapter;
      const protocol = checkChapterResult(content, now);
      trace.contextInfo.resultProtocol = protocol;
      if ((route.intent === 'write_chapter' || route.intent === 'continue_chapter') && !content.includes('chapter_plan') && protocol.valid) checkedChapter = content;
      trace.status = 'done';
      trace.finishedAt = now;
    } else if (!failed) {
      trace.status = 'done';
      trace.finishedAt = now;
    }
    if (!failed) {
      const finalContent = content || NO_REPLY;
      const chapter = extractChapterText(finalContent, toolCalls) || finalContent;
      const refs = [...((current?.references as ReplyReference[] | undefined) ?? [])];
      for (const r of readReferencesFromToolCalls(toolCalls)) if (!refs.some((x) => x.path === r.path)) refs.push(r);
      env.patchMessage(assistantId, (m) => ({
        content: chapter,
        reasoning_content: reasoning || (m.reasoning_content as string | undefined),
        agentToolCalls: closeRunningToolCalls(toolCalls, 'done', now),
        agentStages: closeOpenStages((m.agentStages as StageRecord[] | undefined) ?? [], 'done', now),
        references: refs,
        contextTrace: { ...trace },
        isAgentRunning: false,
      }));
      if (preparation) {
        const finished = useChatStore.getState().messages.filter((m) => m.conversationId === convId && !m.isAgentRunning && !m.discarded && (m.role === 'user' || m.role === 'assistant'));
        chat().setConversationContextSummary(convId, buildSessionSummary({ messages: finished, dependencyFingerprint: preparation.dependencyFingerprint }));
      }
      // Habits are learned from what the writer typed, never from texts the chat wrote for them (a confirmed plan).
      if (!continuation && !turn.request.shownText) env.deps.habitLearner?.schedule({ message: trimmed, llmConfig: llm, surface: 'ai-chat', projectKey: projectPath, sessionKey: convId });
      if (checkedChapter !== null && route) startDraftChecks(env, projectPath, checkedChapter, route.chapterNumber ?? 0, llm, preparation?.contextPack ?? chain?.contextPack ?? null, convId, assistantId);
      chat().finishConversationRun(convId, chat().activeConversationId, runId);
    } else {
      chat().failConversationRun(convId, failureWithoutDraft(failed.message), runId);
    }
  });
  return { failed, runText };
}

/** The turn's provider usage kept in its context snapshot, so the reply can show what it cost. */
async function saveUsageSnapshot(env: TurnEnv, preparation: ContextPreparation | null, record: AgentRunRecord, assistantId: string): Promise<void> {
  if (!preparation?.saveUsageSnapshot || (!record.usage && !record.requestTraces?.length)) return;
  const save = preparation.saveUsageSnapshot;
  try {
    // The preparation's own snapshot lands first, so it never replaces the one with the usage.
    await Promise.resolve(preparation.snapshot).catch(() => undefined);
    const ref = await recordTurnUsage(save, record.usage, { requestDiagnostics: runRequestDiagnostics(record), memoryDecision: record.userMemoryDecision });
    if (ref && env.message(assistantId)) env.patchMessage(assistantId, { contextHubSnapshot: ref });
  } catch (err) {
    console.warn('供应商缓存用量快照保存失败，继续保留本地缓存统计：', err);
  }
}

/** The detached checks of a chapter reply; the plot self-check lands in the reply's trace. */
function startDraftChecks(env: TurnEnv, projectPath: string, content: string, chapterNumber: number, llm: PostWriteChecks['config'], contextPack: ContextPack | null, conversationId: string, messageId: string): void {
  if (!env.deps.postWriteChecks) return;
  try {
    env.deps.postWriteChecks({
      projectPath,
      content,
      chapterNumber,
      config: llm,
      contextPack: contextPack as PostWriteChecks['contextPack'],
      target: { conversationId, messageId },
      onPlotCheck: (outcome) =>
        env.patchMessage(messageId, (m) => {
          const trace = m.contextTrace as { contextInfo?: ContextTraceInfo } | undefined;
          if (!trace?.contextInfo) return {};
          return { contextTrace: { ...trace, contextInfo: { ...trace.contextInfo, postWriteCheck: outcome.check, postWriteCheckMeta: { source: outcome.source, fallbackReason: outcome.fallbackReason } } } };
        }),
    });
  } catch (err) {
    console.error('[Stage D] 执行失败:', err);
  }
}

/** The reply ends with the failure, its running calls and stages closed. */
export function markFailed(env: TurnEnv, assistantId: string, message: string): void {
  const now = env.now();
  env.patchMessage(assistantId, (m) => {
    const text = extractChapterText(m.content, (m.agentToolCalls as ToolCallRecord[] | undefined) ?? []);
    return {
      agentToolCalls: closeRunningToolCalls((m.agentToolCalls as ToolCallRecord[] | undefined) ?? [], 'error', now),
      agentStages: closeOpenStages((m.agentStages as StageRecord[] | undefined) ?? [], 'error', now),
      content: text ? `${text}\n\n出错：${failureText(message)}` : `出错：${failureText(message)}`,
      isAgentRunning: false,
      replyFailed: true,
    };
  });
}

/** A turn that threw on its way: what was streamed stays, the reply and the run slot fail. False when the run was already stopped or replaced. */
export function failTurn(env: TurnEnv, turn: OpenTurn, error: Error): boolean {
  const { convId, token, controller, assistantId, trace, runId } = turn;
  if (controller.signal.aborted || !env.tokens.isActive(convId, token)) return false;
  env.tokens.finish(convId, token, () => {
    const text = chat().getStreamingContent(convId);
    chat().clearStreaming(convId);
    chatRunAbortRegistry.remove(convId, controller);
    if (text) env.patchMessage(assistantId, { content: text });
    trace.status = 'error';
    trace.errorMessage = error.message;
    trace.finishedAt = env.now();
    env.patchMessage(assistantId, { contextTrace: { ...trace } });
    markFailed(env, assistantId, error.message);
    chat().failConversationRun(convId, failureWithoutDraft(error.message), runId);
  });
  return true;
}

/** The failure's notice (with 强制重试 where it helps) and desktop notification. */
export function reportFailure(env: TurnEnv, turn: OpenTurn, error: Error): void {
  const { convId, assistantId, request, trimmed, mode, planExecuteActive, route } = turn;
  const message = failureWithoutDraft(error.message || '生成失败');
  const retry = isRequiredWorkflowFailure(error);
  const explained = explainModelError(message);
  // The reply keeps the failure in place, so the notice stays only while it offers an action.
  env.deps.toast?.('error', explained?.lead ?? message, {
    title: 'AI 会话生成失败',
    persistent: retry,
    detail: explained?.detail,
    dedupeKey: `chat-run-failed:${convId}:${message}`,
    action: retry
      ? {
          label: '强制重试',
          onClick: () =>
            void env.send(trimmed, request.references, request.shownText, request.planBlueprint, convId, {
              forceRequiredToolsImmediately: true,
              retryAssistantMessageId: assistantId,
              workflowMode: mode,
              planExecuteActive,
            }),
        }
      : undefined,
  });
  sendNotification(env, route, false, message);
}

/** The desktop notification of a chapter turn that ended (a plan alone is not announced). */
export function sendNotification(env: TurnEnv, route: TaskRoute | null, planOnly: boolean, error: string | null): void {
  const n = env.deps.notifier;
  if (!n || !route || !isWritingIntent(route.intent) || planOnly || !n.isDesktop()) return;
  void (async () => {
    try {
      if (!(await n.ensurePermission())) return;
    } catch {
      console.warn('[system-notification] 请求权限失败');
      return;
    }
    try {
      if (error === null) n.send('章节写作完成', route.chapterNumber && route.chapterNumber > 0 ? `第 ${route.chapterNumber} 章已完成` : '章节已完成');
      else n.send('章节写作失败', cut(error || '生成失败', 120));
    } catch {
      console.warn('[system-notification] 发送失败');
    }
  })();
}
