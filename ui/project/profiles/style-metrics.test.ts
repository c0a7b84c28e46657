import { afterEach, describe, expect, it } from 'vitest';
import {
  computeStyleMetrics,
  configureStyleSegmenter,
  formatStyleMetricsForPrompt,
  formatStyleMetricsTable,
  mergeStyleMetrics,
  resetStyleSegmenter,
  roundTo,
  splitStyleSentences,
  STYLE_STOPWORDS,
  type WordSegmenterLike,
} from './style-metrics';

/** A dictionary segmenter: longest known word first, else one character; punctuation is not word-like. */
function dictionarySegmenter(words: string[]): WordSegmenterLike {
  const known = [...words].sort((a, b) => b.length - a.length);
  return {
    *segment(text: string) {
      let i = 0;
      while (i < text.length) {
        const word = known.find((w) => text.startsWith(w, i));
        if (word) {
          yield { segment: word, isWordLike: true };
          i += word.length;
          continue;
        }
        const latin = /^[A-Za-z]+/.exec(text.slice(i));
        if (latin) {
          yield { segment: latin[0], isWordLike: true };
          i += latin[0].length;
          continue;
        }
        const ch = text[i];
        yield { segment: ch, isWordLike: /[\p{L}\p{N}]/u.test(ch) };
        i += 1;
      }
    },
  };
}

const WORDS = ['没有', '回头', '只是', '栏杆', '香烟', '夜色'];

afterEach(() => resetStyleSegmenter());

describe('punctuation and segmentation', () => {
  it.each([
    ['……', 'ellipsis', 1],
    ['………', 'ellipsis', 2],
    ['......', 'ellipsis', 1],
    ['..', 'ellipsis', 0],
    ['———', 'dash', 2],
    ['——', 'dash', 1],
    ['“他”「她」『它』"x"', 'quote', 8],
    ['好！好!', 'exclamation', 2],
    ['甲，乙,丙、丁', 'comma', 3],
    ['甲；乙;', 'semicolon', 2],
    ['甲：乙:', 'colon', 2],
  ] as const)('%s counts %s %i', (text, key, expected) => {
    configureStyleSegmenter(null);
    expect(computeStyleMetrics([text]).counts.punctuation[key]).toBe(expected);
  });

  it('keeps a closing quote with its sentence and counts the line as a dialogue paragraph', () => {
    configureStyleSegmenter(null);
    expect(splitStyleSentences('他说：“走。”')).toEqual(['他说：“走。”']);
    const m = computeStyleMetrics(['他说：“走。”']);
    expect(m.counts).toMatchObject({ sentences: 1, paragraphs: 1, dialogueParagraphs: 1, oneSentenceParagraphs: 1 });
  });

  it.each([
    ['一。二！三？', ['一。', '二！', '三？']],
    ['等等……好吧。', ['等等……', '好吧。']],
    ['他问：“真的？！”然后走了', ['他问：“真的？！”', '然后走了']],
    ['（完。）下一句', ['（完。）', '下一句']],
    ['没有句号', ['没有句号']],
    ['  。  ', ['。']],
    ['', []],
  ])('splits %j', (text, expected) => {
    expect(splitStyleSentences(text)).toEqual(expected);
  });

  it('counts ASCII ! and ? without ending a sentence there', () => {
    configureStyleSegmenter(null);
    const m = computeStyleMetrics(['Wait! Are you sure about this?']);
    expect(m.counts.sentences).toBe(1);
    expect(m.counts.punctuation.exclamation).toBe(1);
    expect(m.counts.punctuation.question).toBe(1);
    expect(m.counts.latinChars).toBe(23);
  });

  it('divides paragraphs at line breaks, CRLF included, and measures them trimmed', () => {
    configureStyleSegmenter(null);
    const long = '长'.repeat(200);
    const m = computeStyleMetrics([`第一段。\r\n\r\n  ${long}  \n第三段。第三段二。`]);
    expect(m.counts).toMatchObject({ paragraphs: 3, longParagraphs: 1, oneSentenceParagraphs: 2, sentences: 4, longSentences: 1 });
  });
});

