import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../../platform';
import { FakeBridge } from '../../../platform/test-support/fake-bridge';
import { catalogueRowFacts } from '../../../project/test-support/fake-files';
import { parseFrontmatter } from '../../../lib/frontmatter';
import { resetFileServiceForTests } from '../../../project/fs';
import { checkChapterResult, chapterCheckFailure, continueUnfinishedText, nextChapterText, replyEndedWhole, saveReplyAsChapter, shortenResumeContext, stubSavedChapters } from './follow-ups';

const P = '/home/writer/书';
const body = (n: number) => '雪落无声，林渊推门而入。'.repeat(Math.ceil(n / 12)).slice(0, n);

describe('checkChapterResult', () => {
  it.each([
    ['', false, ['内容为空'], []],
    ['# 第1章 雪夜\n\n短短一句。', false, ['字数过少（11 字）'], ['缺少 frontmatter 元数据']],
    [`---\ntitle: '雪夜'\nchapter_number: 1\n---\n${body(60)}`, true, [], []],
    [`${body(60)}`, true, [], ['缺少 frontmatter 元数据', '未检测到章节标题']],
    [`第3章 风起\n${body(20_001)}`, true, [], ['字数超过上限（20006 字 / 20000 字上限）', '缺少 frontmatter 元数据']],
  ])('%#', (text, valid, errors, warnings) => {
    const check = checkChapterResult(text, 1);
    expect(check).toMatchObject({ type: 'chapter', valid, errors, warnings, validatedAt: 1 });
  });

  it('joins errors and warnings into the save message', () => {
    expect(chapterCheckFailure(checkChapterResult('短'))).toBe('章节结果校验未通过：字数过少（1 字）；缺少 frontmatter 元数据；未检测到章节标题');
    expect(chapterCheckFailure(checkChapterResult(body(80)))).toBeNull();
  });
});

describe('saveReplyAsChapter', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge();
    bridge.catalogueFacts = catalogueRowFacts;
    setTransport(bridge);
    resetFileServiceForTests();
    bridge.put(`${P}/wiki/chapters/chapter-007.md`, '---\nchapter_number: 7\n---\n旧');
    bridge.put(`${P}/wiki/chapters/chapter-003.md`, '---\nchapter_number: 3\n---\n旧');
  });

  it('uses the next free number when the named chapter exists and keeps the title', async () => {
    const r = await saveReplyAsChapter({ projectPath: P, content: `# 第7章 归途\n\n${body(80)}`, now: new Date('2026-03-01T12:00:00Z') });
    expect(r).toMatchObject({ ok: true, chapterNumber: 8, path: `${P}/wiki/chapters/第8章-归途.md`, title: '第7章 归途' });
    const text = bridge.text(`${P}/wiki/chapters/第8章-归途.md`)!;
    expect(text.split('\n').slice(0, 8)).toEqual(['---', 'type: chapter', 'chapter_number: 8', 'chapter_status: draft', 'title: "第7章 归途"', 'created: 2026-03-01', '---', '']);
  });

  it('writes a free named chapter even while another chapter is selected', async () => {
    const r = await saveReplyAsChapter({ projectPath: P, content: `# 第9章 夜行\n\n${body(80)}`, selectedFile: `${P}/wiki/chapters/chapter-003.md` });
    expect(r).toMatchObject({ ok: true, chapterNumber: 9, path: `${P}/wiki/chapters/第9章-夜行.md` });
  });

  it('writes a title with quotes and backslashes that reads back whole', async () => {
    const title = '第9章 "夜"行\\路';
    const r = await saveReplyAsChapter({ projectPath: P, content: `# ${title}\n\n${body(80)}` });
    expect(r.ok).toBe(true);
    expect(r.ok && parseFrontmatter(bridge.text(r.path)!).frontmatter?.title).toBe(title);
  });

  it('lays the reply out as a typed chapter: one indented paragraph per line, no blank lines', async () => {
    const paragraphs = [body(40), body(40)];
    const r = await saveReplyAsChapter({ projectPath: P, content: `# 第9章 夜行\n\n${paragraphs[0]}\n\n${paragraphs[1]}` });
    expect(r).toMatchObject({ ok: true, chapterNumber: 9, path: `${P}/wiki/chapters/第9章-夜行.md` });
    const text = bridge.text(`${P}/wiki/chapters/第9章-夜行.md`)!;
    expect(text.split('\n---\n\n')[1]).toBe(`\u3000\u3000${paragraphs[0]}\n\u3000\u3000${paragraphs[1]}\n`);
  });

  it('refuses a reply that fails the check and writes nothing', async () => {
    expect(await saveReplyAsChapter({ projectPath: P, content: '太短了' })).toEqual({ ok: false, message: '章节结果校验未通过：字数过少（3 字）；缺少 frontmatter 元数据；未检测到章节标题' });
    expect(bridge.exists(`${P}/wiki/chapters/chapter-008.md`)).toBe(false);
  });
});

