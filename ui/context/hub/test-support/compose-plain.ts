// The composition done the plain way, every text rendered and estimated again wherever it is used:
// the tests hold the composition the hub runs to exactly these layers, counts and traces.
import { estimateTokens } from '../../../llm/fit-messages';
import { composedLayersOf, compressToTokens, layerShares, dynamicFragments, renderFragment, renderFragments, stableFragments, type ComposedLayers, type ComposeInput, type ContextFragment, type FragmentTrace } from '../compose';

/** The longest compression of `text` whose tokens fit `tokens`, each candidate measured whole. */
export function plainCompressToTokens(text: string, tokens: number): string {
  // A measure other than the estimate itself takes the bisection that measures every candidate.
  return compressToTokens(text, tokens, (t) => estimateTokens(t));
}

/** Fits fragments into a token budget: all when they fit, else each in turn gets an even share of what is left. */
export function plainFitFragments(list: readonly ContextFragment[], budget: number): Array<{ fragment: ContextFragment; text: string | null }> {
  const present = list.filter((f) => f.text.trim());
  const whole = renderFragments(present);
  if (estimateTokens(whole) <= budget) return present.map((fragment) => ({ fragment, text: fragment.text.trim() }));
  let remaining = Math.max(0, budget);
  return present.map((fragment, i) => {
    const share = Math.floor(remaining / (present.length - i));
    const header = estimateTokens(`### ${fragment.title}\n`);
    const body = fragment.text.trim();
    const fitted = share > header ? plainCompressToTokens(body, share - header) : '';
    if (!fitted.trim()) return { fragment, text: null };
    remaining -= estimateTokens(renderFragment({ title: fragment.title, text: fitted }));
    return { fragment, text: fitted };
  });
}

export function plainComposeLayers(input: ComposeInput): ComposedLayers {
  const { pack, references } = input;
  const { confidence, expanded, budget, stableShare, summaryShare } = layerShares(input);

  const stable = stableFragments(pack);
  const stableFit = plainFitFragments(stable, stableShare);
  const stableCore = renderFragments(stableFit.filter((x) => x.text !== null).map((x) => ({ title: x.fragment.title, text: x.text! })));
  const summaryFull = input.summaryText.trim();
  const sessionSummary = summaryFull ? plainCompressToTokens(summaryFull, summaryShare) : '';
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
  const requiredFit = plainFitFragments(required, dynamicShare);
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
  return composedLayersOf({ stableCore, sessionSummary, dynamicContext, confidence, expanded, budgetTokens: budget, stableTokens, summaryTokens, dynamicTokens, candidateTokens, fragmentTraces: traces });
}
