import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { catalogueRowFacts } from '../project/test-support/fake-files';
import { useWikiStore } from '../project/wiki-store';
import { clearSearchCache } from '../memory/search';
import { resolveRouteRule, DEFAULT_CLASSIFICATION_CONFIG } from './classification';
import { buildContextPack, chapterNumberFromTask, emptyContextPack, trimContextPack, type ContextPack } from './context-pack';
import type { DataSourceLoadAdapter } from './data-sources';

const P = '/books/长夜';
let bridge: FakeBridge;

function spyAdapter(loaded: string[]): DataSourceLoadAdapter {
  return {
    load: (source, _ctx, loader) => {
      loaded.push(source.name);
      return loader();
    },
    recordReadFailed: () => undefined,
    recordFallbackUsed: () => undefined,
  };
}

beforeEach(() => {
  bridge = new FakeBridge();
  bridge.catalogueFacts = catalogueRowFacts;
  setTransport(bridge);
  bridge.mkdirs(`${P}/wiki/chapters`);
  clearSearchCache();
  useWikiStore.setState({ novelMode: true });
});

describe('building a pack', () => {
  it.each([
    ['请写第12章', 12],
    ['请写第 7 章的开头', 7],
    ['continue chapter9', 9],
    ['rewrite ch.4 please', 4],
    ['随便聊聊', undefined],
  ])('%s targets chapter %s', (task, n) => expect(chapterNumberFromTask(task)).toBe(n));

  it('reads the outline of the chapter the task names', async () => {
    bridge.put(`${P}/wiki/outlines/章纲/第12章.md`, '# 第12章：破局\n当前状态：已确认\n林砚夺回玉佩');
    const pack = await buildContextPack(P, '请写第12章');
    expect(pack.outline).toContain('林砚夺回玉佩');
    expect(pack.chapterGoal).toContain('破局');
    expect(pack.mustDo.split('\n')[0]).toBe('- 破局');
  });

  it('loads no snapshot, retrieval or fallback source for a setting question', async () => {
    const loaded: string[] = [];
    const route = resolveRouteRule(DEFAULT_CLASSIFICATION_CONFIG, 'setting_query');
    bridge.put(`${P}/wiki/settings/门派.md`, '# 门派设定\n青云门 setting 设定');
    const pack = await buildContextPack(P, '青云门在哪里', undefined, { categories: [...route.required, ...route.optional], loadAdapter: spyAdapter(loaded) });
    expect(loaded).not.toContain('snapshots');
    expect(loaded).not.toContain('retrieval');
    expect(loaded.filter((n) => n.startsWith('fallback'))).toEqual([]);
    expect(loaded).toEqual(expect.arrayContaining(['outline', 'relatedSettings', 'soulDoc', 'searchResults', 'graphSearchResults']));
    expect(pack.recentSummaries).toEqual([]);
    expect(pack.relatedSettings).toContain('青云门');
  });

  it("reads the pages of a source's search in one answer from the back end", async () => {
    const route = resolveRouteRule(DEFAULT_CLASSIFICATION_CONFIG, 'setting_query');
    bridge.put(`${P}/wiki/settings/门派.md`, '# 门派设定\n青云门 setting 设定');
    bridge.put(`${P}/wiki/settings/山川.md`, '# 山川设定\n断剑山 setting 地点');
    bridge.calls.length = 0;
    const pack = await buildContextPack(P, '青云门在哪里', undefined, { categories: [...route.required, ...route.optional] });
    expect(pack.relatedSettings).toContain('青云门');
    expect(pack.relatedSettings).toContain('断剑山');
    const asked = (c: { args?: unknown }) => JSON.stringify(c.args ?? {});
    expect(bridge.calls.filter((c) => c.command === 'read_file' && /settings\/(门派|山川)/.test(asked(c)))).toEqual([]);
    expect(bridge.calls.filter((c) => c.command === 'read_files' && asked(c).includes('门派.md') && asked(c).includes('山川.md')).length).toBeGreaterThan(0);
  });

  it("a volume outline that names 时间线 and 伏笔 is not sent again as the timeline, the foreshadowing or the advice built from them", async () => {
    const volume = '# 第一卷 长夜\n时间线：初春到深秋。伏笔：玉佩的来历。foreshadowing timeline\n第12章 破局';
    bridge.put(`${P}/wiki/outlines/第一卷.md`, volume);
    const alone = await buildContextPack(P, '请写第12章');
    expect(alone.timeline).toBe('');
    expect(alone.foreshadowingStates).toBe('');
    expect(alone.mustAvoid).not.toContain('初春到深秋');
    expect(alone.nextChapterAdvice).not.toContain('时间线连续');
    // A memory page for the timeline is taken although the outline matches the words too.
    bridge.put(`${P}/wiki/memory/时间线.md`, '# 时间线 timeline\n第11章：城门失守');
    clearSearchCache();
    const withMemory = await buildContextPack(P, '请写第12章');
    expect(withMemory.timeline).toContain('城门失守');
    expect(withMemory.timeline).not.toContain('初春到深秋');
  });

  it('answers the empty pack outside novel mode', async () => {
    useWikiStore.setState({ novelMode: false });
    bridge.put(`${P}/soul.md`, '灵魂');
    expect(await buildContextPack(P, '请写第3章')).toEqual(emptyContextPack('请写第3章'));
  });

  it('takes the recent chapter text of the chapter itself, not of whatever page a search ranks first', async () => {
    bridge.put(`${P}/wiki/memory/chapter-snapshots.md`, '# chapter snapshots\nchapter_number chapter type chapter 记忆页');
    for (let n = 9; n <= 11; n++) bridge.put(`${P}/wiki/chapters/第${n}章-章${n}.md`, `---\ntype: chapter\nchapter_number: ${n}\n---\n第${n}章的正文内容`);
    bridge.put(`${P}/wiki/chapters/番外.md`, '---\nchapter_number: 8\n---\n番外的正文');
    const pack = await buildContextPack(P, '请写第12章');
    expect(pack.recentChapterContents).toEqual([
      '## 第8章正文片段\n番外的正文',
      '## 第9章正文片段\n第9章的正文内容',
      '## 第10章正文片段\n第10章的正文内容',
      '## 第11章正文片段\n第11章的正文内容',
    ]);
    expect(pack.previousChapterEnding).toBe('第11章的正文内容');
  });

  it('cuts a long chapter to its head and tail', async () => {
    bridge.put(`${P}/wiki/chapters/第1章.md`, `${'头'.repeat(3000)}${'中'.repeat(1000)}${'尾'.repeat(3000)}`);
    const [block] = (await buildContextPack(P, '写第2章')).recentChapterContents;
    expect(block).toBe(`## 第1章正文片段\n${'头'.repeat(2200)}\n\n[章节正文中段已按上下文预算省略]\n\n${'尾'.repeat(3000).slice(-3200).padStart(3200, '中')}`);
  });

  it('prefers snapshot summaries over chapter pages and renders revision directives', async () => {
    bridge.put(`${P}/.novel/snapshots/002.snapshot.json`, JSON.stringify({ chapterId: 'c2', chapterNumber: 2, summary: '二的摘要', endingHook: '门外有人', characterStateChanges: ['林砚：受伤'], foreshadowingChanges: ['玉佩：未回收'], timelineEvents: ['夜里'] }));
    bridge.put(`${P}/.novel/revision-feedback.json`, JSON.stringify({ chapters: { '3': { fromReview: { mustFix: ['时间错乱'], shouldImprove: [], carryToNextChapter: [] }, fromLint: {} } } }));
    const pack = await buildContextPack(P, '写第3章');
    expect(pack.recentSummaries).toEqual(['第2章：二的摘要']);
    expect(pack.previousChapterEnding).toBe('门外有人');
    expect(pack.characterStates).toBe('第2章：林砚：受伤');
    expect(pack.foreshadowingStates).toBe('玉佩：未回收');
    expect(pack.revisionDirectives).toBe('- 优先修正以下硬性问题：\n  - 时间错乱');
  });

  it("gives a bound character's aura when the task names them, and none when nobody is bound, reading the aura store once a pack", async () => {
    const aura = { id: 'custom-1', builtIn: false, name: '冷锋', sourceNote: '', corpus: '', styleDescription: '话少', behaviorRules: '', boundaries: '', notes: '' };
    bridge.put(`${P}/.kavi/character-aura.json`, JSON.stringify({ customAuras: [aura], bindings: [{ characterName: '林砚', auraId: 'custom-1' }] }));
    expect((await buildContextPack(P, '写第3章，林砚出场')).characterAuras.split('\n')[0]).toBe('- 林砚：冷锋');
    expect((await buildContextPack(P, '写第3章，苏晴出场')).characterAuras).toBe('');

    bridge.put(`${P}/.kavi/character-aura.json`, JSON.stringify({ customAuras: [aura], bindings: [] }));
    bridge.calls.length = 0;
    expect((await buildContextPack(P, '写第3章，林砚出场')).characterAuras).toBe('');
    expect(bridge.commands('read_file').filter((c) => c.args.path === `${P}/.kavi/character-aura.json`)).toHaveLength(1);
  });
});

