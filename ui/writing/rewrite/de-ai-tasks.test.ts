import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useWikiStore } from '../../project/wiki-store';
import { acquireDeAiSlot, deAiConcurrencyLimit, finishDeAiTask, pumpDeAiQueue, reviewStateOf, saveDeAiDraft, useDeAiTaskStore, type DeAiTaskFields } from './de-ai-tasks';
import { pageScope } from '../../lib/scope';

const fields = (chapter: string, project = '/novels/雨夜'): DeAiTaskFields => ({
  projectPath: project,
  chapterPath: `${project}/wiki/chapters/${chapter}.md`,
  chapterTitle: chapter,
  skillId: 'built-in:comprehensive',
  skillName: '综合去AI味',
  skillContent: '规则',
  modelName: '测试模型',
  sourceContent: `${chapter}的正文`,
});
const setLimit = (value: unknown) => useWikiStore.getState().setNovelConfig({ deAiBatchConcurrency: value as number });
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  useDeAiTaskStore.setState({ tasks: [], reviews: {} });
  pageScope.renew();
});
afterEach(() => setLimit(3));

describe('concurrency gate', () => {
  it.each([
    [0, 1],
    [9, 5],
    [undefined, 3],
    [Number.NaN, 3],
    [2.7, 2],
    ['4', 4],
  ])('deAiBatchConcurrency %s gives the limit %s', (value, limit) => {
    expect(deAiConcurrencyLimit(value)).toBe(limit);
  });

  it('with the limit 1 three rewrites run one after another, in order', async () => {
    setLimit(1);
    const log: string[] = [];
    const run = async (name: string) => {
      const release = await acquireDeAiSlot();
      log.push(`start ${name}`);
      await flush();
      log.push(`end ${name}`);
      release();
    };
    await Promise.all([run('第1章'), run('第2章'), run('第3章')]);
    expect(log).toEqual(['start 第1章', 'end 第1章', 'start 第2章', 'end 第2章', 'start 第3章', 'end 第3章']);
  });

  it('a raised limit wakes waiters through pumpDeAiQueue, and a second release frees nothing', async () => {
    setLimit(1);
    const first = await acquireDeAiSlot();
    let woke = 0;
    void acquireDeAiSlot().then(() => woke++);
    void acquireDeAiSlot().then(() => woke++);
    await flush();
    expect(woke).toBe(0);
    setLimit(2);
    pumpDeAiQueue();
    await flush();
    expect(woke).toBe(1);
    setLimit(1);
    first();
    first();
    await flush();
    // One slot was freed, but two are taken against a limit of 1: the last waiter keeps waiting.
    expect(woke).toBe(1);
  });
});

describe('task store', () => {
  it('a new start replaces the chapter’s older task; the old id’s result is dropped', () => {
    const s = useDeAiTaskStore.getState();
    const old = s.startTask(fields('第1章'));
    const other = s.startTask(fields('第2章'));
    const fresh = s.startTask(fields('第1章'));
    expect(useDeAiTaskStore.getState().tasks.map((t) => t.id)).toEqual([fresh, other]);
    finishDeAiTask(old, '旧的结果');
    expect(useDeAiTaskStore.getState().tasks.every((t) => t.status === 'processing')).toBe(true);
    expect(s.isChapterProcessing('/novels/雨夜/wiki/chapters/第1章.md')).toBe(true);
  });

  it.each([
    ['fenced answer with the style sentence', '先核对是否有风格文档，再按规则逐句处理正文。\n```\n雨停了。\n```', 'ready', '雨停了。', null],
    ['answer that is only the style sentence', '先核对是否有风格文档，再按规则逐句处理正文。', 'failed', '', '去AI味未返回正文'],
    ['blank answer', '  \n', 'failed', '', '去AI味未返回正文'],
  ])('finishDeAiTask: %s', (_n, answer, status, candidate, error) => {
    const id = useDeAiTaskStore.getState().startTask(fields('第1章'));
    finishDeAiTask(id, answer);
    const task = useDeAiTaskStore.getState().tasks[0];
    expect([task.status, task.candidateContent, task.error]).toEqual([status, candidate, error]);
  });

  it('the first finished task opens the review; confirming moves on, then closes and drops confirmed tasks', () => {
    const s = useDeAiTaskStore.getState();
    const a = s.startTask(fields('第1章'));
    const b = s.startTask(fields('第2章'));
    const elsewhere = s.startTask(fields('第9章', 'D:\\Books\\别的书'));
    s.finishTask(a, '一');
    s.finishTask(b, '二');
    s.finishTask(elsewhere, '九');
    expect(reviewStateOf(useDeAiTaskStore.getState().reviews, '/novels/雨夜/')).toEqual({ open: true, chapterId: a });
    expect(reviewStateOf(useDeAiTaskStore.getState().reviews, 'd:/books/别的书')).toEqual({ open: true, chapterId: elsewhere });
    s.confirmTaskAndAdvanceReview(a);
    expect(reviewStateOf(useDeAiTaskStore.getState().reviews, '/novels/雨夜')).toEqual({ open: true, chapterId: b });
    s.confirmTaskAndAdvanceReview(b);
    expect(reviewStateOf(useDeAiTaskStore.getState().reviews, '/novels/雨夜')).toEqual({ open: false, chapterId: null });
    expect(useDeAiTaskStore.getState().tasks.map((t) => t.id)).toEqual([elsewhere]);
  });

  it('closing the review keeps ready and cancelled tasks', () => {
    const s = useDeAiTaskStore.getState();
    const a = s.startTask(fields('第1章'));
    const b = s.startTask(fields('第2章'));
    const c = s.startTask(fields('第3章'));
    s.finishTask(a, '一');
    s.finishTask(b, '二');
    s.finishTask(c, '三');
    s.confirmTaskAndAdvanceReview(a);
    s.cancelTask(c);
    s.closeReview('/novels/雨夜');
    expect(useDeAiTaskStore.getState().tasks.map((t) => [t.id, t.status])).toEqual([
      [c, 'cancelled'],
      [b, 'ready'],
    ]);
  });
});

describe('saveDeAiDraft', () => {
  it('takes the first free name beside the chapter', async () => {
    const files = new Map<string, string>();
    const writeIfAbsent = async (path: string, text: string) => {
      if (files.has(path)) return false;
      files.set(path, text);
      return true;
    };
    expect(await saveDeAiDraft('C:\\书\\wiki\\chapters\\第3章.md', '稿一', writeIfAbsent)).toBe('C:/书/wiki/chapters/第3章-去AI味稿.md');
    expect(await saveDeAiDraft('C:/书/wiki/chapters/第3章.md', '稿二', writeIfAbsent)).toBe('C:/书/wiki/chapters/第3章-去AI味稿-2.md');
    expect(files.get('C:/书/wiki/chapters/第3章-去AI味稿-2.md')).toBe('稿二');
    expect(await saveDeAiDraft('/b/.md', 'x', writeIfAbsent)).toBe('/b/chapter-去AI味稿.md');
  });

  it('after 99 taken names falls back to the time stamp', async () => {
    const taken = new Set(Array.from({ length: 99 }, (_, i) => (i === 0 ? '/c/第1章-去AI味稿.md' : `/c/第1章-去AI味稿-${i + 1}.md`)));
    taken.add('/c/第1章-去AI味稿-1700.md');
    const path = await saveDeAiDraft('/c/第1章.md', 'x', async (p) => !taken.has(p), () => 1700);
    expect(path).toBe('/c/第1章-去AI味稿-1700-2.md');
  });
});
