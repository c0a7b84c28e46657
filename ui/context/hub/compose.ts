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

/** The longest compression of `text` whose tokens fit `tokens` (found by bisection). */
export function compressToTokens(text: string, tokens: number, measure: (t: string) => number = estimateTokens): string {
  if (!exceedsEstimate(text, tokens, measure) && measure(text) <= tokens) return text;
  if (tokens <= 0) return '';
  // A long outline would be counted whole at every step of the bisection: with the estimate's own
  // counts kept per position, each step costs the same whatever the text's length.
  // A compression of n characters is n characters long, so past four a token it cannot fit: the
  // bisection takes the same steps, and the counts cover only the head and tail it can keep.
  const within = measure === estimateTokens ? 4 * tokens : Infinity;
  const fits = measure === estimateTokens ? compressedEstimate(text, within, tokens) : (n: number) => measure(compressText(text, n));
  let lo = 0;
  let hi = text.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (mid <= within && fits(mid) <= tokens) lo = mid;
    else hi = mid - 1;
  }
  return lo > 0 ? compressText(text, lo) : '';
}

const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

/**
 * `estimateTokens(compressText(text, n))` for any n up to `most`, from the counts of wide code
 * points (above 127) and narrow ones before each position of the head it can keep and after each
 * of the tail: a slice that starts inside a surrogate pair counts its lone half as one more wide
 * code point, as the estimate does. The counts stop where the head (or the tail) alone is past
 * `tokens`: a compression keeping more of it cannot fit, and is answered as over without a count.
 * Chinese is a token a character, so this reads a quarter of what four characters a token would.
 */
function compressedEstimate(text: string, most: number, tokens: number): (n: number) => number {
  const len = text.length;
  const span = Math.min(len, Math.max(0, Math.floor(most)));
  const isWide = (i: number) => {
    const c = text.charCodeAt(i);
    return c > 127 && !(isLow(c) && i > 0 && isHigh(text.charCodeAt(i - 1)));
  };
  // wide[k], narrow[k]: counts of text[0, k); tailWide[k], tailNarrow[k]: of text[len - k, len).
  const wide = new Uint32Array(span + 1);
  const narrow = new Uint32Array(span + 1);
  // headKnown, tailKnown: how far the counts go.
  let headKnown = span;
  for (let i = 0; i < span; i++) {
    wide[i + 1] = wide[i] + (isWide(i) ? 1 : 0);
    narrow[i + 1] = narrow[i] + (text.charCodeAt(i) <= 127 ? 1 : 0);
    if (wide[i + 1] + Math.ceil(narrow[i + 1] / 4) > tokens) {
      headKnown = i + 1;
      break;
    }
  }
  const tailWide = new Uint32Array(span + 1);
  const tailNarrow = new Uint32Array(span + 1);
  let tailKnown = span;
  for (let k = 0; k < span; k++) {
    const i = len - 1 - k;
    tailWide[k + 1] = tailWide[k] + (isWide(i) ? 1 : 0);
    tailNarrow[k + 1] = tailNarrow[k] + (text.charCodeAt(i) <= 127 ? 1 : 0);
    if (tailWide[k + 1] + Math.ceil(tailNarrow[k + 1] / 4) > tokens) {
      tailKnown = k + 1;
      break;
    }
  }
  const cutPair = (a: number) => (a > 0 && a < len && isLow(text.charCodeAt(a)) && isHigh(text.charCodeAt(a - 1)) ? 1 : 0);
  const head = (b: number) => ({ wide: wide[b], narrow: narrow[b] });
  const tailOf = (k: number) => (k > 0 ? { wide: tailWide[k] + cutPair(len - k), narrow: tailNarrow[k] } : { wide: 0, narrow: 0 });
  const marker = `\n${COMPRESSED_MARKER}\n`;
  const markerWide = estimateTokens(marker.replace(/[\x00-\x7f]/g, ''));
  const markerNarrow = marker.replace(/[^\x00-\x7f]/g, '').length;
  return (n) => {
    if (len <= n) return len <= headKnown ? wide[len] + Math.ceil(narrow[len] / 4) : Infinity;
    if (n <= 15) {
      const b = Math.max(0, n);
      if (b > headKnown) return Infinity;
      const only = head(b);
      return only.wide + Math.ceil(only.narrow / 4);
    }
    const b = Math.ceil(0.6 * (n - 15));
    const k = Math.max(0, n - 15 - b);
    if (b > headKnown || k > tailKnown) return Infinity;
    const start = head(b);
    const end = tailOf(k);
    return start.wide + markerWide + end.wide + Math.ceil((start.narrow + markerNarrow + end.narrow) / 4);
  };
}

/** The estimate counts at least a token for every four UTF-16 units: a text longer than four times
 * the budget is over it without being counted (a long novel's plan runs to millions of characters). */
function exceedsEstimate(text: string, tokens: number, measure: (t: string) => number = estimateTokens): boolean {
  return measure === estimateTokens && text.length > 4 * tokens;
}

