import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import {
  annotateChapterOutlineStatus,
  chapterGoalFrom,
  loadOutlineIndex,
  outlineLayersFrom,
  outlinePartsOf,
  segmentBlocks,
  OMITTED_MIDDLE,
  OUTLINE_SOURCE_END,
  OUTLINE_SOURCE_START,
  pickChapterOutlineByNumber,
  readChapterOutlineContent,
  readOutlineContextLayers,
  readVolumeContextContent,
  shortenText,
  outlineFileUnused,
  trimOutlineToBudget,
  type OutlineFileFacts,
} from './outline-index';
import { closeCatalogue, ensureCatalogue } from '../project/catalogue';
import { writeFileAtomic } from '../project/fs';
import { installFakeFiles } from '../project/test-support/fake-files';
import { clearSearchCache } from '../memory/search';
import { chapterExtract, chapterRangeOf, chineseNumeral, headingNamesChapter, pathNamesChapter } from './outline-match';

const P = '/books/长夜';
const O = `${P}/wiki/outlines`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(O);
});

describe('chapter numbers', () => {
  it.each([
    [1, '一'],
    [10, '十'],
    [11, '十一'],
    [15, '十五'],
    [19, '十九'],
    [20, '二十'],
    [37, '三十七'],
    [100, '一百'],
    [105, '一百零五'],
    [999, '九百九十九'],
    [1200, '1200'],
  ])('numeral of %i is %s', (n, want) => expect(chineseNumeral(n)).toBe(want));

  it.each([
    ['第12章 风起', 12, true],
    ['第012章', 12, true],
    ['第120章', 12, false],
    ['第十二章：风起', 12, true],
    ['Chapter 12 - Rise', 12, true],
    ['第十二章细纲', 12, true],
    ['第十二章风起', 12, false],
  ])('heading %s names chapter %i: %s', (h, n, want) => expect(headingNamesChapter(h, n)).toBe(want));

  it.each([
    ['章纲/第12章.md', 12, true],
    ['章纲/ch-012.md', 12, true],
    ['章纲/chapter_120.md', 12, false],
    ['章纲/第112章.md', 12, false],
  ])('path %s names chapter %i: %s', (p, n, want) => expect(pathNamesChapter(p, n)).toBe(want));

  it.each([
    ['第1-10章细纲', [1, 10]],
    ['细纲-第3至第8章', [3, 8]],
    ['第5-3章', null],
    ['第一卷', null],
  ])('range of %s', (text, want) => expect(chapterRangeOf(text)).toEqual(want));

  it('follows event codes of the chapter into other sections', () => {
    const text = ['## 第4章 夜袭', '- 触发 EV-01', '## 第5章', '- 平静', '## 事件 EV-01 细节', '黑衣人来袭', '## 其他', '与 EV-01 有关的一行'].join('\n');
    expect(chapterExtract(text, 4)).toBe(['## 第4章 夜袭\n- 触发 EV-01', '## 事件 EV-01 细节\n黑衣人来袭', '与 EV-01 有关的一行'].join('\n\n'));
  });
});

const volume = ['## 第一卷：风起', '', '| 章节 | 事件 |', '| --- | --- |', '| 1-2 | 入山 |', '| 3-5 | 夜袭山门 |', '| 6 | 下山 |'].join('\n');

describe('volume context', () => {
  it('gives chapter 4 the volume title, source and the 3-5 row', async () => {
    bridge.put(`${O}/卷纲/第一卷.md`, volume);
    expect(await readVolumeContextContent(P, 4)).toBe(['所属卷纲：第一卷：风起', '来源：卷纲/第一卷.md', '| 3-5 | 夜袭山门 |'].join('\n'));
    expect(await readVolumeContextContent(P, 40)).toBe('');
  });

  it('splits a document at volume headings and picks the volume naming the chapter', async () => {
    bridge.put(`${O}/大纲/总纲.md`, ['# 总纲', '全书主线', '## 第一卷：风起', '- 第1章：入山', '## 第二卷：云涌', '- 第7章：再会'].join('\n'));
    const layers = await readOutlineContextLayers(P, 7);
    expect(layers.task).toContain('第二卷：云涌');
    expect(layers.task).not.toContain('第一卷');
    expect(layers.project).toContain('全书主线');
    expect(layers.full.startsWith(OUTLINE_SOURCE_START)).toBe(true);
  });
});

