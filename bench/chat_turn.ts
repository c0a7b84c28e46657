// The writing chat's turn against kavi-serve and the loopback model, on a generated novel of 1,000
// chapters (3 M characters): the time from sending to the model's first request, each beside a peer
// in the same run.
//   1. "继续写下一章" in standard mode (route, target chapter, Context Hub, chain, prompt), against
//      the same turn's Context Hub composition plus a streamChat of the very request the turn sent:
//      what the turn adds of its own (target ≤ 1.5×);
//   2. a light chat in fast mode (no context, no chain), against a streamChat of the very request
//      that turn sent (≤ 1.5×).
// The peer's request is the turn's own, taken from what the model received: the same messages
// (system prompt, history, the writer's text) and the same tool definitions, through the same
// streamChat to the same model. A streamChat of the bare text sends no system prompt and no tools,
// so it does less than any turn must; it is still printed, as a floor, but is not the figure's peer.
//
//   make bench      (or: node bench/chat_turn.mjs build/release/kavi-serve)
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTransport } from '../ui/platform';
import { createLoopbackTransport } from '../ui/platform/loopback';
import { streamChat, type ChatMessage, type LlmConfig, type ToolDefinition } from '../ui/llm';
import { installWorkspaceModelSettings } from '../ui/project/model-settings';
import { useWikiStore } from '../ui/project/wiki-store';
import { useChatStore } from '../ui/writing/chat/chat-store';
import { chatTurnRunner, keepChatSkillsLoaded, schedulingModel } from '../ui/writing/chat/turn/chat-turn';
import { getContextHub } from '../ui/context';
import { startFakeProvider } from '../e2e/fakes/fake-provider';
import { startServe } from '../e2e/serve';
import { median, prose } from './bench-kit';
import { figure, sized } from './figure.mjs';

const CHAPTERS = sized(1000, 50);
const ROUNDS = sized(7, 2);

const CONFIG_ID = 'custom-0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d';

/** The chat request as the model received it (the OpenAI-compatible body), as much of it as the peer sends again. */
interface WireRequest {
  messages: ChatMessage[];
  tools?: ToolDefinition[];
  tool_choice?: unknown;
}

