import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { StreamChatFn } from '../agent/agent-executor';
import type { ChatMessage } from '../llm';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { listInterviews, saveInterview, serializeAgentSnapshot } from '../context/story-framework';
import { exportInterview, feelingOf, interviewAgent, interviewBackground, interviewExportName } from './interview';
import { nameHash, utf8Length } from '../project/safe-paths';
import { initialSimulationData, useSimulationStore } from './simulation-store';
import { agentsOf, storyFramework, storyNode } from './test-kit';
import { clearInterviewRunState, continueInterview, deleteSavedInterview, saveCurrentInterview, sendInterviewQuestion } from './view-actions';

const P = '/books/长夜';
const fw = storyFramework([storyNode(0, ['林砚', '阿九'])]);

function model(): StreamChatFn & { sent: ChatMessage[][] } {
  const sent: ChatMessage[][] = [];
  const fn = (async (_c, messages, cb) => {
    sent.push(messages);
    cb.onToken(`答${sent.length}`);
    cb.onDone();
  }) as StreamChatFn & { sent: ChatMessage[][] };
  fn.sent = sent;
  return fn;
}

describe('interview prompts', () => {
  it('sends the background only before the first question', async () => {
    const [lin] = agentsOf(['林砚', '阿九'], fw);
    const state = { activeAgents: new Map(), timelineEvents: [] };
    const stream = model();
    const first = await interviewAgent({ llmConfig: {} as never, agent: lin, simulationState: state, userPrompt: '你怕吗？', session: { agentId: lin.characterId, agentName: lin.name, messages: [] } }, { streamChat: stream });
    expect(stream.sent[0].map((m) => m.role)).toEqual(['system', 'user', 'assistant', 'user']);
    expect(stream.sent[0][2].content).toBe('我准备好了，请问吧。');
    expect(String(stream.sent[0][1].content)).toContain('【你的身份】');
    await interviewAgent({ llmConfig: {} as never, agent: lin, simulationState: state, userPrompt: '然后呢？', session: first.session }, { streamChat: stream });
    expect(stream.sent[1].map((m) => [m.role, m.content])).toEqual([
      ['system', stream.sent[0][0].content],
      ['user', '你怕吗？'],
      ['assistant', '答1'],
      ['user', '然后呢？'],
    ]);
  });

  it.each([
    [31, '有好感'],
    [30, '印象不错'],
    [1, '印象不错'],
    [0, '态度中立'],
    [-1, '有些不满'],
    [-30, '有些不满'],
    [-31, '有敌意'],
  ])('a sentiment of %s reads as %s', (value, text) => {
    expect(feelingOf(value)).toBe(text);
  });

  it('names the others by their name in the background, the id when unknown', () => {
    const [lin, jiu] = agentsOf(['林砚', '阿九'], fw);
    lin.memory.sentiments = new Map([
      [jiu.characterId, 31],
      ['ghost', -40],
    ]);
    const text = interviewBackground(lin, { activeAgents: new Map([[jiu.characterId, jiu]]), timelineEvents: [] });
    expect(text).toContain('- 对 阿九：有好感（好感度 31）');
    expect(text).toContain('- 对 ghost：有敌意（好感度 -40）');
  });
});

