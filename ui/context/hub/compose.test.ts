import { describe, expect, it } from 'vitest';
import { estimateTokens } from '../../llm/fit-messages';
import { emptyContextPack, type ContextPack } from '../context-pack';
import { COMPRESSED_MARKER, composeLayers, dynamicFragments, stableFragments, compressText, compressToTokens, fitFragments, renderFragment, type ComposeInput, type ContextFragment } from './compose';
import { plainComposeLayers, plainFitFragments } from './test-support/compose-plain';

// The same estimate under another identity: the bisection then measures every candidate text whole.
const measuredWhole = (t: string) => estimateTokens(t);

const mixed = (n: number) =>
  Array.from({ length: n }, (_, i) => ['第', String(i % 10), '章', ' ', 'a', '😀', '林', '\n', 'xyz', '𠀋'][i % 10]).join('');

describe('compressing a text to a token budget', () => {
  it.each<[string, string]>([
    ['Chinese', '雪落在长夜城的屋檐上，林渊推开门。'.repeat(400)],
    ['ASCII', 'The lamp was lit at dusk. '.repeat(300)],
    ['mixed with surrogate pairs', mixed(5000)],
    ['pairs only', '😀𠀋'.repeat(1500)],
    // One end dear and the other cheap: the dear end alone comes near the budget, where its counts stop.
    ['ASCII, then Chinese', `${'The lamp was lit. '.repeat(300)}${'雪落在长夜城的屋檐上。'.repeat(150)}`],
    ['Chinese, then ASCII', `${'雪落在长夜城的屋檐上。'.repeat(150)}${'The lamp was lit. '.repeat(300)}`],
  ])('%s: the longest fitting compression, the same as measuring every candidate whole', (_case, text) => {
    const total = estimateTokens(text);
    for (const budget of [1, 3, 7, 16, 40, 333, Math.floor(total / 3), total - 1, total]) {
      const fast = compressToTokens(text, budget);
      expect(fast).toBe(compressToTokens(text, budget, measuredWhole));
      expect(estimateTokens(fast)).toBeLessThanOrEqual(budget);
    }
  });

  it('cuts a surrogate pair in half where the bisection lands on one, counting each half', () => {
    const text = '😀'.repeat(200);
    const cut = compressToTokens(text, 50);
    expect(cut).toContain(COMPRESSED_MARKER);
    expect(cut).toBe(compressToTokens(text, 50, measuredWhole));
    expect(compressText(text, 100).length).toBe(100);
  });

  it('answers nothing for no budget and the text itself when it fits', () => {
    expect(compressToTokens('长夜'.repeat(50), 0)).toBe('');
    expect(compressToTokens('长夜', 2)).toBe('长夜');
  });

  // A text is taken whole exactly when its estimate fits, at and around four characters a token.
  it.each<[string, string, number, boolean]>([
    ['ASCII of four characters a token, at the budget', 'a'.repeat(400), 100, true],
    ['ASCII one character past it', 'a'.repeat(401), 100, false],
    ['Chinese shorter than four a token, still over', '长'.repeat(150), 100, false],
    ['pairs of two units a token, at the budget', '😀'.repeat(100), 100, true],
  ])('%s', (_case, text, budget, whole) => {
    expect(compressToTokens(text, budget) === text).toBe(whole);
    const fragment: ContextFragment = { title: '大纲', text, layer: 'dynamic', required: true };
    const room = estimateTokens(renderFragment(fragment)) - estimateTokens(text) + budget;
    expect(fitFragments([fragment], room)[0].text === text).toBe(whole);
  });
});

