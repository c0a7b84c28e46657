import { describe, expect, it, vi } from 'vitest';
import { ChapterBatchFlow, CHAPTER_DIALOG_TITLE, NEXT_BATCH_DISPLAY, chapterSaveRequest, parseChapterDraft, type BatchEnv, type DraftFs } from './chapter-batches';
import {
  buildChapterBatchPrompt,
  crossCheckChapterOutline,
  extractChapterOutlineBatch,
  mentionsStory,
  mergeChapterBatches,
  nextChapterBatch,
  readChapterOutlineData,
  smallNumber,
  storyNumbers,
  validateChapterOutline,
  type ChapterOutlineData,
} from './chapter-outline';
import { renderChapterOutlineHtml } from './chapter-outline-html';
import { BUILTIN_CHAPTER_TEMPLATE } from './outline-templates-builtin';
import { readVolumeOutlineData } from './volume-outline';
import { BEATS, fullChapter, fullVolume } from './outline-doc-fixtures';

function chapterData(numbers: number[], story: Record<string, unknown> = { index: 1, name: '入门', range: `1-${numbers.length}`, beats: BEATS.slice(0, numbers.length) }): ChapterOutlineData {
  return readChapterOutlineData({ title: '章纲', story, words: numbers.length * 2500, chapters: numbers.map(fullChapter) })!;
}

function edit(data: ChapterOutlineData, n: number, change: (c: Record<string, unknown>) => void): ChapterOutlineData {
  const raw = { title: data.title, story: data.story, words: data.words, chapters: data.chapters.map((c) => fullChapter(c.n)) };
  change(raw.chapters.find((c) => c.n === n)!);
  return readChapterOutlineData(raw)!;
}

describe('validating a chapter outline', () => {
  it('passes twelve complete chapters', () => {
    expect(validateChapterOutline(chapterData(Array.from({ length: 12 }, (_, i) => i + 1))).problems).toEqual([]);
  });

  it.each<[string, () => ChapterOutlineData, string]>([
    ['a gap in the numbers', () => chapterData([1, 2, 4], { index: 1, range: '1-3', beats: '' }), '第 4 章的章号不连续（上一章为第 2 章）。'],
    ['a pay-off seeded in the same chapter', () => edit(chapterData([1, 2, 3]), 2, (c) => Object.assign(c, { seedFores: '铜镜', payFores: '铜镜' })), '第 2 章回收的伏笔「铜镜」埋点章号（第 2 章）不早于回收章。'],
    ['a pay-off never seeded', () => edit(chapterData([1, 2, 3]), 2, (c) => (c.payFores = '铜镜')), '第 2 章回收的伏笔「铜镜」在本故事内没有更早的埋点。'],
    ['a daily chapter on 顶', () => edit(chapterData([1, 2, 3, 4, 5]), 5, (c) => ((c.position as Record<string, string>).advance = '日常喘息')), '第 5 章为日常章，但节拍是「顶」（日常只能落在 平/落/缓/悬）。'],
    ['a beat off the skeleton', () => edit(chapterData([1, 2, 3]), 2, (c) => (c.beat = '平')), '第 2 章节拍「平」与骨架节拍「升」不一致。'],
    ['a stage that steps back', () => edit(chapterData([1, 2, 3]), 3, (c) => (c.stage = '起①')), '第 3 章的环节「起①」出现回退，不符合 10 环节前进顺序。'],
    ['an unknown stage', () => edit(chapterData([1, 2, 3]), 3, (c) => (c.stage = '尾声')), '第 3 章的环节「尾声」不在 10 环节体系内。'],
    ['a broken hand-over', () => edit(chapterData([1, 2, 3]), 1, (c) => ((c.handover as Record<string, string>).nextStart = '')), '第 1 章缺少「下一章交接」，第 2 章会断档。'],
    ['an event without a result', () => edit(chapterData([1, 2, 3]), 2, (c) => ((c.events as Array<Record<string, string>>)[3].result = '')), '第 2 章第 4 个事件缺少结果，不构成因果链。'],
    ['a short range', () => chapterData([1, 2, 3], { index: 1, range: '1-12', beats: '' }), '章节数与故事骨架不一致：骨架 12 章，实际 3 章。'],
    ['missing conditions', () => edit(chapterData([1, 2, 3]), 2, (c) => (c.conditions = { enter: 'x' })), '第 2 章缺少必要条件：触发条件 / 互动条件 / 结果条件。'],
    ['missing checklist items', () => edit(chapterData([1, 2, 3]), 2, (c) => (c.checks = ['入戏'])), '第 2 章写作检查清单（§17）缺少固定项：有明确变化 / 事件链有因果 / 有核心记忆点 / 有动作微细节 / 有爽点。'],
  ])('reports %s', (_, make, problem) => {
    expect(validateChapterOutline(make()).problems).toContain(problem);
  });

  it('applies the beat discipline, but not its beat count', () => {
    const d = edit(chapterData([1, 2, 3, 4], { index: 1, range: '', beats: '' }), 3, (c) => (c.beat = '悬'));
    const problems = validateChapterOutline(d).problems;
    expect(problems).toContain('节拍纪律：第 3 章出现「悬」，但悬只能落在末章。');
    expect(problems.some((p) => p.includes('节拍数'))).toBe(false);
  });

  it('names only the first three chapters missing checklist items', () => {
    const raw = { story: { index: 1, range: '1-5' }, chapters: [1, 2, 3, 4, 5].map((n) => ({ ...fullChapter(n), checks: ['入戏'] })) };
    const problems = validateChapterOutline(readChapterOutlineData(raw)).problems.filter((p) => p.includes('§17'));
    expect(problems).toHaveLength(4);
    expect(problems[3]).toBe('另有 2 章的 §17 检查清单缺少固定项。');
  });

  it('stops at no data and at no chapters', () => {
    expect(validateChapterOutline(null).problems).toEqual(['未解析到章纲结构化数据（chapterOutlineData），无法渲染 HTML。']);
    expect(readChapterOutlineData({ chapters: [] })).toBeNull();
  });

  it('compares the word total with the story target only above 500', () => {
    const d = chapterData([1, 2, 3]);
    expect(validateChapterOutline({ ...d, words: 20000 }).problems).toContain('逐章字数合计 7500 与故事字数目标 20000 偏差超过 20%。');
    expect(validateChapterOutline({ ...d, words: 400 }).problems.some((p) => p.includes('偏差'))).toBe(false);
  });
});

