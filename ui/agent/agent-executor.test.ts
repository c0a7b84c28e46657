import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { pageScope } from '../lib/scope';
import { shellBackendAnswer } from '../llm/shell-env';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import type { ChatMessage, LlmConfig, StreamChatCallbacks, StreamChatOptions } from '../llm';
import { AgentExecutor, type StreamChatFn } from './agent-executor';
import type { AgentRunConfig } from './register-tools';
import { compactToolResult, placeTaskContract, requiredToolsForTurn, type AgentCallbacks } from './run-state';
import { ToolRegistry, type AgentTool } from './tool-registry';

const P = '/books/p';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  vi.spyOn(console, 'debug').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** One scripted model turn: text, tool calls (name and raw argument text), or an error. */
type Turn =
  | { text?: string; calls?: Array<[string, string]>; reasoning?: string }
  | { error: string; text?: string };

interface Sent {
  messages: ChatMessage[];
  options: StreamChatOptions;
}

function scripted(turns: Turn[] | ((sent: Sent[]) => Turn)): { fn: StreamChatFn; sent: Sent[] } {
  const sent: Sent[] = [];
  const fn: StreamChatFn = async (_c: LlmConfig, messages: ChatMessage[], cb: StreamChatCallbacks, _s?: AbortSignal, options?: StreamChatOptions) => {
    sent.push({ messages: structuredClone(messages), options: options ?? {} });
    const turn = typeof turns === 'function' ? turns(sent) : turns[sent.length - 1];
    if (!turn) throw new Error('script ran out');
    if ('error' in turn) {
      if (turn.text) cb.onToken(turn.text);
      cb.onError(new Error(turn.error));
      return;
    }
    if (turn.reasoning) cb.onReasoningToken?.(turn.reasoning);
    if (turn.text) cb.onToken(turn.text);
    (turn.calls ?? []).forEach(([name, args], index) => {
      // Split like a streaming provider: the id and name first, the arguments in two pieces.
      cb.onToolCallDelta?.({ index, id: `call_${sent.length}_${index}`, name });
      cb.onToolCallDelta?.({ index, arguments: args.slice(0, 3) });
      cb.onToolCallDelta?.({ index, arguments: args.slice(3) });
    });
    cb.onUsage?.({ inputTokens: 10, outputTokens: 2 });
    cb.onDone();
  };
  return { fn, sent };
}

function tool(name: string, execute: AgentTool['execute'], extra: Partial<AgentTool> = {}): AgentTool {
  return { name, description: name, category: 'read', parameters: {}, execute, ...extra };
}

const workflowTool = (content = '终稿正文') =>
  tool(
    'run_chapter_workflow',
    async (args, _s, ctx) => {
      ctx.onFinalContent?.(content);
      return `章节工作流完成。\n最终正文：\n${content}\n${String(args.userRequest)}`;
    },
    { category: 'action', finalizesRun: true, executeTimeoutMs: 0, buildRequiredToolFallbackParams: ({ taskGoal }) => ({ userRequest: taskGoal }) },
  );

function setup(tools: AgentTool[], extra: Partial<AgentRunConfig> = {}) {
  const registry = new ToolRegistry();
  tools.forEach((t) => registry.register(t));
  const config: AgentRunConfig = {
    maxRounds: 3,
    tools: registry.list(),
    systemPrompt: '你是写作助手',
    llmConfig: { provider: 'openai', apiKey: 'k', model: 'gpt-x', maxContextSize: 32_000 },
    projectPath: P,
    ...extra,
  };
  return { registry, config };
}