describe('chapter outlines', () => {
  it('marks a draft outline with its status', async () => {
    bridge.put(`${O}/章纲/第3章.md`, '# 第3章\n当前状态：草稿\n目标：夺回玉佩');
    const text = await readChapterOutlineContent(P, 3);
    expect(text.startsWith('【章纲状态提示】该章纲当前状态为「草稿」。')).toBe(true);
    expect(text).toContain('目标：夺回玉佩');
    expect(annotateChapterOutlineStatus('当前状态：已确认\nx')).toBe('当前状态：已确认\nx');
    expect(annotateChapterOutlineStatus('x')).toContain('该章纲未标明当前状态。');
  });

  it('takes only chapter 4 out of a 第1-10章 outline file', async () => {
    const lines = ['# 第一卷细纲', '当前状态：已确认', '### 第3章', '三的内容', '### 第4章', '四的内容', '- 细节甲', '### 第5章', '五的内容', '', '- 第4章：补充一行'];
    bridge.put(`${O}/章纲/第1-10章细纲.md`, lines.join('\n'));
    const text = await readChapterOutlineContent(P, 4);
    expect(text).toContain('### 第4章\n四的内容\n- 细节甲');
    expect(text).toContain('- 第4章：补充一行');
    expect(text).not.toContain('三的内容');
    expect(text).not.toContain('五的内容');
  });

  it('falls back to the volume outline for a chapter without its own outline', async () => {
    bridge.put(`${O}/卷纲/第一卷.md`, ['## 第一卷：风起', '- 第7章：山门夜战', '- 第8章：下山'].join('\n'));
    expect(await readChapterOutlineContent(P, 7)).toBe('【章纲来源：卷纲兜底】未找到第7章独立章纲，以下内容从目标卷纲按章节结构精确摘录。\n\n- 第7章：山门夜战');
  });

  it('falls back to a planning table, then answers nothing', async () => {
    bridge.put(`${O}/章节规划表/表.md`, ['| 章号 | 目标 |', '| --- | --- |', '| 9 | 决战 |'].join('\n'));
    expect(await readChapterOutlineContent(P, 9)).toBe('【章纲来源：章节规划表兜底】未找到第9章独立章纲，以下为结构化目标摘录。\n\n| 9 | 决战 |');
    expect(await readChapterOutlineContent(P, 30)).toBe('');
    expect(await readChapterOutlineContent(P, 0)).toBe('');
  });

  it('picks a document by front matter, heading or path', () => {
    const docs = [
      { path: 'a.md', content: '# 其他' },
      { path: 'b.md', content: '---\nchapter_number: 6\n---\n六' },
      { path: 'c.md', content: '## 第七章：夜\n七' },
    ];
    expect(pickChapterOutlineByNumber(docs, 6)).toContain('六');
    expect(pickChapterOutlineByNumber(docs, 7)).toBe('## 第七章：夜\n七');
    expect(pickChapterOutlineByNumber([{ path: '章纲/ch08.md', content: 'x'.repeat(5000) }], 8)).toHaveLength(4000);
    expect(pickChapterOutlineByNumber(docs, 9)).toBe('');
  });

  it.each([
    ['## 第4章：夜袭山门\n正文', '夜袭山门'],
    ['---\ntitle: 第4章\n---\n# 第4章\n只有标题', '---\ntitle: 第4章\n---\n# 第4章\n只有标题'.replace(/^---[\s\S]*?---\n/, '')],
    ['## Chapter 4: The raid\n', 'The raid'],
    ['第三章以后会提到 chapter 4 吗', '第三章以后会提到 chapter 4 吗'],
    ['只写了第三章和 chapter 40', ''],
  ])('goal of %j', (text, want) => expect(chapterGoalFrom(text, 4)).toBe(want));
});

