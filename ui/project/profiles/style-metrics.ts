// Deterministic prose statistics of a writer's chapters: sentence and paragraph lengths, dialogue
// share, punctuation, Latin share and the most frequent words, pairs and sentence openers. A model
// later interprets these numbers instead of estimating them, so the same text must always give the
// same record: ties are broken in plain code-unit order, which every engine agrees on.

export interface StyleTermCount {
  word: string;
  count: number;
}

export interface StylePunctuationCounts {
  dash: number;
  ellipsis: number;
  quote: number;
  exclamation: number;
  question: number;
  comma: number;
  semicolon: number;
  colon: number;
}

export interface StyleMetricCounts {
  chapters: number;
  chars: number;
  latinChars: number;
  sentences: number;
  shortSentences: number;
  longSentences: number;
  sentenceCharTotal: number;
  paragraphs: number;
  oneSentenceParagraphs: number;
  longParagraphs: number;
  dialogueParagraphs: number;
  punctuation: StylePunctuationCounts;
}

export interface StyleDerivedMetrics {
  avgSentenceChars: number;
  shortSentenceRatio: number;
  longSentenceRatio: number;
  avgParagraphChars: number;
  avgParagraphSentences: number;
  oneSentenceParagraphRatio: number;
  longParagraphRatio: number;
  dialogueParagraphRatio: number;
  punctuationPerThousand: StylePunctuationCounts;
  latinCharRatio: number;
}

export interface StyleMetrics {
  schemaVersion: 1;
  segmenterAvailable: boolean;
  counts: StyleMetricCounts;
  derived: StyleDerivedMetrics;
  topWords: StyleTermCount[];
  topBigrams: StyleTermCount[];
  topSentenceOpeners: StyleTermCount[];
}

export const PUNCTUATION_KEYS = ['dash', 'ellipsis', 'quote', 'exclamation', 'question', 'comma', 'semicolon', 'colon'] as const;

const COUNT_KEYS = [
  'chapters',
  'chars',
  'latinChars',
  'sentences',
  'shortSentences',
  'longSentences',
  'sentenceCharTotal',
  'paragraphs',
  'oneSentenceParagraphs',
  'longParagraphs',
  'dialogueParagraphs',
] as const;

export const STYLE_STOPWORDS: ReadonlySet<string> = new Set([
  '自己', '什么', '怎么', '这样', '那样', '已经', '可以', '可能', '但是', '因为', '所以', '如果', '虽然', '然后',
  '现在', '时候', '起来', '出来', '过去', '一个', '一些', '没有', '就是', '还是', '这个', '那个', '我们', '你们',
  '他们', '她们', '于是', '不过', '只是', '而且', '以后', '以前', '一下', '一样', '这些', '那些', '而是', '不是',
  '有些', '非常', '十分', 'particularly', 'however',
]);

const TOP_WORDS = 40;
const TOP_BIGRAMS = 25;
const TOP_OPENERS = 20;
const SHORT_SENTENCE = 15;
const LONG_SENTENCE = 50;
const LONG_PARAGRAPH = 200;
// A pair's key: the first word's number times this, plus the second's. Exact in a double while
// there are fewer distinct words than this (a text would need tens of millions of characters).
const PAIR_KEY = 2 ** 26;

// --- word segmenter ----------------------------------------------------------------------------

/** The segments of one text in order, each following the last without a gap (as Intl.Segmenter gives them). */
export interface WordSegmenterLike {
  segment(text: string): Iterable<{ segment: string; isWordLike?: boolean }>;
}

const PROBE_SENTENCE = '他没有回头，只是把烟按在栏杆上';

function createPlatformSegmenter(): WordSegmenterLike {
  const Segmenter = (Intl as unknown as { Segmenter?: new (locale: string, options: { granularity: string }) => WordSegmenterLike }).Segmenter;
  if (!Segmenter) throw new Error('no segmenter');
  return new Segmenter('zh-CN', { granularity: 'word' });
}

let segmenterFactory: () => WordSegmenterLike = createPlatformSegmenter;
let probed: { segmenter: WordSegmenterLike | null } | null = null;

/** Replaces the segmenter source (null: none at all) and forgets the cached probe. */
export function configureStyleSegmenter(factory: (() => WordSegmenterLike) | null): void {
  segmenterFactory =
    factory ??
    (() => {
      throw new Error('no segmenter');
    });
  probed = null;
}

