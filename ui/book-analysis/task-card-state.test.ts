import { describe, expect, it } from 'vitest';
import type { AnalysisProgress } from './analysis-adapter';
import type { AnalysisChunk, AnalysisModule, AnalysisSkill, AnalysisTask } from './analysis-records';
import { moduleSectionState, steadyPercentage, taskCardState, type SteadyFigure } from './task-card-state';

const mod = (skill: AnalysisSkill, status: AnalysisModule['status'], more: Partial<AnalysisModule> = {}): AnalysisModule => ({
  skill, status, range: { startOrder: 1, endOrder: 90 }, chunkIds: [], completedChunkIds: [], failedChunkId: null, resultPath: null, analysisVersion: 2, updatedAt: 10, ...more,
});
const task = (more: Partial<AnalysisTask> = {}): AnalysisTask => ({
  version: 1, id: 't1', batchId: null, projectPath: '/p', bookPath: '/p/book-analysis/book-a', bookId: 'book-a', selectedSkills: ['characters', 'story'], forceRefresh: false,
  range: { startOrder: 1, endOrder: 90 }, status: 'running', currentSkill: 'characters',
  modules: { characters: mod('characters', 'running'), story: mod('story', 'pending'), style: mod('style', 'skipped') }, error: null,
  createdAt: 1, updatedAt: 2, startedAt: 1, completedAt: null, ...more,
});
/** Nine chunks of a skill, the first `done` completed, then the given statuses in order. */
const nine = (skill: AnalysisSkill, done: number, rest: AnalysisChunk['status'][] = []): AnalysisChunk[] =>
  Array.from({ length: 9 }, (_, i) => {
    const status: AnalysisChunk['status'] = i < done ? 'completed' : (rest[i - done] ?? 'pending');
    return { version: 1, id: `chunk-${i + 1}`, taskId: 't1', skill, chapterIds: [], startOrder: i * 10 + 1, endOrder: i * 10 + 10, wordCount: 1, status, attempts: 1, resultPath: null, error: null, startedAt: null, completedAt: null, updatedAt: 0 };
  });
const ids = (n: number) => Array.from({ length: n }, (_, i) => `chunk-${i + 1}`);