async function runWith(turns: Turn[] | ((sent: Sent[]) => Turn), tools: AgentTool[], extra: Partial<AgentRunConfig> = {}, signal?: AbortSignal, cbs: AgentCallbacks = {}) {
  const { fn, sent } = scripted(turns);
  const { registry, config } = setup(tools, extra);
  const done = vi.fn();
  const error = vi.fn();
  const events: string[] = [];
  const record = await new AgentExecutor({ streamChat: fn }).run(
    config,
    registry,
    [
      { role: 'system', content: '系统' },
      { role: 'user', content: '写第3章' },
    ],
    { onDone: done, onError: error, onToolEvent: (e) => events.push(`${e.type}:${e.name}`), ...cbs },
    signal,
  );
  return { record, sent, done, error, events, checkpoint: () => bridge.text(`${P}/.kz/breakpoint.json`) };
}

const toolMessages = (s: Sent) => s.messages.filter((m) => m.role === 'tool').map((m) => String(m.content));

describe('required tools', () => {
  it('a chapter request answered without a call runs the workflow itself and ends with its content', async () => {
    const r = await runWith([{ text: '这是直接写的正文' }], [workflowTool()], { requiredToolsOnce: ['run_chapter_workflow', ' ', 'run_chapter_workflow'] });
    expect(r.error).not.toHaveBeenCalled();
    expect(r.done).toHaveBeenCalledTimes(1);
    expect(r.record.finalText).toBe('终稿正文');
    expect(r.record.toolCalls[0]).toMatchObject({ name: 'run_chapter_workflow', params: { userRequest: '写第3章' }, status: 'done' });
    expect(r.record.toolCalls[0].id).toMatch(/^required_fallback:run_chapter_workflow:\d+$/);
    expect(r.record.requiredToolDiagnostics).toMatchObject({ fallbackAttempted: true, fallbackStatus: 'success', missingTools: [], satisfiedTools: ['run_chapter_workflow'] });
    expect(r.checkpoint()).toBe('null');
    expect(r.sent).toHaveLength(1);
  });

  it('a required tool without a builder gets the reminder, then the last round fails', async () => {
    const outline = tool('write_plan', async () => '好');
    const r = await runWith([{ text: '正文一' }, { text: '正文二' }, { text: '正文三' }], [outline], { requiredToolsOnce: ['write_plan'] });
    expect(r.sent).toHaveLength(3);
    const reminder = r.sent[1].messages.at(-1)!;
    expect(reminder).toEqual({
      role: 'system',
      content: '系统约束：禁止直接输出章节终稿正文。\n本轮必须先调用以下工具：write_plan。\n请立即调用 run_chapter_workflow（可先补读必要上下文），不要把章节正文作为本轮最终回复。',
    });
    expect(r.error).toHaveBeenCalledTimes(1);
    const err = r.error.mock.calls[0][0];
    expect(err.name).toBe('RequiredToolsNotCalledError');
    expect(err.missingTools).toEqual(['write_plan']);
    expect(r.record.requiredToolDiagnostics?.fallbackStatus).toBe('unavailable');
    expect(r.checkpoint()).toBe('null');
  });

  it('a workflow that delivers nothing fails the fallback', async () => {
    const r = await runWith([{ text: 'x' }], [workflowTool('')], { requiredToolsOnce: ['run_chapter_workflow'] });
    expect(r.error.mock.calls[0][0].message).toBe('必选工作流执行失败（run_chapter_workflow）：工具执行完成，但没有交付终稿正文');
  });

  it.each([
    [{ novelMode: true, intent: 'continue_chapter', mode: 'standard' }, ['run_chapter_workflow']],
    [{ novelMode: true, intent: 'write_chapter' }, ['run_chapter_workflow']],
    [{ novelMode: true, intent: 'write_chapter', mode: 'fast' }, []],
    [{ novelMode: true, intent: 'general_chat' }, []],
    [{ novelMode: true, intent: 'write_chapter', planExecuteActive: true }, []],
    [{ novelMode: true, intent: 'write_chapter', enabledToolNames: ['read_chapter'] }, []],
    [{ novelMode: false, intent: 'write_chapter' }, []],
  ])('requiredToolsForTurn %j', (options, expected) => {
    expect(requiredToolsForTurn(options)).toEqual(expected);
  });
});

