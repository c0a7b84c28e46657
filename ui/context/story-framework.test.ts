import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import {
  allocateChapters,
  bindStoryFramework,
  deleteStoryFramework,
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
});