describe('cross-checking against the volume', () => {
  const volume = () => {
    const raw = fullVolume();
    raw.cast = [{ n: '林风', role: '主角', stories: '1-10', u: '' }, { n: '苏婉（师姐）', role: '镜子', stories: '1~2', u: '' }];
    raw.foreshadows = [{ v: '玉佩：身世', seed: '故事一', pay: '故事3' }, { v: '血剑', seed: '故事1', pay: '' }];
    return readVolumeOutlineData(raw)!;
  };
  const story = { index: 1, name: '入门', range: '1-12', beats: BEATS };

  it('finds the absent cast member and the unseeded foreshadowing', () => {
    const problems = crossCheckChapterOutline(chapterData([1, 2, 3], story), volume());
    expect(problems).toEqual([
      '卷纲人物出场表写明「苏婉」在故事1出场，但章纲里找不到该人物。',
      '卷纲伏笔「血剑」计划在故事1埋下，但章纲 seedFores 里没有。',
    ]);
  });

  it('reports a day that goes backwards', () => {
    const times: Record<number, string> = { 1: '第一天', 2: '第五天', 3: '第3天' };
    const withThird = readChapterOutlineData({ story, chapters: [1, 2, 3].map((n) => ({ ...fullChapter(n), time: times[n] })) })!;
    expect(crossCheckChapterOutline(withThird, volume())).toContain('章节时间线倒退：第 3 章「第3天」早于第 2 章「第五天」。');
  });

  it('is not this volume when no story matches, and names range and beat drift', () => {
    expect(crossCheckChapterOutline(chapterData([1], { index: 42, range: '900-901', beats: '' }), volume())).toBeNull();
    const problems = crossCheckChapterOutline(chapterData([1, 2, 14], { index: 1, range: '1-13', beats: '平升起紧' }), volume())!;
    expect(problems.slice(0, 3)).toEqual([
      '章纲骨架的章号区间「1-13」与卷纲「1-12」不一致（卷纲：故事1 故事1）。',
      '章纲骨架节拍的顺序与卷纲不一致：第 5 位是「空」，卷纲是「顶」。',
      '章纲章号 14 超出卷纲该故事的范围（第 1–13 章）。',
    ]);
  });

  it.each<[string, number, boolean]>([
    ['故事1', 1, true],
    ['故事1、故事3', 3, true],
    ['第二卷故事1：雨夜', 1, true],
    ['故事10', 1, false],
    ['故事12', 1, false],
    ['故事１０', 1, false],
    ['故事10，后来故事1', 1, true],
    ['故事10', 10, true],
    ['故事一', 1, true],
    ['故事十一', 1, false],
    ['故事十一', 10, false],
    ['故事十', 10, true],
    ['故事二十', 2, false],
    ['故事二', 2, true],
    ['故事里没有编号', 0, false],
  ])('reads "%s" as naming story %s: %s', (text, k, named) => {
    expect(mentionsStory(text, k)).toBe(named);
  });

  it('does not ask story 1 for a foreshadowing planned in story 10', () => {
    const raw = fullVolume();
    raw.cast = [];
    raw.foreshadows = [{ v: '铜镜', seed: '故事10', pay: '故事11' }];
    expect(crossCheckChapterOutline(chapterData([1, 2, 3], story), readVolumeOutlineData(raw)!)).toEqual([]);
  });

  it.each([
    ['2-4', [2, 3, 4]],
    ['1～2、7', [1, 2, 7]],
    ['3至5', [3, 4, 5]],
  ])('reads the story numbers of %s', (text, numbers) => {
    expect([...storyNumbers(text)].sort((a, b) => a - b)).toEqual(numbers);
  });

  it.each([['五', 5], ['十', 10], ['十二', 12], ['二十', 20], ['九十九', 99], ['12', 12], ['百', null]])('reads %s as %s', (text, n) => {
    expect(smallNumber(text)).toBe(n);
  });
});

