import { describe, expect, it } from 'vitest';
import { buildFrameworkUserPrompt, frameworkFromReply, generateStoryFramework, nodeCountForWords } from './framework-generation';
import type { ExtractionResult } from './records';
import type { StreamChatFn } from '../agent/agent-executor';

const extraction: ExtractionResult = {
  characters: [{ id: '林砚', name: '林砚', profile: '捕快', aura: null, cognition: { knows: ['密道'], doesNotKnow: ['真凶'] }, soul: '', skillContent: '' }],
  chapterContents: [{ chapterNumber: 3, title: '破晓', summary: '', content: '长'.repeat(900) }],
  memoryData: { characterStates: '', characterCognition: null, foreshadowingTracker: null, timeline: [], canonFacts: '', conflicts: '' },
  worldRules: '',
  powerSystem: '',
  foreshadowing: null,
  timeline: ['城门失守'],
  outlineContent: '',
  soulDoc: '',
};
const ctx = { random: () => 0, now: () => 1_700_000_000_000 };
const req = (targetWords: number, userIdea = '') => ({ extraction, mode: 'hybrid' as const, targetWords, userIdea });
const node = (phase?: string, title = '夜袭') => ({ ...(phase ? { phase } : {}), title, involvedCharacters: ['林砚'] });

describe('framework prompt', () => {
  it('asks for the node count of the target and cuts long chapter text', () => {
    expect([10000, 10001, 30000, 30001].map(nodeCountForWords)).toEqual([4, 6, 6, 8]);
    const user = buildFrameworkUserPrompt(req(30000, '双雄对峙'));
    expect(user).toContain('需要生成的节点数量：6\n仿真模式：hybrid\n用户思路：双雄对峙');
    expect(user).toContain('认知：知道[密道]；不知道[真凶]');
    expect(user).toContain(`第3章《破晓》：${'长'.repeat(800)}…`);
    expect(user).toContain('# 时间线\n1. 城门失守');
    expect(user).toContain('# 世界规则\n（未提取到世界规则）');
    expect(user.endsWith('请基于以上内容生成 6 个节点的故事框架，严格按系统提示要求的 JSON 格式输出。')).toBe(true);
  });
});

describe('reading the framework reply', () => {
  it.each([
    ['a block fenced with the tag JSON', '```JSON\n{"premise":"城破","nodes":[{"phase":"起","title":"夜袭"}]}\n```', 1],
    ['prose around one object', '好的，框架如下：{"premise":"城破","nodes":[{"title":"夜袭"}]} 希望有用', 1],
  ])('parses %s', (_n, reply, count) => {
    const f = frameworkFromReply(reply, req(10000), ctx);
    expect(f.nodes).toHaveLength(count);
    expect(f.premise).toBe('城破');
    expect(f.nodes[0].causeFromPrev).toBe('故事开端');
  });

  it('keeps the first 6 of 9 nodes and fills missing phases by position', () => {
    const nodes = Array.from({ length: 9 }, () => node());
    const f = frameworkFromReply(JSON.stringify({ premise: 'p', nodes }), req(30000), ctx);
    expect(f.nodes.map((n) => n.phase)).toEqual(['起', '起', '承', '转', '转', '合']);
    expect(f.nodes.map((n) => n.index)).toEqual([0, 1, 2, 3, 4, 5]);
    expect(f.nodes[1].causeFromPrev).toBe('');
  });

  it('splits a text of names at 、 and ；', () => {
    const f = frameworkFromReply(JSON.stringify({ nodes: [{ involvedCharacters: '林砚、阿九；老周' }] }), req(10000), ctx);
    expect(f.nodes[0]).toMatchObject({ involvedCharacters: ['林砚', '阿九', '老周'], title: '节点 1', phase: '起' });
  });

  it.each([
    ['an unusable reply', '我不会写', '模型未返回可解析的框架内容，请重试或更换模型。'],
    ['an object without nodes', '{"premise":"p","nodes":"无"}', '模型返回的框架不包含任何节点，请重试或调整目标字数。'],
  ])('falls back for %s', (_n, reply, premise) => {
    const f = frameworkFromReply(reply, req(10000, '想法'), ctx);
    expect(f).toMatchObject({ id: 'framework-1700000000000', title: '故事框架（生成失败，已回退为空框架）', shortTitle: '生成失败', premise, nodes: [], userIdea: '想法', sourceChapters: 1 });
  });

  it('titles the framework from the idea, else the premise, and cuts the short title to 10', () => {
    const reply = JSON.stringify({ premise: '城破之夜，两人对峙', shortTitle: '一二三四五六七八九十十一', nodes: [node('合')] });
    expect(frameworkFromReply(reply, req(10000), ctx)).toMatchObject({ title: '城破之夜，两人对峙', shortTitle: '一二三四五六七八九十' });
    expect(frameworkFromReply(JSON.stringify({ nodes: [node()] }), req(10000, '这是一个非常非常长的写作想法'), ctx)).toMatchObject({ title: '这是一个非常非常长的写作想法', shortTitle: '这是一个非常非常' });
  });

  it('rejects only when the model call fails', async () => {
    const failing: StreamChatFn = async (_c, _m, cb) => cb.onError(new Error('401 无效的密钥'));
    await expect(generateStoryFramework({ ...req(10000), llmConfig: {} as never }, { streamChat: failing }, ctx)).rejects.toThrow('401');
    const labels: string[] = [];
    const prose: StreamChatFn = async (_c, _m, cb) => {
      cb.onToken('无法');
      cb.onDone();
    };
    const f = await generateStoryFramework({ ...req(10000), llmConfig: {} as never, onProgress: (l) => labels.push(l) }, { streamChat: prose }, ctx);
    expect(f.nodes).toEqual([]);
    expect(labels).toEqual(['正在构建提示词...', '正在调用模型生成故事框架...', '正在解析框架...', '故事框架生成完成']);
  });
});
