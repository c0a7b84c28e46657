import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import {
  allocateChapters,
  bindStoryFramework,
  clearActiveBinding,
  deleteInterview,
  deleteStoryFramework,
  deserializeAgentSnapshot,
  draftExportPath,
  interviewExportPath,
  listInterviews,
  reportExportPath,
  saveInterview,
  serializeAgentSnapshot,
  type SimulationAgent,
  listSimulationResults,
  listStoryFrameworks,
  loadActiveBinding,
  loadFrameworkBindingText,
  parseStoryFramework,
  renderFrameworkBinding,
  saveSimulationResult,
  saveStoryFramework,
  type StoryFramework,
  type StoryNode,
} from './story-framework';

const P = '/books/长夜';
const SIM = `${P}/.kavi/simulations`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(P);
});

const node = (index: number, phase: string): StoryNode => ({ index, phase, title: `节点${index}标题`, coreConflict: '冲突', involvedCharacters: ['林砚', '阿九'], goal: '目标', causeFromPrev: '前因', expectedOutcome: '结果' });
const framework = (id: string, nodes = 4): StoryFramework => ({
  id,
  title: '长夜破局',
  createdAt: '2030-01-01T00:00:00.000Z',
  sourceChapters: 12,
  targetWords: 300000,
  simulationMode: 'event-driven',
  premise: '城中灯灭',
  nodes: Array.from({ length: nodes }, (_, i) => node(i + 1, '起承转合'[i % 4])),
});

describe('allocation and binding text', () => {
  it('spreads ten chapters over four nodes as 3, 3, 2, 2', () => {
    const f = framework('fw-1');
    const text = renderFrameworkBinding({ frameworkId: 'fw-1', frameworkTitle: f.title, targetChapterCount: 10, chapterAllocation: allocateChapters(f.nodes, 10), boundAt: '' }, f);
    expect(text.split('\n').filter((l) => l.includes('→'))).toEqual(['- 第1-3章 → 【起】节点1标题', '- 第4-6章 → 【承】节点2标题', '- 第7-8章 → 【转】节点3标题', '- 第9-10章 → 【合】节点4标题']);
    expect(text.startsWith('# 故事框架绑定\n\n- 框架标题：长夜破局\n- 目标章节数：10\n\n## 章节分配')).toBe(true);
  });

  it('gives a node without chapters 无章节分配 and a one-chapter node a single number', () => {
    const f = framework('fw-1', 3);
    const lines = renderFrameworkBinding({ frameworkId: 'fw-1', frameworkTitle: '', targetChapterCount: 2, chapterAllocation: allocateChapters(f.nodes, 2), boundAt: '' }, f).split('\n');
    expect(lines.filter((l) => l.includes('→'))).toEqual(['- 第1章 → 【起】节点1标题', '- 第2章 → 【承】节点2标题', '- 无章节分配 → 【转】节点3标题']);
  });
});