describe('what the model sees of tool results', () => {
  it('an identical call with an unchanged result becomes the evidence reference', async () => {
    const read = tool('read_chapter', async () => '第三章正文');
    const r = await runWith([{ calls: [['read_chapter', '{"name":"第3章"}']] }, { calls: [['read_chapter', '{"name":"第3章"}']] }, { text: '完成' }], [read]);
    expect(toolMessages(r.sent[2])).toEqual(['工具证据 ID：evidence-001\n第三章正文', '工具证据引用：evidence-001。本次结果与先前相同，不再重复注入全文。']);
    expect(r.record.finalText).toBe('完成');
    expect(r.done).toHaveBeenCalledTimes(1);
    expect(r.checkpoint()).toBe('null');
  });

  it('a 25,000-character result keeps its head and tail', () => {
    const text = `${'头'.repeat(6000)}${'中'.repeat(13_000)}${'尾'.repeat(6000)}`;
    const out = compactToolResult('read_chapter', text);
    const lines = out.split('\n');
    expect(lines[0]).toBe('工具 read_chapter 返回内容较长，已压缩给模型使用。原始长度：25000 字。');
    expect(lines[0]).toHaveLength(45);
    expect(lines.slice(1, 3)).toEqual(['', '## 开头片段']);
    expect(lines[3]).toBe('头'.repeat(5925));
    expect(lines.slice(4, 6)).toEqual(['', '## 结尾片段']);
    expect(lines[6]).toBe('尾'.repeat(3950));
    expect(compactToolResult('run_chapter_workflow', text)).toBe(text);
  });
});

describe('calls that cannot run', () => {
  it.each([
    ['a JSON list', '[1,2]', '错误: 工具参数必须是 JSON 对象'],
    ['invalid JSON', '{name:', '错误: 工具参数不是合法 JSON：'],
  ])('%s is a failed call without executing', async (_case, args, message) => {
    const execute = vi.fn(async () => 'x');
    const r = await runWith([{ calls: [['read_chapter', args]] }, { text: '好' }], [tool('read_chapter', execute)]);
    expect(execute).not.toHaveBeenCalled();
    expect(r.record.toolCalls[0].status).toBe('error');
    expect(toolMessages(r.sent[1])[0]).toContain(message);
    expect(r.events).toEqual(['call_started:read_chapter', 'error:read_chapter']);
  });

  it('an unknown tool fails and empty arguments count as {}', async () => {
    const execute = vi.fn(async () => '列表');
    const r = await runWith([{ calls: [['nope', '{}'], ['list_chapters', '']] }, { text: '好' }], [tool('list_chapters', execute)]);
    expect(r.record.toolCalls.map((c) => [c.status, c.result])).toEqual([
      ['error', '错误: 未知工具 nope'],
      ['done', '列表'],
    ]);
    expect(execute).toHaveBeenCalledWith({}, undefined, expect.anything());
  });

  it('a confirm tool only shows its preview and the model is told so', async () => {
    const execute = vi.fn(async () => '写了');
    const write = tool('write_memory', execute, { category: 'write', generatePreview: async () => '将新建记忆「甲」' });
    const r = await runWith([{ calls: [['write_memory', '{"name":"甲"}']] }, { text: '等你确认' }], [write]);
    expect(execute).not.toHaveBeenCalled();
    expect(r.record.toolCalls[0]).toMatchObject({ status: 'approval_required', preview: '将新建记忆「甲」' });
    expect(toolMessages(r.sent[1])[0]).toBe('工具证据 ID：evidence-001\n尚未执行：该操作需要用户确认。\n\n将新建记忆「甲」');
  });

  it('a tool past its time limit fails with 工具执行超时', async () => {
    vi.useFakeTimers();
    const slow = tool('slow', () => new Promise<string>(() => undefined), { executeTimeoutMs: 1000 });
    const running = runWith([{ calls: [['slow', '{}']] }, { text: '好' }], [slow]);
    await vi.advanceTimersByTimeAsync(1000);
    const r = await running;
    expect(r.record.toolCalls[0]).toMatchObject({ status: 'error', result: '错误: 工具执行超时' });
  });

  it('stopping during a call cancels it and ends the run', async () => {
    const controller = new AbortController();
    const hanging = tool('read_chapter', () => {
      setTimeout(() => controller.abort(), 0);
      return new Promise<string>(() => undefined);
    });
    const r = await runWith([{ calls: [['read_chapter', '{}']] }], [hanging], {}, controller.signal);
    expect(r.record.toolCalls[0].status).toBe('cancelled');
    expect(r.events).toContain('cancelled:read_chapter');
    expect(r.error.mock.calls[0][0].message).toBe('操作已取消');
    expect(r.done).not.toHaveBeenCalled();
  });
});