describe('batches', () => {
  it.each<[string, number[], { from: number; to: number } | null]>([
    ['1-12', [1, 2, 3], { from: 4, to: 6 }],
    ['1-12', [1, 2, 3, 4, 5, 6], { from: 7, to: 9 }],
    ['1-12', [1, 2, 3, 4, 5, 6, 7, 8, 9], { from: 10, to: 12 }],
    ['1-12', Array.from({ length: 12 }, (_, i) => i + 1), null],
    ['1-10', [1, 2, 3], { from: 4, to: 6 }],
    ['1-10', [1, 2, 3, 4, 5, 6], { from: 7, to: 8 }],
    ['1-10', [1, 2, 3, 4, 5, 6, 7, 8], { from: 9, to: 10 }],
    ['13-24', [13, 14, 15], { from: 16, to: 18 }],
  ])('range %s after %j', (range, done, next) => {
    expect(nextChapterBatch(chapterData(done, { index: 1, range, beats: '' }))).toEqual(next);
  });

  it.each<[string, number[], { from: number; to: number } | null]>([
    ['beats count the series from its first chapter', [1, 2, 3], { from: 4, to: 4 }],
    ['without beats it ends with the batch received', [1, 2, 3], null],
  ])('without a readable range, %s', (label, done, next) => {
    const beats = label.startsWith('beats') ? '平升起紧' : '';
    expect(nextChapterBatch(chapterData(done, { index: 1, range: '待定', beats }))).toEqual(next);
  });

  it('merges by number, a later batch replacing an earlier chapter', () => {
    const a = chapterData([1, 2, 3]);
    const b = edit(chapterData([3, 4]), 3, (c) => (c.title = '改写'));
    const merged = mergeChapterBatches([a, b]);
    expect(merged.chapters.map((c) => [c.n, c.title])).toEqual([[1, '第1章标题'], [2, '第2章标题'], [3, '改写'], [4, '第4章标题']]);
  });

  it('writes the batch prompt with the done chapters and at most twelve problems', () => {
    const problems = Array.from({ length: 14 }, (_, i) => `问题${i}`);
    const text = buildChapterBatchPrompt({ data: chapterData([1, 2, 3], { index: 1, range: '1-12', beats: BEATS }), batch: { from: 4, to: 6 }, problems });
    expect(text.split('\n')[0]).toBe('继续生成章纲的第 4–6 章（只写这一批，不要重复已完成的章节）。');
    expect(text).toContain('"doneChapters": [\n    1,\n    2,\n    3\n  ]');
    expect(text).toContain('第 1 章《第1章标题》；环节 起① / 节拍 平 / 期待 好奇；预埋伏笔：玉佩；回收伏笔：无；下一章须承接：下一章开场；章尾钩子类型：悬念');
    expect(text).toContain('## 上一轮校验发现的问题（本批必须修好，共 14 项）');
    expect(text).toContain('- 问题11\n- （另有 2 项同类问题，按同样方式修好）');
    expect(text).not.toContain('问题12');
    expect(buildChapterBatchPrompt({ data: { ...chapterData([1]), chapters: [] }, batch: { from: 1, to: 3 } })).toContain('（本批是第一批，无已完成内容）');
  });

  it('names the save file by the first and last chapter', () => {
    const batches = [chapterData([13, 14, 15], { index: 2, name: '试炼', range: '13-24', beats: '' })].map((data) => ({ data, md: '# 批' }));
    const req = chapterSaveRequest(batches, BUILTIN_CHAPTER_TEMPLATE);
    expect(req.fileName).toBe('章纲-第13–15章.md');
    expect(req.sourceIntent).toBe('生成故事2 试炼的章纲');
  });
});