describe('saved interviews', () => {
  let bridge: FakeBridge;
  const session = { agentId: '林砚', agentName: '林砚', messages: [{ id: 'm1', role: 'user' as const, content: '问', timestamp: '2030-01-01T00:00:00.000Z' }] };

  beforeEach(() => {
    vi.useFakeTimers();
    bridge = installFakeFiles();
    bridge.mkdirs(P);
    clearInterviewRunState();
    useSimulationStore.setState({ ...initialSimulationData(), currentFramework: fw });
  });
  afterEach(() => vi.useRealTimers());

  it('declining the overwrite question writes a second interview and leaves the first', async () => {
    const first = await saveInterview(P, session, { frameworkId: fw.id }, () => 1000);
    useSimulationStore.setState({ activeChatAgent: { id: '林砚', name: '林砚' }, agentChatMessages: [...session.messages, { id: 'm2', role: 'agent', content: '答', timestamp: '' }], continuingInterviewId: first });
    const ask = vi.fn(async () => false);
    const second = await saveCurrentInterview(P, ask);
    expect(ask).toHaveBeenCalledWith('覆盖原采访对话？\n\n确定 = 覆盖原采访\n取消 = 另存为新采访');
    expect(second).not.toBe(first);
    const list = await listInterviews(P);
    expect(list.map((i) => [i.id, i.session.messages.length]).sort()).toEqual([
      [first, 1],
      [second, 2],
    ].sort());
    expect(useSimulationStore.getState().continuingInterviewId).toBeNull();
    expect(useSimulationStore.getState().infoMessage).toBe('采访对话已保存（2条消息）');
  });

  it('declining the delete question keeps the interview', async () => {
    const id = await saveInterview(P, session, {}, () => 1000);
    const [saved] = await listInterviews(P);
    expect(await deleteSavedInterview(P, saved, async () => false)).toBe(false);
    expect((await listInterviews(P)).map((i) => i.id)).toEqual([id]);
    expect(await deleteSavedInterview(P, saved, async () => true)).toBe(true);
    expect(await listInterviews(P)).toEqual([]);
  });

  it('continuing an interview with no snapshot anywhere stays read-only', async () => {
    await saveInterview(P, session, { frameworkId: fw.id }, () => 1000);
    const [saved] = await listInterviews(P);
    expect(await continueInterview(P, saved)).toBe(false);
    expect(useSimulationStore.getState().error).toBe('无法恢复角色状态，仅支持只读查看');
    vi.advanceTimersByTime(3000);
    expect(useSimulationStore.getState().error).toBeNull();
  });

  it('continuing from the interview snapshot restores the chat and the character', async () => {
    const agents = agentsOf(['林砚', '阿九'], fw);
    const snapshot = serializeAgentSnapshot({ currentRound: 0, timelineEvents: [], activeAgents: new Map(agents.map((a) => [a.characterId, a])), worldState: {} }, agents);
    await saveInterview(P, session, { frameworkId: fw.id, agentSnapshot: snapshot }, () => 1000);
    const [saved] = await listInterviews(P);
    expect(await continueInterview(P, saved)).toBe(true);
    const s = useSimulationStore.getState();
    expect(s.activeChatAgent).toEqual({ id: '林砚', name: '林砚' });
    expect(s.agentChatMessages.map((m) => m.content)).toEqual(['问']);
    expect(s.continuingInterviewId).toBe(saved.id);
    expect(s.infoMessage).toBe('已恢复采访，可继续对话');
  });
});

describe('an interview error stays with the report screens', () => {
  const llm = { provider: 'custom', apiKey: 'k', model: 'm' } as never;
  beforeEach(() => {
    clearInterviewRunState();
    const agents = agentsOf(['林砚', '阿九'], fw);
    useSimulationStore.setState({
      ...initialSimulationData(),
      currentFramework: fw,
      phase: 'report-viewing',
      currentAgents: new Map(agents.map((a) => [a.characterId, a])),
      // A character of an earlier result that this run's agents do not hold.
      activeChatAgent: { id: '沈青崖', name: '沈青崖' },
    });
  });

  it.each([
    ['the framework editor', 'framework-confirming', null],
    ['the form', 'configuring', null],
    ['a live run', 'simulating', null],
    ['the draft screen, which keeps the chat', 'draft-viewing', '找不到角色：沈青崖'],
  ] as const)('leaving to %s', async (_name, phase, left) => {
    await sendInterviewQuestion('你在哪里？', llm);
    expect(useSimulationStore.getState().error).toBe('找不到角色：沈青崖');
    useSimulationStore.getState().setPhase(phase);
    expect(useSimulationStore.getState().error).toBe(left);
  });

  it('closing the chat takes its error along, while a run error outlives a screen change', async () => {
    await sendInterviewQuestion('你在哪里？', llm);
    useSimulationStore.getState().clearAgentChat();
    expect(useSimulationStore.getState().error).toBeNull();
    useSimulationStore.getState().setError('推演已取消');
    useSimulationStore.getState().setPhase('framework-confirming');
    expect(useSimulationStore.getState().error).toBe('推演已取消');
  });
});

describe('interview export names', () => {
  const long = '林'.repeat(200);
  it.each([
    ['a plain name stays as it is', '林渊', '林渊'],
    ['line breaks and NUL are cleaned, with a hash of the name', '林\n渊\u0000', `林 渊-${nameHash('林\n渊\u0000')}`],
    ['path characters become "_", with a hash', '林/渊', `林_渊-${nameHash('林/渊')}`],
    ['a name of control characters only gets a stand-in', '\n\t', `角色-${nameHash('\n\t')}`],
  ])('%s', (_n, name, part) => {
    expect(interviewExportName(name)).toBe(part);
  });

  it('keeps apart names that fold to one, and fits a long name with its time in 255 bytes', async () => {
    expect(interviewExportName('林/渊')).not.toBe(interviewExportName('林_渊'));
    expect(interviewExportName('林:渊')).not.toBe(interviewExportName('林_渊'));
    const at = () => Date.UTC(2030, 0, 2, 3, 4, 5, 678);
    const bridge = installFakeFiles();
    bridge.mkdirs(P);
    const path = await exportInterview(P, { name: long, messages: [] }, at);
    const file = path.slice(path.lastIndexOf('/') + 1);
    expect(utf8Length(file)).toBeLessThanOrEqual(255);
    expect(file.endsWith(`-${nameHash(long)}_2030-01-02T03-04-05-678Z.md`)).toBe(true);
    expect(bridge.text(path)).toContain(`# 与「${long}」的对话`);
  });
});
