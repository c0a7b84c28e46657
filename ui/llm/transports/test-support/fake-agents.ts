// Helpers for the agent transports' tests: held answers, callback recorders and a scripted Codex
// app-server behind the page tests' fake bridge.
import type { FakeBridge } from '../../../platform/test-support/fake-bridge';

/** A promise with its settle functions outside, for holding an answer back. */
export function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every queued promise reaction run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}

/** Callbacks that write down what a transport reported. */
export function recorder() {
  const log = {
    tokens: [] as string[],
    reasoning: [] as string[],
    usage: [] as unknown[],
    done: 0,
    errors: [] as string[],
  };
  const callbacks = {
    onToken: (t: string) => log.tokens.push(t),
    onReasoningToken: (t: string) => log.reasoning.push(t),
    onUsage: (u: unknown) => log.usage.push(u),
    onDone: () => {
      log.done += 1;
    },
    onError: (e: Error) => log.errors.push(e.message),
  };
  return { log, callbacks };
}

interface RpcMessage {
  jsonrpc?: string;
  id?: number | string | null;
  method?: string;
  params?: Record<string, unknown>;
  result?: unknown;
  error?: unknown;
}

type MethodScript = (msg: RpcMessage, server: FakeCodexServer) => void;

/**
 * A Codex app-server behind the fake bridge: answers what the client writes, by method, with
 * lines of the current generation. Answers go out after the write's own answer, as with a pipe.
 */
export class FakeCodexServer {
  generation = 1;
  cwd = '/tmp/kavi-codex-runtime-1/workspace';
  /** Every message the client wrote, parsed. */
  readonly written: RpcMessage[] = [];
  private readonly scripts = new Map<string, MethodScript>();
  private threads = 0;

  constructor(readonly bridge: FakeBridge) {
    bridge.on('codex_app_server_start', () => ({ generation: this.generation, cwd: this.cwd }));
    bridge.on('codex_app_server_write', (args) => {
      if (args.generation !== this.generation) throw 'Codex app-server 已重启，本次请求不能重放';
      const msg = JSON.parse(args.data as string) as RpcMessage;
      this.written.push(msg);
      const script = msg.method ? this.scripts.get(msg.method) : undefined;
      if (script) queueMicrotask(() => script(msg, this));
      else if (msg.method && msg.id !== undefined) queueMicrotask(() => this.reply(msg, this.defaultResult(msg.method!)));
      return null;
    });
    bridge.on('codex_app_server_stop', () => null);
  }

  private defaultResult(method: string): unknown {
    switch (method) {
      case 'initialize':
        return { userAgent: 'fake' };
      case 'thread/start':
        this.threads += 1;
        return { thread: { id: `thr-${this.threads}` }, instructionSources: [] };
      case 'turn/start':
        return { turn: { id: 'turn-1', status: 'inProgress' } };
      default:
        return {};
    }
  }

  /** Replaces the answer to a method; the script may reply, notify, or stay silent. */
  script(method: string, fn: MethodScript): this {
    this.scripts.set(method, fn);
    return this;
  }

  line(value: unknown, generation = this.generation): void {
    this.bridge.emit('codex-app-server:event', { generation, line: typeof value === 'string' ? value : JSON.stringify(value) });
  }

  reply(to: RpcMessage, result: unknown): void {
    this.line({ jsonrpc: '2.0', id: to.id, result });
  }

  replyError(to: RpcMessage, message?: string): void {
    this.line({ jsonrpc: '2.0', id: to.id, error: message === undefined ? { code: -1 } : { code: -1, message } });
  }

  notify(method: string, params: Record<string, unknown>): void {
    this.line({ jsonrpc: '2.0', method, params });
  }

  request(id: number | string, method: string, params: Record<string, unknown>): void {
    this.line({ jsonrpc: '2.0', id, method, params });
  }

  exit(generation = this.generation): void {
    this.bridge.emit('codex-app-server:exit', { generation });
  }

  /** The messages written with this method. */
  sent(method: string): RpcMessage[] {
    return this.written.filter((m) => m.method === method);
  }

  /** The client's answers to the server's own requests. */
  answers(): RpcMessage[] {
    return this.written.filter((m) => m.method === undefined);
  }
}