describe('tokens', () => {
  it('approximates words with adjacent Han pairs across punctuation when no segmenter exists', () => {
    configureStyleSegmenter(null);
    const m = computeStyleMetrics(['回头，只是']);
    expect(m.segmenterAvailable).toBe(false);
    // 只是 is a stopword: counted as a pair and an opener candidate, never as a word.
    expect(m.topWords.map((t) => t.word)).toEqual(['回头', '头只']);
    expect(m.topSentenceOpeners).toEqual([{ word: '回头', count: 1 }]);
    expect(m.topBigrams.map((t) => t.word).sort()).toEqual(['回头头只', '头只只是'].sort());
  });

  it('puts Latin words first, lower-cased, in approximate mode', () => {
    configureStyleSegmenter(null);
    const m = computeStyleMetrics(["他说 Don't 走"]);
    expect(m.topSentenceOpeners[0].word).toBe("don't");
  });

  it('uses the segmenter when its probe finds words, and falls back when it finds too few', () => {
    configureStyleSegmenter(() => dictionarySegmenter(WORDS));
    const m = computeStyleMetrics(['他没有回头，只是把香烟按在栏杆上。']);
    expect(m.segmenterAvailable).toBe(true);
    expect(m.topWords.map((t) => t.word)).toEqual(['回头', '栏杆', '香烟']);
    expect(m.topSentenceOpeners[0].word).toBe('他');

    configureStyleSegmenter(() => ({ segment: () => [{ segment: '他没有回头，只是把烟按在栏杆上', isWordLike: true }] }));
    expect(computeStyleMetrics(['回头，只是']).segmenterAvailable).toBe(false);
  });

  it('probes the segmenter once and reuses it', () => {
    let created = 0;
    configureStyleSegmenter(() => {
      created++;
      return dictionarySegmenter(WORDS);
    });
    computeStyleMetrics(['夜色。']);
    computeStyleMetrics(['夜色。', '回头。']);
    expect(created).toBe(1);
  });

  it('treats a throwing segmenter as missing', () => {
    configureStyleSegmenter(() => {
      throw new Error('no ICU');
    });
    expect(computeStyleMetrics(['回头。']).segmenterAvailable).toBe(false);
  });

  it('orders equal counts by the term and gives identical lists on every run', () => {
    configureStyleSegmenter(null);
    const text = '乙丙。甲乙。丁甲。丙丁。';
    const first = computeStyleMetrics([text]);
    const second = computeStyleMetrics([text]);
    expect(first.topWords).toEqual(second.topWords);
    expect(first.topWords.map((t) => t.word)).toEqual(['丁甲', '丙丁', '乙丙', '甲乙']);
  });

  it('keeps at most 40 words, 25 pairs and 20 openers, most frequent first', () => {
    configureStyleSegmenter(null);
    const han = (i: number) => String.fromCharCode(0x4e00 + 2 * i) + String.fromCharCode(0x4e01 + 2 * i);
    const lines = Array.from({ length: 60 }, (_, i) => `${han(i)}。`.repeat(i + 1));
    const m = computeStyleMetrics([lines.join('\n')]);
    expect(m.topWords).toHaveLength(40);
    expect(m.topSentenceOpeners).toHaveLength(20);
    expect(m.topWords[0]).toEqual({ word: han(59), count: 60 });
    expect(m.topBigrams.length).toBeLessThanOrEqual(25);
  });
});