describe('framework files', () => {
  it('writes and reads a framework back', async () => {
    await saveStoryFramework(P, framework('fw-1'));
    const [read] = await listStoryFrameworks(P);
    expect(read).toEqual(framework('fw-1'));
    expect(bridge.text(`${SIM}/frameworks/fw-1.md`)).toContain('### 节点 2 【承】 节点2标题\n- 核心冲突：冲突\n- 涉及角色：林砚、阿九');
  });

  it.each([
    ['takes the file stem without a front-matter id', '---\ntitle: "无ID"\n---\n## 前提\n\n前提文字', 'fw-stem', 'fw-stem'],
    ['reads an unknown mode as hybrid', '---\nid: fw-2\nsimulationMode: "linear"\n---\n', 'x', 'fw-2'],
    ['refuses an id that climbs out and falls back to the stem', '---\nid: "../x"\n---\n', 'safe_stem', 'safe_stem'],
  ])('%s', (_name, text, stem, id) => {
    const f = parseStoryFramework(text, stem)!;
    expect(f.id).toBe(id);
    expect(f.simulationMode).toBe('hybrid');
  });

  it('skips a file whose id and stem are both unsafe', () => {
    expect(parseStoryFramework('---\nid: "../x"\n---\n', '..')).toBeNull();
  });

  it('refuses to save or delete under an unsafe id', async () => {
    await expect(saveStoryFramework(P, framework('../x'))).rejects.toThrow('框架 ID 不合法');
    bridge.put(`${P}/.kavi/x/keep.md`, '留着');
    await deleteStoryFramework(P, '../../x');
    expect(bridge.exists(`${P}/.kavi/x/keep.md`)).toBe(true);
  });

  it('deletes a framework with its results', async () => {
    await saveStoryFramework(P, framework('fw-1'));
    const id = await saveSimulationResult(P, 'fw-1', { frameworkId: 'fw-1', mode: 'hybrid', createdAt: 'x', branches: [{ title: '甲', probability: 0.6, summary: '摘要', recommendation: true }] }, null, undefined, undefined, undefined, undefined, {}, () => 42);
    expect(id).toBe('result-42');
    expect(bridge.text(`${SIM}/results/fw-1/result-42.md`)).toContain('### 甲\n- 概率：0.6\n- 摘要：摘要\n- 推荐：是');
    expect((await listSimulationResults(P, 'fw-1'))[0]).toMatchObject({ id: 'result-42', status: 'complete', draft: null, rumors: [] });
    await deleteStoryFramework(P, 'fw-1');
    expect(bridge.exists(`${SIM}/frameworks/fw-1.md`)).toBe(false);
    expect(bridge.exists(`${SIM}/results/fw-1/result-42.json`)).toBe(false);
  });
});

describe('framework file round trips', () => {
  it('writes an empty premise as （无前提） and reads it back empty', async () => {
    await saveStoryFramework(P, { ...framework('fw-1'), premise: '' });
    expect(bridge.text(`${SIM}/frameworks/fw-1.md`)).toContain('## 前提\n\n（无前提）\n');
    expect((await listStoryFrameworks(P))[0].premise).toBe('');
  });

  it('keeps a title with quotes and backslashes', async () => {
    const title = '他说"夜\\袭"\\n';
    await saveStoryFramework(P, { ...framework('fw-1'), title, shortTitle: '"短"' });
    const [read] = await listStoryFrameworks(P);
    expect(read.title).toBe(title);
    expect(read.shortTitle).toBe('"短"');
  });

  it.each([
    ['a numbered heading with a known phase', '### 节点 3 【转】 夜袭', { index: 3, phase: '转', title: '夜袭' }],
    ['no number and a phase outside the four', '### 节点 【乱】 无名之夜', { index: 2, phase: '起', title: '无名之夜' }],
  ])('reads %s', (_name, heading, expected) => {
    const text = `---\nid: fw-9\n---\n## 故事节点\n\n### 节点 0 【起】 开场\n- 目标：甲\n\n${heading}\n- 涉及角色：林砚，阿九、 老周\n- 其他：忽略\n`;
    const f = parseStoryFramework(text, 'fw-9')!;
    expect(f.nodes[1]).toMatchObject({ ...expected, involvedCharacters: ['林砚', '阿九', '老周'] });
    expect(f.nodes[0].goal).toBe('甲');
  });

  it('lists a renamed file under its own name and deletes it by that name', async () => {
    await saveStoryFramework(P, framework('fw-1'));
    bridge.put(`${SIM}/frameworks/fw-copy.md`, bridge.text(`${SIM}/frameworks/fw-1.md`)!);
    const ids = (await listStoryFrameworks(P)).map((f) => f.id).sort();
    expect(ids).toEqual(['fw-1', 'fw-copy']);
    await deleteStoryFramework(P, 'fw-copy');
    expect(bridge.exists(`${SIM}/frameworks/fw-copy.md`)).toBe(false);
    expect(bridge.exists(`${SIM}/frameworks/fw-1.md`)).toBe(true);
  });
});