/** Fits fragments into a token budget: all when they fit, else each in turn gets an even share of what is left. */
export function fitFragments(list: readonly ContextFragment[], budget: number): Array<{ fragment: ContextFragment; text: string | null }> {
  const present = list.filter((f) => f.text.trim());
  const whole = renderFragments(present);
  if (!exceedsEstimate(whole, budget) && estimateTokens(whole) <= budget) return present.map((fragment) => ({ fragment, text: fragment.text.trim() }));
  let remaining = Math.max(0, budget);
  return present.map((fragment, i) => {
    const share = Math.floor(remaining / (present.length - i));
    const header = estimateTokens(`### ${fragment.title}\n`);
    const body = fragment.text.trim();
    const fitted = share > header ? compressToTokens(body, share - header) : '';
    if (!fitted.trim()) return { fragment, text: null };
    remaining -= estimateTokens(renderFragment({ title: fragment.title, text: fitted }));
    return { fragment, text: fitted };
  });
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

export function confidenceOf(pack: ContextPack, references: readonly string[], chapterNumber?: number): number {
  if (references.length > 0) return 0.95;
  if (chapterNumber && !pack.chapterGoal.trim() && !pack.outline.trim()) return 0.45;
  if (!pack.outline.trim() && !pack.relatedSettings.trim() && !pack.searchResults.trim()) return 0.55;
  return 0.85;
}

export function composeLayers(input: ComposeInput): ComposedLayers {
  const { pack, references } = input;
  const confidence = confidenceOf(pack, references, input.chapterNumber);
  const expanded = confidence < 0.6;
  const budget = getContextTokenBudget(input.maxContextSize, input.tokenBudget);
  const stableShare = Math.floor(budget * 0.4);
  const summaryShare = Math.floor(budget * 0.15);

  const stable = stableFragments(pack);
  const stableFit = fitFragments(stable, stableShare);
  const stableCore = renderFragments(stableFit.filter((x) => x.text !== null).map((x) => ({ title: x.fragment.title, text: x.text! })));
  const summaryFull = input.summaryText.trim();
  const sessionSummary = summaryFull ? compressToTokens(summaryFull, summaryShare) : '';
  const stableTokens = estimateTokens(stableCore);
  const summaryTokens = estimateTokens(sessionSummary);
  const dynamicShare = Math.max(0, budget - stableTokens - summaryTokens);

  const dynamic = dynamicFragments(pack, references, expanded);
  // A fragment's whole estimate is asked up to three times (its room, its trace, the sum); a long
  // novel's plan is millions of characters.
  const wholeTokens = new Map<ContextFragment, number>();
  const candidateOf = (f: ContextFragment) => {
    let n = wholeTokens.get(f);
    if (n === undefined) wholeTokens.set(f, (n = estimateTokens(renderFragment(f))));
    return n;
  };
  const required = dynamic.filter((f) => f.required);
  const requiredFit = fitFragments(required, dynamicShare);
  const injected = new Map<ContextFragment, string>();
  for (const x of requiredFit) if (x.text !== null) injected.set(x.fragment, x.text);
  let left = dynamicShare - estimateTokens(renderFragments([...injected].map(([f, text]) => ({ title: f.title, text }))));
  for (const f of dynamic) {
    if (f.required || f.policyExcluded || !f.text.trim()) continue;
    const cost = candidateOf(f) + 1;
    if (cost <= left) {
      injected.set(f, f.text.trim());
      left -= cost;
    }
  }
  const dynamicContext = renderFragments(dynamic.filter((f) => injected.has(f)).map((f) => ({ title: f.title, text: injected.get(f)! })));
  const dynamicTokens = estimateTokens(dynamicContext);

  const traces: FragmentTrace[] = [];
  const stableInjected = new Map(stableFit.map((x) => [x.fragment, x.text] as const));
  const trace = (f: ContextFragment, text: string | null | undefined) => {
    const candidate = candidateOf(f);
    const injectedTokens = text ? estimateTokens(renderFragment({ title: f.title, text })) : 0;
    const disposition: FragmentTrace['disposition'] = f.policyExcluded ? 'policy_excluded' : !text ? 'budget_dropped' : text === f.text.trim() ? 'kept' : 'truncated';
    traces.push({ title: f.title, layer: f.layer, disposition, candidateEstimatedTokens: candidate, injectedEstimatedTokens: injectedTokens });
  };
  for (const f of stable) if (f.text.trim()) trace(f, stableInjected.get(f));
  if (summaryFull) trace({ title: '会话摘要', text: summaryFull, layer: 'summary', required: false }, sessionSummary || null);
  for (const f of dynamic) if (f.text.trim()) trace(f, injected.get(f));

  const candidateTokens = [...stable, ...dynamic].filter((f) => f.text.trim()).reduce((n, f) => n + candidateOf(f), 0) + estimateTokens(summaryFull);
  const composedTokens = stableTokens + summaryTokens + dynamicTokens;
  const saved = Math.max(0, candidateTokens - composedTokens);
  return {
    stableCore,
    sessionSummary,
    dynamicContext,
    confidence,
    expanded,
    budgetTokens: budget,
    stableTokens,
    summaryTokens,
    dynamicTokens,
    candidateTokens,
    composedTokens,
    estimatedSavedTokens: saved,
    estimatedSavedPercent: candidateTokens > 0 ? Math.round((saved / candidateTokens) * 100) : 0,
    utilizationPercent: budget > 0 ? Math.min(100, Math.round((composedTokens / budget) * 100)) : 0,
    providerCacheEnabled: stableCore.trim() !== '',
    fragmentTraces: traces,
  };
}