describe('one segmenter pass per chapter', () => {
  /** Counts the texts handed to the segmenter, after the probe. */
  function countingSegmenter() {
    const inner = dictionarySegmenter(WORDS);
    const texts: string[] = [];
    return { texts, segmenter: { segment: (text: string) => (texts.push(text), inner.segment(text)) } };
  }

  /** The plain form: every sentence segmented on its own, its words counted. */
  function perSentenceWords(chapters: string[]) {
    const seg = dictionarySegmenter(WORDS);
    const words = new Map<string, number>();
    const openers = new Map<string, number>();
    const pairs = new Map<string, number>();
    const bump = (m: Map<string, number>, k: string) => m.set(k, (m.get(k) ?? 0) + 1);
    for (const chapter of chapters)
      for (const line of chapter.split(/\r?\n/))
        for (const sentence of splitStyleSentences(line.trim())) {
          const tokens = [...seg.segment(sentence)].filter((p) => p.isWordLike).map((p) => (/^[A-Za-z]/.test(p.segment) ? p.segment.toLowerCase() : p.segment));
          if (tokens[0]) bump(openers, tokens[0]);
          tokens.forEach((t, i) => {
            if (t.length >= 2 && !STYLE_STOPWORDS.has(t)) bump(words, t);
            if (i + 1 < tokens.length) bump(pairs, t + tokens[i + 1]);
          });
        }
    return { words, openers, pairs };
  }

  it.each([
    ['sentences and paragraphs', ['夜色。他没有回头！\n  只是把香烟按在栏杆上……\r\n“回头。”夜色'], 1],
    ['white space between sentences and a Latin word', ['Lin 回头。  \t夜色 Yan。\n\n\n栏杆？', '  ', '香烟没有没有。'], 2],
  ])('%s: each chapter is segmented once and counted as sentence by sentence', (_name, chapters, passes) => {
    const counting = countingSegmenter();
    configureStyleSegmenter(() => counting.segmenter);
    const m = computeStyleMetrics(chapters);
    expect(m.segmenterAvailable).toBe(true);
    // The probe, then one text per chapter that holds text.
    expect(counting.texts.length - 1).toBe(passes);
    const plain = perSentenceWords(chapters);
    const asMap = (list: { word: string; count: number }[]) => new Map(list.map((t) => [t.word, t.count]));
    expect(asMap(m.topWords)).toEqual(plain.words);
    expect(asMap(m.topSentenceOpeners)).toEqual(plain.openers);
    expect(asMap(m.topBigrams)).toEqual(plain.pairs);
    expect(m.counts.sentences).toBe(chapters.flatMap((c) => c.split(/\r?\n/).flatMap((l) => splitStyleSentences(l.trim()))).length);
  });

  it('counts pairs whose words join to the same text as one pair', () => {
    configureStyleSegmenter(() => dictionarySegmenter(['甲乙', '乙丙']));
    // 甲 + 乙丙 and 甲乙 + 丙.
    expect(computeStyleMetrics(['甲 乙丙。甲乙丙。']).topBigrams).toEqual([{ word: '甲乙丙', count: 2 }]);
  });
});

describe('empty input and rounding', () => {
  it.each([[[]], [['', '  \n ']]])('gives zeros, empty lists and the approximation note for %j', (input) => {
    const m = computeStyleMetrics(input as string[]);
    expect(m.counts.chapters).toBe(0);
    expect(Object.values(m.derived).filter((v) => typeof v === 'number')).toEqual(Array(9).fill(0));
    expect(Object.values(m.derived.punctuationPerThousand)).toEqual(Array(8).fill(0));
    expect(m.segmenterAvailable).toBe(false);
    const text = formatStyleMetricsForPrompt(m);
    expect(text.match(/（无）/g)).toHaveLength(3);
    expect(text.endsWith('请只用作参考，不要把它当成精确词表。')).toBe(true);
  });

  it.each([
    [1.005, 2, 1],
    [1.015, 2, 1.01],
    [0.125, 2, 0.13],
    [2 / 3, 4, 0.6667],
    [5.5, 0, 6],
  ])('rounds %d to %i decimals as %d', (value, decimals, expected) => {
    expect(roundTo(value, decimals)).toBe(expected);
  });
});

