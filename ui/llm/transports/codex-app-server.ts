// The page's JSON-RPC client of the Codex app-server, which the back end runs as one long-lived
// child and relays line by line. Every Codex use shares it: model calls, and the writing agent
// that offers its own tools as dynamic tools. Whatever else the agent could do by itself (shell,
// files, plug-ins, web …) is refused here.
import { pageState } from '../../lib/scope';
import { invoke, listen } from '../../platform';
import { agentErrorText, type AgentConfig, type AgentMessage } from './claude-codex-shared';

export const CODEX_CALL_TIMEOUT_MS = 30_000;
export const CODEX_CLIENT_NAME = 'KaviWrite';
export const CODEX_CLIENT_VERSION = '3.1.8';
export const CODEX_EXIT_MESSAGE = 'Codex app-server 已退出；本轮请求不会自动重放';
export const CODEX_UPGRADE_MESSAGE = '当前 Codex CLI 不支持 KAVI 主 Agent，请升级 Codex CLI';
export const CODEX_EXIT_METHOD = 'kavi/app-server-exit';

const REFUSED_ITEM_TYPES = new Set([
  'commandExecution',
  'fileChange',
  'mcpToolCall',
  'collabAgentToolCall',
  'subAgentActivity',
  'webSearch',
  'imageGeneration',
  'hookPrompt',
]);

const REFUSED_METHOD_PREFIXES = [
  'app/',
  'command/',
  'environment/',
  'fs/',
  'hook/',
  'mcpServer/',
  'plugin/',
  'process/',
  'skills/',
  'thread/backgroundTerminals/',
];

export interface JsonRpcMessage {
  jsonrpc?: string;
  id?: number | string | null;
  method?: string;
  params?: Record<string, unknown>;
  result?: unknown;
  error?: { code?: number; message?: string } | null;
}

export interface CodexThreadHandler {
  onEnvelope: (message: JsonRpcMessage) => void;
  /** Answers the agent's calls of the client's own tools ("item/tool/call"). */
  onDynamicToolCall?: (params: Record<string, unknown>) => unknown | Promise<unknown>;
}

interface PendingCall {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}

interface StartInfo {
  generation: number;
  cwd: string;
}

/** Turns every agent feature off for a thread; only text comes back. */
export function restrictedCodexConfig() {
  return {
    features: {
      apps: false,
      browser_use: false,
      browser_use_external: false,
      browser_use_full_cdp_access: false,
      computer_use: false,
      image_generation: false,
      in_app_browser: false,
      multi_agent: false,
      multi_agent_v2: false,
      plugins: false,
      remote_plugin: false,
      shell_snapshot: false,
      shell_tool: false,
      skill_mcp_dependency_install: false,
      skill_search: false,
    },
    web_search: 'disabled',
    project_doc_max_bytes: 0,
    project_doc_fallback_filenames: [] as string[],
    project_root_markers: [] as string[],
    tools: { view_image: false, web_search: false },
  };
}

export type CodexEffort = 'low' | 'medium' | 'high' | 'max';

export function codexReasoningEffort(config: Pick<AgentConfig, 'reasoning'>): CodexEffort | null {
  const mode = config.reasoning?.mode;
  return mode === 'low' || mode === 'medium' || mode === 'high' || mode === 'max' ? mode : null;
}

/** The text of a message: its string, or its text parts joined by line breaks. */
export function codexMessageText(m: AgentMessage): string {
  if (typeof m.content === 'string') return m.content;
  return (m.content ?? [])
    .filter((p): p is Extract<typeof p, { type: 'text' }> => p.type === 'text')
    .map((p) => p.text)
    .join('\n');
}

export type CodexInputItem =
  | { type: 'text'; text: string; text_elements: never[] }
  | { type: 'image'; url: string };

/** The conversation as one tagged text item (system messages go elsewhere), then its images. */
export function buildCodexTurnInput(messages: AgentMessage[]): CodexInputItem[] {
  const chat = messages.filter((m) => m.role !== 'system');
  const text = chat
    .map((m) => {
      const role = m.role.toUpperCase();
      return `<${role}>\n${codexMessageText(m)}\n</${role}>`;
    })
    .join('\n\n');
  const items: CodexInputItem[] = [{ type: 'text', text, text_elements: [] }];
  for (const m of chat) {
    if (typeof m.content === 'string') continue;
    for (const p of m.content ?? []) {
      if (p.type === 'image') items.push({ type: 'image', url: `data:${p.mediaType};base64,${p.dataBase64}` });
    }
  }
  return items;
}

function hasId(m: JsonRpcMessage): boolean {
  return m.id !== undefined && m.id !== null;
}

