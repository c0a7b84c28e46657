import { beforeEach, describe, expect, it } from 'vitest';
import { computeBranchScore, initialSimulationData, MAX_BRANCHES, setSimulationStoreContext, useSimulationStore } from './simulation-store';
import type { StoryFramework } from './records';

const framework: StoryFramework = {
  id: 'fw-1',
  title: '长夜',
  createdAt: 'x',
  sourceChapters: 0,
  targetWords: 10000,
  simulationMode: 'hybrid',
  premise: '',
  nodes: [{ index: 0, phase: '起', title: '开场', coreConflict: '', involvedCharacters: ['甲', '乙', '丙'], goal: '', causeFromPrev: '', expectedOutcome: '' }],
};

const store = () => useSimulationStore.getState();

beforeEach(() => {
  useSimulationStore.setState(initialSimulationData());
  let t = 1000;
  setSimulationStoreContext({ random: () => 0.5, now: () => t++ });
});

describe('computeBranchScore', () => {
  it('gives 2.7 for no evaluations, 8 events, 2 agents and an involved maximum of 4', () => {
    expect(computeBranchScore([], 8, 2, 4)).toEqual({ overallScore: 2.7, details: { avgDirectorScore: 3, eventCount: 8, characterDiversity: 0.5, plotProgression: 0.6 } });
  });

  it('averages the director scores and caps the event part', () => {
    expect(computeBranchScore([{ totalScore: 5 }, { totalScore: 4 }], 100, 0, 0, 0).overallScore).toBe(3.3);
  });
});

describe('branches and comparison', () => {
  it('refuses an eleventh branch and any branch without a framework', () => {
    store().saveCurrentAsBranch('无框架');
    expect(store().branches).toHaveLength(0);
    store().setCurrentFramework(framework);
    for (let i = 0; i < MAX_BRANCHES + 1; i++) store().saveCurrentAsBranch(`分支${i}`);
    expect(store().branches).toHaveLength(MAX_BRANCHES);
    expect(store().branches[0].id).toMatch(/^branch_1000_[0-9a-z]{6}$/);
    expect(store().branches[0].score.details.characterDiversity).toBe(0);
  });

  it('turns compare mode on only with two or three chosen; a fourth choice does nothing', () => {
    const cases: Array<[number, boolean]> = [
      [1, false],
      [2, true],
      [3, true],
    ];
    for (const [n, on] of cases) {
      store().clearCompareSelection();
      for (let i = 0; i < n; i++) store().toggleCompareBranch(`b${i}`);
      store().setCompareMode(true);
      expect(store().isCompareMode).toBe(on);
    }
    store().toggleCompareBranch('b3');
    expect(store().compareBranchIds).toEqual(['b0', 'b1', 'b2']);
    store().setCompareMode(false);
    expect(store().isCompareMode).toBe(false);
  });

  it('deleting the active branch clears it and its comparison choice', () => {
    store().setCurrentFramework(framework);
    store().saveCurrentAsBranch('甲');
    const id = store().branches[0].id;
    store().switchToBranch(id);
    store().toggleCompareBranch(id);
    store().deleteBranch(id);
    expect(store()).toMatchObject({ branches: [], activeBranchId: null, compareBranchIds: [] });
  });
});

describe('parked runs, reset and presets', () => {
  it('ignores saveInterruptedState in framework-confirming and parks a live run', () => {
    store().setCurrentFramework(framework);
    store().setPhase('framework-confirming');
    store().saveInterruptedState();
    expect(store().interruptedSimStates).toEqual({});
    store().setPhase('simulating');
    store().setProgress(40, '节点 2');
    store().saveInterruptedState();
    store().setProgress(0, '');
    store().restoreInterruptedState();
    expect(store()).toMatchObject({ progress: 40, progressLabel: '节点 2', phase: 'simulating', interruptedSimStates: {} });
  });

  it('reset keeps the writer’s mode, idea, words and binding', () => {
    const binding = { frameworkId: 'fw-1', frameworkTitle: '长夜', targetChapterCount: 4, chapterAllocation: [], boundAt: '' };
    store().setMode('free-emergence');
    store().setUserIdea('夜袭');
    store().setTargetWords(30000);
    store().setBinding(binding);
    store().setCurrentFramework(framework);
    store().setPhase('report-viewing');
    store().setError('坏了');
    store().reset();
    expect(store()).toMatchObject({ phase: 'idle', mode: 'free-emergence', userIdea: '夜袭', targetWords: 30000, binding, currentFramework: null, error: null });
  });

  it.each([
    ['story_framework_generate', true, false, 'configuring'],
    ['multi_agent_simulate', true, false, 'framework-confirming'],
    ['multi_agent_simulate', false, false, 'configuring'],
    ['character_interview', true, true, 'report-viewing'],
    ['character_interview', true, false, 'configuring'],
    ['other', true, true, 'configuring'],
  ])('initWithPreset %s (framework %s, results %s) → %s', (intent, hasFramework, results, phase) => {
    if (results) store().setSavedResults([{ id: 'r', report: {}, draft: null, timelineEvents: [], agentSnapshot: null, rumors: [], debugTraces: [], status: 'complete', partialReason: null, resume: null }]);
    store().initWithPreset({ intent, userInput: '让他们夜袭', hasFramework });
    expect(store().phase).toBe(phase);
    expect(store().userIdea).toBe('让他们夜袭');
  });

  it('rebuilds display agents from a history entry', () => {
    store().addHistoryEntry({ round: 0, nodeIndex: 0, nodeTitle: '', agentStates: { 甲: { name: '甲', sentiments: [['乙', 10]], knownSecrets: ['密道'], observedEvents: ['e1'] } }, eventCount: 1, rumorCount: 0 });
    store().setHistoryIndex(0);
    const agent = store().getDisplayAgents().get('甲')!;
    expect(agent.memory.sentiments.get('乙')).toBe(10);
    expect(agent.memory.rumorCredibility).toBe(0.5);
    store().setHistoryIndex(5);
    expect(store().getDisplayAgents().size).toBe(0);
  });
});
