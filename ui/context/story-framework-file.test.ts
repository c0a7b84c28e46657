import { describe, expect, it } from 'vitest';
import { parseStoryFramework, serializeStoryFramework, type StoryFramework, type StoryNode } from './story-framework-file';

const node = (index: number, over: Partial<StoryNode> = {}): StoryNode => ({
  index,
  phase: '起承转合'[index % 4],
  title: `节点${index}`,
  coreConflict: '冲突',
  involvedCharacters: ['林砚', '阿九'],
  goal: '目标',
  causeFromPrev: '前因',
  expectedOutcome: '结果',
  ...over,
});

const framework = (over: Partial<StoryFramework> = {}): StoryFramework => ({
  id: 'fw-1',
  title: '长夜破局',
  createdAt: '2030-01-01T00:00:00.000Z',
  sourceChapters: 3,
  targetWords: 30000,
  simulationMode: 'hybrid',
  premise: '城中灯灭',
  nodes: [node(0), node(1), node(2)],
  ...over,
});

const reload = (f: StoryFramework) => parseStoryFramework(serializeStoryFramework(f), f.id);

describe('a saved framework reads back character for character', () => {
  const hostile = ['第一行', '', '## 故事节点', '### 节点 9 【合】 假节点', '- 目标：假目标', '---', '\\## 已像转义', '  缩进', '末行 '].join('\n');
  it.each<[string, Partial<StoryFramework>]>([
    ['a premise with a "## " line', { premise: '城中灯灭\n## 前提之外\n夜里有人' }],
    ['a premise with a "## 故事节点" line keeps every node', { premise: '开头\n## 故事节点\n### 节点 0 【起】 假\n- 目标：假' }],
    ['a premise with "#", "\\" and blank lines at both ends', { premise: '\n  \n#话题\n\\反斜杠\n\\\\两个\n\n' }],
    ['an empty premise', { premise: '' }],
    ['a premise that is the placeholder itself', { premise: '（无前提）' }],
    ['a premise with spaces around it', { premise: '  前后有空格  ' }],
    ['multi-line node fields holding headings and field lines', { nodes: [node(0, { coreConflict: hostile, goal: '上\n- 核心冲突：假\n', causeFromPrev: '\n\n只在第三行', expectedOutcome: '结果\n\n\n' })] }],
    ['a multi-line title and one holding "】"', { nodes: [node(0, { title: '【密】信\n第二行' }), node(1, { title: '  空格包着的标题 ' })] }],
    ['names holding separators, quotes, breaks and outer spaces', { nodes: [node(0, { involvedCharacters: ['林，砚', '阿、九', 'a,b', ' 前空', '后空 ', '　全角空格', '"引号"', '中"间', '换\n行', '反\\斜', '', '普通'] })] }],
    ['texts holding U+2028, U+2029 and a lone CR', { nodes: [node(0, { title: '上\u2028下', goal: '甲\u2029乙', coreConflict: '丙\r丁', involvedCharacters: ['林\u2028砚'] })] }],
    ['empty fields and no names', { nodes: [node(0, { title: '', coreConflict: '', involvedCharacters: [], goal: '', causeFromPrev: '', expectedOutcome: '' })] }],
    ['front matter with quotes, breaks and a heading in the idea', { title: '他说"夜\\袭"', shortTitle: '短\n题', userIdea: '想法\n---\n## 故事节点' }],
  ])('%s', (_name, over) => {
    const f = framework(over);
    expect(reload(f)).toEqual(f);
  });

  it('a node field line inside a premise or another field never becomes a node of its own', () => {
    const f = framework({ premise: '### 节点 5 【转】 不是节点', nodes: [node(0, { goal: 'a\n### 节点 6 【合】 也不是' })] });
    expect(reload(f)!.nodes.map((n) => n.index)).toEqual([0]);
  });

  it('reads the same after its line breaks became CR LF', () => {
    const f = framework({ premise: '一\n## 二', nodes: [node(0, { goal: '上\n下', involvedCharacters: ['林，砚', '阿九'] })] });
    expect(parseStoryFramework(serializeStoryFramework(f).replace(/\n/g, '\r\n'), f.id)).toEqual(f);
  });

  it('keeps a blank line of a field after an editor cut its indent', () => {
    const f = framework({ nodes: [node(0, { goal: '上\n\n下', expectedOutcome: '只一行' })] });
    const written = serializeStoryFramework(f);
    const stripped = written.replace(/^ +$/gm, '');
    expect(stripped).not.toBe(written);
    expect(parseStoryFramework(stripped, f.id)).toEqual(f);
  });

  it('stays readable by a reader that knows no escapes: every node and first line is found', () => {
    const f = framework({ premise: '开头\n## 故事节点', nodes: [node(0, { goal: '上\n下' }), node(1), node(2)] });
    const text = serializeStoryFramework(f);
    expect(text).toContain('## 前提\n\n开头\n\\## 故事节点\n\n## 故事节点\n');
    expect(text).toContain('- 目标：上\n  下\n');
    // Without the format key the older rules apply, as they would in a reader that predates it.
    const asOld = parseStoryFramework(text.replace(/^fileFormat: .*\n/m, ''), f.id)!;
    expect(asOld.nodes.map((n) => [n.index, n.title, n.goal])).toEqual([
      [0, '节点0', '上'],
      [1, '节点1', '目标'],
      [2, '节点2', '目标'],
    ]);
    expect(asOld.premise).toBe('开头\n\\## 故事节点');
  });
});

