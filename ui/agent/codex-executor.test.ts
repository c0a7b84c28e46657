import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import type { CodexAppServerClient, CodexThreadHandler, JsonRpcMessage } from '../llm/transports/codex-app-server';
import { CodexMainAgentExecutor } from './codex-executor';
import type { AgentRunConfig } from './register-tools';
import { ToolRegistry, type AgentTool } from './tool-registry';

beforeEach(() => {
  setTransport(new FakeBridge());
  resetFileServiceForTests();
  vi.spyOn(console, 'debug').mockImplementation(() => undefined);
});

type Script = (fake: FakeCodex, turnIndex: number) => Promise<void> | void;

/** A Codex app-server client whose thread plays a script for each turn. */
class FakeCodex {
  calls: Array<{ method: string; params: Record<string, unknown> }> = [];
  handler: CodexThreadHandler | null = null;
  interrupts = 0;
  threadAnswer: Record<string, unknown> = { thread: { id: 'th1' } };
  private turns = 0;
  constructor(private readonly script: Script) {}
  workingFolder = '/tmp/kavi-codex';
  async ensureStarted() {}
  async interrupt() {
    this.interrupts++;
    this.notify('turn/completed', { turn: { status: 'interrupted' } });
  }
  registerThread(_id: string, handler: CodexThreadHandler) {
    this.handler = handler;
    return () => {
      this.handler = null;
    };
  }
  notify(method: string, params: Record<string, unknown> = {}) {
    this.handler?.onEnvelope({ method, params: { threadId: 'th1', ...params } } as JsonRpcMessage);
  }
  async toolCall(tool: string, args: unknown) {
    this.handler?.onEnvelope({ id: 99, method: 'item/tool/call', params: { threadId: 'th1', callId: `c-${tool}`, tool, arguments: args } });
    return this.handler!.onDynamicToolCall!({ threadId: 'th1', callId: `c-${tool}`, tool, arguments: args });
  }
  async call<T>(method: string, params: Record<string, unknown>): Promise<T> {
    this.calls.push({ method, params });
    if (method === 'thread/start') return this.threadAnswer as T;
    if (method === 'turn/start') {
      const index = this.turns++;
      setTimeout(() => void this.script(this, index), 0);
      return { turn: { id: `turn${index}` } } as T;
    }
    return {} as T;
  }
}

function run(fake: FakeCodex, tools: AgentTool[] = [], extra: Partial<AgentRunConfig> = {}) {
  const registry = new ToolRegistry();
  tools.forEach((t) => registry.register(t));
  const config: AgentRunConfig = {
    maxRounds: 2,
    tools: registry.list(),
    systemPrompt: '备用系统提示',
    llmConfig: { provider: 'codex-cli', apiKey: '', model: ' gpt-5.6-terra ', codexCliTimeoutMinutes: 30 },
    ...extra,
  };
  const onDone = vi.fn();
  const onError = vi.fn();
  const onText = vi.fn();
  const done = new CodexMainAgentExecutor(() => fake as unknown as CodexAppServerClient).run(
    config,
    registry,
    [
      { role: 'system', content: '规则' },
      { role: 'user', content: '列出章节' },
    ],
    { onDone, onError, onText },
  );
  return done.then((record) => ({ record, onDone, onError, onText }));
}

const listTool: AgentTool = { name: 'list_chapters', description: 'd', category: 'read', parameters: {}, execute: async () => '可用章节列表:\n1. 第1章' };

