// The writing chat's turn against kavi-serve and the loopback model, on a generated novel of 1,000
// chapters (3 M characters): the time from sending to the model's first request, beside a bare
// streamChat of the same text to the same model (the peer: the call alone, with no turn around it).
//   1. "继续写下一章" in standard mode (route, target chapter, Context Hub, chain, prompt): target ≤ 500 ms;
//   2. a light chat in fast mode (no context, no chain): target ≤ 100 ms.
//
//   make bench      (or: node bench/chat_turn.mjs build/release/kavi-serve)
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTransport } from '../ui/platform';
import { createLoopbackTransport } from '../ui/platform/loopback';
import { streamChat, type LlmConfig } from '../ui/llm';
import { installWorkspaceModelSettings } from '../ui/project/model-settings';
import { useWikiStore } from '../ui/project/wiki-store';
import { useChatStore } from '../ui/writing/chat/chat-store';
import { chatTurnRunner, schedulingModel } from '../ui/writing/chat/turn/chat-turn';
import { getContextHub } from '../ui/context';
import { startFakeProvider } from '../e2e/fakes/fake-provider';
import { startServe } from '../e2e/serve';
import { median, prose } from './bench-kit';

const CONFIG_ID = 'custom-0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d';

export async function run(): Promise<void> {
  const fake = await startFakeProvider();
  const { served, stop } = await startServe();
  setTransport(createLoopbackTransport(served.token, served.origin));
  const book = mkdtempSync(join(tmpdir(), 'kavi-bench-chat-'));
  let arrived = 0;
  fake.respond = () => {
    arrived ||= performance.now();
    return { kind: 'stream', tokens: ['好'], delayMs: 1 };
  };
  try {
    mkdirSync(join(book, 'KZ', 'chapters'), { recursive: true });
    mkdirSync(join(book, 'KZ', 'outlines', '章纲'), { recursive: true });
    for (let i = 1; i <= 1000; i++) {
      writeFileSync(join(book, 'KZ', 'chapters', `第${i}章.md`), `---\ntype: chapter\ntitle: "第${i}章"\nchapter_number: ${i}\n---\n\n# 第${i}章\n\n${prose(i, 3000)}`);
    }
    for (let i = 1; i <= 50; i++) writeFileSync(join(book, 'KZ', 'outlines', '章纲', `第${i * 20}章.md`), `# 第${i * 20}章 章纲\n\n${prose(50_000 + i, 400)}`);

    installWorkspaceModelSettings();
    const model = `${CONFIG_ID}/fake-writer`;
    useWikiStore.setState({
      project: { id: 'bench', name: '基准', path: book } as never,
      novelMode: true,
      providerConfigs: { [CONFIG_ID]: { enabled: true, label: '本地测试模型', apiKey: 'sk-bench', baseUrl: `${fake.base}/v1`, model: 'fake-writer', savedModels: [{ model: 'fake-writer' }] } } as never,
      aiChatModel: model,
      defaultLlmModel: model,
      selectedFile: join(book, 'KZ', 'chapters', '第1000章.md').replace(/\\/g, '/').replace('/KZ/', '/wiki/'),
      planExecuteEnabled: false,
    });

    // The Context Hub's share of each turn, measured around its own prepare.
    const hubShare: number[] = [];
    const controller = getContextHub(book);
    const prepare = controller.prepare.bind(controller);
    controller.prepare = async (request) => {
      const t = performance.now();
      try {
        return await prepare(request);
      } finally {
        hubShare.push(performance.now() - t);
      }
    };
    const turn = async (text: string, mode: 'standard' | 'fast') => {
      useWikiStore.setState({ aiWorkflowMode: mode });
      const conv = useChatStore.getState().createConversation();
      arrived = 0;
      const t = performance.now();
      await chatTurnRunner().send(text, [], undefined, undefined, conv, {}, true);
      if (!arrived) throw new Error('模型没有收到请求');
      return arrived - t;
    };
    const bare = async (text: string) => {
      arrived = 0;
      const t = performance.now();
      await streamChat(schedulingModel() as LlmConfig, [{ role: 'user', content: text }], { onToken: () => undefined, onDone: () => undefined, onError: () => undefined }, undefined, { skipUserMemory: true });
      return arrived - t;
    };

    const report = (name: string, ours: number[], theirs: number[], target: number) => {
      const o = median(ours);
      const p = median(theirs);
      console.log(`${name}: ${o.toFixed(1)} ms (target ≤ ${target} ms) vs bare streamChat ${p.toFixed(1)} ms → ${(o / p).toFixed(2)}×`);
    };

    const cold = await turn('继续写下一章', 'standard');
    console.log(`继续写下一章, first turn of the session (cold Context Hub): ${cold.toFixed(0)} ms`);
    const next: number[] = [];
    const nextBare: number[] = [];
    for (let i = 0; i < 7; i++) {
      next.push(await turn('继续写下一章', 'standard'));
      nextBare.push(await bare('继续写下一章'));
    }
    report('继续写下一章, 1,000 chapters / 3 M characters', next, nextBare, 500);
    console.log(`  of which the Context Hub's preparation: ${median(hubShare.slice(1)).toFixed(1)} ms; the turn's own steps: ${(median(next) - median(hubShare.slice(1))).toFixed(1)} ms`);

    const light: number[] = [];
    const lightBare: number[] = [];
    for (let i = 0; i < 7; i++) {
      light.push(await turn('你好', 'fast'));
      lightBare.push(await bare('你好'));
    }
    report('light chat, fast mode', light, lightBare, 100);
    // The last turn's file-tree refresh finishes before the back end goes.
    await new Promise((r) => setTimeout(r, 500));
  } finally {
    setTransport(null);
    stop();
    await fake.close();
    rmSync(book, { recursive: true, force: true });
  }
}
