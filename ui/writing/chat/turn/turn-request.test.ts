// What the model receives from the writing chat's turn, byte for byte. The turn keeps what it builds
// from the settings and the project's skills between turns (the agent setup, its tool names, the
// skills' mention names, the cached prefix's fingerprint); a turn built from those must send exactly
// the request a turn built fresh sent, and a change of the skills must still reach the request.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../platform';
import { FakeBridge } from '../../../platform/test-support/fake-bridge';
import { installWorkspaceModelSettings } from '../../../project/model-settings';
import { useWikiStore } from '../../../project/wiki-store';
import { useChatStore } from '../chat-store';
import { chatTurnRunner } from './chat-turn';

const P = '/books/长夜';
const CONFIG = 'custom-0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d';
const bodies: string[] = [];
let bridge: FakeBridge;

const library = (...names: string[]) =>
  bridge.put(`${P}/writing-skills.json`, JSON.stringify({ version: 1, skills: names.map((name, i) => ({ id: `user-${i}`, name, content: `${name}的写法。`, enabled: true, category: 'style' })) }));

beforeAll(() => {
  // Every request to the model is kept as the text it was sent as, and answered with one token.
  vi.stubGlobal('fetch', async (_url: unknown, init?: { body?: unknown }) => {
    bodies.push(String(init?.body));
    const sse = 'data: {"choices":[{"delta":{"content":"好"}}]}\n\ndata: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n';
    return new Response(sse, { status: 200, headers: { 'content-type': 'text/event-stream' } });
  });
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(`${P}/wiki/chapters`);
  library('夜行笔法', '灯下短句');
  installWorkspaceModelSettings();
  const model = `${CONFIG}/fake-writer`;
  useWikiStore.setState({
    project: { id: 'p', name: '长夜', path: P } as never,
    dataVersion: 1,
    novelMode: true,
    aiWorkflowMode: 'fast',
    planExecuteEnabled: false,
    providerConfigs: { [CONFIG]: { enabled: true, label: '本地模型', apiKey: 'sk-test', baseUrl: 'http://127.0.0.1:9/v1', model: 'fake-writer', savedModels: [{ model: 'fake-writer' }] } } as never,
    aiChatModel: model,
    defaultLlmModel: model,
  });
});
afterAll(() => {
  vi.unstubAllGlobals();
  useWikiStore.setState(useWikiStore.getInitialState());
});

/** One turn in a conversation of its own; the request's text as the model received it. */
async function sentBy(text: string): Promise<string> {
  const from = bodies.length;
  const conv = useChatStore.getState().createConversation();
  await chatTurnRunner().send(text, [], undefined, undefined, conv, {}, true);
  expect(bodies.length).toBe(from + 1);
  return bodies[from];
}

describe("the chat turn's request", () => {
  it('is the same bytes when built from what the last turn kept as when built fresh, and carries a change of the skills', async () => {
    const fresh = await sentBy('用夜行笔法写一段开场');
    const request = JSON.parse(fresh) as { messages: Array<{ role: string; content: unknown }>; tools?: Array<{ function: { name: string; description: string } }> };
    // The request is the turn's own: its rules, the writer's text and the tools naming the project's skills.
    expect(request.messages.at(-1)?.content).toEqual(expect.stringContaining('用夜行笔法写一段开场'));
    expect(request.tools?.find((t) => t.function.name === 'apply_skill')?.function.description).toContain('夜行笔法');

    // The turn's file refresh moves the data version; the skills read again are the same.
    useWikiStore.getState().bumpDataVersion();
    expect(await sentBy('用夜行笔法写一段开场')).toBe(fresh);
    expect(await sentBy('用夜行笔法写一段开场')).toBe(fresh);

    // A skill renamed on disk reaches the next request, and its old name is gone from it.
    library('雨夜笔法', '灯下短句');
    useWikiStore.getState().bumpDataVersion();
    const renamed = await sentBy('用夜行笔法写一段开场');
    expect(renamed).not.toBe(fresh);
    const skillTool = (JSON.parse(renamed) as typeof request).tools?.find((t) => t.function.name === 'apply_skill')?.function.description;
    expect(skillTool).toContain('雨夜笔法');
    expect(skillTool).not.toContain('夜行笔法');
  });
});