describe('provider errors', () => {
  it('a provider without tools gets the round again without them', async () => {
    const r = await runWith([{ error: 'This model does not support tools' }, { text: '普通回答' }], [tool('a', async () => '')]);
    expect(r.sent[0].options.tools).toHaveLength(1);
    expect(r.sent[1].options.tools).toBeUndefined();
    expect(r.record.finalText).toBe('普通回答');
    expect(r.done).toHaveBeenCalled();
  });

  it('a second refusal is ModelDoesNotSupportToolsError', async () => {
    const r = await runWith([{ error: 'tool_choice is invalid' }, { error: 'still broken' }], [tool('a', async () => '')]);
    expect(r.error.mock.calls[0][0]).toMatchObject({ name: 'ModelDoesNotSupportToolsError', message: '当前模型不支持工具调用' });
  });

  it('a reasoning-only answer is asked again once with reasoning off', async () => {
    const r = await runWith([{ error: '模型只输出了 120 字思考内容，没有输出正文' }, { text: '正文' }], [tool('a', async () => '')], {
      requestOverrides: { reasoning: { mode: 'high' } },
    });
    expect(r.sent[1].options.reasoning).toEqual({ mode: 'off' });
    expect(r.record.finalText).toBe('正文');
  });

  it('a truncated answer keeps its text and still fails', async () => {
    const onText = vi.fn();
    const r = await runWith([{ error: '输出被截断（length）', text: '半截' }], [], {}, undefined, { onText });
    expect(onText).toHaveBeenCalledWith('半截');
    expect(r.record.finalText).toBe('半截');
    expect(r.error.mock.calls[0][0].message).toContain('输出被截断');
  });

  it('a conversation that cannot fit fails with the context message and keeps the checkpoint', async () => {
    const r = await runWith([{ text: 'x' }], [], { llmConfig: { provider: 'openai', apiKey: 'k', model: 'm', maxContextSize: 1 } });
    expect(r.sent).toHaveLength(0);
    expect(r.error.mock.calls[0][0].message).toBe(
      '模型上下文不足：当前对话即使压缩后仍放不下系统提示与最新请求。请缩短输入，或在设置中调高该模型的上下文窗口。',
    );
    expect(JSON.parse(r.checkpoint()!)).toMatchObject({ taskGoal: '写第3章', currentStage: 'agent_round_1' });
  });

  it('running out of rounds says so', async () => {
    const a = tool('a', async () => 'x');
    const r = await runWith(() => ({ calls: [['a', '{"n":1}']] }), [a], { maxRounds: 2 });
    expect(r.error.mock.calls[0][0].message).toBe('Agent 已达到最大调用轮次（2），请尝试减少引用内容或拆分任务');
    const checkpoint = JSON.parse(r.checkpoint()!);
    expect(checkpoint).toMatchObject({ completedStages: ['tool:a', 'tool:a'], usedTools: ['a'], currentStage: 'agent_round_2', usedSkills: [], searches: [] });
    expect(checkpoint.taskId).toMatch(/^task_\d+_[a-z0-9]{6}$/);
  });
});

