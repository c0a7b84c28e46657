// Splitting a context pack into the three layers the chat sends — the stable core (a cacheable
// prompt prefix), the session summary and the dynamic context of the turn — and fitting each into
// its share of the token budget, with a record of what was kept, cut, dropped or left out.
import { getContextTokenBudget } from '../../llm/budget';
import { estimateTokens } from '../../llm/fit-messages';
import type { ContextPack } from '../context-pack';

export interface ContextFragment {
  title: string;
  text: string;
  layer: 'stable' | 'dynamic' | 'summary';
  required: boolean;
  /** Left out unless the turn is expanded (the chapter-text fragment). */
  policyExcluded?: boolean;
}

export interface FragmentTrace {
  title: string;
  layer: ContextFragment['layer'];
  disposition: 'kept' | 'truncated' | 'budget_dropped' | 'policy_excluded';
  candidateEstimatedTokens: number;
  injectedEstimatedTokens: number;
}

export const COMPRESSED_MARKER = '[内容已按上下文预算压缩]';
export const CHAPTER_TEXT_TITLE = '低置信度扩展章节原文';

export function renderFragment(f: { title: string; text: string }): string {
  const text = f.text.trim();
  return text ? `### ${f.title}\n${text}` : '';
}

export function renderFragments(list: ReadonlyArray<{ title: string; text: string }>): string {
  return list.map(renderFragment).filter(Boolean).join('\n\n');
}

export function compressText(text: string, n: number): string {
  if (text.length <= n) return text;
  if (n <= 15) return text.slice(0, Math.max(0, n));
  const head = Math.ceil(0.6 * (n - 15));
  const tail = Math.max(0, n - 15 - head);
  return `${text.slice(0, head)}\n${COMPRESSED_MARKER}\n${tail > 0 ? text.slice(text.length - tail) : ''}`;
}

/**
 * A text's estimate in its two parts: code points past ASCII (a surrogate pair is one, a lone half
 * one too) and ASCII units, so that the estimate of texts joined by ASCII (the headers and blank
 * lines between fragments, the marker's line breaks) is the sum of their parts' counts, no join
 * made or read again. `estimateTokens(t)` is `tokensOf(countsOf(t))`.
 */
interface Counts {
  wide: number;
  narrow: number;
}

const tokensOf = (c: Counts) => c.wide + Math.ceil(c.narrow / 4);
const plus = (a: Counts, b: Counts, narrow = 0): Counts => ({ wide: a.wide + b.wide, narrow: a.narrow + b.narrow + narrow });
const NONE: Counts = { wide: 0, narrow: 0 };

const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

/** Every this many units a text's running counts are kept, so any slice's counts take a few steps. */
const SHIFT = 5;
const STRIDE = 1 << SHIFT;

/**
 * A text read once: its counts, and the running counts at every `STRIDE`th position, from which
 * the counts of any head or tail of it (so of any compression) follow without reading it again.
 * Under the estimate, a low half right after a high one is the pair's second unit and counts nothing.
 */
interface Tally {
  text: string;
  counts: Counts;
  wideAt: Uint32Array;
  narrowAt: Uint32Array;
}

function tally(text: string): Tally {
  const n = text.length;
  const wideAt = new Uint32Array((n >> SHIFT) + 1);
  const narrowAt = new Uint32Array((n >> SHIFT) + 1);
  let wide = 0;
  let narrow = 0;
  let prev = 0;
  for (let i = 0; i < n; i++) {
    if ((i & (STRIDE - 1)) === 0) {
      wideAt[i >> SHIFT] = wide;
      narrowAt[i >> SHIFT] = narrow;
    }
    const c = text.charCodeAt(i);
    if (c < 128) narrow++;
    else if (!(c >= 0xdc00 && c <= 0xdfff && prev >= 0xd800 && prev <= 0xdbff)) wide++;
    prev = c;
  }
  // A length on the stride: its last mark is the end of the text.
  if ((n & (STRIDE - 1)) === 0) {
    wideAt[n >> SHIFT] = wide;
    narrowAt[n >> SHIFT] = narrow;
  }
  return { text, counts: { wide, narrow }, wideAt, narrowAt };
}

const countsOf = (text: string): Counts => tally(text).counts;

/** The counts of `text[0, b)`. */
function headCounts(t: Tally, b: number): Counts {
  const j = b >> SHIFT;
  let wide = t.wideAt[j];
  let narrow = t.narrowAt[j];
  const text = t.text;
  for (let i = j * STRIDE; i < b; i++) {
    const c = text.charCodeAt(i);
    if (c < 128) narrow++;
    else if (!(isLow(c) && i > 0 && isHigh(text.charCodeAt(i - 1)))) wide++;
  }
  return { wide, narrow };
}