describe('a task card never contradicts itself', () => {
  it.each([
    ['a paused task does not call its halted module 分析中', task({ status: 'paused' }), nine('characters', 4), '已暂停', ['角色 · 待分析', '故事 · 待分析'], { done: 4, all: 9 }],
    ['a running task counts the chunk records, not the module lists written at publish', task({ modules: { ...task().modules, characters: mod('characters', 'running', { chunkIds: ids(9) }) } }), nine('characters', 4, ['running']), '进行中', ['角色 · 分析中', '故事 · 待分析'], { done: 4, all: 9 }],
    ['a running task\'s current skill is running even before its module says so', task({ modules: { ...task().modules, characters: mod('characters', 'pending') } }), nine('characters', 0), '进行中', ['角色 · 分析中', '故事 · 待分析'], { done: 0, all: 9 }],
    ['a failed task shows its stopped module as failed', task({ status: 'failed', error: 'HTTP 500' }), nine('characters', 4, ['failed']), '失败', ['角色 · 失败', '故事 · 待分析'], { done: 4, all: 9 }],
    ['a task paused before its first step counts the skill it will start with', task({ status: 'paused', currentSkill: null, modules: { ...task().modules, characters: mod('characters', 'pending') } }), nine('characters', 2), '已暂停', ['角色 · 待分析', '故事 · 待分析'], { done: 2, all: 9 }],
    ['a completed task left with a running module record shows it completed', task({ status: 'completed', currentSkill: null, modules: { ...task().modules, characters: mod('characters', 'running'), story: mod('story', 'completed') } }), nine('characters', 9), '已完成', ['角色 · 已完成', '故事 · 已完成'], { done: 9, all: 9 }],
  ] as Array<[string, AnalysisTask, AnalysisChunk[], string, string[], { done: number; all: number }]>)('%s', (_name, t, chunks, label, chips, count) => {
    const card = taskCardState(t, chunks, {});
    expect(card.statusLabel).toBe(label);
    expect(card.chips.map((c) => c.label)).toEqual(chips);
    expect(card.count).toEqual(count);
    // The skill section of the same tab agrees with the card on the count and the module's state.
    const section = moduleSectionState(t, 'characters', t.modules.characters, chunks, {});
    if (count.all) expect(section.count).toEqual(count);
    expect(card.chips[0].label.endsWith(section.statusLabel)).toBe(true);
  });

  it.each([
    ['a running task names its running chunk with its progress', task(), nine('characters', 4, ['running']), { 't1:characters:chunk-5': { stageLabel: '深度分析角色', percentage: 60 } }, '5/9 41～50 深度分析角色'],
    ['a failed task names its first failed chunk', task({ status: 'failed' }), nine('characters', 1, ['completed', 'failed', 'failed']), {}, '3/9 21～30 -'],
    ['a paused task names no chunk a stale record calls running', task({ status: 'paused' }), nine('characters', 3, ['running']), {}, null],
    ['a completed task names no current chunk for a skipped one', task({ status: 'completed', currentSkill: null, modules: { ...task().modules, characters: mod('characters', 'completed', { resultPath: '/r', summary: '已用 8/9 个成功区块完成汇总；1 个区块失败已跳过' }) } }), nine('characters', 1, ['failed']), {}, null],
    ['a running task on another skill names none of this one\'s skipped chunks', task({ currentSkill: 'story', modules: { ...task().modules, characters: mod('characters', 'completed', { resultPath: '/r' }), story: mod('story', 'running') } }), nine('characters', 1, ['failed']), {}, null],
  ] as Array<[string, AnalysisTask, AnalysisChunk[], Record<string, AnalysisProgress>, string | null]>)('current chunk: %s', (_name, t, chunks, progresses, want) => {
    const { current } = moduleSectionState(t, 'characters', t.modules.characters, chunks, progresses);
    expect(current ? `${current.index}/${current.total} ${current.startOrder}～${current.endOrder} ${current.progress?.stageLabel ?? '-'}` : null).toBe(want);
  });

  it('a module known only from the manifest counts its own lists and names the running skill of the task', () => {
    const t = task({ selectedSkills: ['characters'], currentSkill: 'characters' });
    const published = mod('story', 'completed', { chunkIds: ids(3), completedChunkIds: ids(3), resultPath: '/p/book-analysis/book-a/story-map.html' });
    const section = moduleSectionState(t, 'story', published, nine('characters', 2), {});
    expect(section).toMatchObject({ statusLabel: '已完成', count: { done: 3, all: 3 }, otherRunning: 'characters', current: null, published: true });
  });

  it('a story publish moves the key the map list is read again by, while its task runs on', () => {
    const before = task({ currentSkill: 'story', selectedSkills: ['story', 'style'], modules: { ...task().modules, story: mod('story', 'running') } });
    const after = task({ currentSkill: 'style', selectedSkills: ['story', 'style'], modules: { ...task().modules, story: mod('story', 'completed', { resultPath: '/p/book-analysis/book-a/story-map.html', updatedAt: 20 }) } });
    const again = task({ currentSkill: 'style', selectedSkills: ['story', 'style'], modules: { ...task().modules, story: mod('story', 'completed', { resultPath: '/p/book-analysis/book-a/story-map.html', updatedAt: 30 }) } });
    const keyOf = (t: AnalysisTask) => moduleSectionState(t, 'story', t.modules.story, [], {}).publishedKey;
    expect(keyOf(before)).toBeNull();
    expect(keyOf(after)).not.toBeNull();
    expect(keyOf(again)).not.toBe(keyOf(after));
  });
});

describe('the overall figure of a running step', () => {
  it('never moves back within a step, and starts afresh for the next step or task', () => {
    const t = task();
    let shown: SteadyFigure | null = null;
    const seen: number[] = [];
    for (const [value, at] of [[80, t], [87, t], [80, t], [84, t], [90, t], [10, task({ currentSkill: 'story' })], [5, task({ currentSkill: 'story' })], [3, task({ id: 't2' })]] as Array<[number, AnalysisTask]>) {
      shown = steadyPercentage(shown, at, value);
      seen.push(shown.value);
    }
    expect(seen).toEqual([80, 87, 87, 87, 90, 10, 10, 3]);
  });

  it('a chunk that fails half-way does not pull the card\'s figure back', () => {
    const t = task();
    const running = nine('characters', 7, ['running']);
    const card1 = taskCardState(t, running, { 't1:characters:chunk-8': { stageLabel: '深度分析角色', percentage: 70 } });
    const failed = nine('characters', 7, ['failed']);
    const card2 = taskCardState(t, failed, { 't1:characters:chunk-8': { stageLabel: '深度分析角色', percentage: 70 } });
    expect(card2.percentage).toBeLessThan(card1.percentage);
    const first = steadyPercentage(null, t, card1.percentage);
    expect(steadyPercentage(first, t, card2.percentage).value).toBe(card1.percentage);
  });
});