describe('the checkpoint', () => {
  it('goes out beside the first request rather than before it, and the run ends only once its writes landed', async () => {
    // A flush to a busy disk can take a second: the request must not wait for it.
    bridge.holdCommands.add('write_file_atomic');
    const { fn, sent } = scripted([{ text: '好' }]);
    const { registry, config } = setup([]);
    const done = vi.fn();
    const running = new AgentExecutor({ streamChat: fn }).run(config, registry, [{ role: 'user', content: '写第3章' }], { onDone: done });
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    expect(bridge.text(`${P}/.kz/breakpoint.json`)).toBeUndefined();
    await new Promise((r) => setTimeout(r, 20));
    // The model has answered; the write is still held, and so is the run's end.
    expect(bridge.count('write_file_atomic')).toBeGreaterThan(0);
    expect(done).not.toHaveBeenCalled();
    bridge.holdCommands.clear();
    bridge.release();
    await running;
    expect(done).toHaveBeenCalledTimes(1);
    expect(bridge.text(`${P}/.kz/breakpoint.json`)).toBe('null');
  });
});

describe('the checkpoint write', () => {
  const folder = `${P}/.kz`;
  // A back end that makes no folders: the write fails while `.kz` is missing.
  const strictFolders = () => bridge.failWhen('write_file_atomic', () => (bridge.exists(folder) ? null : `Failed to write file '${folder}/breakpoint.json': No such file or directory`));

  /** The bridge commands of one plain run, and those issued before its request went out. */
  async function plainRun() {
    const from = bridge.calls.length;
    let beforeRequest: string[] = [];
    const { registry, config } = setup([]);
    const done = vi.fn();
    const fn: StreamChatFn = async (_c, _m, cb) => {
      // What the run issued up to its request, the checkpoint's write on the chain included.
      await Promise.resolve();
      beforeRequest = bridge.calls.slice(from).map((c) => c.command);
      cb.onToken('好');
      cb.onDone();
    };
    await new AgentExecutor({ streamChat: fn }).run(config, registry, [{ role: 'user', content: '写第3章' }], { onDone: done });
    expect(done).toHaveBeenCalledTimes(1);
    return { beforeRequest, all: bridge.calls.slice(from).map((c) => c.command) };
  }

  it.each([
    ['a project whose folder is missing, the back end making it', () => undefined, 1],
    ['a project whose folder exists', () => bridge.mkdirs(folder), 1],
    ['a second run of the same project', () => undefined, 2],
  ])('is one call in front of the request: %s', async (_label, arrange, runs) => {
    arrange();
    let last = { beforeRequest: [] as string[], all: [] as string[] };
    for (let i = 0; i < runs; i++) last = await plainRun();
    expect(last.beforeRequest).toEqual(['write_file_atomic']);
    expect(last.all).toEqual(['write_file_atomic', 'write_file_atomic']);
    expect(bridge.text(`${folder}/breakpoint.json`)).toBe('null');
  });

  it('makes the folder and writes again once when the write fails, as when the folder was removed behind the run', async () => {
    strictFolders();
    bridge.mkdirs(folder);
    expect((await plainRun()).all).toEqual(['write_file_atomic', 'write_file_atomic']);
    // Removed between two runs: the next run's write fails, makes the folder once and lands.
    await bridge.invoke('delete_file', { path: folder });
    expect(bridge.exists(folder)).toBe(false);
    const { all } = await plainRun();
    expect(all).toEqual(['write_file_atomic', 'create_directory', 'write_file_atomic', 'write_file_atomic']);
    expect(bridge.text(`${folder}/breakpoint.json`)).toBe('null');
  });

  it('a write that fails again is logged and the run still ends as it would', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    bridge.failWhen('write_file_atomic', () => '磁盘已满');
    const { all } = await plainRun();
    // Each of the two writes (the run's start and its end) is tried twice around one folder call.
    expect(all.filter((c) => c !== 'log_diagnostic')).toEqual(['write_file_atomic', 'create_directory', 'write_file_atomic', 'write_file_atomic', 'create_directory', 'write_file_atomic']);
    expect(warn).toHaveBeenCalledWith('[agent] 任务断点写入失败', '磁盘已满');
    const logged = bridge.commands('log_diagnostic').map((c) => String(c.args.message));
    expect(logged.filter((m) => m.includes('agent.checkpoint.write_failed') && m.includes('磁盘已满'))).toHaveLength(2);
  });
});