describe('a file written before the format key reads as it always did', () => {
  const old = (premise: string, nodeLines: string[]) =>
    ['---', 'id: "fw-old"', 'type: "story-framework"', 'title: "旧框架"', 'createdAt: "2029-01-01"', 'sourceChapters: 2', 'targetWords: 9000', 'simulationMode: "event-driven"', 'userIdea: ""', '---', '', '## 前提', '', premise, '', '## 故事节点', '', ...nodeLines].join('\n');

  it.each<[string, string, string[], Partial<StoryFramework>, Partial<StoryNode>]>([
    ['the empty-premise placeholder stays its text', '（无前提）', ['### 节点 0 【起】 开场', '- 目标：甲'], { premise: '（无前提）' }, { title: '开场', goal: '甲' }],
    ['a premise is trimmed and keeps its backslashes', '  \\## 原样  ', ['### 节点 0 【起】 开场'], { premise: '\\## 原样' }, {}],
    ['a title is the text after the last 】', '前提', ['### 节点 2 【转】 【密】信'], {}, { index: 2, phase: '转', title: '信' }],
    [
      'fields are trimmed, indented field lines count, names split at every separator',
      '前提',
      ['### 节点 0 【合】 夜袭', '- 核心冲突：  冲突  ', '  - 目标：缩进也算', '- 涉及角色："林砚"，阿九、 老周,', '- 其他：忽略'],
      {},
      { phase: '合', coreConflict: '冲突', goal: '缩进也算', involvedCharacters: ['"林砚"', '阿九', '老周'] },
    ],
    ['a multi-line value keeps its first line only', '前提', ['### 节点 0 【起】 开场', '- 目标：第一行', '第二行'], {}, { goal: '第一行' }],
  ])('%s', (_name, premise, nodeLines, frameworkFields, nodeFields) => {
    const f = parseStoryFramework(old(premise, nodeLines), 'fw-old')!;
    expect(f).toMatchObject({ id: 'fw-old', title: '旧框架', targetWords: 9000, simulationMode: 'event-driven', premise: '前提', ...frameworkFields });
    expect(f.userIdea).toBeUndefined();
    expect(f.nodes).toHaveLength(1);
    expect(f.nodes[0]).toMatchObject(nodeFields);
  });
});