describe('the files a turn reads', () => {
  const CHAPTERS = 60;
  /** A plan as writers keep it: one outline file per chapter beside the volume, master and setting documents. */
  function writePlan(b: FakeBridge): void {
    b.put(`${O}/大纲/总纲.md`, '# 总纲\n全书主线：少年入山。');
    b.put(`${O}/卷纲/第一卷.md`, ['## 第一卷：风起', ...Array.from({ length: 70 }, (_, i) => `- 第${i + 1}章：卷中第${i + 1}章`)].join('\n'));
    b.put(`${O}/设定/宗门.md`, '# 宗门设定\n山门三重。');
    b.put(`${O}/人物小传/林风.md`, '# 人物小传\n## 林风\n少年。');
    for (let n = 1; n <= CHAPTERS; n++) b.put(`${O}/章纲/第${n}章.md`, `# 第${n}章\n当前状态：已确认\n目标：第${n}章的目标`);
    b.put(`${O}/章纲/第61-65章细纲.md`, ['# 第61-65章细纲', '### 第63章', '六十三的内容'].join('\n'));
    b.put(`${O}/章纲/写作说明.md`, '# 写作说明\n每章三千字。');
    b.put(`${O}/旧稿/细纲.md`, '---\nchapter_number: 12\ntitle: 旧细纲\n---\n# 旧细纲\n旧的第十二章。');
  }
  const readPaths = (b: FakeBridge) => b.commands('read_files').flatMap((c) => c.args.paths as string[]).map((p) => p.slice(O.length + 1)).sort();
  /** What every reader answers for a chapter. */
  const answers = async (n: number | null) => [await readOutlineContextLayers(P, n), await readChapterOutlineContent(P, n), await readVolumeContextContent(P, n)];

  // A chapter outline that names no chapter (写作说明) may hold any chapter under a heading: a
  // chapter's turn reads it, a turn for no chapter shows no chapter outline and reads none.
  it.each<[string, number | null, string[]]>([
    ['its own chapter outline', 7, ['章纲/第7章.md', '章纲/写作说明.md']],
    ['the range file holding it', 63, ['章纲/第61-65章细纲.md', '章纲/写作说明.md']],
    ['no outline of its own: the volume falls back', 68, ['章纲/写作说明.md']],
    ['an outline by front matter in another folder', 12, ['章纲/第12章.md', '旧稿/细纲.md', '章纲/写作说明.md']],
    ['no chapter at all', null, []],
  ])('a turn with %s reads the plan and its chapter from the catalogue, no other chapter, and answers as a full read', async (_case, n, own) => {
    const full = new FakeBridge();
    setTransport(full);
    writePlan(full);
    closeCatalogue();
    clearSearchCache();
    const want = await answers(n);
    expect(readPaths(full)).toHaveLength(CHAPTERS + 7);

    const b = installFakeFiles();
    writePlan(b);
    clearSearchCache();
    await ensureCatalogue(P);
    expect(await answers(n)).toEqual(want);
    expect(readPaths(b)).toEqual(['人物小传/林风.md', '卷纲/第一卷.md', '大纲/总纲.md', '设定/宗门.md', ...own].sort());
    // The files come from the catalogue: the outline folder is not listed.
    expect(b.count('list_directory')).toBe(0);
  });

  it('reads again only the file whose catalogue state changed, and the index shows its new text', async () => {
    const b = installFakeFiles();
    writePlan(b);
    clearSearchCache();
    await ensureCatalogue(P);
    expect((await readOutlineContextLayers(P, null)).task).toContain('卷中第70章');
    const inOrder = () => b.commands('read_files').flatMap((c) => c.args.paths as string[]).map((p) => p.slice(O.length + 1));
    const before = inOrder().length;
    expect(before).toBe(4);
    // Unchanged: answered from what was read.
    await readOutlineContextLayers(P, null);
    expect(inOrder()).toHaveLength(before);

    // Another program rewrites the volume outline; the back end announces the change.
    b.put(`${O}/卷纲/第一卷.md`, '## 第一卷：风起（改）\n- 第1章：重写的开端');
    b.emitCatalogueChange(P);
    const layers = await readOutlineContextLayers(P, null);
    expect(layers.task).toContain('重写的开端');
    expect(layers.task).not.toContain('卷中第70章');
    expect(inOrder().slice(before)).toEqual(['卷纲/第一卷.md']);
    // The page's own write of a chapter outline: a turn for no chapter still leaves it unread.
    await writeFileAtomic(`${O}/章纲/第3章.md`, '# 第3章\n## 世界观\n新写的');
    await readOutlineContextLayers(P, null);
    expect(inOrder().slice(before)).toEqual(['卷纲/第一卷.md']);
    expect(await readChapterOutlineContent(P, 3)).toContain('新写的');
  });

  it.each<[string, Partial<OutlineFileFacts>, number | null, boolean]>([
    ['章纲/第8章.md', {}, 7, true],
    ['章纲/第7章.md', {}, 7, false],
    ['章纲/第七章.md', {}, 7, false],
    ['章纲/ch07.md', {}, 7, false],
    ['章纲/ch08.md', {}, 7, true],
    ['章纲/第1-10章细纲.md', {}, 7, false],
    ['章纲/第11-20章细纲.md', {}, 7, true],
    ['章纲/细纲.md', { title: '第7章 夜战' }, 7, false],
    ['章纲/细纲.md', { title: '第8章 夜战' }, 7, true],
    ['章纲/细纲.md', { chapterNumber: 8 }, 7, true],
    ['章纲/细纲.md', { title: '细纲' }, 7, false],
    ['章纲/第8章.md', {}, null, true],
    ['卷纲/第8章.md', {}, 7, false],
    ['人物小传/第8章出场.md', {}, 7, false],
    ['散稿/第8章.md', {}, 7, false],
    ['散稿/第8章.md', { outlineType: 'chapter-outline' }, 7, true],
    ['散稿/草稿.md', { chapterNumber: 7 }, 7, false],
    ['章纲/细纲.md', { title: '细纲' }, null, true],
    ['章纲/第1批章纲.md', { title: '第1批章纲' }, null, true],
    ['散稿/草稿.md', { outlineType: 'chapter-outline' }, null, true],
    ['散稿/草稿.md', {}, null, false],
    ['章纲/规划.md', { title: '章节规划表' }, null, false],
    ['章纲/第8章.md', { title: '第一卷：风起' }, 7, false],
    ['章纲/第8章.md', { title: '第8章 夜战' }, null, true],
  ])('%s %j for chapter %s: unread %s', (rel, facts, n, unused) => {
    expect(outlineFileUnused(rel, { title: '', chapterNumber: null, outlineType: null, ...facts }, n)).toBe(unused);
  });
});

