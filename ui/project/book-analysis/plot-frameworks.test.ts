import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../fs';
import {
  INCOMPLETE_FRAMEWORK_MESSAGE,
  loadDismantlingLibrary,
  loadPlotFrameworkLibrary,
  parseFrameworkBeats,
  parseFrameworkSection,
  upsertPlotFramework,
  type PlotFramework,
} from './plot-frameworks';

const P = '/书/长夜';
const F = `${P}/.kavi/plot-frameworks/library.json`;
const D = `${P}/.kavi/dismantling/library.json`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

const beats = { hook: '少年被逐出宗门', buildup: '山中得遇残魂', payoff: '大比一剑败敌', endingHook: '残魂留下一句警告' };
const chapters = (n: number) => Array.from({ length: n }, (_, i) => `ch-${String(i + 1).padStart(4, '0')}`);
const framework = (more: Record<string, unknown> = {}) => ({ id: 'fw-1', title: '逐出与归来', beats, rangeChapterIds: chapters(4), ...more });
const stored = () => JSON.parse(bridge.text(F) ?? 'null') as { version: number; frameworks: PlotFramework[] };

describe('upsertPlotFramework', () => {
  it.each([
    ['an empty payoff', { beats: { ...beats, payoff: '  ' } }],
    ['a missing ending hook', { beats: { hook: 'a', buildup: 'b', payoff: 'c' } }],
    ['no beats at all', { beats: undefined }],
  ])('refuses %s and leaves the file untouched', async (_name, more) => {
    const before = JSON.stringify({ version: 1, frameworks: [framework({ id: 'old', createdAt: 1, updatedAt: 1 })] });
    bridge.put(F, before);
    await expect(upsertPlotFramework(P, framework(more))).rejects.toThrow(INCOMPLETE_FRAMEWORK_MESSAGE);
    expect(bridge.text(F)).toBe(before);
  });

  it.each([
    [3, undefined, undefined, 'tight'],
    [4, undefined, undefined, 'standard'],
    [6, undefined, undefined, 'standard'],
    [7, undefined, undefined, 'loose'],
    [4, false, 'loose', 'loose'],
    [2, false, undefined, 'tight'],
    [2, true, 'loose', 'tight'],
  ] as const)('%i chapters, autoPacing %s, pacing %s → %s', async (count, autoPacing, pacing, expected) => {
    const saved = await upsertPlotFramework(P, framework({ rangeChapterIds: chapters(count), autoPacing, pacing }));
    expect(saved.pacing).toBe(expected);
    expect(stored().frameworks[0].pacing).toBe(expected);
  });

  it('keeps the history on a tags-only change and adds one entry for a new title', async () => {
    await upsertPlotFramework(P, framework({ tags: ['逆袭'] }));
    const retagged = await upsertPlotFramework(P, framework({ tags: ['逆袭', '宗门', '逆袭', ''] }));
    expect(retagged.history).toEqual([]);
    expect(retagged.tags).toEqual(['逆袭', '宗门']);
    const renamed = await upsertPlotFramework(P, framework({ title: '归来' }));
    expect(renamed.history).toHaveLength(1);
    expect(renamed.history[0]).toMatchObject({ title: '逐出与归来', beats });
    expect(stored().frameworks).toHaveLength(1);
    expect(stored().frameworks[0].title).toBe('归来');
  });

  it('keeps only the last 20 history entries', async () => {
    for (let i = 0; i < 23; i++) await upsertPlotFramework(P, framework({ title: `版本${i}` }));
    const history = stored().frameworks[0].history;
    expect(history).toHaveLength(20);
    expect(history[0].title).toBe('版本2');
    expect(history[19].title).toBe('版本21');
  });

  it('keeps both frameworks of two concurrent upserts', async () => {
    await Promise.all([upsertPlotFramework(P, framework({ id: 'a' })), upsertPlotFramework(P, framework({ id: 'b' })), upsertPlotFramework(P, framework({ id: 'c' }))]);
    expect(stored().frameworks.map((f) => f.id).sort()).toEqual(['a', 'b', 'c']);
  });

  it.each([
    ['bad JSON', '{"version":1,"frameworks":[{"id":"x"'],
    ['another shape', '["not", "a", "library"]'],
  ])('refuses to save over a library file holding %s', async (_name, text) => {
    bridge.put(F, text);
    await expect(upsertPlotFramework(P, framework())).rejects.toThrow(/剧情框架库/);
    expect(bridge.text(F)).toBe(text);
  });

  it('writes atomically through the file service', async () => {
    await upsertPlotFramework(P, framework());
    expect(bridge.count('write_file')).toBe(0);
    expect(bridge.count('write_file_atomic')).toBe(1);
    expect(stored().version).toBe(1);
  });
});

