import { describe, expect, it } from 'vitest';
import { normalizeSnapshot, type ChapterSnapshot } from '../memory/snapshot';
import type { ForeshadowingItem } from '../memory/foreshadowing';
import { currentChapterOf, foreshadowingDebt, runFactCheck } from './fact-check';

const snap = (n: number, over: Partial<ChapterSnapshot> = {}): ChapterSnapshot => ({ ...normalizeSnapshot({ chapterNumber: n }, `c${n}`, n)!, ...over });
const pair = (a: Partial<ChapterSnapshot>, b: Partial<ChapterSnapshot>) => runFactCheck([snap(4, b), snap(3, a)]).results;

describe('fact check between consecutive chapters', () => {
  it.each([
    ['健康 → 重伤 is blocking', { characterStateChanges: ['林渊：健康'] }, { characterStateChanges: ['林渊: 重伤'] }, [['blocking', 'character_jump', '角色"林渊"状态从"健康"跳变到"重伤"，但中间缺少受伤或治疗事件']]],
    ['重伤 → 健康 is a recovery', { characterStateChanges: ['林渊：重伤'] }, { characterStateChanges: ['林渊：健康'] }, []],
    ['健康 → 轻伤 is a small fall', { characterStateChanges: ['林渊：健康'] }, { characterStateChanges: ['林渊：轻伤'] }, []],
    ['健康 → 中毒 asks for support', { characterStateChanges: ['林渊：健康'] }, { characterStateChanges: ['林渊：中毒'] }, [['medium', 'character_jump', '角色"林渊"状态从"健康"变为"中毒"，需要确认是否有对应事件支撑']]],
    ['a holder change without a transfer', { itemDetails: { 青锋剑: { holder: '林渊' } } }, { itemDetails: { 青锋剑: { holder: '苏晚' } } }, [['medium', 'item_holder_change', '物品"青锋剑"的持有者从"林渊"变为"苏晚"，但缺少转移事件']]],
    ['a holder change excused by 交给', { itemDetails: { 青锋剑: { holder: '林渊' } }, events: ['林渊把青锋剑交给苏晚'] }, { itemDetails: { 青锋剑: { holder: '苏晚' } } }, []],
    ['a timeline conflict', { timelineEvents: ['第三天清晨林渊出发'] }, { timelineEvents: ['第三天清晨林渊到达京城'] }, [['high', 'timeline_conflict', '时间线冲突：同一时间点"第三天"出现互相矛盾的事件']]],
    ['a relationship reversal', { relationshipChanges: ['林渊->苏晚：信任'] }, { relationshipChanges: ['林渊->苏晚：怀疑'] }, [['medium', 'relationship_reversal', '关系反转：林渊与苏晚从"信任"变为"怀疑"，但缺少过渡事件']]],
    ['a reversal excused by 背叛', { relationshipChanges: ['林渊->苏晚：信任'] }, { relationshipChanges: ['林渊->苏晚：怀疑'], events: ['苏晚背叛师门'] }, []],
    ['a setting contradiction', { newCanonFacts: ['玄铁：不是凡间之物'] }, { newCanonFacts: ['玄铁：是凡间常见矿石'] }, [['high', 'setting_conflict', '设定矛盾：关于"玄铁"的描述前后不一致']]],
  ])('%s', (_name, a, b, expected) => {
    expect(pair(a, b).map((r) => [r.severity, r.type, r.message])).toEqual(expected);
  });

  it('names both chapters in the evidence and checks each neighbouring pair once', () => {
    const run = runFactCheck([snap(1, { characterStateChanges: ['甲：健康'] }), snap(2, { characterStateChanges: ['甲：濒死'] }), snap(3, { characterStateChanges: ['甲：死亡'] })]);
    expect(run.checkedChapterCount).toBe(3);
    expect(run.results).toHaveLength(1);
    expect(run.results[0]).toMatchObject({ evidenceA: '第1章：甲=健康', evidenceB: '第2章：甲=濒死', chapters: [1, 2], suggestion: '请在第1章到第2章之间补充状态变化事件，或修正角色状态。' });
  });

  it('gives nothing for one snapshot and leaves outline snapshots out of the pairs', () => {
    expect(runFactCheck([snap(1, { characterStateChanges: ['甲：健康'] })]).results).toEqual([]);
    const withOutline = runFactCheck([snap(-1, { characterStateChanges: ['甲：健康'] }), snap(1, { characterStateChanges: ['甲：死亡'] })]);
    expect(withOutline).toMatchObject({ results: [], checkedChapterCount: 1 });
  });
});

const item = (over: Partial<ForeshadowingItem>): ForeshadowingItem => ({ id: 'f', name: '玉佩', description: '来历不明', status: 'planted', plantedChapter: 1, advancedChapters: [], relatedCharacters: [], relatedEvents: [], notes: '', ...over });

describe('foreshadowing debt', () => {
  it('takes the highest positive chapter as the current one, not the snapshot count', () => {
    const snapshots = [-2, -1, 1, 2, 9].map((n) => ({ chapterNumber: n }));
    expect(currentChapterOf(snapshots)).toBe(9);
    expect(currentChapterOf([{ chapterNumber: -1 }])).toBe(1);
  });

  it('rates planted, advanced and settled items', () => {
    const debt = foreshadowingDebt(
      [
        item({ id: 'a', plantedChapter: 4 }),
        item({ id: 'b', plantedChapter: 5 }),
        item({ id: 'c', status: 'advanced', plantedChapter: 1, advancedChapters: [2, 3] }),
        item({ id: 'd', status: 'resolved' }),
        item({ id: 'e', status: 'abandoned' }),
      ],
      9,
    );
    expect(debt.entries.map((e) => [e.id, e.debtLevel])).toEqual([
      ['a', 'critical'],
      ['b', 'normal'],
      ['c', 'normal'],
    ]);
    expect(debt).toMatchObject({ totalUnresolved: 3, criticalCount: 1, warningCount: 0, debtScore: 85 });
    const late = foreshadowingDebt([item({ status: 'advanced', advancedChapters: [3] }), ...Array.from({ length: 6 }, (_, i) => item({ id: `n${i}`, plantedChapter: 13 }))], 13);
    expect(late.entries[0]).toMatchObject({ debtLevel: 'warning', lastAdvancedChapter: 3, chaptersSinceAdvanced: 10 });
    expect(late.debtScore).toBe(100 - 5 - 2 * 2);
  });
});
