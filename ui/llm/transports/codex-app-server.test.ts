import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import type { ReasoningMode } from '../types';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { FakeCodexServer, settle } from './test-support/fake-agents';
import {
  CODEX_EXIT_MESSAGE,
  CodexAppServerClient,
  buildCodexTurnInput,
  codexNativeBoundaryError,
  codexReasoningEffort,
  restrictedCodexConfig,
  type JsonRpcMessage,
} from './codex-app-server';

describe('Codex request pieces', () => {
  it('the restricted configuration turns every feature and tool off', () => {
    const c = restrictedCodexConfig();
    expect(Object.keys(c.features)).toHaveLength(15);
    expect(Object.values(c.features).every((v) => v === false)).toBe(true);
    expect(c).toMatchObject({
      web_search: 'disabled',
      project_doc_max_bytes: 0,
      project_doc_fallback_filenames: [],
      project_root_markers: [],
      tools: { view_image: false, web_search: false },
    });
  });

  it.each([
    [undefined, null],
    ['auto', null],
    ['off', null],
    ['custom', null],
    ['low', 'low'],
    ['medium', 'medium'],
    ['high', 'high'],
    ['max', 'max'],
  ])('reasoning mode %s gives the effort %s', (mode, want) => {
    expect(codexReasoningEffort({ reasoning: mode ? { mode: mode as ReasoningMode } : undefined })).toBe(want);
  });

  it('the turn input tags each non-system message by role and appends the images', () => {
    const input = buildCodexTurnInput([
      { role: 'system', content: '规则' },
      { role: 'user', content: [{ type: 'text', text: '第一段' }, { type: 'image', mediaType: 'image/png', dataBase64: 'QUJD' }, { type: 'text', text: '第二段' }] },
      { role: 'assistant', content: '好的' },
      { role: 'user', content: [{ type: 'image', mediaType: 'image/jpeg', dataBase64: 'REVG' }] },
    ]);
    expect(input).toEqual([
      { type: 'text', text: '<USER>\n第一段\n第二段\n</USER>\n\n<ASSISTANT>\n好的\n</ASSISTANT>\n\n<USER>\n\n</USER>', text_elements: [] },
      { type: 'image', url: 'data:image/png;base64,QUJD' },
      { type: 'image', url: 'data:image/jpeg;base64,REVG' },
    ]);
  });

  const boundary: Array<[string, JsonRpcMessage, boolean, string | null]> = [
    ['app-server exit', { method: 'kavi/app-server-exit', params: { message: '走了' } }, false, '走了'],
    ['app-server exit without a message', { method: 'kavi/app-server-exit', params: {} }, false, 'Codex app-server 已退出'],
    ['refused method prefix', { method: 'fs/readFile', params: {} }, false, 'KAVI 禁止 Codex 原生能力：fs/readFile'],
    ['refused nested prefix', { method: 'thread/backgroundTerminals/clean', params: {} }, true, 'KAVI 禁止 Codex 原生能力：thread/backgroundTerminals/clean'],
    ['an approval request', { id: 0, method: 'item/commandExecution/requestApproval', params: {} }, true, 'KAVI 禁止 Codex 原生能力：item/commandExecution/requestApproval'],
    ['a tool call without dynamic tools', { id: 5, method: 'item/tool/call', params: {} }, false, 'KAVI 禁止 Codex 原生能力：item/tool/call'],
    ['a tool call with dynamic tools', { id: 5, method: 'item/tool/call', params: {} }, true, null],
    ['a refused item starting', { method: 'item/started', params: { item: { type: 'commandExecution' } } }, false, 'KAVI 禁止 Codex 原生能力：commandExecution'],
    ['a refused item completing', { method: 'item/completed', params: { item: { type: 'webSearch' } } }, false, 'KAVI 禁止 Codex 原生能力：webSearch'],
    ['an agent message', { method: 'item/started', params: { item: { type: 'agentMessage' } } }, false, null],
    ['a text delta', { method: 'item/agentMessage/delta', params: { delta: 'x' } }, false, null],
    ['a response', { id: 3, result: {} }, false, null],
  ];
  it.each(boundary)('boundary: %s', (_name, msg, allow, want) => {
    expect(codexNativeBoundaryError(msg, allow)?.message ?? null).toBe(want);
  });
});