export async function run(): Promise<void> {
  const fake = await startFakeProvider();
  const { served, stop } = await startServe();
  // Every bridge call between a send and the model's request, by command, so what stands in front
  // of the request is printed with each figure.
  const loopback = createLoopbackTransport(served.token, served.origin);
  let calls: Map<string, number> | null = null;
  setTransport({
    ...loopback,
    invoke: (command, args) => {
      if (calls && !arrived) calls.set(command, (calls.get(command) ?? 0) + 1);
      return loopback.invoke(command, args);
    },
    invokeBinary: loopback.invokeBinary
      ? (command, args, bytes) => {
          if (calls && !arrived) calls.set(command, (calls.get(command) ?? 0) + 1);
          return loopback.invokeBinary!(command, args, bytes);
        }
      : undefined,
  });
  const callsSeen = new Map<string, string>();
  const noteCalls = (label: string) => {
    const list = [...(calls ?? new Map<string, number>())].sort((a, b) => b[1] - a[1]);
    const total = list.reduce((n, [, c]) => n + c, 0);
    callsSeen.set(label, `${total} (${list.map(([c, n]) => `${c} ${n}`).join(', ') || 'none'})`);
    calls = null;
  };
  const book = mkdtempSync(join(tmpdir(), 'kavi-bench-chat-'));
  let arrived = 0;
  // The body of the first request since the last send: the turn's request, which its peer sends again.
  let firstBody: WireRequest | null = null;
  let stopSkills = () => undefined as void;
  fake.respond = (body) => {
    if (!arrived) {
      arrived = performance.now();
      firstBody = body as WireRequest;
    }
    return { kind: 'stream', tokens: ['好'], delayMs: 1 };
  };
  try {
    mkdirSync(join(book, 'KZ', 'chapters'), { recursive: true });
    mkdirSync(join(book, 'KZ', 'outlines', '章纲'), { recursive: true });
    if (typeof EventSource === 'undefined') throw new Error('EventSource is missing: run with node --experimental-eventsource (bench/chat_turn.mjs does)');
    for (let i = 1; i <= CHAPTERS; i++) {
      writeFileSync(join(book, 'KZ', 'chapters', `第${i}章.md`), `---\ntype: chapter\ntitle: "第${i}章"\nchapter_number: ${i}\n---\n\n# 第${i}章\n\n${prose(i, 3000)}`);
    }
    for (let i = 1; i <= CHAPTERS / 20; i++) writeFileSync(join(book, 'KZ', 'outlines', '章纲', `第${i * 20}章.md`), `# 第${i * 20}章 章纲\n\n${prose(50_000 + i, 400)}`);

    installWorkspaceModelSettings();
    // The chat panel the writer sends from keeps the project's skills loaded for each data version
    // (a turn's file refresh moves it), so a send finds them read; the benchmark has no panel.
    stopSkills = keepChatSkillsLoaded();
    const model = `${CONFIG_ID}/fake-writer`;
    useWikiStore.setState({
      project: { id: 'bench', name: '基准', path: book } as never,
      novelMode: true,
      providerConfigs: { [CONFIG_ID]: { enabled: true, label: '本地测试模型', apiKey: 'sk-bench', baseUrl: `${fake.base}/v1`, model: 'fake-writer', savedModels: [{ model: 'fake-writer' }] } } as never,
      aiChatModel: model,
      defaultLlmModel: model,
      selectedFile: join(book, 'KZ', 'chapters', `第${CHAPTERS}章.md`).replace(/\\/g, '/').replace('/KZ/', '/wiki/'),
      planExecuteEnabled: false,
    });

    // The Context Hub's share of each turn, measured around its composition (what the turn
    // awaits before its request), and every source checked to have answered.
    const hubShare: number[] = [];
    const failedSources = new Set<string>();
    const controller = getContextHub(book);
    const compose = controller.compose.bind(controller);
    controller.compose = async (request, options) => {
      const t = performance.now();
      try {
        const composed = await compose(request, options);
        void composed?.result.then((r) => {
          for (const item of r?.cacheItems ?? []) if (item.status === 'read_failed' || item.status === 'fallback_used') failedSources.add(`${item.sourceName} (${item.status})`);
        });
        return composed;
      } finally {
        hubShare.push(performance.now() - t);
      }
    };
    const turn = async (text: string, mode: 'standard' | 'fast') => {
      useWikiStore.setState({ aiWorkflowMode: mode });
      const conv = useChatStore.getState().createConversation();
      arrived = 0;
      firstBody = null;
      calls = new Map();
      const t = performance.now();
      await chatTurnRunner().send(text, [], undefined, undefined, conv, {}, true);
      noteCalls(`${text}, ${mode}`);
      if (!arrived || !firstBody) throw new Error('模型没有收到请求');
      lastRequest = firstBody;
      return arrived - t;
    };
    let lastRequest: WireRequest | null = null;
    /** The turn's last request sent again through streamChat: its messages and tools as the model received them. */
    const same = async (label: string) => {
      const request = lastRequest;
      if (!request || !Array.isArray(request.messages)) throw new Error(`${label}: no request of the turn to send again`);
      arrived = 0;
      firstBody = null;
      calls = new Map();
      const t = performance.now();
      // The turn's request already carries what the writer's memory adds; it is not added twice.
      const options = { skipUserMemory: true, ...(request.tools?.length ? { tools: request.tools, toolChoice: request.tool_choice ?? 'auto' } : {}) };
      await streamChat(schedulingModel() as LlmConfig, request.messages, { onToken: () => undefined, onDone: () => undefined, onError: () => undefined }, undefined, options);
      noteCalls(`same ${label}`);
      if (!arrived || !firstBody) throw new Error(`${label}: the peer's request did not arrive`);
      const sent = firstBody as WireRequest;
      // The peer is fair only while it sends what the turn sent.
      if (JSON.stringify(sent.messages) !== JSON.stringify(request.messages) || JSON.stringify(sent.tools ?? []) !== JSON.stringify(request.tools ?? [])) {
        throw new Error(`${label}: the peer's request differs from the turn's`);
      }
      return arrived - t;
    };
    const bare = async (text: string) => {
      arrived = 0;
      firstBody = null;
      calls = new Map();
      const t = performance.now();
      await streamChat(schedulingModel() as LlmConfig, [{ role: 'user', content: text }], { onToken: () => undefined, onDone: () => undefined, onError: () => undefined }, undefined, { skipUserMemory: true });
      noteCalls(`bare ${text}`);
      return arrived - t;
    };

    const cold = await turn('继续写下一章', 'standard');
    console.log(`继续写下一章, first turn of the session (cold Context Hub): ${cold.toFixed(0)} ms; bridge calls before its request: ${callsSeen.get('继续写下一章, standard')}`);
    const next: number[] = [];
    const nextSame: number[] = [];
    const nextBare: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      next.push(await turn('继续写下一章', 'standard'));
      nextSame.push(await same('继续写下一章'));
      nextBare.push(await bare('继续写下一章'));
    }
    if (hubShare.length < ROUNDS + 1) throw new Error(`the Context Hub composed ${hubShare.length} times in ${ROUNDS + 1} standard turns`);
    const o = median(next);
    const hub = median(hubShare.slice(1));
    const s = median(nextSame);
    const b = median(nextBare);
    const sizeOf = (r: WireRequest | null) => `${r?.messages?.length ?? 0} messages, ${r?.tools?.length ?? 0} tools, ${JSON.stringify(r ?? {}).length} characters`;
    console.log(`继续写下一章, ${CHAPTERS} chapters: ${o.toFixed(1)} ms; its Context Hub composition ${hub.toFixed(1)} ms + streamChat of the same request ${s.toFixed(1)} ms = ${(hub + s).toFixed(1)} ms → ${(o / (hub + s)).toFixed(2)}×; the turn's own steps ${(o - hub - s).toFixed(1)} ms`);
    console.log(`  the request (${sizeOf(lastRequest)}); a bare streamChat of the text alone: ${b.toFixed(1)} ms`);
    console.log(`  bridge calls before the request, last turn: ${callsSeen.get('继续写下一章, standard')}; same request: ${callsSeen.get('same 继续写下一章')}; bare: ${callsSeen.get('bare 继续写下一章')}`);
    figure('chat turn, continue the next chapter', o / (hub + s), "the turn's Context Hub composition plus a streamChat of the same request (messages and tools)", '<= 1.5');

    const light: number[] = [];
    const lightSame: number[] = [];
    const lightBare: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      light.push(await turn('你好', 'fast'));
      lightSame.push(await same('你好'));
      lightBare.push(await bare('你好'));
    }
    const l = median(light);
    const ls = median(lightSame);
    const lb = median(lightBare);
    console.log(`light chat, fast mode: ${l.toFixed(1)} ms vs streamChat of the same request ${ls.toFixed(1)} ms → ${(l / ls).toFixed(2)}×; the turn's own steps ${(l - ls).toFixed(1)} ms`);
    console.log(`  the request (${sizeOf(lastRequest)}); a bare streamChat of the text alone: ${lb.toFixed(1)} ms`);
    console.log(`  bridge calls before the request, last turn: ${callsSeen.get('你好, fast')}; same request: ${callsSeen.get('same 你好')}; bare: ${callsSeen.get('bare 你好')}`);
    figure('chat turn, light chat in fast mode', l / ls, 'a streamChat of the same request (messages and tools) to the same model', '<= 1.5');
    // The last turn's file-tree refresh finishes before the back end goes.
    await new Promise((r) => setTimeout(r, 500));
    if (failedSources.size) throw new Error(`Context Hub sources that did not answer: ${[...failedSources].join(', ')}`);
  } finally {
    stopSkills();
    setTransport(null);
    await stop().catch((e) => console.error(String(e)));
    await fake.close();
    rmSync(book, { recursive: true, force: true });
  }
}
