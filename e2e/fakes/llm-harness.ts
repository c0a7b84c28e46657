// The page-side driver of the model-call end-to-end specs: it is bundled on the fly and loaded into a
// page served by kavi-serve, where it runs the real streamChat over the real bridge and shows what
// arrives in the page.
import { invoke } from '../../ui/platform';
import { streamChat } from '../../ui/llm';
import type { ChatMessage, LlmConfig, StreamChatOptions } from '../../ui/llm';

export interface ChatRun {
  id: number;
  tokens: Array<{ text: string; at: number }>;
  done: boolean;
  error: string | null;
  traces: string[];
}

const runs: ChatRun[] = [];
const controllers = new Map<number, AbortController>();

function output(): HTMLElement {
  let el = document.getElementById('llm-output');
  if (!el) {
    el = document.createElement('pre');
    el.id = 'llm-output';
    document.body.appendChild(el);
  }
  return el;
}

/** Starts a chat; answers its id at once. The page shows the text as it arrives. */
export function startChat(config: LlmConfig, messages: ChatMessage[], options: StreamChatOptions = {}): number {
  const run: ChatRun = { id: runs.length, tokens: [], done: false, error: null, traces: [] };
  runs.push(run);
  const controller = new AbortController();
  controllers.set(run.id, controller);
  const el = output();
  void streamChat(
    config,
    messages,
    {
      onToken: (text) => {
        run.tokens.push({ text, at: performance.now() });
        el.textContent = (el.textContent ?? '') + text;
      },
      onDone: () => {
        run.done = true;
      },
      onError: (e) => {
        run.error = e.message;
      },
      onRequestTrace: (t) => run.traces.push(t.status),
    },
    controller.signal,
    { skipUserMemory: true, ...options },
  ).catch((e: unknown) => {
    run.error = e instanceof Error ? e.message : String(e);
  });
  return run.id;
}

export function abortChat(id: number): void {
  controllers.get(id)?.abort();
}

export function chatRun(id: number): ChatRun {
  return JSON.parse(JSON.stringify(runs[id])) as ChatRun;
}

/** Sends the program's requests through a proxy (the fake provider, for provider host names). */
export async function setProxy(url: string): Promise<void> {
  await invoke('set_proxy_env', { config: { enabled: true, url, bypassLocal: false } });
}
