// The outline turn driven end to end in tests: a scripted agent runner whose calls wait until the
// test streams into them and ends them, the settings of a novel with a tool-calling model, a fake
// back end, and the real tool registration, so a test sees what the model was given (tools,
// messages, reasoning) and what the reply became.
import { vi } from 'vitest';
import { buildAgentConfig } from '../../../agent/register-tools';
import type { AgentCallbacks, AgentRunRecord } from '../../../agent/run-state';
import type { AgentRunConfig } from '../../../agent/register-tools';
import type { ToolRegistry } from '../../../agent/tool-registry';
import type { ChatMessage as LlmMessage, LlmConfig } from '../../../llm/types';
import { setTransport } from '../../../platform';
import { FakeBridge } from '../../../platform/test-support/fake-bridge';
import { useOutlineChatStore } from '../../outline-chat-store';
import type { OutlineMessage } from '../../outline-chat-types';
import { OutlineTurnRunner } from '../outline-turn';
import type { OutlineTurnDeps, OutlineTurnSettings } from '../turn-deps';
import { setOutlineComposer, useOutlineTurnStore } from '../turn-store';

export const P = '/home/writer/书';
export const LLM: LlmConfig = { provider: 'openai', apiKey: 'k', model: 'gpt-test', maxContextSize: 128000 };

export interface ScriptedCall {
  config: AgentRunConfig;
  /** The call's own registry, so a test can run a tool the way the model would. */
  registry: ToolRegistry;
  messages: LlmMessage[];
  callbacks: AgentCallbacks;
  signal?: AbortSignal;
  /** Streams text (and thinking) the way a provider does. */
  stream: (text: string, reasoning?: string) => void;
  /** Ends the call with its final text. */
  finish: (text?: string, record?: Partial<AgentRunRecord>) => void;
  /** Ends the call with an error reported through the callbacks, as the executor does. */
  fail: (error: Error) => void;
  done: boolean;
}

export function harness(over: Partial<OutlineTurnSettings> = {}, more: Partial<OutlineTurnDeps> = {}) {
  const calls: ScriptedCall[] = [];
  const runner = {
    run: (config: AgentRunConfig, registry: ToolRegistry, messages: LlmMessage[], callbacks: AgentCallbacks, signal?: AbortSignal) =>
      new Promise<AgentRunRecord>((resolve) => {
        const record = (text: string, extra: Partial<AgentRunRecord> = {}): AgentRunRecord => ({ toolCalls: [], roundsUsed: 1, finalText: text, ...extra });
        const call: ScriptedCall = {
          config,
          registry,
          messages,
          callbacks,
          signal,
          done: false,
          stream: (text, reasoning) => {
            if (reasoning) callbacks.onReasoningToken?.(reasoning);
            if (text) callbacks.onTextToken?.(text);
          },
          finish: (text = '', extra = {}) => {
            if (call.done) return;
            call.done = true;
            const r = record(text, extra);
            if (text) callbacks.onText?.(text);
            callbacks.onDone?.(r);
            resolve(r);
          },
          fail: (error) => {
            if (call.done) return;
            call.done = true;
            const r = record('');
            callbacks.onError?.(error, r);
            resolve(r);
          },
        };
        // The executor answers an abort with its cancellation error.
        signal?.addEventListener('abort', () => call.fail(new Error('操作已取消')));
        calls.push(call);
      }),
  };
  const settings: OutlineTurnSettings = { projectPath: P, projectName: '书', mode: 'standard', llm: LLM, usable: true, reasoningDepth: 'auto', ...over };
  const notify = vi.fn();
  const detectSave = vi.fn();
  const composer = { references: vi.fn(() => []), clearReferences: vi.fn(), clearDraft: vi.fn(), focus: vi.fn() };
  setOutlineComposer(composer);
  const turn = new OutlineTurnRunner({
    runner,
    settings: () => settings,
    buildAgentConfig,
    supportsTools: (llm) => llm.model !== 'no-tools-model',
    notify,
    detectSave,
    ...more,
  });
  return { turn, calls, settings, notify, detectSave, composer };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
export async function until<T>(probe: () => T | undefined | null | false, tries = 300): Promise<T> {
  for (let i = 0; i < tries; i++) {
    const v = probe();
    if (v) return v;
    await tick();
  }
  throw new Error('timed out');
}

export const conversation = (id: string) => useOutlineChatStore.getState().conversations.find((c) => c.id === id);
export const messagesOf = (id: string): OutlineMessage[] => conversation(id)?.messages ?? [];
export const lastReply = (id: string) => [...messagesOf(id)].reverse().find((m) => m.role === 'assistant');
export const runOf = (id: string) => useOutlineChatStore.getState().runStates[id];
export const errorNotices = (notify: ReturnType<typeof vi.fn>) => notify.mock.calls.filter((c) => c[0] === 'error');

export const block = (name: string, o: unknown) => `<!-- ${name} -->${JSON.stringify(o)}<!-- /${name} -->`;

/** Empty stores, a fake back end with an empty novel, and one active conversation. */
export function resetTurnState(): string {
  useOutlineChatStore.getState().reset();
  useOutlineTurnStore.setState({ phases: {}, status: {}, followScroll: 0 });
  const bridge = new FakeBridge();
  setTransport(bridge);
  bridge.put(`${P}/wiki/outlines/总纲.md`, '# 总纲\n');
  return useOutlineChatStore.getState().createConversation();
}