function packOf(fields: Partial<ContextPack>): ContextPack {
  return { ...emptyContextPack('任务'), ...fields };
}

describe('trimming a pack', () => {
  it('keeps the sections in priority order and reports what it trimmed', () => {
    const pack = packOf({
      searchResults: '搜'.repeat(1200),
      soulDoc: '魂'.repeat(1200),
      sectionBriefing: '速'.repeat(1200),
      timeline: '时'.repeat(1200),
      writingStyle: '风'.repeat(400),
    });
    const out = trimContextPack(pack, 4000);
    const order = ['## 本节速记', '## 项目灵魂', '## 时间线'].map((t) => out.prompt.indexOf(t));
    expect(order).toEqual([...order].sort((a, b) => a - b));
    expect(order.every((i) => i > 0)).toBe(true);
    expect(out.prompt).not.toContain('## 相关搜索结果');
    expect(out.trimmedFields).toEqual(['searchResults']);
    expect(out.prompt.endsWith(`[...已裁剪 1 个低优先级上下文字段，约 ${out.originalChars - out.finalChars} 字符...]\n`)).toBe(true);
    expect(out.finalChars).toBeLessThanOrEqual(4000);
  });

  it('drops the first trimmed section when only 80 characters are left for it', () => {
    const header = '# 小说上下文包\n\n## 当前任务\n任务\n'.length + 2;
    const briefing = 200 - header - '## 本节速记'.length - 3;
    const goalRoom = 80;
    const pack = packOf({ sectionBriefing: 'a'.repeat(briefing), chapterGoal: 'b'.repeat(500) });
    const budget = 200 + goalRoom + '## 当前章节目标'.length + 3;
    const out = trimContextPack(pack, budget);
    expect(out.trimmedFields).toEqual(['chapterGoal']);
    expect(out.partiallyTrimmedField).toBeUndefined();
  });

  it('shortens the first trimmed text with more than 100 characters of room by the 40 % rule', () => {
    const pack = packOf({ chapterGoal: `${'前'.repeat(300)}${'后'.repeat(300)}`, timeline: '时间' });
    const header = '# 小说上下文包\n\n## 当前任务\n任务\n'.length + 2;
    const room = 200;
    const out = trimContextPack(pack, header + room + '## 当前章节目标'.length + 3);
    expect(out.prompt).toContain(`## 当前章节目标\n${'前'.repeat(80)}\n...\n${'后'.repeat(115)}\n`);
    expect(out.partiallyTrimmedField).toEqual({ fieldKey: 'chapterGoal', originalChars: 600, keptChars: 80 + 5 + 115 });
    expect(out.trimmedFields).toEqual(['timeline']);
  });

  it('keeps the last chapter excerpts that fit', () => {
    const pack = packOf({ recentChapterContents: ['一'.repeat(100), '二'.repeat(100), '三'.repeat(100)] });
    const header = '# 小说上下文包\n\n## 当前任务\n任务\n'.length + 2;
    const out = trimContextPack(pack, header + 250 + '## 最近章节正文片段'.length + 3);
    expect(out.prompt).toContain(`## 最近章节正文片段\n${'二'.repeat(100)}\n${'三'.repeat(100)}\n`);
    expect(out.prompt).not.toContain('一一');
  });
});