/** The counts of the last `k` units: a tail that starts inside a surrogate pair counts its lone half. */
function tailCounts(t: Tally, k: number): Counts {
  if (k <= 0) return NONE;
  const len = t.text.length;
  const at = len - k;
  const before = headCounts(t, at);
  const cutPair = at > 0 && isLow(t.text.charCodeAt(at)) && isHigh(t.text.charCodeAt(at - 1)) ? 1 : 0;
  return { wide: t.counts.wide - before.wide + cutPair, narrow: t.counts.narrow - before.narrow };
}

const MARKER_COUNTS = countsOf(`\n${COMPRESSED_MARKER}\n`);

/** The counts of `compressText(t.text, n)`. */
function compressedCounts(t: Tally, n: number): Counts {
  const len = t.text.length;
  if (len <= n) return t.counts;
  if (n <= 15) return headCounts(t, Math.max(0, n));
  const b = Math.ceil(0.6 * (n - 15));
  return plus(plus(headCounts(t, b), MARKER_COUNTS), tailCounts(t, Math.max(0, n - 15 - b)));
}

/** The longest compression of `text` whose tokens fit `tokens` (found by bisection). */
export function compressToTokens(text: string, tokens: number, measure: (t: string) => number = estimateTokens): string {
  if (measure === estimateTokens) return compressCounted(tally(text), tokens).text;
  if (measure(text) <= tokens) return text;
  if (tokens <= 0) return '';
  let lo = 0;
  let hi = text.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (measure(compressText(text, mid)) <= tokens) lo = mid;
    else hi = mid - 1;
  }
  return lo > 0 ? compressText(text, lo) : '';
}

/** `compressToTokens` of a text read once, with the counts of what it answers. */
function compressCounted(t: Tally, tokens: number): { text: string; counts: Counts } {
  if (tokensOf(t.counts) <= tokens) return { text: t.text, counts: t.counts };
  if (tokens <= 0) return { text: '', counts: NONE };
  // A compression of n characters is n characters long, and the estimate counts at least a token
  // for every four UTF-16 units: past four a token it cannot fit.
  let lo = 0;
  let hi = Math.min(t.text.length, 4 * tokens);
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (tokensOf(compressedCounts(t, mid)) <= tokens) lo = mid;
    else hi = mid - 1;
  }
  return lo > 0 ? { text: compressText(t.text, lo), counts: compressedCounts(t, lo) } : { text: '', counts: NONE };
}

/**
 * A fragment as the composition reads it: its text trimmed and read once, with the counts of its
 * header and of its rendering (header and text).
 */
interface Prepared {
  fragment: ContextFragment;
  body: Tally;
  headerCounts: Counts;
  renderedCounts: Counts;
}

function prepare(fragment: ContextFragment, read?: Tally): Prepared | null {
  const text = fragment.text.trim();
  if (!text) return null;
  const body = read?.text === text ? read : tally(text);
  const headerCounts = countsOf(`### ${fragment.title}\n`);
  return { fragment, body, headerCounts, renderedCounts: plus(headerCounts, body.counts) };
}

/** A fragment's fitted text, with the counts of its rendering (`renderFragment`, which trims it). */
interface Fitted {
  text: string;
  renderedCounts: Counts;
}

function fittedOf(p: Prepared, text: string, counts: Counts): Fitted {
  if (text === p.body.text) return { text, renderedCounts: p.renderedCounts };
  // The text is trimmed and a cut keeps its first character, so only a short head, or a marker
  // with nothing after it, can end in white space the rendering drops: a few characters to count.
  const trimmed = text.trim();
  return { text, renderedCounts: plus(p.headerCounts, trimmed.length === text.length ? counts : countsOf(trimmed)) };
}

/** The counts of fragments rendered and joined by blank lines (`renderFragments`). */
function joinedCounts(list: readonly Counts[]): Counts {
  let wide = 0;
  let narrow = 0;
  for (const c of list) {
    wide += c.wide;
    narrow += c.narrow;
  }
  return { wide, narrow: narrow + 2 * Math.max(0, list.length - 1) };
}

/** Fits fragments into a token budget: all when they fit, else each in turn gets an even share of what is left. */
function fitPrepared(present: readonly Prepared[], budget: number): Array<Fitted | null> {
  if (tokensOf(joinedCounts(present.map((p) => p.renderedCounts))) <= budget) return present.map((p) => ({ text: p.body.text, renderedCounts: p.renderedCounts }));
  let remaining = Math.max(0, budget);
  return present.map((p, i) => {
    const share = Math.floor(remaining / (present.length - i));
    const header = tokensOf(p.headerCounts);
    if (share <= header) return null;
    const cut = compressCounted(p.body, share - header);
    if (!cut.text.trim()) return null;
    const fitted = fittedOf(p, cut.text, cut.counts);
    remaining -= tokensOf(fitted.renderedCounts);
    return fitted;
  });
}