describe('the Codex main agent', () => {
  it('starts a restricted thread, answers a dynamic tool and ends with the message', async () => {
    let answer: unknown;
    const fake = new FakeCodex(async (f) => {
      answer = await f.toolCall('list_chapters', {});
      f.notify('item/started', { item: { id: 'm1', type: 'agentMessage', phase: 'final_answer' } });
      f.notify('item/agentMessage/delta', { itemId: 'm1', delta: '共一章' });
      f.notify('thread/tokenUsage/updated', { tokenUsage: { last: { inputTokens: 5 }, total: { inputTokens: 9 } } });
      f.notify('turn/completed', { turn: { status: 'completed' } });
    });
    const r = await run(fake, [listTool]);
    const start = fake.calls.find((c) => c.method === 'thread/start')!.params;
    expect(start).toMatchObject({ model: 'gpt-5.6-terra', cwd: '/tmp/kavi-codex', approvalPolicy: 'never', sandbox: 'read-only', ephemeral: true });
    expect(String(start.baseInstructions)).toContain('规则');
    expect(String(start.developerInstructions).split('\n')[0]).toBe('You are the KAVI main agent.');
    expect(start.dynamicTools).toEqual([
      { type: 'function', name: 'list_chapters', description: 'd', inputSchema: { type: 'object', properties: {}, required: [], additionalProperties: false } },
    ]);
    expect(fake.calls.find((c) => c.method === 'turn/start')!.params).toMatchObject({ sandboxPolicy: { type: 'readOnly', networkAccess: false } });
    expect(answer).toEqual({ contentItems: [{ type: 'inputText', text: '工具证据 ID：evidence-001\n可用章节列表:\n1. 第1章' }], success: true });
    expect(r.onText).toHaveBeenCalledWith('共一章');
    expect(r.record).toMatchObject({ finalText: '共一章', usage: { inputTokens: 9 }, lastRequestUsage: { inputTokens: 5 }, usageAggregationScope: 'provider_thread', providerRequestCountAvailable: false });
    expect(fake.handler).toBeNull();
  });

  it('refuses a thread that loaded local rules', async () => {
    const fake = new FakeCodex(() => undefined);
    fake.threadAnswer = { thread: { id: 'th1' }, instructionSources: ['/home/u/.codex/AGENTS.md'] };
    const r = await run(fake);
    expect(r.onError.mock.calls[0][0].message).toBe('KAVI 禁止 Codex 加载本机或项目规则：/home/u/.codex/AGENTS.md');
    expect(fake.calls.some((c) => c.method === 'turn/start')).toBe(false);
  });

  it('a forbidden item fails the run and interrupts the turn', async () => {
    const fake = new FakeCodex((f) => f.notify('item/started', { item: { id: 'x', type: 'commandExecution' } }));
    const r = await run(fake);
    expect(r.onError.mock.calls[0][0].message).toBe('KAVI 禁止 Codex 原生能力：commandExecution');
    expect(fake.interrupts).toBe(1);
    expect(r.onDone).not.toHaveBeenCalled();
  });

  it('commentary deltas are not the answer; a completed final message is, once', async () => {
    const fake = new FakeCodex((f) => {
      f.notify('item/started', { item: { id: 'c1', type: 'agentMessage', phase: 'commentary' } });
      f.notify('item/agentMessage/delta', { itemId: 'c1', delta: '我先看看' });
      f.notify('item/completed', { item: { id: 'c1', type: 'agentMessage', phase: 'commentary', text: '我先看看' } });
      f.notify('item/completed', { item: { id: 'f1', type: 'agentMessage', text: '答案' } });
      f.notify('item/completed', { item: { id: 'f1', type: 'agentMessage', text: '答案' } });
      f.notify('turn/completed', { turn: { status: 'completed' } });
    });
    expect((await run(fake)).record.finalText).toBe('答案');
    const silent = new FakeCodex((f) => {
      f.notify('item/started', { item: { id: 'c1', type: 'agentMessage', phase: 'commentary' } });
      f.notify('item/agentMessage/delta', { itemId: 'c1', delta: '思考中' });
      f.notify('turn/completed', { turn: { status: 'completed' } });
    });
    expect((await run(silent)).record.finalText).toBe('');
  });

  it.each([['[1]'], ['"text"'], [[1, 2]], ['{bad']])('arguments %j are refused with success false', async (args) => {
    let answer: unknown;
    const execute = vi.fn(async () => 'x');
    const fake = new FakeCodex(async (f) => {
      answer = await f.toolCall('list_chapters', args);
      f.notify('turn/completed', { turn: { status: 'completed' } });
    });
    const r = await run(fake, [{ ...listTool, execute }]);
    expect(answer).toEqual({ contentItems: [{ type: 'inputText', text: '错误: 工具 list_chapters 的参数必须是 JSON 对象' }], success: false });
    expect(execute).not.toHaveBeenCalled();
    expect(r.record.toolCalls[0].status).toBe('error');
  });

  it('a failed turn and an error notification end the run with their messages', async () => {
    const failed = new FakeCodex((f) => f.notify('turn/completed', { turn: { status: 'failed' } }));
    expect((await run(failed)).onError.mock.calls[0][0].message).toBe('Codex app-server turn 失败');
    const erred = new FakeCodex((f) => {
      f.notify('error', { willRetry: true, error: { message: '重试中' } });
      f.notify('error', { error: { message: '额度用尽' } });
    });
    expect((await run(erred)).onError.mock.calls[0][0].message).toBe('额度用尽');
  });

  it('a finalizing tool ends the run with its content after interrupting the turn', async () => {
    const workflow: AgentTool = {
      name: 'run_chapter_workflow',
      description: 'w',
      category: 'action',
      parameters: {},
      finalizesRun: true,
      execute: async (_a, _s, ctx) => {
        ctx.onFinalContent?.('终稿');
        return '章节工作流完成。';
      },
    };
    const fake = new FakeCodex(async (f) => {
      await f.toolCall('run_chapter_workflow', { userRequest: '写' });
    });
    const r = await run(fake, [workflow], { requiredToolsOnce: ['run_chapter_workflow'] });
    expect(r.onDone).toHaveBeenCalled();
    expect(r.record.finalText).toBe('终稿');
    expect(fake.interrupts).toBe(1);
  });

  it('a missing required tool gets the reminder as the next input, then fails', async () => {
    const plan: AgentTool = { name: 'make_plan', description: 'p', category: 'read', parameters: {}, execute: async () => 'ok' };
    const fake = new FakeCodex((f) => {
      f.notify('item/agentMessage/delta', { itemId: 'm', delta: '直接写了' });
      f.notify('turn/completed', { turn: { status: 'completed' } });
    });
    const r = await run(fake, [plan], { requiredToolsOnce: ['make_plan'] });
    const turns = fake.calls.filter((c) => c.method === 'turn/start');
    expect(turns).toHaveLength(2);
    expect((turns[1].params.input as Array<{ text: string }>)[0].text).toContain('本轮必须先调用以下工具：make_plan。');
    expect(r.onError.mock.calls[0][0].name).toBe('RequiredToolsNotCalledError');
  });
});
