// The chat turn driven end to end in tests: a runner whose agent call waits until the test finishes
// it, the settings of a novel with tools, and a fake back end, so each stage's tests can send real
// turns and look at what the model was given and what the reply became.
import { vi } from 'vitest';
import type { AgentCallbacks, AgentRunRecord } from '../../../../agent';
import type { AgentRunConfig } from '../../../../agent/register-tools';
import { ToolRegistry, type AgentTool } from '../../../../agent/tool-registry';
import type { ChatMessage as LlmMessage, LlmConfig } from '../../../../llm';
import { setTransport } from '../../../../platform';
import { FakeBridge } from '../../../../platform/test-support/fake-bridge';
import { useChatStore, type ChatMessage } from '../../chat-store';
import { ChatTurnRunner, type ContextPreparation, type TurnDeps, type TurnSettings } from '../send-turn';
import { useTurnStore } from '../turn-store';

export const P = '/home/writer/书';
export const LLM = { provider: 'openai', model: 'gpt-test', apiKey: 'k', maxContextSize: 128000 } as unknown as LlmConfig;

export interface Call {
  config: AgentRunConfig;
  messages: LlmMessage[];
  callbacks: AgentCallbacks;
  signal?: AbortSignal;
  finish: (text?: string, error?: Error, run?: Partial<AgentRunRecord>) => void;
}

function tool(name: string, category: AgentTool['category']): AgentTool {
  return { name, category, description: name, parameters: {}, execute: async () => '' };
}
const TOOLS = [tool('read_chapter', 'read'), tool('read_outline', 'read'), tool('list_chapters', 'read'), tool('search_chapters', 'read'), tool('write_chapter', 'write'), tool('apply_skill', 'action'), tool('run_chapter_workflow', 'action')];

export function harness(over: Partial<TurnSettings> = {}, prepared: ContextPreparation | null = null, more: Partial<TurnDeps> = {}) {
  const calls: Call[] = [];
  const runner = {
    run: (config: AgentRunConfig, _r: ToolRegistry, messages: LlmMessage[], callbacks: AgentCallbacks, signal?: AbortSignal) =>
      new Promise<AgentRunRecord>((resolve) => {
        calls.push({
          config,
          messages,
          callbacks,
          signal,
          finish: (text = '', error, run = {}) => {
            const record: AgentRunRecord = { toolCalls: [], roundsUsed: 1, finalText: text, ...run };
            if (error) callbacks.onError?.(error, record);
            else {
              if (text) callbacks.onText?.(text);
              callbacks.onDone?.(record);
            }
            resolve(record);
          },
        });
      }),
  };
  const settings: TurnSettings = {
    projectPath: P,
    projectName: '书',
    novelMode: true,
    ingestMode: false,
    workflowMode: 'standard',
    planExecuteEnabled: false,
    chatEditModeEnabled: false,
    writingWebSearchEnabled: false,
    selectedFile: null,
    schedulingModel: LLM,
    supportsTools: true,
    ...over,
  };
  const toast = vi.fn();
  const prepareContext = vi.fn(async () => prepared);
  const turn = new ChatTurnRunner({
    runner,
    settings: () => settings,
    agentSetup: async () => ({
      registerTools: (registry: ToolRegistry, extra: { readTextFile?: (p: string) => Promise<string> }) =>
        TOOLS.forEach((t) => registry.register(extra.readTextFile && t.category === 'read' ? { ...t, execute: () => extra.readTextFile!('x') } : t)),
      availableSkills: [],
    }),
    prepareContext,
    stubDeps: { fileExists: async () => false, findChapterPath: async () => null },
    toast,
    ...more,
  });
  return { turn, calls, settings, toast, prepareContext };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
export async function until<T>(probe: () => T | undefined, tries = 200): Promise<T> {
  for (let i = 0; i < tries; i++) {
    const v = probe();
    if (v) return v;
    await flush();
  }
  throw new Error('timed out');
}

export const messagesOf = (conv: string): ChatMessage[] => useChatStore.getState().messages.filter((m) => m.conversationId === conv);

/** Empty stores and a fake back end holding chapter 5, before each test. */
export function resetTurnState(): void {
  useChatStore.getState().reset();
  useTurnStore.setState({ composerWarning: '', saveStatus: '', pendingPlans: {}, composerClears: {} });
  const bridge = new FakeBridge();
  setTransport(bridge);
  bridge.put(`${P}/wiki/chapters/第5章.md`, '# 第5章\n正文');
}