export function fitFragments(list: readonly ContextFragment[], budget: number): Array<{ fragment: ContextFragment; text: string | null }> {
  const present = list.map((f) => prepare(f)).filter((p): p is Prepared => p !== null);
  const fitted = fitPrepared(present, budget);
  return present.map((p, i) => ({ fragment: p.fragment, text: fitted[i]?.text ?? null }));
}

export function stableFragments(pack: ContextPack): ContextFragment[] {
  const f = (title: string, text: string | undefined): ContextFragment => ({ title, text: text ?? '', layer: 'stable', required: false });
  return [
    f('作品灵魂', pack.soulDoc),
    f('故事框架绑定', pack.storyFrameworkBinding),
    f('硬性世界规则', pack.canonRules),
    f('核心设定', pack.relatedSettings),
    f('写作风格', pack.writingStyle),
    f('大纲骨架', pack.projectOutline?.trim() ? pack.projectOutline : pack.outline),
  ];
}

export function dynamicFragments(pack: ContextPack, references: readonly string[], expanded: boolean): ContextFragment[] {
  const f = (title: string, text: string | undefined, required = false): ContextFragment => ({ title, text: text ?? '', layer: 'dynamic', required });
  const chapters = pack.recentChapterContents ?? [];
  const out: ContextFragment[] = [
    ...references.map((r, i) => f(`显式引用 ${i + 1}`, r, true)),
    f('本轮任务', pack.task, true),
    f('章节目标', pack.chapterGoal, true),
    f('分卷与当前章纲', pack.chapterOutlineContext, true),
    f('必须做到', pack.mustDo, true),
    f('必须避免', pack.mustAvoid, true),
    f('本节简报', pack.sectionBriefing, true),
    f('上一章结尾', pack.previousChapterEnding),
    f('人物当前状态', pack.characterStates),
    f('伏笔状态', pack.foreshadowingStates),
    f('最近摘要', (pack.recentSummaries ?? []).slice(-3).join('\n')),
    f('修订要求', pack.revisionDirectives),
  ];
  if (expanded || chapters.some((c) => c.trim())) out.push({ ...f(CHAPTER_TEXT_TITLE, chapters.join('\n\n')), policyExcluded: !expanded });
  out.push(
    f('时间线', pack.timeline),
    f('人物认知', pack.cognitionStates),
    f('人物气质', pack.characterAuras),
    f('下一章建议', pack.nextChapterAdvice),
    f('任务检索命中', pack.searchResults),
    f('关系图检索命中', pack.graphSearchResults),
  );
  return out;
}

export interface ComposeInput {
  pack: ContextPack;
  references: readonly string[];
  chapterNumber?: number;
  summaryText: string;
  tokenBudget?: number;
  maxContextSize?: number;
}

export interface ComposedLayers {
  stableCore: string;
  sessionSummary: string;
  dynamicContext: string;
  confidence: number;
  expanded: boolean;
  budgetTokens: number;
  stableTokens: number;
  summaryTokens: number;
  dynamicTokens: number;
  candidateTokens: number;
  composedTokens: number;
  estimatedSavedTokens: number;
  estimatedSavedPercent: number;
  utilizationPercent: number;
  providerCacheEnabled: boolean;
  fragmentTraces: FragmentTrace[];
}

/** The composed layers with the figures that follow from their token counts. */
export function composedLayersOf(
  l: Omit<ComposedLayers, 'composedTokens' | 'estimatedSavedTokens' | 'estimatedSavedPercent' | 'utilizationPercent' | 'providerCacheEnabled'>,
): ComposedLayers {
  const composedTokens = l.stableTokens + l.summaryTokens + l.dynamicTokens;
  const saved = Math.max(0, l.candidateTokens - composedTokens);
  return {
    ...l,
    composedTokens,
    estimatedSavedTokens: saved,
    estimatedSavedPercent: l.candidateTokens > 0 ? Math.round((saved / l.candidateTokens) * 100) : 0,
    utilizationPercent: l.budgetTokens > 0 ? Math.min(100, Math.round((composedTokens / l.budgetTokens) * 100)) : 0,
    providerCacheEnabled: l.stableCore.trim() !== '',
  };
}

export function confidenceOf(pack: ContextPack, references: readonly string[], chapterNumber?: number): number {
  if (references.length > 0) return 0.95;
  if (chapterNumber && !pack.chapterGoal.trim() && !pack.outline.trim()) return 0.45;
  if (!pack.outline.trim() && !pack.relatedSettings.trim() && !pack.searchResults.trim()) return 0.55;
  return 0.85;
}