describe('merge', () => {
  it('returns a single record unchanged and an empty one for nothing', () => {
    configureStyleSegmenter(null);
    const one = computeStyleMetrics(['他没有回头，只是把烟按在栏杆上。'.repeat(30)]);
    expect(mergeStyleMetrics([undefined, one, null])).toBe(one);
    expect(mergeStyleMetrics([])).toEqual(computeStyleMetrics([]));
  });

  it('sums counters and term counts and recomputes the ratios', () => {
    configureStyleSegmenter(null);
    const a = computeStyleMetrics(['回头。回头！']);
    const b = computeStyleMetrics(['回头，走吧……']);
    const merged = mergeStyleMetrics([a, b]);
    expect(merged.counts.chapters).toBe(2);
    expect(merged.counts.sentences).toBe(a.counts.sentences + b.counts.sentences);
    expect(merged.counts.punctuation.ellipsis).toBe(1);
    expect(merged.topWords[0]).toEqual({ word: '回头', count: 3 });
    expect(merged.derived.avgSentenceChars).toBe(roundTo(merged.counts.sentenceCharTotal / merged.counts.sentences, 2));
    expect(merged.segmenterAvailable).toBe(false);
  });
});

describe('printouts', () => {
  const fixture = ['他说：“走。”\n回头！'];

  it('prints the prompt block', () => {
    configureStyleSegmenter(null);
    expect(formatStyleMetricsForPrompt(computeStyleMetrics(fixture))).toBe(
      [
        '样本规模：1 章 / 11 字 / 2 句 / 2 段',
        '平均句长：5 字',
        '短句（≤15字）占比：100.0%',
        '长句（≥50字）占比：0.0%',
        '平均段落：5.5 字 / 1 句',
        '一句一段占比：100.0%',
        '长段（≥200字）占比：0.0%',
        '含引号对白段落占比：50.0%',
        '标点每千字频次：破折号 0、省略号 0、引号 181.82、感叹号 90.91、问号 0、逗号 0、分号 0、冒号 90.91',
        '拉丁字符占比：0.0%',
        '高频实词：他说(1)、回头(1)、说走(1)',
        '高频二元搭配：他说说走(1)',
        '高频句首词：他说(1)、回头(1)',
        '注意：本次运行环境缺少中文分词能力，上面的词频表来自相邻汉字二元窗口，属近似结果，请只用作参考，不要把它当成精确词表。',
      ].join('\n'),
    );
  });

  it('prints the table', () => {
    configureStyleSegmenter(null);
    expect(formatStyleMetricsTable(computeStyleMetrics(fixture))).toBe(
      [
        '| 指标 | 数值 |',
        '| - | - |',
        '| 样本章数 | 1 |',
        '| 样本字数 | 11 |',
        '| 平均句长 | 5 字 |',
        '| 短句占比（≤15字） | 100.0% |',
        '| 长句占比（≥50字） | 0.0% |',
        '| 平均段落字数 | 5.5 字 |',
        '| 平均每段句数 | 1 句 |',
        '| 一句一段占比 | 100.0% |',
        '| 长段占比（≥200字） | 0.0% |',
        '| 含对白段落占比 | 50.0% |',
        '| 破折号（每千字） | 0 |',
        '| 省略号（每千字） | 0 |',
        '| 感叹号（每千字） | 90.91 |',
        '| 问号（每千字） | 0 |',
        '| 逗号（每千字） | 0 |',
        '| 分号（每千字） | 0 |',
        '| 拉丁字符占比 | 0.0% |',
        '',
        '**高频实词**：他说(1)、回头(1)、说走(1)',
        '',
        '**高频二元搭配**：他说说走(1)',
        '',
        '**高频句首词**：他说(1)、回头(1)',
        '',
        '> 本次运行环境缺少中文分词能力，词频表为相邻汉字二元窗口的近似结果。',
      ].join('\n'),
    );
  });

  it('leaves the note out when the segmenter worked', () => {
    configureStyleSegmenter(() => dictionarySegmenter(WORDS));
    const m = computeStyleMetrics(fixture);
    expect(formatStyleMetricsForPrompt(m)).not.toContain('注意：');
    expect(formatStyleMetricsTable(m)).not.toContain('> 本次');
  });
});