describe('the outline value a context keeps', () => {
  const PARA = '雪落在长夜城的屋檐上，林渊推开门，看见了那盏灯。';
  /** Master, settings, volumes with plan tables under them, chapter-plan files and chapter outlines, in the given numbers. */
  function writeMixedPlan(volumes: number, planFiles: number): void {
    bridge.put(`${O}/大纲/总纲.md`, `# 总纲\n${PARA.repeat(20)}\n## 世界观\n山门三重。`);
    bridge.put(`${O}/设定/宗门.md`, '# 宗门设定\n山门三重。');
    for (let v = 1; v <= volumes; v++) {
      const rows = Array.from({ length: 5 }, (_, i) => `| ${(v - 1) * 5 + i + 1} | ${PARA} |`);
      bridge.put(`${O}/卷纲/第${v}卷.md`, [`## 第${v}卷：风起`, PARA.repeat(30), '### 章节规划表', '| 章节 | 事件 |', '| --- | --- |', ...rows].join('\n'));
    }
    for (let k = 1; k <= planFiles; k++) bridge.put(`${O}/章节规划表/第${k}批.md`, `# 第${k}批章节规划表\n| ${k} | ${PARA} |`);
    bridge.put(`${O}/章纲/第1章.md`, `# 第1章\n${PARA}`);
  }
  // The layers as one list of every kind's segments cut into blocks together, which is how they were made.
  const joined = async (n: number | null) => {
    const index = await loadOutlineIndex(P, n);
    const of = (kind: string) => index.segments.filter((s) => s.kind === kind);
    const together = (...kinds: string[]) => segmentBlocks(kinds.flatMap(of)).join('\n\n');
    return { full: together('master', 'volume', 'chapter-plan', 'setting'), project: together('master', 'setting'), task: together('volume', 'chapter-plan') };
  };

  it.each<[string, number, number]>([
    ['a small plan', 1, 0],
    ['a plan without volumes', 0, 3],
    ['a long plan', 40, 60],
  ])('%s: the layers joined from the kept parts are those cut from every kind together, for a turn for no chapter', async (_case, volumes, planFiles) => {
    writeMixedPlan(volumes, planFiles);
    const parts = outlinePartsOf(await loadOutlineIndex(P, null), null);
    const want = await joined(null);
    expect(outlineLayersFrom(parts)).toEqual(want);
    expect((await readOutlineContextLayers(P, null)).full).toBe(want.full);
    // Each block is kept once: the volumes are in the task layer and the whole plan, not twice in the value.
    if (volumes > 0) expect(JSON.stringify(parts).split('（volume）').length - 1).toBe(volumes);
  });

  it('takes a value kept as the layers themselves as it is, and nothing for a value of no shape', () => {
    const kept = { full: '整体', project: '总纲', task: '卷纲' };
    expect(outlineLayersFrom(kept)).toEqual(kept);
    expect(outlineLayersFrom(null)).toEqual({ full: '', project: '', task: '' });
    expect(outlineLayersFrom({ master: 7, volumes: '卷' })).toEqual({ full: '卷', project: '', task: '卷' });
  });
});

