import { beforeEach, describe, expect, it } from 'vitest';
import { harness, lastReply, resetTurnState, until } from './test-support/turn-harness';

let conv = '';
beforeEach(() => {
  conv = resetTurnState();
});
const settle = () => new Promise((r) => setTimeout(r, 5));

describe('the character biography generation', () => {
  it('plans, writes each character without streaming and combines the successes in plan order', async () => {
    const h = harness({ mode: 'standard' });
    const sent = h.turn.send('写主角团人物小传', [], { conversationId: conv, intentPhase: 'generation', planModule: '人物小传' });
    const planner = await until(() => h.calls[0]);
    expect(planner.messages.at(-1)?.content).toContain('分析用户需求，结合已有项目大纲/记忆，提取需要生成人物小传的角色清单。');
    expect(lastReply(conv)?.content).toBe('# 人物小传生成中\n\n正在分析角色清单，请稍候...');
    planner.finish('```json\n{"characters":[{"name":"林风","roleType":"男主"},{"name":"苏婉","roleType":"女主"},{"name":"赵天","roleType":"反派"}]}\n```');
    await until(() => h.calls[2]);
    // two writers at once: the third waits for one of them
    await settle();
    expect(h.calls).toHaveLength(3);
    expect(lastReply(conv)?.content).toBe('# 人物小传生成中\n\n共识别到 3 个角色，正在并行生成...');
    const tools = (h.calls[1].config as unknown as { tools: Array<{ name: string }> }).tools.map((t) => t.name);
    for (const t of ['write_chapter', 'write_memory', 'write_outline_node']) expect(tools).not.toContain(t);
    h.calls[2].fail(new Error('服务繁忙'));
    await until(() => h.calls[3]);
    h.calls[1].stream('林风，少年剑客');
    expect(lastReply(conv)?.content).toBe('# 人物小传生成中\n\n共识别到 3 个角色，正在并行生成...');
    h.calls[1].finish('## 林风 (男主)\n少年剑客');
    await settle();
    expect(lastReply(conv)?.content).toBe('# 人物小传\n\n## 林风（男主）\n少年剑客');
    h.calls[3].finish('野心家');
    await sent;
    await settle();
    expect(lastReply(conv)?.content).toContain('## 林风（男主）\n少年剑客\n\n---\n\n## 赵天（反派）\n\n野心家');
    expect(lastReply(conv)?.characterMultiAgentResults).toHaveLength(2);
  });

  it('falls back to the single agent when the planner names nobody', async () => {
    const h = harness({ mode: 'standard' });
    const sent = h.turn.send('写人物小传', [], { conversationId: conv, intentPhase: 'generation', planModule: '人物小传' });
    (await until(() => h.calls[0])).finish('没有明确角色。');
    const single = await until(() => h.calls[1]);
    single.finish('## 人物小传\n单 Agent 正文');
    await sent;
    expect(lastReply(conv)?.content).toContain('单 Agent 正文');
    expect(lastReply(conv)?.characterMultiAgentResults).toBeUndefined();
  });
});
