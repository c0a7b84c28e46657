import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { feedbackFromLintIssues, feedbackFromReviewIssues, loadRevisionFeedbackWindow, recordChapterRevisionFeedback, type RevisionFeedback } from './revision-feedback';

const P = '/books/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(P);
});

const fb = (tag: string): RevisionFeedback => ({ mustFix: [`${tag}必改`], shouldImprove: [`${tag}可改`], carryToNextChapter: [`${tag}带下去`] });

describe('issues to feedback', () => {
  it('puts a warning that asks the next chapter to resolve a thread into should-improve and carry', () => {
    expect(feedbackFromReviewIssues([{ severity: 'warning', message: ' 线索悬空 ', suggestion: '下一章要回收这条线索' }])).toEqual({
      mustFix: [],
      shouldImprove: ['线索悬空；下一章要回收这条线索'],
      carryToNextChapter: ['线索悬空；下一章要回收这条线索'],
    });
  });

  it('sends errors to must-fix and drops empty and repeated issues', () => {
    const issues = [{ severity: 'error', message: '时间错乱', suggestion: '时间错乱' }, { severity: 'error', message: '时间错乱' }, { severity: 'info', message: ' ', suggestion: '' }];
    expect(feedbackFromReviewIssues(issues)).toEqual({ mustFix: ['时间错乱'], shouldImprove: [], carryToNextChapter: [] });
  });

  it.each([
    [{ type: 'semantic', detail: '[stale] 伏笔未继续铺设' }, { mustFix: ['[stale] 伏笔未继续铺设'], shouldImprove: [], carryToNextChapter: ['[stale] 伏笔未继续铺设'] }],
    [{ type: 'semantic', detail: '[suggestion] 节奏偏慢' }, { mustFix: [], shouldImprove: ['[suggestion] 节奏偏慢'], carryToNextChapter: [] }],
    [{ type: 'semantic', detail: '[contradiction] 人物年龄冲突' }, { mustFix: ['[contradiction] 人物年龄冲突'], shouldImprove: [], carryToNextChapter: [] }],
    [{ type: 'broken-link', detail: '[stale] 链接失效' }, { mustFix: [], shouldImprove: [], carryToNextChapter: [] }],
  ])('lint issue %j', (issue, want) => expect(feedbackFromLintIssues([issue])).toEqual(want));
});

describe('feedback window', () => {
  it('holds the chapter own items, the previous carry and two chapters of must-fix', async () => {
    for (const n of [2, 3, 4, 5]) await recordChapterRevisionFeedback(P, n, 'review', fb(`${n}审`));
    await recordChapterRevisionFeedback(P, 5, 'lint', fb('5查'));
    expect(await loadRevisionFeedbackWindow(P, 5)).toEqual({
      mustFix: ['5审必改', '5查必改', '4审必改', '3审必改'],
      shouldImprove: ['5审可改', '5查可改'],
      carryToNextChapter: ['5审带下去', '5查带下去', '4审带下去'],
    });
    const stored = JSON.parse(bridge.text(`${P}/.novel/revision-feedback.json`)!);
    expect(Object.keys(stored.chapters)).toEqual(['2', '3', '4', '5']);
  });

  it('follows the window settings', async () => {
    for (const n of [3, 4, 5]) await recordChapterRevisionFeedback(P, n, 'review', fb(`${n}`));
    const window = await loadRevisionFeedbackWindow(P, 5, { currentChapterIncludeShouldImprove: false, previousChapterCarryEnabled: false, lookbackChapterCount: 1, lookbackIncludeMustFixOnly: false });
    expect(window).toEqual({ mustFix: ['5必改', '4必改'], shouldImprove: ['4可改'], carryToNextChapter: ['5带下去'] });
  });

  it('reads an older single-record file as the aggregate and as no chapter entries', async () => {
    bridge.put(`${P}/.novel/revision-feedback.json`, JSON.stringify({ mustFix: [' 老问题 ', '老问题'], shouldImprove: 'x' }));
    expect(await loadRevisionFeedbackWindow(P, 0)).toEqual({ mustFix: ['老问题'], shouldImprove: [], carryToNextChapter: [] });
    expect(await loadRevisionFeedbackWindow(P, 3)).toEqual({ mustFix: [], shouldImprove: [], carryToNextChapter: [] });
  });

  it('answers the empty record for a missing or damaged file', async () => {
    expect(await loadRevisionFeedbackWindow(P, 2)).toEqual({ mustFix: [], shouldImprove: [], carryToNextChapter: [] });
    bridge.put(`${P}/.novel/revision-feedback.json`, '{坏');
    expect(await loadRevisionFeedbackWindow(P, undefined)).toEqual({ mustFix: [], shouldImprove: [], carryToNextChapter: [] });
  });
});