describe('budget trimming', () => {
  const block = (name: string, size: number) => [OUTLINE_SOURCE_START, `## 大纲来源：${name}（master）`, '', 'x'.repeat(size), OUTLINE_SOURCE_END].join('\n');

  it('keeps small blocks whole and shares the rest evenly', () => {
    const small = block('a.md', 100);
    const big1 = block('b.md', 3000);
    const big2 = block('c.md', 3000);
    const out = trimOutlineToBudget([small, big1, big2].join('\n\n'), 2000);
    const parts = out.split('\n\n' + OUTLINE_SOURCE_START);
    expect(out.startsWith(small)).toBe(true);
    expect(out.length).toBeLessThanOrEqual(2000);
    expect(parts).toHaveLength(3);
    expect(out).toContain(OMITTED_MIDDLE);
  });

  it('shortens a text 58 % head and the rest tail', () => {
    const text = `${'头'.repeat(500)}${'尾'.repeat(500)}`;
    const out = shortenText(text, 123);
    const room = 100;
    expect(out).toBe(`${'头'.repeat(58)}\n\n${OMITTED_MIDDLE}\n\n${'尾'.repeat(room - 58)}`);
    expect(trimOutlineToBudget(text, 123)).toBe(out);
    expect(trimOutlineToBudget(text, 0)).toBe(text);
  });
});
