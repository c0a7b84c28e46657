import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../../project/fs';
import { chapterTextWithTitle, cleanChapterText, copyButtonTitle, extractChapterText, readReferencesFromToolCalls, resolveReferencePath, wikiLinkReferences } from './reply-text';

describe('cleanChapterText', () => {
  it('drops the body heading, takes the title and cuts the trailing offer', () => {
    expect(cleanChapterText('以下是本章正文：\n\n# 第3章 风起\n\n正文……\n\n如果你愿意，我可以继续写第4章。', true)).toEqual({ title: '第3章 风起', content: '正文……' });
  });

  it.each([
    ['第12章 已按章纲完成重写\n\n内容', null],
    ['## 第 5 章：夜雨\n\n内容', '第 5 章：夜雨'],
    ['第7章\n\n内容', null],
  ])('title of %j is %p', (text, title) => expect(cleanChapterText(text, true).title).toBe(title));

  it('removes reasoning, citations, wiki links and comments, and tidies punctuation', () => {
    const text = '<think>plan</think>【正文】\n\n林舟 [[林舟]] [1] 走进雨里 ，回头。<!-- cited: 1 -->\n[1]: 来源\n---\n\n\n\n他笑了 [2, 3]。  ';
    expect(cleanChapterText(text, true).content).toBe('林舟  走进雨里，回头。\n\n他笑了。');
  });

  it('keeps the offer when offers are not dropped, and an unclosed think takes the rest', () => {
    expect(cleanChapterText('他走了。\n需要的话我继续写下一章', false).content).toBe('他走了。\n需要的话我继续写下一章');
    expect(cleanChapterText('他走了。\n需要的话我继续写下一章', true).content).toBe('他走了。');
    expect(cleanChapterText('他走了。<think>还没想完', true).content).toBe('他走了。');
  });

  it('puts the title line back in front for a workflow result', () => {
    expect(chapterTextWithTitle('# 第2章 归来\n\n他回来了。')).toBe('# 第2章 归来\n\n他回来了。');
    expect(chapterTextWithTitle('')).toBe('');
  });
});

describe('extractChapterText', () => {
  const flow = (n: number) => [{ name: 'run_chapter_workflow', status: 'done', result: `阶段记录\n最终正文：\n\n${'字'.repeat(n)}` }];

  it.each([
    [3000, true],
    [450, false],
  ])('a completion notice gives way to a workflow text of %d characters: %p', (n, used) => {
    const out = extractChapterText('已按章纲生成第5章正文。', flow(n));
    expect(out === '字'.repeat(n)).toBe(used);
    if (!used) expect(out).toBe('已按章纲生成第5章正文。');
  });

  it('skips a failed workflow call', () => {
    expect(extractChapterText('已按章纲生成第5章正文。', [{ ...flow(3000)[0], status: 'error' }])).toBe('已按章纲生成第5章正文。');
  });

  it('drops a trailing error and says so in the copy title', () => {
    const content = '他推开门。\n\n出错：timeout';
    expect(extractChapterText(content)).toBe('他推开门。');
    expect(copyButtonTitle(content)).toBe('复制已完成的章节正文（不含错误信息）');
    expect(copyButtonTitle('他推开门。')).toBe('复制到剪贴板');
  });

  it('takes the chapter replacements of file edits', () => {
    const reply = '改好了\n<file_edit path="wiki/chapters/第1章.md"><search>旧</search><replace>新的一段。\n\n如果你愿意，我可以继续写下一章。</replace></file_edit>';
    expect(extractChapterText(reply)).toBe('新的一段。');
  });

  it('keeps the plan markers and removes other comments', () => {
    expect(extractChapterText('<!-- chapter_plan -->计划<!-- /chapter_plan --><!-- x -->')).toBe('<!-- chapter_plan -->计划<!-- /chapter_plan -->');
  });
});

describe('references', () => {
  it('reads references from finished read calls, unique by path', () => {
    const refs = readReferencesFromToolCalls([
      { name: 'read_chapter', status: 'done', params: { path: '/p/KZ/chapters/第1章.md' }, result: 'text' },
      { name: 'read_chapter', status: 'done', params: { path: '/p/wiki/chapters/第1章.md', name: 'x' }, result: 'again' },
      { name: 'read_memory', status: 'done', params: { name: '林舟' }, result: 'ok' },
      { name: 'read_deduction', status: 'done', params: { name: 'r1' }, result: 'ok' },
      { name: 'read_outline', status: 'done', params: { path: 'wiki/outlines/卷一' }, result: '是目录，不是单个文件' },
      { name: 'read_outline', status: 'done', params: { path: 'wiki/outlines/a.md' }, result: '错误：没有' },
    ]);
    expect(refs).toEqual([
      { title: '第1章', path: 'wiki/chapters/第1章.md' },
      { title: '林舟', path: 'wiki/memory/林舟.md' },
      { title: 'r1', path: '.kavi/simulations/r1.json' },
    ]);
  });

  it('makes references of wiki links', () => {
    expect(wikiLinkReferences('[[林舟]] 与 [[concepts/灵脉|灵脉]] 与 [[林舟]]')).toEqual([
      { title: '林舟', path: 'wiki/entities/林舟.md' },
      { title: '灵脉', path: 'wiki/concepts/灵脉.md' },
    ]);
  });

  describe('resolveReferencePath', () => {
    let bridge: FakeBridge;
    beforeEach(() => {
      bridge = new FakeBridge();
      setTransport(bridge);
      resetFileServiceForTests();
      bridge.put('/p/wiki/chapters/卷一/第007章-夜雨.md', '夜雨');
      bridge.put('/p/wiki/outlines/章纲/a.md', 'x');
      bridge.put('/p/wiki/entities/林舟.md', '林舟');
    });

    it.each([
      ['wiki/章纲', null],
      ['第7章.md', '/p/wiki/chapters/卷一/第007章-夜雨.md'],
      ['林舟', '/p/wiki/entities/林舟.md'],
      ['KZ/entities/林舟.md', '/p/wiki/entities/林舟.md'],
      ['wiki/../../etc/passwd.md', null],
    ])('%s → %p', async (ref, expected) => expect(await resolveReferencePath('/p', ref)).toBe(expected));
  });
});