describe('CodexAppServerClient', () => {
  let bridge: FakeBridge;
  let server: FakeCodexServer;
  let client: CodexAppServerClient;
  beforeEach(() => {
    bridge = new FakeBridge();
    server = new FakeCodexServer(bridge);
    setTransport(bridge);
    client = new CodexAppServerClient();
  });
  afterEach(() => {
    setTransport(null);
    vi.useRealTimers();
  });

  it('starts once for concurrent callers and shakes hands with a probe thread', async () => {
    await Promise.all([client.ensureStarted(), client.ensureStarted()]);
    await client.ensureStarted();
    expect(bridge.commands('codex_app_server_start')).toHaveLength(1);
    expect(client.workingFolder).toBe(server.cwd);
    expect(server.written.map((m) => m.method)).toEqual(['initialize', 'initialized', 'thread/start']);
    const [init, initialized, probe] = server.written;
    expect(init).toEqual({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { clientInfo: { name: 'KaviWrite', title: 'KaviWrite', version: '3.1.8' }, capabilities: { experimentalApi: true, requestAttestation: false } },
    });
    expect(initialized).toEqual({ jsonrpc: '2.0', method: 'initialized' });
    expect(probe).toMatchObject({ id: 2, params: { cwd: server.cwd, approvalPolicy: 'never', sandbox: 'read-only', ephemeral: true } });
    expect((probe.params as { dynamicTools: Array<{ name: string }> }).dynamicTools.map((t) => t.name)).toEqual(['kavi_capability_probe']);
    // Subscriptions stay for the page's life.
    expect(bridge.subscribed().sort()).toEqual(['codex-app-server:event', 'codex-app-server:exit']);
  });

  const handshakeFailures: Array<[string, (s: FakeCodexServer) => void, string]> = [
    ['initialize answers no object', (s) => s.script('initialize', (m, sv) => sv.reply(m, 'ok')), 'Codex app-server initialize 返回无效'],
    ['initialize answers an error', (s) => s.script('initialize', (m, sv) => sv.replyError(m, 'bad init')), 'bad init'],
    [
      'the probe thread is refused',
      (s) => s.script('thread/start', (m, sv) => sv.replyError(m, 'unknown field dynamicTools')),
      '当前 Codex CLI 不支持 KAVI 主 Agent，请升级 Codex CLI。unknown field dynamicTools',
    ],
    [
      'the probe thread loaded rule files',
      (s) => s.script('thread/start', (m, sv) => sv.reply(m, { thread: { id: 'p' }, instructionSources: ['/home/u/AGENTS.md', 'proj/AGENTS.md'] })),
      'KAVI 禁止 Codex 加载本机或项目规则：/home/u/AGENTS.md, proj/AGENTS.md',
    ],
  ];
  it.each(handshakeFailures)('a failed handshake (%s) stops the server and is tried afresh next time', async (_name, arrange, want) => {
    arrange(server);
    await expect(client.ensureStarted()).rejects.toThrow(want);
    expect(bridge.commands('codex_app_server_stop')).toHaveLength(1);
    expect(client.workingFolder).toBe('');
    await expect(client.call('x')).rejects.toThrow('Codex app-server 未启动');
    await expect(client.ensureStarted()).rejects.toThrow(want);
    expect(bridge.commands('codex_app_server_start')).toHaveLength(2);
  });

  it('ignores lines of another generation', async () => {
    await client.ensureStarted();
    const answer = client.call('model/list');
    const id = server.written.at(-1)!.id;
    server.line({ jsonrpc: '2.0', id, result: 'stale' }, server.generation + 1);
    server.line('not json at all');
    server.line({ jsonrpc: '2.0', id: String(id), result: 'string id' });
    server.line({ jsonrpc: '2.0', id, result: 'fresh' });
    await expect(answer).resolves.toBe('fresh');
  });

  it('an error answer rejects the call with its message, or a default', async () => {
    server.script('a', (m, s) => s.replyError(m, '不行')).script('b', (m, s) => s.replyError(m));
    await client.ensureStarted();
    await expect(client.call('a')).rejects.toThrow('不行');
    await expect(client.call('b')).rejects.toThrow('Codex app-server 调用失败');
  });

  it('an exit of its generation rejects pending calls and tells every thread', async () => {
    server.script('slow', () => undefined);
    await client.ensureStarted();
    const seen: JsonRpcMessage[] = [];
    client.registerThread('t1', { onEnvelope: (m) => seen.push(m) });
    const pending = client.call('slow');
    await settle();
    server.exit(server.generation + 1);
    await settle();
    expect(seen).toEqual([]);
    server.exit();
    await expect(pending).rejects.toThrow(CODEX_EXIT_MESSAGE);
    expect(seen).toEqual([{ method: 'kavi/app-server-exit', params: { message: CODEX_EXIT_MESSAGE } }]);
    expect(client.workingFolder).toBe('');
    // Handlers were dropped, and the next use starts a new server and shakes hands with it.
    server.generation = 2;
    await client.ensureStarted();
    expect(bridge.commands('codex_app_server_start')).toHaveLength(2);
    expect(server.sent('initialize')).toHaveLength(2);
    server.notify('item/agentMessage/delta', { threadId: 't1', delta: 'x' });
    expect(seen).toHaveLength(1);
  });

  it('a call unanswered for 30 seconds times out', async () => {
    vi.useFakeTimers();
    server.script('slow', () => undefined);
    await client.ensureStarted();
    const pending = client.call('slow');
    const outcome = pending.then(
      () => 'resolved',
      (e: Error) => e.message,
    );
    await vi.advanceTimersByTimeAsync(29_999);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe('Codex app-server 调用超时：slow');
  });

  it('a failed write rejects the call with the bridge message', async () => {
    await client.ensureStarted();
    bridge.on('codex_app_server_write', () => {
      throw 'Codex app-server 写入失败：Broken pipe';
    });
    await expect(client.call('x', {})).rejects.toThrow('Codex app-server 写入失败：Broken pipe');
  });

  it('answers server requests: refuses native ones, runs the thread’s own tools', async () => {
    await client.ensureStarted();
    client.registerThread('t1', {
      onEnvelope: () => undefined,
      onDynamicToolCall: async (p) => {
        if (p.tool === 'bad') throw new Error('工具坏了');
        return { contentItems: [{ type: 'inputText', text: 'ok' }], success: true };
      },
    });
    client.registerThread('t2', { onEnvelope: () => undefined });
    server.request(0, 'item/commandExecution/requestApproval', { threadId: 't1', command: 'rm -rf /' });
    server.request('r1', 'item/tool/call', { threadId: 't1', tool: 'good' });
    server.request('r2', 'item/tool/call', { threadId: 't1', tool: 'bad' });
    server.request('r3', 'item/tool/call', { threadId: 't2', tool: 'good' });
    await settle(20);
    // Tool answers finish in their own time; compare them by id.
    const answers = server.answers().sort((a, b) => String(a.id).localeCompare(String(b.id)));
    expect(answers).toEqual([
      { jsonrpc: '2.0', id: 0, error: { code: -32601, message: 'KAVI 禁止 Codex 原生能力：item/commandExecution/requestApproval' } },
      { jsonrpc: '2.0', id: 'r1', result: { contentItems: [{ type: 'inputText', text: 'ok' }], success: true } },
      { jsonrpc: '2.0', id: 'r2', result: { contentItems: [{ type: 'inputText', text: '工具坏了' }], success: false } },
      { jsonrpc: '2.0', id: 'r3', error: { code: -32601, message: 'KAVI 禁止 Codex 原生能力：item/tool/call' } },
    ]);
  });

  it('unregistering removes only the handler that registered', async () => {
    await client.ensureStarted();
    const first: string[] = [];
    const second: string[] = [];
    const offFirst = client.registerThread('t', { onEnvelope: () => first.push('x') });
    client.registerThread('t', { onEnvelope: () => second.push('x') });
    offFirst();
    server.notify('n', { threadId: 't' });
    expect([first.length, second.length]).toEqual([0, 1]);
  });

  it('ids are never reused, and interrupts ignore failures', async () => {
    server.script('turn/interrupt', (m, s) => s.replyError(m, 'no such turn'));
    await client.ensureStarted();
    await client.interrupt('t', 'u');
    await client.call('a');
    const ids = server.written.filter((m) => m.id !== undefined).map((m) => m.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(server.sent('turn/interrupt')[0].params).toEqual({ threadId: 't', turnId: 'u' });
  });

  it('stop rejects pending calls and stops the server', async () => {
    server.script('slow', () => undefined);
    await client.ensureStarted();
    const pending = client.call('slow');
    await client.stop();
    await expect(pending).rejects.toThrow(CODEX_EXIT_MESSAGE);
    expect(bridge.commands('codex_app_server_stop')).toHaveLength(1);
    expect(client.workingFolder).toBe('');
  });
});