const reply = (data: ChapterOutlineData, md = '## 章纲正文\n本章目标') => `${md}\n\`\`\`json\n${JSON.stringify({ chapterOutlineBatch: data })}\n\`\`\``;

function memoryDraftFs(files: Record<string, string> = {}): DraftFs & { files: Record<string, string> } {
  return {
    files,
    read: async (p) => {
      if (!(p in files)) throw new Error('none');
      return files[p];
    },
    write: async (p, t) => void (files[p] = t),
    remove: async (p) => void delete files[p],
    mkdir: async () => undefined,
  };
}

function flow(fs = memoryDraftFs()) {
  const env = {
    projectPath: () => '/p',
    fs,
    template: () => BUILTIN_CHAPTER_TEMPLATE,
    volumes: () => [],
    sendInternal: vi.fn(),
    saveFailure: vi.fn(),
    enqueue: vi.fn(),
    now: () => 5,
  } satisfies BatchEnv;
  return { env, flow: new ChapterBatchFlow(env), fs };
}

describe('the batch series', () => {
  const story = { index: 1, name: '入门', range: '1-9', beats: BEATS.slice(0, 9) };
  const part = (nums: number[]) => readChapterOutlineData({ title: '章纲', story, words: 22500, chapters: nums.map(fullChapter) })!;

  it('asks for each batch and ends in one save dialog after three', async () => {
    const { env, flow: f, fs } = flow();
    expect(f.handleReply('c1', reply(part([1, 2, 3])))).toBe(true);
    expect(env.sendInternal).toHaveBeenLastCalledWith('c1', expect.stringContaining('第 4–6 章'), NEXT_BATCH_DISPLAY);
    await f.settled();
    expect(parseChapterDraft(fs.files['/p/.kavi/章纲草稿.json'])?.batches).toHaveLength(1);
    f.handleReply('c1', reply(part([4, 5, 6])));
    expect(env.sendInternal).toHaveBeenLastCalledWith('c1', expect.stringContaining('第 7–9 章'), NEXT_BATCH_DISPLAY);
    f.handleReply('c1', reply(part([7, 8, 9])));
    expect(env.enqueue).toHaveBeenCalledTimes(1);
    const dialog = env.enqueue.mock.calls[0][0];
    expect(dialog.title).toBe(CHAPTER_DIALOG_TITLE);
    expect(dialog.requests[0].fileName).toBe('章纲-第01–09章.md');
    expect(dialog.requests[0].htmlContent).toContain('章纲卡片流 · 17 节标准 × 卷纲骨架对齐');
    expect(env.saveFailure).not.toHaveBeenCalled();
    await f.settled();
    expect(fs.files['/p/.kavi/章纲草稿.json']).toBeUndefined();
  });

  it('starts over when a batch of another story arrives', () => {
    const { flow: f } = flow();
    f.handleReply('c1', reply(part([1, 2, 3])));
    const other = readChapterOutlineData({ story: { index: 2, range: '13-24' }, chapters: [13, 14, 15].map(fullChapter) })!;
    f.handleReply('c1', reply(other));
    expect(f.batches('c1').map((b) => b.data.story.index)).toEqual([2]);
  });

  it('repairs once the chapters the problems name, then saves with the notice', () => {
    const { env, flow: f } = flow();
    const broken = readChapterOutlineData({ story: { index: 1, range: '1-3' }, chapters: [1, 2, 3].map((n) => ({ ...fullChapter(n), events: n === 2 ? [] : fullChapter(n).events })) })!;
    f.handleReply('c1', reply(broken));
    expect(env.sendInternal).toHaveBeenCalledWith('c1', expect.stringContaining('继续生成章纲的第 2–2 章'), NEXT_BATCH_DISPLAY);
    f.handleReply('c1', reply(broken));
    expect(env.saveFailure).toHaveBeenCalledWith('章纲内容仍不完整（1 项）：第 2 章核心事件链不足 6 条（当前 0 条）。已保留当前内容，可确认后写入。');
    expect(env.enqueue).toHaveBeenCalledTimes(1);
  });

  it('leaves a reply without a batch to the other save detection', () => {
    expect(flow().flow.handleReply('c1', '普通回复 {"a":1}')).toBe(false);
  });

  it.each([
    ['a draft of another conversation', { conversationId: 'other', batches: [{ data: part([1, 2, 3]), md: '' }] }],
    ['a broken draft', '{not json'],
    ['a draft whose batches hold no chapter data', { conversationId: 'c1', batches: [{ data: { chapters: [] } }] }],
  ])('ignores %s when continuing', async (_, draft) => {
    const fs = memoryDraftFs({ '/p/.kavi/章纲草稿.json': typeof draft === 'string' ? draft : JSON.stringify(draft) });
    expect(await flow(fs).flow.continuation('c1')).toBeNull();
  });

  it('continues its own draft at the next batch and removes a finished one', async () => {
    const fs = memoryDraftFs({ '/p/.kavi/章纲草稿.json': JSON.stringify({ conversationId: 'c1', batches: [{ data: part([1, 2, 3]), md: 'm' }] }) });
    const { flow: f } = flow(fs);
    expect(await f.continuation('c1')).toContain('继续生成章纲的第 4–6 章');
    expect(f.batches('c1')).toHaveLength(1);
    fs.files['/p/.kavi/章纲草稿.json'] = JSON.stringify({ conversationId: 'c1', batches: [{ data: part([1, 2, 3, 4, 5, 6, 7, 8, 9]), md: 'm' }] });
    expect(await f.continuation('c1')).toBeNull();
    expect(fs.files['/p/.kavi/章纲草稿.json']).toBeUndefined();
  });

  it('reads a batch and keeps its Markdown without the json fence', () => {
    const got = extractChapterOutlineBatch(reply(part([1]), '## 正文'));
    expect(got?.md).toBe('## 正文');
    expect(got?.data.chapters[0].n).toBe(1);
  });
});

describe('rendering the chapter report', () => {
  it('escapes the model’s words and shows the check panel', () => {
    const d = edit(chapterData([1, 2, 3]), 2, (c) => (c.title = `<img src=x onerror='alert(1)'>"`));
    const html = renderChapterOutlineHtml(d, BUILTIN_CHAPTER_TEMPLATE);
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img src=x onerror=&#39;alert(1)&#39;&gt;&quot;');
    expect(html).toContain('全部通过');
    expect(html).toContain('第 001 章');
    expect(html).toContain('2 条记录 · 本故事内埋收闭环');
    expect(html).toContain('id="chapter-1" open');
    const broken = renderChapterOutlineHtml(edit(chapterData([1, 2, 3]), 3, (c) => (c.visual = {})), BUILTIN_CHAPTER_TEMPLATE);
    expect(broken).toContain('1 项待修');
    expect(broken).toContain('<h3>第 3 章</h3>');
  });
});
