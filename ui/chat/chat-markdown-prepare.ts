// Reply text made ready for the Markdown renderer: models write "$\rightarrow$" where they mean an
// arrow, bare LaTeX environments, and wiki links (sometimes unbalanced); these become the signs,
// math blocks and link targets the chat shows.

const GREEK_LOWER = ['alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta', 'eta', 'theta', 'iota', 'kappa', 'lambda', 'mu', 'nu', 'xi', 'pi', 'rho', 'sigma', 'tau', 'upsilon', 'phi', 'chi', 'psi', 'omega'];
const GREEK_LOWER_SIGNS = 'αβγδεζηθικλμνξπρστυφχψω';

/** Each known command with the sign it stands for. */
export const MATH_SYMBOLS: Readonly<Record<string, string>> = {
  rightarrow: '→', Rightarrow: '⇒', longrightarrow: '⟶', leftarrow: '←', Leftarrow: '⇐', longleftarrow: '⟵', leftrightarrow: '↔', Leftrightarrow: '⇔',
  uparrow: '↑', Uparrow: '⇑', downarrow: '↓', Downarrow: '⇓', mapsto: '↦', hookrightarrow: '↪', hookleftarrow: '↩', nearrow: '↗', nwarrow: '↖',
  searrow: '↘', swarrow: '↙', times: '×', div: '÷', pm: '±', mp: '∓', cdot: '⋅', ast: '∗', star: '⋆', circ: '∘', bullet: '•', oplus: '⊕', otimes: '⊗',
  leq: '≤', le: '≤', geq: '≥', ge: '≥', neq: '≠', ne: '≠', approx: '≈', sim: '∼', simeq: '≃', equiv: '≡', cong: '≅', propto: '∝', ll: '≪', gg: '≫',
  prec: '≺', succ: '≻', subset: '⊂', supset: '⊃', subseteq: '⊆', supseteq: '⊇', in: '∈', notin: '∉', ni: '∋', cap: '∩', cup: '∪', vee: '∨', wedge: '∧',
  neg: '¬', lnot: '¬',
  ...Object.fromEntries(GREEK_LOWER.map((name, i) => [name, Array.from(GREEK_LOWER_SIGNS)[i]])),
  varepsilon: 'ε', vartheta: 'ϑ', varpi: 'ϖ', varrho: 'ϱ', varsigma: 'ς', varphi: 'φ',
  Gamma: 'Γ', Delta: 'Δ', Theta: 'Θ', Lambda: 'Λ', Xi: 'Ξ', Pi: 'Π', Sigma: 'Σ', Upsilon: 'Υ', Phi: 'Φ', Psi: 'Ψ', Omega: 'Ω',
  infty: '∞', partial: '∂', nabla: '∇', forall: '∀', exists: '∃', emptyset: '∅', varnothing: '∅', wp: '℘', Re: 'ℜ', Im: 'ℑ', aleph: 'ℵ', hbar: 'ℏ', ell: 'ℓ',
  sharp: '♯', flat: '♭', natural: '♮', clubsuit: '♣', diamondsuit: '♦', heartsuit: '♥', spadesuit: '♠',
  sum: '∑', prod: '∏', coprod: '∐', int: '∫', oint: '∮', bigcup: '⋃', bigcap: '⋂', bigoplus: '⨁', bigotimes: '⨂',
  ldots: '…', cdots: '⋯', vdots: '⋮', ddots: '⋱', quad: '  ', qquad: '    ',
  text: '', mathrm: '', mathbf: '', mathit: '', textbf: '', textit: '', textrm: '',
  langle: '⟨', rangle: '⟩', lfloor: '⌊', rfloor: '⌋', lceil: '⌈', rceil: '⌉', lvert: '|', rvert: '|',
  hat: '^', tilde: '~', bar: '‾', vec: '→', dot: '·', ddot: '¨',
  log: 'log', ln: 'ln', exp: 'exp', sin: 'sin', cos: 'cos', tan: 'tan', min: 'min', max: 'max', sup: 'sup', inf: 'inf', lim: 'lim',
  sqrt: '√', frac: '/',
};

// Display math and inline math that span code or real formulas stay as the renderer draws them.
const MATH_SEGMENT = /\$\$[\s\S]*?\$\$|```[\s\S]*?```|`[^`\n]*`/g;

function outsideSegments(text: string, fn: (plain: string) => string): string {
  let out = '';
  let last = 0;
  for (const m of text.matchAll(MATH_SEGMENT)) {
    out += fn(text.slice(last, m.index)) + m[0];
    last = m.index! + m[0].length;
  }
  return out + fn(text.slice(last));
}

function replaceCommands(text: string): string {
  return text.replace(/\\([A-Za-z]+)/g, (_all, name: string) => (name in MATH_SYMBOLS ? MATH_SYMBOLS[name] : `\\${name}`));
}

export function prepareChatMarkdown(text: string): string {
  let s = text.replace(/<!--[\s\S]*?-->/g, '').trimEnd();
  s = s.replace(/(^|[^$])(\\begin\{([a-z*]+)\}[\s\S]*?\\end\{\3\})/g, (_all, pre: string, env: string) => `${pre}\n$$\n${env}\n$$\n`);
  s = outsideSegments(s, (plain) =>
    plain
      // one known command alone between dollars is a sign, not a formula
      .replace(/\$\s*\\([A-Za-z]+)\s*\$/g, (all, name: string) => (name in MATH_SYMBOLS ? MATH_SYMBOLS[name] : all))
      // a dollar pair across lines is never meant as inline math
      .replace(/\$([^$]*\n[^$]*)\$/g, (_all, inner: string) => replaceCommands(inner))
      .replace(/\[\[([^\]\n]+)\](?!\])/g, '[[$1]]')
      .replace(/\[\[([^\]|\n]+)(?:\|([^\]\n]+))?\]\]/g, (_all, page: string, label?: string) => `[${(label ?? page).trim()}](wikilink:${encodeURIComponent(page.trim())})`),
  );
  return s;
}