// The layers, counts and traces the hub sends must be exactly those of composing the plain way
// (every text rendered and estimated wherever it is used), on novels small and long, at budgets that
// keep everything, cut at the boundaries, or leave required fragments over their room.
describe('composing the layers from each text read once', () => {
  const para = '雪落在长夜城的屋檐上，林渊推开门，看见了那盏灯。';
  const chinese = (chars: number) => `\u3000\u3000${para}\n`.repeat(Math.ceil(chars / para.length));
  const smallPack = (): ContextPack => ({
    ...emptyContextPack('你好'),
    outline: chinese(3000),
    projectOutline: `# 总纲\n${chinese(2000)}`,
    chapterOutlineContext: `## 第1卷\n${chinese(2500)}`,
    recentSummaries: ['第一章：林渊入城。', '第二章：苏晴归来。'],
    searchResults: 'The lamp was lit at dusk. 灯亮了。',
    nextChapterAdvice: chinese(600),
  });
  const largePack = (): ContextPack => ({
    ...emptyContextPack('写第2001章'),
    chapterGoal: '  林渊找到第2001盏灯  ',
    outline: chinese(140_000),
    projectOutline: `# 总纲\n${chinese(6500)}`,
    chapterOutlineContext: `${'## 第9卷\n'}${chinese(131_000)}${mixed(3001)}`,
    soulDoc: '克制、冷峻。 ',
    canonRules: `${mixed(9000)}\n`,
    relatedSettings: `Setting notes. ${'The city has nine gates. '.repeat(2000)}`,
    writingStyle: '\n\n   \n',
    mustDo: '留一盏灯\u3000',
    characterStates: chinese(4000),
    foreshadowingStates: '😀'.repeat(3000),
    recentSummaries: Array.from({ length: 8 }, (_, i) => `第${i + 1}章：${chinese(800)}`),
    recentChapterContents: [chinese(12_000), '', chinese(9000)],
    searchResults: chinese(20_000),
    graphSearchResults: 'a'.repeat(4001),
    nextChapterAdvice: chinese(2000),
  });
  // Short texts whose cuts end in white space the rendering trims: a head of a few characters, or a
  // marker with nothing after it.
  const spacedPack = (): ContextPack => ({
    ...emptyContextPack('任务'),
    outline: 'ab      cd      ef      gh      ij      kl',
    chapterOutlineContext: '长 长 长 长 长 长 长 长 长 长 长 长 长 长 长 长 长 长 长 长 长 长',
    mustDo: 'x                y',
    mustAvoid: '😀 😀 😀 😀 😀 😀 😀 😀 😀 😀 😀 😀',
    characterStates: '   ',
  });
  const summary = chinese(30_000);

  type Case = [string, () => ContextPack, Omit<Partial<ComposeInput>, 'pack'>];
  const cases: Case[] = [
    ['a small novel within the default budget', smallPack, {}],
    ['a small novel with a summary, everything cut', smallPack, { summaryText: summary, tokenBudget: 900 }],
    ['a long novel, the chapter outlines cut to what is left', largePack, { tokenBudget: 83_200, maxContextSize: 128_000 }],
    ['a long novel with references and a summary', largePack, { references: ['引用一：林渊。', chinese(5000)], summaryText: summary, tokenBudget: 60_000 }],
    ['a long novel, required fragments over a small budget', largePack, { summaryText: summary, tokenBudget: 400 }],
    ['no budget at all', largePack, { summaryText: summary, tokenBudget: 1, maxContextSize: 1 }],
    // No outline or goal for a chapter: the turn is expanded and the chapter text goes in.
    ['an expanded turn with the chapter text', () => ({ ...largePack(), outline: '', projectOutline: '', chapterGoal: '' }), { chapterNumber: 2001, tokenBudget: 200_000 }],
    ['short texts cut at their white space', spacedPack, { tokenBudget: 30 }],
    ['nothing to send', () => emptyContextPack(''), { summaryText: '   ' }],
  ];

  it.each(cases)('%s', (_case, pack, input) => {
    const shared = { pack: pack(), references: [], summaryText: '', ...input };
    const composed = composeLayers(shared);
    expect(composed).toEqual(plainComposeLayers(shared));
    expect(composed.stableTokens).toBe(estimateTokens(composed.stableCore));
    expect(composed.dynamicTokens).toBe(estimateTokens(composed.dynamicContext));
  });

  it('fits a list of fragments as the plain fitting does, at budgets from none to all', () => {
    const list = [...stableFragments(largePack()), ...dynamicFragments(spacedPack(), ['引用'], false)];
    for (const budget of [0, 5, 37, 1_000, 9_999, 40_000, 1_000_000]) expect(fitFragments(list, budget)).toEqual(plainFitFragments(list, budget));
  });

  it('covers kept, cut, dropped and policy-excluded fragments between the cases', () => {
    const seen = new Set<string>();
    for (const [, pack, input] of cases) for (const t of composeLayers({ pack: pack(), references: [], summaryText: '', ...input }).fragmentTraces) seen.add(t.disposition);
    expect([...seen].sort()).toEqual(['budget_dropped', 'kept', 'policy_excluded', 'truncated']);
  });

  // Every budget around the point where the required fragments stop fitting, one token at a time:
  // the shares, the headers and the joins' blank lines meet their rounding there.
  it('agrees at each budget across the boundary of the required fragments', () => {
    const pack = spacedPack();
    const whole = composeLayers({ pack, references: [], summaryText: '', tokenBudget: 1_000 }).candidateTokens;
    for (let tokenBudget = 1; tokenBudget <= whole + 3; tokenBudget++) {
      const shared = { pack, references: ['引用 😀'], summaryText: 'ab   cd   😀   ef', tokenBudget };
      expect(composeLayers(shared)).toEqual(plainComposeLayers(shared));
    }
  });
});