/** Restores the platform segmenter; the probe runs again on next use. */
export function resetStyleSegmenter(): void {
  segmenterFactory = createPlatformSegmenter;
  probed = null;
}

function activeSegmenter(): WordSegmenterLike | null {
  if (probed) return probed.segmenter;
  let segmenter: WordSegmenterLike | null = null;
  try {
    const candidate = segmenterFactory();
    let words = 0;
    for (const part of candidate.segment(PROBE_SENTENCE)) if (part.isWordLike) words += 1;
    if (words >= 3) segmenter = candidate;
  } catch {
    // A missing or failing segmenter is the documented approximate mode, not an error.
    segmenter = null;
  }
  probed = { segmenter };
  return segmenter;
}

// --- segmentation ------------------------------------------------------------------------------

const END_MARKS = '。！？…';
const CLOSING_MARKS = '"\'”』」）)';

export function splitStyleSentences(text: string): string[] {
  const out: string[] = [];
  const source = text ?? '';
  let start = 0;
  let i = 0;
  const n = source.length;
  while (i < n) {
    if (END_MARKS.includes(source[i])) {
      let j = i + 1;
      while (j < n && END_MARKS.includes(source[j])) j++;
      if (j < n && CLOSING_MARKS.includes(source[j])) j++;
      const piece = source.slice(start, j).trim();
      if (piece) out.push(piece);
      start = j;
      i = j;
    } else {
      i++;
    }
  }
  const rest = source.slice(start).trim();
  if (rest) out.push(rest);
  return out;
}

// The characters String.prototype.trim removes, which /\s/ matches exactly.
const TRIMMED = /\s/;

function isTrimmed(text: string, i: number): boolean {
  const code = text.charCodeAt(i);
  return code === 32 || (code >= 9 && code <= 13) || (code > 127 && TRIMMED.test(text[i]));
}

/**
 * The sentences of `text[from, to)` as [start, end) pairs in `text`'s own positions, appended to
 * `into`: the same pieces, trimmed alike, as splitStyleSentences gives for that slice.
 */
function sentenceRanges(text: string, from: number, to: number, into: number[]): void {
  let start = from;
  let i = from;
  const push = (a: number, b: number) => {
    while (a < b && isTrimmed(text, a)) a++;
    while (b > a && isTrimmed(text, b - 1)) b--;
    if (a < b) into.push(a, b);
  };
  while (i < to) {
    if (END_MARKS.includes(text[i])) {
      let j = i + 1;
      while (j < to && END_MARKS.includes(text[j])) j++;
      if (j < to && CLOSING_MARKS.includes(text[j])) j++;
      push(start, j);
      start = j;
      i = j;
    } else {
      i++;
    }
  }
  push(start, to);
}

function isLatinLetter(code: number): boolean {
  return (code >= 65 && code <= 90) || (code >= 97 && code <= 122);
}

function isHan(code: number): boolean {
  return code >= 0x4e00 && code <= 0x9fff;
}