/** The refusal a message of the agent calls for, if any. */
export function codexNativeBoundaryError(message: JsonRpcMessage, allowDynamicTools = false): Error | null {
  const method = typeof message.method === 'string' ? message.method : '';
  if (method === CODEX_EXIT_METHOD) {
    const text = message.params?.message;
    return new Error(typeof text === 'string' && text ? text : 'Codex app-server 已退出');
  }
  if (method && REFUSED_METHOD_PREFIXES.some((p) => method.startsWith(p))) {
    return new Error(`KAVI 禁止 Codex 原生能力：${method}`);
  }
  if (method && hasId(message) && !(allowDynamicTools && method === 'item/tool/call')) {
    return new Error(`KAVI 禁止 Codex 原生能力：${method}`);
  }
  if (method === 'item/started' || method === 'item/completed') {
    const item = message.params?.item;
    const type = isObject(item) && typeof item.type === 'string' ? item.type : '';
    if (REFUSED_ITEM_TYPES.has(type)) return new Error(`KAVI 禁止 Codex 原生能力：${type}`);
  }
  return null;
}

/** The refusal of a thread that loaded the user's or a project's rule files. */
export function codexInstructionSourcesError(answer: unknown): Error | null {
  const sources = isObject(answer) ? answer.instructionSources : undefined;
  if (!Array.isArray(sources) || sources.length === 0) return null;
  return new Error(`KAVI 禁止 Codex 加载本机或项目规则：${sources.map((s) => (typeof s === 'string' ? s : JSON.stringify(s))).join(', ')}`);
}

export class CodexAppServerClient {
  private nextId = 1;
  private generation: number | null = null;
  private cwd = '';
  private starting: Promise<void> | null = null;
  private initialisedGeneration: number | null = null;
  private readonly pending = new Map<number | string, PendingCall>();
  private readonly threads = new Map<string, CodexThreadHandler>();
  private subscribed: Promise<void> | null = null;

  /** The isolated working folder of the running app-server ("" when none). */
  get workingFolder(): string {
    return this.cwd;
  }

  ensureStarted(): Promise<void> {
    if (this.generation !== null && this.initialisedGeneration === this.generation) return Promise.resolve();
    if (!this.starting) {
      this.starting = this.start().finally(() => {
        this.starting = null;
      });
    }
    return this.starting;
  }

  private subscribe(): Promise<void> {
    if (!this.subscribed) {
      this.subscribed = (async () => {
        await listen<{ generation: number; line: string }>('codex-app-server:event', ({ payload }) => {
          if (this.generation === null || payload?.generation !== this.generation) return;
          this.handleLine(payload.line);
        });
        await listen<{ generation: number }>('codex-app-server:exit', ({ payload }) => {
          if (this.generation === null || payload?.generation !== this.generation) return;
          this.onExit();
        });
      })();
      // A failed subscription is tried again by the next start.
      this.subscribed.catch(() => {
        this.subscribed = null;
      });
    }
    return this.subscribed;
  }

  private async start(): Promise<void> {
    await this.subscribe();
    const info = await invoke<StartInfo>('codex_app_server_start');
    this.generation = info.generation;
    this.cwd = info.cwd;
    if (this.initialisedGeneration === info.generation) return;
    try {
      await this.handshake();
      this.initialisedGeneration = info.generation;
    } catch (err) {
      this.forget();
      await invoke('codex_app_server_stop').catch(() => undefined);
      throw err;
    }
  }

  private async handshake(): Promise<void> {
    const init = await this.call('initialize', {
      clientInfo: { name: CODEX_CLIENT_NAME, title: CODEX_CLIENT_NAME, version: CODEX_CLIENT_VERSION },
      capabilities: { experimentalApi: true, requestAttestation: false },
    });
    if (!isObject(init)) throw new Error('Codex app-server initialize 返回无效');
    await this.notify('initialized');
    let probe: unknown;
    try {
      probe = await this.call('thread/start', {
        cwd: this.cwd,
        approvalPolicy: 'never',
        sandbox: 'read-only',
        ephemeral: true,
        baseInstructions: 'KAVI capability probe. Do not use native tools.',
        developerInstructions: 'Use only client-provided dynamic tools.',
        dynamicTools: [
          {
            type: 'function',
            name: 'kavi_capability_probe',
            description: 'KAVI capability probe; never call it.',
            inputSchema: { type: 'object', properties: {}, additionalProperties: false },
          },
        ],
      });
    } catch (err) {
      throw new Error(`${CODEX_UPGRADE_MESSAGE}。${agentErrorText(err)}`);
    }
    const refused = codexInstructionSourcesError(probe);
    if (refused) throw refused;
  }

  private forget(): void {
    this.generation = null;
    this.initialisedGeneration = null;
    this.cwd = '';
  }