describe('texts that send on', () => {
  it('asks for the next chapter at the target length', () => {
    expect(nextChapterText(3000).endsWith('目标约 3000 字，建议 2800-3300 字，低于 2600 字视为未完成。')).toBe(true);
  });

  it('ignores a resume record without resumeContext and uses the failed output', () => {
    const record = encodeURIComponent(JSON.stringify({ originalRequest: '写第9章', rootResumeContext: '根' }));
    const content = `<think>阶段一</think>深度生成章节失败<!-- kavi-continue-unfinished-context:${record}-->`;
    const text = continueUnfinishedText(content, ['继续未完成', '写第8章']);
    expect(text).toContain('原始用户请求：\n写第8章\n');
    expect(text).toContain('<think>阶段一</think>深度生成章节失败\n');
    expect(text).not.toContain('最近一次“继续未完成”失败时的输出如下');
  });

  it('uses a full record with the latest context as a supplement', () => {
    const record = encodeURIComponent(JSON.stringify({ originalRequest: '写第9章', resumeContext: '新', rootResumeContext: '根' }));
    const text = continueUnfinishedText(`<think>x</think>继续未完成失败<!-- kavi-continue-unfinished-context:${record}-->`, []);
    expect(text).toContain('原始用户请求：\n写第9章');
    expect(text).toContain('不要从头重复生成这些阶段：\n根\n\n最近一次“继续未完成”失败时的输出如下。它只作为补充参考，不能覆盖上面的原始阶段链：\n新');
  });

  it('shortens a long context to its head and tail', () => {
    const long = 'a'.repeat(12_000) + 'b'.repeat(10_000) + 'c'.repeat(48_000);
    const out = shortenResumeContext(long);
    expect(out).toBe(`${'a'.repeat(12_000)}\n\n【中间过长内容已省略 10000 字，下面保留靠近中断处的内容】\n\n${'c'.repeat(48_000)}`);
  });
});

describe('saved chapters in the history', () => {
  it('replaces a saved reply of 1,500 characters by the stub and sends one of 1,499 whole', async () => {
    const ref = { chapterNumber: 3, path: 'x', savedAt: 1 };
    const history = [
      { role: 'user', content: '写第3章' },
      { role: 'assistant', content: 'x'.repeat(1500), chapterRef: ref },
      { role: 'assistant', content: 'y'.repeat(1499), chapterRef: ref },
    ];
    const out = await stubSavedChapters(P, history, { fileExists: async (p) => p === `${P}/wiki/chapters/chapter-003.md`, findChapterPath: async () => null, chapterSummary: async () => '林渊回城' });
    expect(out[1].content).toBe('[第3章正文已入库，未在此重复注入｜原文约 1500 字｜wiki/chapters/chapter-003.md]\n提要：林渊回城\n需要正文细节时用 read_chapter 读取该章节，以盘上版本为准。');
    expect(out[2].content).toBe('y'.repeat(1499));
    expect(history[1].content).toBe('x'.repeat(1500));
  });

  it('keeps a reply whose chapter has no file, and plans whole', async () => {
    const history = [
      { role: 'assistant', content: '第4章\n' + 'x'.repeat(1600) },
      { role: 'assistant', content: '<!-- chapter_plan -->' + 'x'.repeat(1600), chapterRef: { chapterNumber: 3 } },
    ];
    const out = await stubSavedChapters(P, history, { fileExists: async () => true, findChapterPath: async () => null, chapterSummary: async () => undefined });
    expect(out[0].content.startsWith('[第4章正文已入库')).toBe(true);
    expect(out[1]).toBe(history[1]);
    const none = await stubSavedChapters(P, [history[0]], { fileExists: async () => false, findChapterPath: async () => null });
    expect(none[0]).toBe(history[0]);
  });
});

describe('replyEndedWhole', () => {
  it.each([
    ['a finished reply', { content: '# 第3章 雪夜\n\n正文。' }, true],
    ['a reply marked failed', { content: '正文写到一半', replyFailed: true }, false],
    ['a reply marked stopped', { content: '正文写到一半', replyStopped: true }, false],
    ['a cut-off reply kept before the flags', { content: '正文写到一半\n\n出错：模型连接中断：回复没有正常结束' }, false],
    ['a failure with no text', { content: '出错：HTTP 401' }, false],
    ['a stopped reply kept before the flags', { content: '正文写到一半\n\n已停止生成。' }, false],
    ['a chapter that mentions 出错： inside a paragraph', { content: '他喊道：出错：这不可能。\n后文。' }, true],
  ])('%s → %s', (_n, message, whole) => {
    expect(replyEndedWhole(message)).toBe(whole);
  });
});