describe('loadPlotFrameworkLibrary', () => {
  it('keeps the later of two frameworks with one id, drops invalid ones and sorts by creation', async () => {
    bridge.put(
      F,
      JSON.stringify({
        version: 1,
        frameworks: [
          framework({ id: 'dup', title: '旧', createdAt: 5, updatedAt: 10 }),
          framework({ id: 'dup', title: '新', createdAt: 5, updatedAt: 20 }),
          framework({ id: 'dup', title: '同时', createdAt: 5, updatedAt: 20 }),
          framework({ id: 'half', beats: { ...beats, hook: '' }, createdAt: 1 }),
          framework({ id: 'b-first', createdAt: 2, updatedAt: 2 }),
          framework({ id: 'a-first', createdAt: 2, updatedAt: 2 }),
        ],
      }),
    );
    const lib = await loadPlotFrameworkLibrary(P);
    expect(lib.frameworks.map((f) => [f.id, f.title])).toEqual([
      ['a-first', '逐出与归来'],
      ['b-first', '逐出与归来'],
      ['dup', '新'],
    ]);
  });

  it.each([
    ['a missing file', null],
    ['bad JSON', '{{'],
  ])('reads %s as an empty library', async (_name, text) => {
    if (text !== null) bridge.put(F, text);
    expect(await loadPlotFrameworkLibrary(P)).toEqual({ version: 1, frameworks: [] });
  });

  it('normalises the fields of a stored framework', async () => {
    bridge.put(
      F,
      JSON.stringify({
        frameworks: [
          {
            beats: { hook: ' a ', buildup: 'b', payoff: 'c', endingHook: 'd' },
            line: 'side',
            characters: ['林夜', { name: '苏晚', role: '师姐' }, { role: '无名' }],
            rangeChapterIds: ['ch-1', '', 3],
            prevConnector: '  ',
            pacing: 'fast',
            createdAt: 7,
            updatedAt: 7,
          },
        ],
      }),
    );
    const [f] = (await loadPlotFrameworkLibrary(P)).frameworks;
    expect(f.title).toBe('未命名剧情框架');
    expect(f.id).toMatch(/^framework-\d+$/);
    expect(f.beats.hook).toBe('a');
    expect(f.line).toBe('main');
    expect(f.characters).toEqual([
      { name: '林夜', role: '' },
      { name: '苏晚', role: '师姐' },
    ]);
    expect(f.rangeChapterIds).toEqual(['ch-1']);
    expect('prevConnector' in f).toBe(false);
    expect('pacing' in f).toBe(false);
    expect(f.autoPacing).toBe(true);
  });
});

describe('parseFrameworkBeats', () => {
  const md = '# 框架\n\n## 开局钩子：第一章\n被逐出宗门\n\n## 铺垫\n得遇残魂\n修炼\n## 爽点\n一剑败敌\n##  结尾钩子\n警告\n';
  it('reads the four sections', () => {
    expect(parseFrameworkBeats(md)).toEqual({ hook: '被逐出宗门', buildup: '得遇残魂\n修炼', payoff: '一剑败敌', endingHook: '警告' });
  });
  it.each([
    ['a missing section', md.replace(/## 爽点\n一剑败敌\n/, '')],
    ['an empty section', md.replace('一剑败敌', '   ')],
    ['no text', ''],
  ])('gives null for %s', (_name, text) => {
    expect(parseFrameworkBeats(text)).toBeNull();
  });
});

describe('parseFrameworkSection', () => {
  it.each([
    ['no section', '## 爽点\n属于：主线', { line: null }],
    ['main with connectors', '## 框架归属与衔接\n- 属于：主线\n- 与上一框架衔接点：师门旧怨\n- 与下一框架衔接点: 大比开幕 \n- 覆盖本批章节数：约 5 章\n', { line: 'main', prevConnector: '师门旧怨', nextConnector: '大比开幕', pacingChapterCount: 5 }],
    ['sub, no next connector', '## 框架归属与衔接\n属于：支线\n与下一框架衔接点：无\n与上一框架衔接点：—\n', { line: 'sub' }],
    ['an unknown line', '## 框架归属与衔接\n属于：番外\n', { line: null }],
    [
      'a reusable template',
      '## 框架归属与衔接\n属于：sub\n\n## 可复用结构记忆\n- 一句话可复用模板：  受辱—得宝—翻身 \n',
      { line: 'sub', reusableTemplate: '受辱—得宝—翻身' },
    ],
  ])('%s', (_name, md, expected) => {
    expect(parseFrameworkSection(md)).toEqual(expected);
  });
});

describe('loadDismantlingLibrary', () => {
  it('collapses 三体.txt and 三体 into the first, keeps those whose title is only an extension and fills defaults', async () => {
    bridge.put(
      D,
      JSON.stringify({
        projects: [
          { id: 'p1', title: '三体.txt', chapters: [{ content: '正文' }, { id: 'c2', title: '' }] },
          { id: 'p2', title: ' 三 体 ' },
          { id: 'p3', title: 'ＴＸＴ三体.DOCX' },
          { id: 'p4', title: '.txt' },
          { id: 'p5', title: ' .md' },
        ],
        selectedProjectId: 'p2',
      }),
    );
    const before = bridge.text(D);
    const lib = await loadDismantlingLibrary(P);
    expect(lib.projects.map((p) => p.id)).toEqual(['p1', 'p3', 'p4', 'p5']);
    expect(lib.projects[2].title).toBe('.txt');
    expect(lib.projects[0].chapters).toEqual([
      { id: 'chapter-1', chapterNumber: 1, title: '第1章', content: '正文', status: 'pending' },
      { id: 'c2', chapterNumber: 2, title: '第2章', content: '', status: 'pending' },
    ]);
    expect(lib.selectedProjectId).toBe('p1');
    expect(bridge.text(D)).toBe(before);
  });

  it.each([
    ['a missing file', null],
    ['bad JSON', 'nope'],
  ])('reads %s as empty without rejecting', async (_name, text) => {
    if (text !== null) bridge.put(D, text);
    expect(await loadDismantlingLibrary(P)).toEqual({ version: 1, projects: [], selectedProjectId: null });
  });
});