describe('the writing wake lock', () => {
  afterEach(() => pageScope.renew());

  it('does not hold the request back, and a hold answered after the run ended is released with its token', async () => {
    shellBackendAnswer().value = true;
    let answerAcquire!: (token: string) => void;
    bridge.on('acquire_writing_wake_lock', () => new Promise<string>((r) => (answerAcquire = r)));
    bridge.on('release_writing_wake_lock', () => null);
    const { fn, sent } = scripted([{ text: '好' }]);
    const { registry, config } = setup([]);
    const done = vi.fn();
    let settled = false;
    const running = new AgentExecutor({ streamChat: fn })
      .run(config, registry, [{ role: 'user', content: '写第3章' }], { onDone: done })
      .finally(() => (settled = true));
    // The model answered and the run reported its end while the hold was still unanswered.
    await vi.waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    expect(sent).toHaveLength(1);
    expect(bridge.count('acquire_writing_wake_lock')).toBe(1);
    expect(bridge.count('release_writing_wake_lock')).toBe(0);
    expect(settled).toBe(false);
    answerAcquire('token-late');
    await running;
    expect(bridge.commands('release_writing_wake_lock').map((c) => c.args)).toEqual([{ token: 'token-late' }]);
  });
});

describe('the task contract', () => {
  it('is a system message before the conversation when nothing is cached', async () => {
    const r = await runWith([{ text: '好' }], []);
    expect(r.sent[0].messages.map((m) => m.role)).toEqual(['system', 'system', 'user']);
    expect(r.sent[0].messages[1].content).toBe('## 任务契约\n初始任务目标：写第3章\n执行过程中不得因历史裁剪丢失该目标；当前用户新要求优先。');
  });

  it('moves into the last user message behind the cached prefix', () => {
    const contract = '## 任务契约\n初始任务目标：g\n执行过程中不得因历史裁剪丢失该目标；当前用户新要求优先。';
    const out = placeTaskContract(
      [
        { role: 'system', content: [{ type: 'text', text: '规则', cacheControl: true }, { type: 'text', text: '动态资料' }] },
        { role: 'system', content: contract },
        { role: 'user', content: '旧问题' },
        { role: 'assistant', content: '旧回答' },
        { role: 'user', content: '新请求' },
      ],
      contract,
    );
    expect(out).toHaveLength(4);
    expect(out[0].content).toEqual([{ type: 'text', text: '规则', cacheControl: true }]);
    expect(out[2].content).toEqual([{ type: 'text', text: '旧回答', cacheControl: true }]);
    expect(out[3].content).toEqual([
      { type: 'text', text: '动态资料', cacheControl: true },
      { type: 'text', text: `\n\n${contract}` },
      { type: 'text', text: '\n\n' },
      { type: 'text', text: '## 当前用户请求\n' },
      { type: 'text', text: '新请求' },
    ]);
  });
});

describe('the run record', () => {
  it('sums usage over requests and keeps the last request', async () => {
    const r = await runWith([{ calls: [['a', '{}']] }, { text: '好' }], [tool('a', async () => 'x')]);
    expect(r.record.usage).toEqual({ inputTokens: 20, outputTokens: 4 });
    expect(r.record.lastRequestUsage).toEqual({ inputTokens: 10, outputTokens: 2 });
    expect(r.record.roundsUsed).toBe(2);
  });
});