/** How sure the pack is of the turn (a turn it is unsure of is expanded) and each layer's share of the budget. */
export function layerShares(input: ComposeInput): { confidence: number; expanded: boolean; budget: number; stableShare: number; summaryShare: number } {
  const confidence = confidenceOf(input.pack, input.references, input.chapterNumber);
  const budget = getContextTokenBudget(input.maxContextSize, input.tokenBudget);
  return { confidence, expanded: confidence < 0.6, budget, stableShare: Math.floor(budget * 0.4), summaryShare: Math.floor(budget * 0.15) };
}

export function composeLayers(input: ComposeInput): ComposedLayers {
  const { pack, references } = input;
  const { confidence, expanded, budget, stableShare, summaryShare } = layerShares(input);
  // Every fragment's text is trimmed and counted once; the layers, their counts and the traces are
  // made from those counts and from the counts of each cut, never by estimating a join again (a
  // long novel's chapter outlines run to hundreds of thousands of characters).
  const preparedOf = (list: readonly ContextFragment[]) => list.map((f) => ({ f, p: prepare(f) }));
  const render = (list: ReadonlyArray<{ p: Prepared; fitted: Fitted }>) => list.map(({ p, fitted }) => `### ${p.fragment.title}\n${fitted.text.trim()}`).join('\n\n');

  const stable = preparedOf(stableFragments(pack));
  const stablePresent = stable.flatMap(({ p }) => (p ? [p] : []));
  const stableFit = new Map<Prepared, Fitted | null>();
  fitPrepared(stablePresent, stableShare).forEach((fitted, i) => stableFit.set(stablePresent[i], fitted));
  const stableKept = stablePresent.flatMap((p) => {
    const fitted = stableFit.get(p);
    return fitted ? [{ p, fitted }] : [];
  });
  const stableCore = render(stableKept);
  const stableTokens = tokensOf(joinedCounts(stableKept.map((x) => x.fitted.renderedCounts)));

  const summaryFull = input.summaryText.trim();
  const summaryTally = summaryFull ? tally(summaryFull) : null;
  const summaryCut = summaryTally ? compressCounted(summaryTally, summaryShare) : { text: '', counts: NONE };
  const sessionSummary = summaryCut.text;
  const summaryTokens = tokensOf(summaryCut.counts);
  const dynamicShare = Math.max(0, budget - stableTokens - summaryTokens);

  const dynamic = preparedOf(dynamicFragments(pack, references, expanded));
  const required = dynamic.flatMap(({ f, p }) => (f.required && p ? [p] : []));
  const injected = new Map<Prepared, Fitted>();
  fitPrepared(required, dynamicShare).forEach((fitted, i) => {
    if (fitted) injected.set(required[i], fitted);
  });
  let left = dynamicShare - tokensOf(joinedCounts([...injected.values()].map((x) => x.renderedCounts)));
  for (const { f, p } of dynamic) {
    if (f.required || f.policyExcluded || !p) continue;
    const cost = tokensOf(p.renderedCounts) + 1;
    if (cost <= left) {
      injected.set(p, { text: p.body.text, renderedCounts: p.renderedCounts });
      left -= cost;
    }
  }
  const dynamicKept = dynamic.flatMap(({ p }) => {
    const fitted = p && injected.get(p);
    return p && fitted ? [{ p, fitted }] : [];
  });
  const dynamicContext = render(dynamicKept);
  const dynamicTokens = tokensOf(joinedCounts(dynamicKept.map((x) => x.fitted.renderedCounts)));

  const traces: FragmentTrace[] = [];
  const trace = (p: Prepared, fitted: Fitted | null | undefined) => {
    const f = p.fragment;
    const text = fitted?.text;
    const disposition: FragmentTrace['disposition'] = f.policyExcluded ? 'policy_excluded' : !text ? 'budget_dropped' : text === p.body.text ? 'kept' : 'truncated';
    traces.push({ title: f.title, layer: f.layer, disposition, candidateEstimatedTokens: tokensOf(p.renderedCounts), injectedEstimatedTokens: text ? tokensOf(fitted.renderedCounts) : 0 });
  };
  for (const p of stablePresent) trace(p, stableFit.get(p));
  if (summaryFull) {
    const p = prepare({ title: '会话摘要', text: summaryFull, layer: 'summary', required: false }, summaryTally!)!;
    trace(p, sessionSummary ? fittedOf(p, sessionSummary, summaryCut.counts) : null);
  }
  for (const { p } of dynamic) if (p) trace(p, injected.get(p));

  const candidateTokens = [...stablePresent, ...dynamic.flatMap(({ p }) => (p ? [p] : []))].reduce((n, p) => n + tokensOf(p.renderedCounts), 0) + (summaryTally ? tokensOf(summaryTally.counts) : 0);
  return composedLayersOf({ stableCore, sessionSummary, dynamicContext, confidence, expanded, budgetTokens: budget, stableTokens, summaryTokens, dynamicTokens, candidateTokens, fragmentTraces: traces });
}