describe('result files', () => {
  const report = (createdAt: string) => ({ frameworkId: 'fw-1', mode: 'hybrid', createdAt });

  it('skips a file without report, reads a missing status as complete, lists newest first', async () => {
    await saveSimulationResult(P, 'fw-1', report('2030-01-01'), null, [], null, [], [], { status: 'partial', partialReason: '已取消', resume: { nextNodeIndex: 1, nextRound: 0, timelineEvents: [] } }, () => 1);
    bridge.put(`${SIM}/results/fw-1/result-2.JSON`, JSON.stringify({ report: report('2030-02-01') }));
    bridge.put(`${SIM}/results/fw-1/result-3.json`, JSON.stringify({ draft: null }));
    const list = await listSimulationResults(P, 'fw-1');
    expect(list.map((r) => [r.id, r.status])).toEqual([
      ['result-2', 'complete'],
      ['result-1', 'partial'],
    ]);
    expect(list[1].resume).toEqual({ nextNodeIndex: 1, nextRound: 0, timelineEvents: [] });
  });

  it('adds a second pair when a draft is saved for a result; the first stays', async () => {
    await saveSimulationResult(P, 'fw-1', report('x'), null, [], null, [], [], {}, () => 10);
    await saveSimulationResult(P, 'fw-1', report('x'), { totalWords: 3, chapters: [{ title: '一', correspondingNode: 0 }] }, [], null, [], [], {}, () => 11);
    expect(Object.keys(bridge.snapshot(`${SIM}/results/fw-1`)).sort()).toEqual(['result-10.json', 'result-10.md', 'result-11.json', 'result-11.md']);
    expect(bridge.text(`${SIM}/results/fw-1/result-11.md`)).toContain('## 草稿\n- 总字数：3\n### 一（对应节点 0）');
  });

  it('never replaces a result saved within the same millisecond', async () => {
    const first = await saveSimulationResult(P, 'fw-1', report('a'), null, [], null, [], [], {}, () => 20);
    const second = await saveSimulationResult(P, 'fw-1', report('b'), null, [], null, [], [], {}, () => 20);
    expect([first, second]).toEqual(['result-20', 'result-21']);
    expect(JSON.parse(bridge.text(`${SIM}/results/fw-1/result-20.json`)!).report.createdAt).toBe('a');
  });
});

describe('agent snapshots', () => {
  const agent = (id: string): SimulationAgent => ({
    characterId: id,
    name: id,
    profile: '',
    aura: null,
    cognition: null,
    soul: '',
    currentGoal: '守城',
    emotionalState: 'neutral',
    knownFacts: new Set(['城门夜开']),
    relationships: new Map([['乙', { targetId: '乙', relationType: 'ally', sentiment: 10 }]]),
    powerLevel: '',
    memory: { observedEvents: ['evt_1_1'], knownSecrets: new Set(['密道']), sentiments: new Map([['甲', 0], ['乙', 10]]), recentDecisions: ['[R1] speak: 你好'], rumorCredibility: 0.7 },
    knowledgeScope: ['城门夜开'],
    personality: ['谨慎'],
    speakingStyle: '',
  });

  it('keeps sets and maps through a written snapshot', () => {
    const a = agent('甲');
    const snap = serializeAgentSnapshot({ currentRound: 2, timelineEvents: [], activeAgents: new Map([['甲', a]]), worldState: {} }, [a]);
    const back = deserializeAgentSnapshot(JSON.parse(JSON.stringify(snap)));
    expect(back.agents[0]).toEqual(a);
    expect(back.state.activeAgents.get('甲')).toEqual(a);
    expect(back.state).toMatchObject({ currentRound: 2, directorEnabled: false });
    expect(back.state.nextNodeInjectionMap.size).toBe(0);
  });

  it('takes a credibility of 0.5 when the file has none', () => {
    const raw = JSON.parse(JSON.stringify(serializeAgentSnapshot({ currentRound: 0, timelineEvents: [], activeAgents: new Map(), worldState: {} }, [agent('甲')])));
    delete raw.agents[0].memory.rumorCredibility;
    expect(deserializeAgentSnapshot(raw).agents[0].memory.rumorCredibility).toBe(0.5);
  });
});

