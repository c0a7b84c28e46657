import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import type { ChatMessage } from '../types';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { FakeCodexServer, deferred, recorder, settle } from './test-support/fake-agents';
import { CODEX_EXIT_MESSAGE } from './codex-app-server';
import { pageScope } from '../../lib/scope';
import { streamCodexCli } from './codex-cli';

type Msg = Parameters<Parameters<FakeCodexServer['script']>[1]>[0];

const messages: ChatMessage[] = [
  { role: 'system', content: '你是小说助手' },
  { role: 'system', content: [{ type: 'text', text: '只写正文' }] },
  { role: 'user', content: '续写' },
];

describe('streamCodexCli', () => {
  let bridge: FakeBridge;
  let server: FakeCodexServer;
  beforeEach(() => {
    bridge = new FakeBridge();
    server = new FakeCodexServer(bridge);
    setTransport(bridge);
    pageScope.renew();
  });
  afterEach(() => {
    setTransport(null);
    vi.useRealTimers();
  });

  /** A turn whose notifications are played by `play` right after turn/start is answered. */
  function turn(play: (threadId: string, s: FakeCodexServer, m: Msg) => void) {
    server.script('turn/start', (m, s) => {
      s.reply(m, { turn: { id: 'turn-9' } });
      play((m.params as { threadId: string }).threadId, s, m);
    });
  }

  const agentMessage = (threadId: string, id: string, phase?: string) => ({ threadId, item: { type: 'agentMessage', id, ...(phase ? { phase } : {}) } });

  it('runs one thread and turn: text, reasoning and usage stream; commentary never reaches onToken', async () => {
    turn((threadId, s) => {
      s.notify('item/started', agentMessage(threadId, 'c1', 'commentary'));
      s.notify('item/agentMessage/delta', { threadId, itemId: 'c1', delta: '我先想想' });
      s.notify('item/completed', { threadId, item: { type: 'agentMessage', id: 'c1', phase: 'commentary', text: '我先想想' } });
      s.notify('item/reasoning/summaryTextDelta', { threadId, delta: '构思' });
      s.notify('item/reasoning/textDelta', { threadId, delta: '' });
      s.notify('item/started', agentMessage(threadId, 'a1', 'final_answer'));
      s.notify('item/agentMessage/delta', { threadId, itemId: 'a1', delta: '夜' });
      s.notify('item/agentMessage/delta', { threadId, itemId: 'a1', delta: '' });
      s.notify('item/agentMessage/delta', { threadId, itemId: 'a1', delta: '色' });
      s.notify('item/completed', { threadId, item: { type: 'agentMessage', id: 'a1', text: '夜色' } });
      s.notify('thread/tokenUsage/updated', { threadId, tokenUsage: { last: { inputTokens: 120, outputTokens: 8, totalTokens: 128 }, total: {} } });
      s.notify('turn/completed', { threadId, turn: { id: 'turn-9', status: 'completed' } });
    });
    const rec = recorder();
    await streamCodexCli(
      { model: '  gpt-5.6-terra ', reasoning: { mode: 'high' }, codexSpeedMode: 'fast' },
      messages,
      rec.callbacks,
    );
    expect(rec.log).toEqual({
      tokens: ['夜', '色'],
      reasoning: ['构思'],
      usage: [{ inputTokens: 120, outputTokens: 8, totalTokens: 128, cachedInputTokens: 0, cacheWriteInputTokens: 0 }],
      done: 1,
      errors: [],
    });
    const [probe, thread] = server.sent('thread/start');
    expect(probe.params).toHaveProperty('dynamicTools');
    expect(thread.params).toMatchObject({
      model: 'gpt-5.6-terra',
      cwd: server.cwd,
      approvalPolicy: 'never',
      sandbox: 'read-only',
      ephemeral: true,
      baseInstructions: '你是小说助手\n\n只写正文',
      developerInstructions:
        'Only produce the requested text. Never use native tools, shell, file changes, MCP, plugins, skills, apps, browser, or subagents.',
      config: { web_search: 'disabled' },
      serviceTier: 'priority',
    });
    expect(server.sent('turn/start')[0].params).toEqual({
      threadId: 'thr-2',
      input: [{ type: 'text', text: '<USER>\n续写\n</USER>', text_elements: [] }],
      cwd: server.cwd,
      approvalPolicy: 'never',
      sandboxPolicy: { type: 'readOnly', networkAccess: false },
      model: 'gpt-5.6-terra',
      effort: 'high',
      serviceTier: 'priority',
    });
    expect(server.sent('turn/interrupt')).toEqual([]);
  });

  it('without deltas, a completed non-commentary message gives its whole text; defaults fill the rest', async () => {
    turn((threadId, s) => {
      s.notify('item/completed', { threadId, item: { type: 'agentMessage', id: 'c', phase: 'commentary', text: '旁白' } });
      s.notify('item/started', agentMessage(threadId, 'c2', 'commentary'));
      s.notify('item/completed', { threadId, item: { type: 'agentMessage', id: 'c2', text: '也是旁白' } });
      s.notify('item/completed', { threadId, item: { type: 'agentMessage', id: 'a', text: '全文' } });
      s.notify('turn/completed', { threadId, turn: { status: 'completed' } });
    });
    const rec = recorder();
    await streamCodexCli({ model: ' ', codexSpeedMode: 'standard' }, [{ role: 'user', content: '写' }], rec.callbacks);
    expect(rec.log).toMatchObject({ tokens: ['全文'], done: 1, errors: [] });
    const params = server.sent('thread/start')[1].params!;
    expect(params.model).toBeNull();
    expect(params.baseInstructions).toBe("You are KAVI's text generation model.");
    expect(params).not.toHaveProperty('serviceTier');
    expect(server.sent('turn/start')[0].params).toMatchObject({ effort: null, model: null });
  });

  it('ignores lines of another generation', async () => {
    turn((threadId, s) => {
      s.line({ jsonrpc: '2.0', method: 'item/agentMessage/delta', params: { threadId, itemId: 'a', delta: '旧' } }, s.generation + 1);
      s.line({ jsonrpc: '2.0', method: 'turn/completed', params: { threadId, turn: { status: 'failed' } } }, s.generation + 1);
      s.notify('item/agentMessage/delta', { threadId, itemId: 'a', delta: '新' });
      s.notify('turn/completed', { threadId, turn: { status: 'completed' } });
    });
    const rec = recorder();
    await streamCodexCli({ model: 'm' }, messages, rec.callbacks);
    expect(rec.log).toMatchObject({ tokens: ['新'], done: 1, errors: [] });
  });

  it('an approval request is answered −32601, fails the call with the refusal and interrupts the turn', async () => {
    turn((threadId, s) => {
      s.notify('item/agentMessage/delta', { threadId, itemId: 'a', delta: '先' });
      s.request(77, 'item/commandExecution/requestApproval', { threadId, turnId: 'turn-9', command: 'ls' });
      s.notify('item/agentMessage/delta', { threadId, itemId: 'a', delta: '后' });
    });
    const rec = recorder();
    await streamCodexCli({ model: 'm' }, messages, rec.callbacks);
    await settle(20);
    expect(rec.log).toMatchObject({ tokens: ['先'], done: 0, errors: ['KAVI 禁止 Codex 原生能力：item/commandExecution/requestApproval'] });
    expect(server.answers()).toEqual([
      { jsonrpc: '2.0', id: 77, error: { code: -32601, message: 'KAVI 禁止 Codex 原生能力：item/commandExecution/requestApproval' } },
    ]);
    expect(server.sent('turn/interrupt').map((m) => m.params)).toEqual([{ threadId: 'thr-2', turnId: 'turn-9' }]);
  });

  it('a refused item fails the call with its type and interrupts the turn', async () => {
    turn((threadId, s) => s.notify('item/started', { threadId, item: { type: 'fileChange', id: 'f' } }));
    const rec = recorder();
    await streamCodexCli({ model: 'm' }, messages, rec.callbacks);
    expect(rec.log.errors).toEqual(['KAVI 禁止 Codex 原生能力：fileChange']);
    expect(server.sent('turn/interrupt')).toHaveLength(1);
  });

  const endings: Array<[string, Record<string, unknown>, string]> = [
    ['failed with a message', { status: 'failed', error: { message: 'usage limit reached' } }, 'usage limit reached'],
    ['failed without a message', { status: 'failed' }, 'Codex app-server turn 失败'],
    ['interrupted', { status: 'interrupted' }, '操作已取消'],
  ];
  it.each(endings)('a turn that ended %s reports it', async (_name, turnEnd, want) => {
    turn((threadId, s) => s.notify('turn/completed', { threadId, turn: turnEnd }));
    const rec = recorder();
    await streamCodexCli({ model: 'm' }, messages, rec.callbacks);
    expect(rec.log).toMatchObject({ done: 0, errors: [want] });
    expect(server.sent('turn/interrupt')).toEqual([]);
  });

  it('a thread that loaded rule files is refused before any turn', async () => {
    let n = 0;
    server.script('thread/start', (m, s) => {
      n += 1;
      s.reply(m, { thread: { id: `t${n}` }, instructionSources: n === 1 ? [] : ['AGENTS.md'] });
    });
    const rec = recorder();
    await streamCodexCli({ model: 'm' }, messages, rec.callbacks);
    expect(rec.log.errors).toEqual(['KAVI 禁止 Codex 加载本机或项目规则：AGENTS.md']);
    expect(server.sent('turn/start')).toEqual([]);
  });

  it('a stop mid-turn reports "操作已取消" and interrupts the turn', async () => {
    const ctl = new AbortController();
    turn((threadId, s) => {
      s.notify('item/agentMessage/delta', { threadId, itemId: 'a', delta: '半' });
      queueMicrotask(() => ctl.abort());
    });
    const rec = recorder();
    await streamCodexCli({ model: 'm' }, messages, rec.callbacks, ctl.signal);
    expect(rec.log).toMatchObject({ tokens: ['半'], done: 0, errors: ['操作已取消'] });
    expect(server.sent('turn/interrupt').map((m) => m.params)).toEqual([{ threadId: 'thr-2', turnId: 'turn-9' }]);
  });

  it('an already stopped call starts nothing', async () => {
    const ctl = new AbortController();
    ctl.abort();
    const rec = recorder();
    await streamCodexCli({ model: 'm' }, messages, rec.callbacks, ctl.signal);
    expect(rec.log).toMatchObject({ done: 0, errors: ['操作已取消'] });
    expect(bridge.calls).toEqual([]);
  });

  it('a stop while turn/start is unanswered reports at once and interrupts the turn once its id arrives', async () => {
    const held = deferred<Msg>();
    server.script('turn/start', (m) => held.resolve(m));
    const ctl = new AbortController();
    const rec = recorder();
    const call = streamCodexCli({ model: 'm' }, messages, rec.callbacks, ctl.signal);
    const m = await held.promise;
    ctl.abort();
    await call;
    expect(rec.log.errors).toEqual(['操作已取消']);
    expect(server.sent('turn/interrupt')).toEqual([]);
    server.reply(m, { turn: { id: 'late-turn' } });
    await settle();
    expect(server.sent('turn/interrupt').map((x) => x.params)).toEqual([{ threadId: 'thr-2', turnId: 'late-turn' }]);
  });

  it('an exit of the app-server fails the running turn with the exit message', async () => {
    turn((threadId, s) => {
      s.notify('item/agentMessage/delta', { threadId, itemId: 'a', delta: '一' });
      s.exit();
    });
    const rec = recorder();
    await streamCodexCli({ model: 'm' }, messages, rec.callbacks);
    expect(rec.log).toMatchObject({ tokens: ['一'], done: 0, errors: [CODEX_EXIT_MESSAGE] });
  });

  it('an exit while a call is pending rejects it', async () => {
    server.script('thread/start', (m, s) => {
      if ((m.params as { dynamicTools?: unknown }).dynamicTools) s.reply(m, { thread: { id: 'probe' } });
      else s.exit();
    });
    const rec = recorder();
    await streamCodexCli({ model: 'm' }, messages, rec.callbacks);
    expect(rec.log.errors).toEqual([CODEX_EXIT_MESSAGE]);
  });

  it.each([
    [0, 1],
    [undefined, 40],
    [1000, 240],
  ])('a time limit of %s ends the turn after %s minutes', async (setting, minutes) => {
    vi.useFakeTimers();
    turn(() => undefined);
    const rec = recorder();
    const call = streamCodexCli({ model: 'm', codexCliTimeoutMinutes: setting }, messages, rec.callbacks);
    await vi.advanceTimersByTimeAsync(minutes * 60_000 - 1);
    expect(rec.log.errors).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await call;
    expect(rec.log.errors).toEqual([`Codex app-server 超时（${minutes} 分钟）`]);
    expect(server.sent('turn/interrupt')).toHaveLength(1);
  });

  it('two calls share one app-server and keep their threads apart', async () => {
    turn((threadId, s) => {
      s.notify('item/agentMessage/delta', { threadId, itemId: 'a', delta: threadId });
      s.notify('turn/completed', { threadId, turn: { status: 'completed' } });
    });
    const a = recorder();
    const b = recorder();
    await Promise.all([streamCodexCli({ model: 'm' }, messages, a.callbacks), streamCodexCli({ model: 'm' }, messages, b.callbacks)]);
    expect(bridge.commands('codex_app_server_start')).toHaveLength(1);
    expect([...a.log.tokens, ...b.log.tokens].sort()).toEqual(['thr-2', 'thr-3']);
    expect(a.log.tokens).toHaveLength(1);
    expect([a.log.done, b.log.done]).toEqual([1, 1]);
  });
});