const LATIN_WORD = /[A-Za-z][A-Za-z'-]*/g;

function approximateTokens(sentence: string): string[] {
  const tokens: string[] = [];
  for (const match of sentence.matchAll(LATIN_WORD)) tokens.push(match[0].toLowerCase());
  let previous = '';
  for (let i = 0; i < sentence.length; i++) {
    const ch = sentence[i];
    if (!isHan(ch.charCodeAt(0))) continue;
    if (previous) tokens.push(previous + ch);
    previous = ch;
  }
  return tokens;
}

// --- counting ----------------------------------------------------------------------------------

function emptyPunctuation(): StylePunctuationCounts {
  return { dash: 0, ellipsis: 0, quote: 0, exclamation: 0, question: 0, comma: 0, semicolon: 0, colon: 0 };
}

function emptyCounts(): StyleMetricCounts {
  return {
    chapters: 0,
    chars: 0,
    latinChars: 0,
    sentences: 0,
    shortSentences: 0,
    longSentences: 0,
    sentenceCharTotal: 0,
    paragraphs: 0,
    oneSentenceParagraphs: 0,
    longParagraphs: 0,
    dialogueParagraphs: 0,
    punctuation: emptyPunctuation(),
  };
}

const DIALOGUE_QUOTES = '“”「」『』';
const QUOTES = '“”「」『』"';

/** Punctuation of one text, scanned once from the left without overlaps. */
function countPunctuation(text: string, into: StylePunctuationCounts): number {
  let latin = 0;
  const n = text.length;
  let i = 0;
  while (i < n) {
    const ch = text[i];
    const code = text.charCodeAt(i);
    if (isLatinLetter(code)) {
      latin++;
      i++;
      continue;
    }
    switch (ch) {
      case '—':
        into.dash++;
        i += text[i + 1] === '—' ? 2 : 1;
        continue;
      case '…':
        into.ellipsis++;
        i += text[i + 1] === '…' ? 2 : 1;
        continue;
      case '.': {
        let j = i;
        while (j < n && text[j] === '.') j++;
        if (j - i >= 3) into.ellipsis++;
        i = j;
        continue;
      }
      case '！':
      case '!':
        into.exclamation++;
        break;
      case '？':
      case '?':
        into.question++;
        break;
      case '，':
      case ',':
      case '、':
        into.comma++;
        break;
      case '；':
      case ';':
        into.semicolon++;
        break;
      case '：':
      case ':':
        into.colon++;
        break;
      default:
        if (QUOTES.includes(ch)) into.quote++;
    }
    i++;
  }
  return latin;
}

function hasDialogueQuote(text: string, from: number, to: number): boolean {
  for (let i = from; i < to; i++) if (DIALOGUE_QUOTES.includes(text[i])) return true;
  return false;
}

function bump(map: Map<string, number>, term: string, by = 1): void {
  map.set(term, (map.get(term) ?? 0) + by);
}

function compareCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function topTerms(map: Map<string, number>, limit: number): StyleTermCount[] {
  return [...map.entries()]
    .sort((a, b) => b[1] - a[1] || compareCodeUnits(a[0], b[0]))
    .slice(0, limit)
    .map(([word, count]) => ({ word, count }));
}

/** Rounds like fixed-point formatting: half up, judged on the exact double. */
export function roundTo(value: number, decimals: number): number {
  return Number(value.toFixed(decimals));
}

function ratio(numerator: number, divisor: number, decimals: number): number {
  return divisor === 0 ? 0 : roundTo(numerator / divisor, decimals);
}

function deriveMetrics(c: StyleMetricCounts): StyleDerivedMetrics {
  const perThousand = emptyPunctuation();
  for (const key of PUNCTUATION_KEYS) perThousand[key] = ratio(c.punctuation[key] * 1000, c.chars, 2);
  return {
    avgSentenceChars: ratio(c.sentenceCharTotal, c.sentences, 2),
    shortSentenceRatio: ratio(c.shortSentences, c.sentences, 4),
    longSentenceRatio: ratio(c.longSentences, c.sentences, 4),
    avgParagraphChars: ratio(c.chars, c.paragraphs, 2),
    avgParagraphSentences: ratio(c.sentences, c.paragraphs, 2),
    oneSentenceParagraphRatio: ratio(c.oneSentenceParagraphs, c.paragraphs, 4),
    longParagraphRatio: ratio(c.longParagraphs, c.paragraphs, 4),
    dialogueParagraphRatio: ratio(c.dialogueParagraphs, c.paragraphs, 4),
    punctuationPerThousand: perThousand,
    latinCharRatio: ratio(c.latinChars, c.chars, 4),
  };
}

export function computeStyleMetrics(chapters: readonly string[]): StyleMetrics {
  const counts = emptyCounts();
  // Each distinct word is numbered on first sight and counted by its number, a pair by the numbers
  // of its two words: one look-up by text per word of the novel instead of one per table, and no
  // joined pair text made per word. The texts are joined once per distinct pair at the end, so
  // pairs that join alike ("ab"+"c", "a"+"bc") count as one, as their text is one.
  const ids = new Map<string, number>();
  const terms: string[] = [];
  const termCounts: number[] = [];
  const openerCounts: number[] = [];
  const pairCounts = new Map<number, number>();
  const intern = (token: string): number => {
    let id = ids.get(token);
    if (id === undefined) {
      id = terms.length;
      ids.set(token, id);
      terms.push(token);
      termCounts.push(0);
      openerCounts.push(0);
    }
    return id;
  };
  const segmenter = chapters.some((c) => (c ?? '').trim()) ? activeSegmenter() : null;
  let segmented = true;

  for (const raw of chapters) {
    const chapter = (raw ?? '').trim();
    if (!chapter) continue;
    counts.chapters++;
    counts.chars += chapter.length;
    counts.latinChars += countPunctuation(chapter, counts.punctuation);

    // Sentence ranges of the whole chapter, paragraph by paragraph (a paragraph is a line).
    const ranges: number[] = [];
    for (let lineStart = 0; lineStart <= chapter.length; ) {
      let lineEnd = chapter.indexOf('\n', lineStart);
      if (lineEnd < 0) lineEnd = chapter.length;
      let ps = lineStart;
      let pe = lineEnd;
      lineStart = lineEnd + 1;
      while (ps < pe && isTrimmed(chapter, ps)) ps++;
      while (pe > ps && isTrimmed(chapter, pe - 1)) pe--;
      if (ps === pe) continue;
      counts.paragraphs++;
      if (pe - ps >= LONG_PARAGRAPH) counts.longParagraphs++;
      if (hasDialogueQuote(chapter, ps, pe)) counts.dialogueParagraphs++;
      const before = ranges.length;
      sentenceRanges(chapter, ps, pe, ranges);
      if (ranges.length - before <= 2) counts.oneSentenceParagraphs++;
    }
    for (let r = 0; r < ranges.length; r += 2) {
      const length = ranges[r + 1] - ranges[r];
      counts.sentences++;
      counts.sentenceCharTotal += length;
      if (length <= SHORT_SENTENCE) counts.shortSentences++;
      if (length >= LONG_SENTENCE) counts.longSentences++;
    }

    const take = (id: number, previous: number) => {
      if (previous < 0) openerCounts[id]++;
      else {
        const key = previous * PAIR_KEY + id;
        pairCounts.set(key, (pairCounts.get(key) ?? 0) + 1);
      }
      termCounts[id]++;
    };
    if (segmenter) {
      // One pass of the segmenter over the chapter: a pass per sentence cost more in setting the
      // segmenter up than in segmenting. Sentence ends are punctuation, where a word always ends,
      // so each word falls in the sentence it starts in and pairs never span two sentences.
      let r = 0;
      let previous = -1;
      let at = 0;
      for (const part of segmenter.segment(chapter)) {
        const start = at;
        at += part.segment.length;
        if (!part.isWordLike) continue;
        while (r < ranges.length && start >= ranges[r + 1]) {
          r += 2;
          previous = -1;
        }
        if (r >= ranges.length) break;
        if (start < ranges[r]) continue;
        const word = part.segment.trim();
        if (!word) continue;
        const token = isLatinLetter(word.charCodeAt(0)) ? word.toLowerCase() : word;
        const id = intern(token);
        take(id, previous);
        previous = id;
      }
    } else {
      segmented = false;
      for (let r = 0; r < ranges.length; r += 2) {
        const tokens = approximateTokens(chapter.slice(ranges[r], ranges[r + 1]));
        let previous = -1;
        for (const token of tokens) {
          const id = intern(token);
          take(id, previous);
          previous = id;
        }
      }
    }
  }

  const words = new Map<string, number>();
  const openers = new Map<string, number>();
  terms.forEach((term, id) => {
    if (term.length >= 2 && !STYLE_STOPWORDS.has(term)) words.set(term, termCounts[id]);
    if (openerCounts[id] > 0) openers.set(term, openerCounts[id]);
  });
  const bigrams = new Map<string, number>();
  for (const [key, count] of pairCounts) bump(bigrams, terms[Math.floor(key / PAIR_KEY)] + terms[key % PAIR_KEY], count);
  return {
    schemaVersion: 1,
    segmenterAvailable: segmented && counts.chapters > 0,
    counts,
    derived: deriveMetrics(counts),
    topWords: topTerms(words, TOP_WORDS),
    topBigrams: topTerms(bigrams, TOP_BIGRAMS),
    topSentenceOpeners: topTerms(openers, TOP_OPENERS),
  };
}

export function mergeStyleMetrics(list: ReadonlyArray<StyleMetrics | null | undefined>): StyleMetrics {
  const present = list.filter((m): m is StyleMetrics => !!m);
  if (present.length === 0) return computeStyleMetrics([]);
  if (present.length === 1) return present[0];
  const counts = emptyCounts();
  const words = new Map<string, number>();
  const bigrams = new Map<string, number>();
  const openers = new Map<string, number>();
  for (const m of present) {
    for (const key of COUNT_KEYS) counts[key] += m.counts?.[key] ?? 0;
    for (const key of PUNCTUATION_KEYS) counts.punctuation[key] += m.counts?.punctuation?.[key] ?? 0;
    for (const t of m.topWords ?? []) bump(words, t.word, t.count);
    for (const t of m.topBigrams ?? []) bump(bigrams, t.word, t.count);
    for (const t of m.topSentenceOpeners ?? []) bump(openers, t.word, t.count);
  }
  return {
    schemaVersion: 1,
    segmenterAvailable: present.every((m) => m.segmenterAvailable === true),
    counts,
    derived: deriveMetrics(counts),
    topWords: topTerms(words, TOP_WORDS),
    topBigrams: topTerms(bigrams, TOP_BIGRAMS),
    topSentenceOpeners: topTerms(openers, TOP_OPENERS),
  };
}

// --- printouts ---------------------------------------------------------------------------------

function percent(value: number): string {
  return `${(value * 100).toFixed(1)}%`;
}

function termList(terms: readonly StyleTermCount[], limit: number): string {
  const shown = terms.slice(0, limit);
  return shown.length ? shown.map((t) => `${t.word}(${t.count})`).join('、') : '（无）';
}

export function formatStyleMetricsForPrompt(metrics: StyleMetrics): string {
  const c = metrics.counts;
  const d = metrics.derived;
  const p = d.punctuationPerThousand;
  const lines = [
    `样本规模：${c.chapters} 章 / ${c.chars} 字 / ${c.sentences} 句 / ${c.paragraphs} 段`,
    `平均句长：${d.avgSentenceChars} 字`,
    `短句（≤15字）占比：${percent(d.shortSentenceRatio)}`,
    `长句（≥50字）占比：${percent(d.longSentenceRatio)}`,
    `平均段落：${d.avgParagraphChars} 字 / ${d.avgParagraphSentences} 句`,
    `一句一段占比：${percent(d.oneSentenceParagraphRatio)}`,
    `长段（≥200字）占比：${percent(d.longParagraphRatio)}`,
    `含引号对白段落占比：${percent(d.dialogueParagraphRatio)}`,
    `标点每千字频次：破折号 ${p.dash}、省略号 ${p.ellipsis}、引号 ${p.quote}、感叹号 ${p.exclamation}、问号 ${p.question}、逗号 ${p.comma}、分号 ${p.semicolon}、冒号 ${p.colon}`,
    `拉丁字符占比：${percent(d.latinCharRatio)}`,
    `高频实词：${termList(metrics.topWords, 30)}`,
    `高频二元搭配：${termList(metrics.topBigrams, 20)}`,
    `高频句首词：${termList(metrics.topSentenceOpeners, 15)}`,
  ];
  if (!metrics.segmenterAvailable) {
    lines.push('注意：本次运行环境缺少中文分词能力，上面的词频表来自相邻汉字二元窗口，属近似结果，请只用作参考，不要把它当成精确词表。');
  }
  return lines.join('\n');
}

export function formatStyleMetricsTable(metrics: StyleMetrics): string {
  const c = metrics.counts;
  const d = metrics.derived;
  const p = d.punctuationPerThousand;
  const rows: Array<[string, string | number]> = [
    ['样本章数', c.chapters],
    ['样本字数', c.chars],
    ['平均句长', `${d.avgSentenceChars} 字`],
    ['短句占比（≤15字）', percent(d.shortSentenceRatio)],
    ['长句占比（≥50字）', percent(d.longSentenceRatio)],
    ['平均段落字数', `${d.avgParagraphChars} 字`],
    ['平均每段句数', `${d.avgParagraphSentences} 句`],
    ['一句一段占比', percent(d.oneSentenceParagraphRatio)],
    ['长段占比（≥200字）', percent(d.longParagraphRatio)],
    ['含对白段落占比', percent(d.dialogueParagraphRatio)],
    ['破折号（每千字）', p.dash],
    ['省略号（每千字）', p.ellipsis],
    ['感叹号（每千字）', p.exclamation],
    ['问号（每千字）', p.question],
    ['逗号（每千字）', p.comma],
    ['分号（每千字）', p.semicolon],
    ['拉丁字符占比', percent(d.latinCharRatio)],
  ];
  const lines = ['| 指标 | 数值 |', '| - | - |', ...rows.map(([label, value]) => `| ${label} | ${value} |`)];
  lines.push('', `**高频实词**：${termList(metrics.topWords, 30)}`);
  lines.push('', `**高频二元搭配**：${termList(metrics.topBigrams, 20)}`);
  lines.push('', `**高频句首词**：${termList(metrics.topSentenceOpeners, 15)}`);
  if (!metrics.segmenterAvailable) lines.push('', '> 本次运行环境缺少中文分词能力，词频表为相邻汉字二元窗口的近似结果。');
  return lines.join('\n');
}