describe('interview files', () => {
  const session = (text: string) => ({ agentId: '甲', agentName: '甲', messages: [{ id: 'm1', role: 'user' as const, content: text, timestamp: 'x' }] });

  it('keeps createdAt on overwrite, lists newest update first and deletes', async () => {
    const id = await saveInterview(P, session('一'), { frameworkId: 'fw-1' }, () => Date.UTC(2030, 0, 1));
    expect(id).toBe(`interview-${Date.UTC(2030, 0, 1)}`);
    await saveInterview(P, session('二'), {}, () => Date.UTC(2030, 0, 2));
    await saveInterview(P, session('三'), { existingId: id }, () => Date.UTC(2030, 0, 3));
    const list = await listInterviews(P);
    expect(list.map((i) => i.session.messages[0].content)).toEqual(['三', '二']);
    expect(list[0]).toMatchObject({ id, createdAt: '2030-01-01T00:00:00.000Z', updatedAt: '2030-01-03T00:00:00.000Z' });
    await deleteInterview(P, id);
    expect((await listInterviews(P)).map((i) => i.session.messages[0].content)).toEqual(['二']);
  });

  it('refuses an id that climbs out: a new interview is written inside the folder', async () => {
    bridge.put(`${P}/.kavi/x.json`, '留着');
    const id = await saveInterview(P, session('一'), { existingId: '../../x' }, () => 5);
    expect(id).toBe('interview-5');
    expect(bridge.text(`${P}/.kavi/x.json`)).toBe('留着');
    await deleteInterview(P, '../../x');
    expect(bridge.exists(`${P}/.kavi/x.json`)).toBe(true);
  });
});

describe('export names', () => {
  it('replaces unsafe characters, cuts the title to 30 and dashes the time', () => {
    const iso = '2030-01-02T03:04:05.678Z';
    expect(reportExportPath(P, { title: '长标题', shortTitle: 'a/b:c*d?"e<f>g|h\\i' }, iso)).toBe(`${SIM}/exports/推演报告_a_b_c_d__e_f_g_h_i_2030-01-02T03-04-05-678Z.md`);
    expect(draftExportPath(P, { title: '夜'.repeat(40) }, iso)).toBe(`${SIM}/exports/故事草稿_${'夜'.repeat(30)}_2030-01-02T03-04-05-678Z.md`);
    expect(interviewExportPath(P, '林/砚'.repeat(20), iso)).toBe(`${SIM}/interviews/${'林_砚'.repeat(20)}_2030-01-02T03-04-05-678Z.md`);
  });
});

describe('active binding', () => {
  it('binds a framework and renders it for the writing context', async () => {
    const f = framework('fw-1');
    await saveStoryFramework(P, f);
    expect(await loadFrameworkBindingText(P)).toBe('');
    await bindStoryFramework(P, f, 10, () => 0);
    expect((await loadActiveBinding(P))?.chapterAllocation).toHaveLength(4);
    expect(await loadFrameworkBindingText(P)).toContain('- 第9-10章 → 【合】节点4标题');
    bridge.put(`${SIM}/bindings/active-binding.json`, '{"frameworkTitle":"x"}');
    expect(await loadActiveBinding(P)).toBeNull();
  });

  it('a second binding replaces the first, unbinding removes the text, and a deleted framework adds none', async () => {
    const a = { ...framework('fw-a'), title: '甲框架' };
    const b = { ...framework('fw-b', 8), title: '乙框架' };
    await saveStoryFramework(P, a);
    await saveStoryFramework(P, b);
    await bindStoryFramework(P, a, 10, () => 0);
    await bindStoryFramework(P, b, 5, () => 0);
    const text = await loadFrameworkBindingText(P);
    expect(text).toContain('- 框架标题：乙框架');
    expect(text).not.toContain('甲框架');
    expect(text).toContain('- 无章节分配 → ');
    await clearActiveBinding(P);
    expect(await loadFrameworkBindingText(P)).toBe('');
    await bindStoryFramework(P, a, 10, () => 0);
    await deleteStoryFramework(P, 'fw-a');
    expect(await loadFrameworkBindingText(P)).toBe('');
  });

  it('reads only the bound framework file, not the whole folder', async () => {
    for (const id of ['fw-1', 'fw-2', 'fw-3']) await saveStoryFramework(P, framework(id));
    await bindStoryFramework(P, framework('fw-2'), 10, () => 0);
    const before = bridge.count('read_file');
    expect(await loadFrameworkBindingText(P)).toContain('# 故事框架绑定');
    expect(bridge.count('read_file') - before).toBe(2);
    expect(bridge.count('list_directory')).toBe(0);
  });
});
