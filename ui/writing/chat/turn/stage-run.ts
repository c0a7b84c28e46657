// The run: the agent called with the turn's messages and tools, its text, thinking, tool calls and
// stages streamed into the reply as they come. Every callback first checks that the run is still
// the conversation's current one, so a stopped or replaced run changes nothing.
import type { StreamChatOptions } from '../../../llm';
import type { AgentCallbacks } from '../../../agent';
import type { AgentRunConfig } from '../../../agent/register-tools';
import type { ToolEvent } from '../../../agent/tool-registry';
import { mergeStageEvent, mergeToolEvent, mergeToolEventIntoStages, type StageEvent, type StageRecord, type ToolCallRecord } from '../../../chat/agent-records';
import { useChatStore } from '../chat-store';
import { rescaleContextUsage } from '../../../chat/context-usage';
import { chapterTextWithTitle } from '../reply-text';
import { markFailed } from './stage-finish';
import type { ContextTraceInfo } from './pre-turn-chain';
import type { OpenTurn, RunOutcome, TurnEnv, TurnPrompt, TurnTools } from './turn-record';

/** Every callback of a run, the first one heard also calling `first` (each callback comes from the model's answer or after it). */
function heardFirst(callbacks: AgentCallbacks, first: () => void): AgentCallbacks {
  const out: Record<string, unknown> = {};
  for (const [name, f] of Object.entries(callbacks)) {
    out[name] = (...args: unknown[]) => {
      first();
      return (f as (...a: unknown[]) => unknown)(...args);
    };
  }
  return out as AgentCallbacks;
}

/** Runs the agent; null when the run was stopped or replaced while it ran. `onAnswer` hears the model's first answer. */
export async function runTurnAgent(env: TurnEnv, turn: OpenTurn, prompt: TurnPrompt, tools: TurnTools, onAnswer?: () => void): Promise<RunOutcome | null> {
  const { convId, assistantId, active, trace, llm, projectPath } = turn;
  const chat = () => useChatStore.getState();
  const { systemContent, rulesText } = prompt;

  let streamed = '';
  let reasoning = '';
  let showingFinal = false;
  let failure: Error | null = null;
  let lastUsage: RunOutcome['lastUsage'];

  const overrides: StreamChatOptions = { userMemorySurface: 'ai-chat', userMemoryProjectKey: projectPath, userMemorySessionKey: convId };
  const config: AgentRunConfig = {
    maxRounds: 15,
    tools: tools.tools,
    systemPrompt: typeof systemContent === 'string' ? systemContent : rulesText,
    llmConfig: llm,
    projectPath,
    requestOverrides: overrides,
    taskGoal: turn.trimmed,
    requiredToolsOnce: tools.required,
    forceRequiredToolsImmediately: turn.request.options.forceRequiredToolsImmediately,
  };
  const callbacks: AgentCallbacks = {
    onTextToken: (tok) => {
      if (!active()) return;
      if (showingFinal) {
        showingFinal = false;
        streamed = '';
        chat().setStreamingContent('', convId);
      }
      streamed += tok;
      chat().appendStreamToken(tok, convId);
      env.patchMessage(assistantId, { content: streamed });
    },
    onText: (final) => {
      // The run's final text stands for everything streamed in its rounds (narration before tool calls included).
      if (!active() || showingFinal || !final) return;
      streamed = final;
      chat().setStreamingContent(final, convId);
      env.patchMessage(assistantId, { content: final });
    },
    onReasoningToken: (tok) => {
      if (!active()) return;
      reasoning += tok;
      // Kept on the message as it grows, so the timeline's thinking entry streams with it.
      env.patchMessage(assistantId, { reasoning_content: reasoning });
    },
    onToolEvent: (event: ToolEvent) => {
      if (!active()) return;
      if (event.name === 'web_search' && event.type === 'result') addWebSearch(trace, event);
      env.patchMessage(assistantId, (m) => ({
        agentToolCalls: mergeToolEvent((m.agentToolCalls as ToolCallRecord[] | undefined) ?? [], event),
        agentStages: mergeToolEventIntoStages((m.agentStages as StageRecord[] | undefined) ?? [], event),
      }));
    },
    onActivityEvent: (event) => {
      if (!active()) return;
      env.patchMessage(assistantId, (m) => ({ agentStages: mergeStageEvent((m.agentStages as StageRecord[] | undefined) ?? [], event as unknown as StageEvent) }));
    },
    onFinalContent: (content) => {
      if (!active()) return;
      const cleaned = chapterTextWithTitle(content);
      if (!cleaned) return;
      streamed = cleaned;
      showingFinal = true;
      chat().setStreamingContent(cleaned, convId);
      env.patchMessage(assistantId, { content: cleaned });
    },
    onUsage: (usage) => {
      if (!active()) return;
      lastUsage = usage;
      const current = useChatStore.getState().conversations.find((c) => c.id === convId)?.lastContextUsage;
      if (current && usage.inputTokens) chat().setConversationContextUsage(convId, rescaleContextUsage(current, usage.inputTokens));
    },
    onDone: () => {
      if (!active()) return;
      env.patchMessage(assistantId, (m) => ({ content: streamed || m.content, reasoning_content: reasoning || undefined }));
    },
    onError: (err) => {
      if (!active()) return;
      failure = err;
      markFailed(env, assistantId, err.message);
    },
  };
  const record = await env.deps.runner.run(config, tools.registry, prompt.messages, onAnswer ? heardFirst(callbacks, onAnswer) : callbacks, turn.controller.signal);
  if (!active()) return null;
  return { record, failure, lastUsage, reasoning };
}

function addWebSearch(trace: { contextInfo?: ContextTraceInfo }, event: ToolEvent): void {
  if (!trace.contextInfo) {
    trace.contextInfo = { intent: 'general_chat', confidence: 1, workflowMode: '', routeSource: 'default', loadedSources: [], blockedSources: [], webSearches: [], selectedSkills: [], selectedCapabilities: [], retrievalHits: [], trimmedSections: [] };
  }
  trace.contextInfo.webSearches.push({
    query: String(event.params.query ?? ''),
    provider: typeof event.params.provider === 'string' ? event.params.provider : 'web',
    status: 'ok',
    resultCount: 0,
    sources: [],
    searchedAt: event.timestamp,
  });
}