  private rejectAllPending(): void {
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const c of calls) {
      clearTimeout(c.timer);
      c.reject(new Error(CODEX_EXIT_MESSAGE));
    }
  }

  private onExit(): void {
    this.forget();
    this.rejectAllPending();
    const handlers = [...this.threads.values()];
    this.threads.clear();
    for (const h of handlers) {
      try {
        h.onEnvelope({ method: CODEX_EXIT_METHOD, params: { message: CODEX_EXIT_MESSAGE } });
      } catch (err) {
        console.error('[codex] thread handler failed', err);
      }
    }
  }

  private async send(message: JsonRpcMessage): Promise<void> {
    if (this.generation === null) throw new Error('Codex app-server 未启动');
    await invoke('codex_app_server_write', { generation: this.generation, data: JSON.stringify(message) });
  }

  call<T = unknown>(method: string, params?: unknown, timeoutMs: number = CODEX_CALL_TIMEOUT_MS): Promise<T> {
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.pending.delete(id)) reject(new Error(`Codex app-server 调用超时：${method}`));
      }, timeoutMs);
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject, timer });
      const message: JsonRpcMessage = { jsonrpc: '2.0', id, method };
      if (params !== undefined) message.params = params as Record<string, unknown>;
      this.send(message).catch((err) => {
        const entry = this.pending.get(id);
        if (!entry) return;
        clearTimeout(entry.timer);
        this.pending.delete(id);
        reject(new Error(agentErrorText(err) || `Codex app-server 写入失败：${method}`));
      });
    });
  }

  notify(method: string, params?: unknown): Promise<void> {
    const message: JsonRpcMessage = { jsonrpc: '2.0', method };
    if (params !== undefined) message.params = params as Record<string, unknown>;
    return this.send(message);
  }

  /** Routes a thread's messages to its handler; the returned function removes this handler only. */
  registerThread(threadId: string, handler: CodexThreadHandler): () => void {
    this.threads.set(threadId, handler);
    return () => {
      if (this.threads.get(threadId) === handler) this.threads.delete(threadId);
    };
  }

  async interrupt(threadId: string, turnId: string): Promise<void> {
    try {
      await this.call('turn/interrupt', { threadId, turnId });
    } catch {
      // The turn may be over or the server gone; nothing is left to stop then.
    }
  }

  async stop(): Promise<void> {
    this.rejectAllPending();
    this.forget();
    this.threads.clear();
    await invoke('codex_app_server_stop').catch(() => undefined);
  }

  private handleLine(line: string): void {
    let parsed: unknown;
    try {
      parsed = JSON.parse(line);
    } catch {
      return;
    }
    if (!isObject(parsed)) return;
    const msg = parsed as JsonRpcMessage;
    const method = typeof msg.method === 'string' ? msg.method : undefined;
    if (hasId(msg) && method === undefined) {
      const entry = this.pending.get(msg.id as number | string);
      if (!entry) return;
      clearTimeout(entry.timer);
      this.pending.delete(msg.id as number | string);
      if (msg.error !== undefined && msg.error !== null) {
        const text = isObject(msg.error) && typeof msg.error.message === 'string' ? msg.error.message : '';
        entry.reject(new Error(text || 'Codex app-server 调用失败'));
      } else {
        entry.resolve(msg.result);
      }
      return;
    }
    const threadId = isObject(msg.params) && typeof msg.params.threadId === 'string' ? msg.params.threadId : undefined;
    const handler = threadId !== undefined ? this.threads.get(threadId) : undefined;
    if (handler) {
      try {
        handler.onEnvelope(msg);
      } catch (err) {
        console.error('[codex] thread handler failed', err);
      }
    }
    if (hasId(msg) && method !== undefined) void this.answerRequest(msg, method, handler);
  }

  private async answerRequest(msg: JsonRpcMessage, method: string, handler: CodexThreadHandler | undefined): Promise<void> {
    let answer: JsonRpcMessage;
    if (method === 'item/tool/call' && handler?.onDynamicToolCall) {
      try {
        const result = await handler.onDynamicToolCall(isObject(msg.params) ? msg.params : {});
        answer = { jsonrpc: '2.0', id: msg.id, result };
      } catch (err) {
        answer = {
          jsonrpc: '2.0',
          id: msg.id,
          result: { contentItems: [{ type: 'inputText', text: agentErrorText(err) || 'KAVI 工具执行失败' }], success: false },
        };
      }
    } else {
      answer = { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: `KAVI 禁止 Codex 原生能力：${method}` } };
    }
    await this.send(answer).catch(() => undefined);
  }
}

/** The page's one client, made on first use (its subscriptions belong to the bridge it was made on,
 * so a test's fresh page makes its own). */
export const getCodexClient = pageState('codex app-server', () => new CodexAppServerClient());

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}
