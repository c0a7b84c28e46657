// The context a turn prepares and the prompt it composes, as the model receives them.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useChatStore } from '../chat-store';
import type { ContextPreparation } from './send-turn';
import { harness, messagesOf, resetTurnState, until } from './test-support/turn-harness';

beforeEach(resetTurnState);

describe('what the model is told', () => {
  it('a light chat gets no context preparation and no read or list tools', async () => {
    const h = harness({ workflowMode: 'fast' });
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('你好', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    expect(h.prepareContext).not.toHaveBeenCalled();
    expect(call.config.tools.map((t) => t.name)).toEqual(['write_chapter', 'apply_skill', 'run_chapter_workflow']);
    expect(String(call.messages[0].content)).not.toContain('小说上下文包');
    call.finish('你好！');
    await sending;
    expect(messagesOf(conv).at(-1)!.content).toBe('你好！');
  });

  it.each([
    ['a light chat', '你好', 'fast' as const, false],
    ['a chapter turn', '写第5章', 'standard' as const, true],
  ])('%s asks its tools to list the chapters folder ahead only when it offers read tools', async (_, text, workflowMode, listAhead) => {
    const asked: Array<boolean | undefined> = [];
    const h = harness({ workflowMode }, null, { agentSetup: async () => ({ registerTools: (_r, extra) => void asked.push(extra.listAhead), availableSkills: [] }) });
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send(text, [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.at(-1)).toBe(listAhead);
    call.finish('好');
    await sending;
  });

  it('a chapter turn lists the chapters folder for its read tools once the model has begun to answer, not before its request', async () => {
    const asked: Array<boolean | undefined> = [];
    const listed = vi.fn();
    const h = harness({}, null, {
      agentSetup: async () => ({
        registerTools: (registry, extra) => {
          asked.push(extra.listAhead);
          registry.register({ name: 'read_chapter', category: 'read', description: '', parameters: {}, execute: async () => '' });
        },
        listChaptersAhead: listed,
        availableSkills: [],
      }),
    });
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第5章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.every((a) => a === false)).toBe(true);
    expect(listed).not.toHaveBeenCalled();
    call.callbacks.onTextToken?.('好');
    expect(listed).toHaveBeenCalledTimes(1);
    call.finish('好');
    await sending;
    expect(listed).toHaveBeenCalledTimes(1);
  });

  it('a chapter turn the Context Hub prepared builds the run\'s tools once and the hub\'s read tools alone, its chain taking the kept names', async () => {
    const registered: Array<{ readToolsOnly?: boolean; throughHub: boolean }> = [];
    const toolNames = vi.fn(() => [{ name: 'read_chapter' }]);
    const prepared: ContextPreparation = { contextPack: {}, stableCore: '稳定核心', sessionSummary: '', dynamicContext: '本轮资料', readFile: async () => '经由上下文中控' };
    const h = harness({}, prepared, {
      agentSetup: async () => ({
        registerTools: (registry, extra) => {
          registered.push({ readToolsOnly: extra.readToolsOnly, throughHub: !!extra.readTextFile });
          registry.register({ name: 'read_chapter', category: 'read', description: '', parameters: {}, execute: async () => (extra.readTextFile ? extra.readTextFile('x') : '直接') });
        },
        toolNames,
        availableSkills: [],
      }),
    });
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第5章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    expect(toolNames).toHaveBeenCalledTimes(1);
    expect(registered).toEqual([{ readToolsOnly: undefined, throughHub: false }, { readToolsOnly: true, throughHub: true }]);
    expect(await call.config.tools.find((t) => t.name === 'read_chapter')!.execute({}, undefined, { callId: 'c', toolName: 'read_chapter' })).toBe('经由上下文中控');
    call.finish('好');
    await sending;
  });

  it('a turn the Context Hub prepared sends cacheable rules, the task context before the request, and reads through the hub', async () => {
    const prepared: ContextPreparation = { contextPack: {}, stableCore: '稳定核心', sessionSummary: '', dynamicContext: '本轮资料', readFile: async () => '经由上下文中控' };
    const h = harness({}, prepared);
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第5章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    expect(h.prepareContext).toHaveBeenCalledWith(expect.objectContaining({ surface: 'ai-chat', intent: 'generate', chapterNumber: 5, sessionId: conv }));
    const system = call.messages[0].content as Array<{ text: string; cacheControl?: boolean }>;
    expect(system.every((p) => p.cacheControl)).toBe(true);
    expect(system.map((p) => p.text).join('')).toContain('## 项目稳定核心\n稳定核心');
    const user = (call.messages.at(-1)!.content as Array<{ text: string }>).map((p) => p.text).join('');
    expect(user).toMatch(/## 本轮参考资料\n本轮资料[\s\S]*## 本轮执行要求[\s\S]*本次写作目标：第 5 章。[\s\S]*## 当前用户请求\n写第5章$/);
    const read = call.config.tools.find((t) => t.name === 'read_chapter')!;
    expect(await read.execute({}, undefined, { callId: 'c', toolName: 'read_chapter' })).toBe('经由上下文中控');
    call.finish('好');
    await sending;
  });

  it('a request for the first chapter carries the golden-three block in the novel context', async () => {
    // Fast mode runs no chain, so the system prompt is the base prompt with the novel context.
    const h = harness({ workflowMode: 'fast' });
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第一章', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    const system = String(call.messages[0].content);
    expect(system).toContain('## 黄金三章写作约束\n输出策略：只生成第一章正文，正文结束后给出“第二章写作方向”和“第三章写作方向”。');
    call.finish('好');
    await sending;
    const next = h.turn.send('写第9章', [], undefined, undefined, conv);
    const later = await until(() => h.calls[1]);
    expect(String(later.messages[0].content)).not.toContain('黄金三章');
    later.finish('好');
    await next;

    // A turn the Context Hub prepared carries it among the turn's extra requirements.
    const prepared: ContextPreparation = { contextPack: {}, stableCore: '稳定核心', sessionSummary: '', dynamicContext: '本轮资料', readFile: async () => '' };
    const hub = harness({}, prepared);
    const hubConv = useChatStore.getState().createConversation();
    const hubSending = hub.turn.send('写第一章', [], undefined, undefined, hubConv);
    const hubCall = await until(() => hub.calls[0]);
    expect(JSON.stringify(hubCall.messages)).toContain('## 黄金三章写作约束');
    hubCall.finish('好');
    await hubSending;
  });

  it.each([
    ['a bound framework', async (): Promise<string | null> => '长夜破局', true],
    ['no binding', async (): Promise<string | null> => null, false],
    ['an unreadable binding', (): Promise<string | null> => Promise.reject(new Error('坏文件')), false],
  ])('the system prompt names %s', async (_name, boundFrameworkTitle, named) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const h = harness({ workflowMode: 'fast' }, null, { boundFrameworkTitle });
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('你好', [], undefined, undefined, conv);
    const call = await until(() => h.calls[0]);
    const system = String(call.messages[0].content);
    expect(system.includes('\n当前绑定故事框架：长夜破局')).toBe(named);
    expect(system).not.toContain('当前绑定故事框架：null');
    call.finish('好');
    await sending;
    warn.mockRestore();
  });

  it("the hub's preparation starts while the framework binding is still being read, and the prompt still names it", async () => {
    let answerTitle!: (title: string | null) => void;
    const boundFrameworkTitle = vi.fn(() => new Promise<string | null>((r) => (answerTitle = r)));
    const prepared: ContextPreparation = { contextPack: {}, stableCore: '稳定核心', sessionSummary: '', dynamicContext: '本轮资料', readFile: async () => '' };
    const h = harness({}, prepared, { boundFrameworkTitle });
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第5章', [], undefined, undefined, conv);
    await until(() => h.prepareContext.mock.calls.length > 0);
    expect(boundFrameworkTitle).toHaveBeenCalledTimes(1);
    expect(h.calls).toHaveLength(0);
    answerTitle('长夜破局');
    const call = await until(() => h.calls[0]);
    const system = call.messages[0].content as Array<{ text: string }>;
    expect(system.map((p) => p.text).join('')).toContain('当前绑定故事框架：长夜破局');
    call.finish('好');
    await sending;
  });

  it.each([
    ['a standard turn asks for them while the hub prepares', 'standard', 1],
    ['a fast turn runs no chain and asks for none', 'fast', 0],
  ] as const)('the classification routes of the chain: %s', async (_name, workflowMode, asked) => {
    let answerHub!: (p: ContextPreparation | null) => void;
    const loadClassificationConfig = vi.fn(async () => ({ routeSource: 'default', categoriesFor: () => null }));
    const h = harness({ workflowMode }, null, { chainDeps: () => ({ loadClassificationConfig }) });
    h.prepareContext.mockImplementation(() => new Promise<ContextPreparation | null>((r) => (answerHub = r)));
    const conv = useChatStore.getState().createConversation();
    const sending = h.turn.send('写第5章', [], undefined, undefined, conv);
    await until(() => h.prepareContext.mock.calls.length > 0);
    expect(loadClassificationConfig).toHaveBeenCalledTimes(asked);
    answerHub(null);
    const call = await until(() => h.calls[0]);
    call.finish('好');
    await sending;
  });
});
