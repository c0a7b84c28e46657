import { describe, expect, it } from 'vitest';
import { createSimulationWorkerClient } from './simulation-worker';
import { calcClueRelations, handleWorkerRequest, keywordsOf, packClues, similarity, unpackClues } from './worker-calc';

/** The plain form of the relations: every pair compared, every related one kept, a stable sort, the first 50. */
function everyPair(clues: Array<{ id: string; content: string }>): Array<[string, string, number]> {
  const keys = clues.map((c) => keywordsOf(c.content));
  const pairs: Array<[string, string, number]> = [];
  for (let i = 0; i < clues.length; i++)
    for (let j = i + 1; j < clues.length; j++) {
      const s = similarity(keys[i], keys[j]);
      if (s > 0.3) pairs.push([clues[i].id, clues[j].id, s]);
    }
  return pairs.sort((x, y) => y[2] - x[2]).slice(0, 50);
}

const WORDS = ['城门', '夜袭', '密信', '火光', '粮仓', '更鼓', '旧案', '刀锋'];

/** A seeded board: few distinct keywords, so most pairs tie and the order among equals decides the answer. */
function board(n: number, seed: number): Array<{ id: string; content: string }> {
  let x = seed;
  const next = () => (x = (x * 1103515245 + 12345) % 2147483648);
  return Array.from({ length: n }, (_, i) => {
    const parts = Array.from({ length: next() % 5 }, () => WORDS[next() % WORDS.length]);
    return { id: `c${i}`, content: parts.join(next() % 2 ? '，' : '的') };
  });
}

describe('keywords of a clue', () => {
  // The plain form: split on runs of separators, keep the pieces of two characters or more, once each.
  const plain = (text: string) => [...new Set(text.split(/[，。？！、的了是在有和与等\s,.!?;:]+/u).filter((p) => Array.from(p).length >= 2))];
  const many = Array.from({ length: 60 }, (_, i) => `第${i % 25}件`).join('，');
  it.each([
    ['marks, particles and every kind of white space', '林砚潜入粮仓，烧毁军粮。他 走了和与\u3000夜袭\u00a0城门\ufeff密信\u2028火光\t更鼓'],
    ['pieces of one, two and three characters at both ends', '甲，乙丙，丁戊己的庚'],
    ['a surrogate pair is one character, two are two', '𠀀，𠀀𠀁，𠀀甲，\ud83d乙，\ude00\ud83d，😀'],
    ['repeated pieces kept once, in order of first appearance', '城门，夜袭，城门的密信，夜袭'],
    ['more pieces than are looked through one by one', many],
    ['only separators', '，。的 了'],
    ['empty', ''],
  ])('%s', (_, text) => {
    expect(keywordsOf(text)).toEqual(plain(text));
  });
});

describe('clue relations', () => {
  it.each([
    ['a small board, fewer than 50 related pairs', 12, 3],
    ['a tied board of 120 clues', 120, 7],
    ['a board of 400 clues, some without keywords', 400, 11],
  ])('%s gives what comparing every pair gives', (_name, n, seed) => {
    const clues = board(n, seed);
    expect(calcClueRelations(clues).pairs).toEqual(everyPair(clues));
  });

  it('keeps the earliest of equal pairs when a better one arrives late', () => {
    const same = Array.from({ length: 11 }, (_, i) => ({ id: `s${i}`, content: `城门，夜袭，独${i}号` }));
    const late = [{ id: 'x', content: '刀锋，旧案' }, { id: 'y', content: '刀锋，旧案' }];
    const { pairs } = calcClueRelations([...same, ...late]);
    expect(pairs[0]).toEqual(['x', 'y', 1]);
    expect(pairs.slice(1, 3)).toEqual([
      ['s0', 's1', 2 / 3],
      ['s0', 's2', 2 / 3],
    ]);
    expect(pairs).toHaveLength(50);
    expect(pairs[49]).toEqual(everyPair([...same, ...late])[49]);
  });
});

describe('clues crossing to the worker', () => {
  const clues = [
    { id: 'a', content: '林砚潜入粮仓，烧毁军粮' },
    { id: '', content: '' },
    { id: 'c\u0000d', content: '粮仓起火\u0001，林砚趁乱逃走' },
  ];

  it('come back as they went', () => {
    expect(unpackClues(packClues(clues))).toEqual(clues);
    expect(unpackClues(packClues([]))).toEqual([]);
  });

  it.each([
    ['nothing', undefined],
    ['ends of another kind', { ...packClues(clues), idEnds: [4, 4, 8] }],
    ['ends past the text', { ...packClues(clues), contentEnds: Int32Array.from([5, 5, 99]) }],
    ['ends going back', { ...packClues(clues), idEnds: Int32Array.from([1, 0, 4]) }],
    ['fewer content ends than ids', { ...packClues(clues), contentEnds: Int32Array.from([11]) }],
  ])('a packing with %s answers no clues', (_name, packed) => {
    expect(unpackClues(packed)).toEqual([]);
  });

  it('are posted packed and answered as in place', async () => {
    const posted: unknown[] = [];
    const worker = {
      onmessage: null as ((ev: MessageEvent) => void) | null,
      onerror: null,
      terminate() {},
      postMessage(message: unknown) {
        // Through a structured clone, as a real worker receives it.
        const copy = structuredClone(message);
        posted.push(copy);
        const reply = handleWorkerRequest(copy as never);
        queueMicrotask(() => worker.onmessage?.({ data: structuredClone(reply) } as MessageEvent));
      },
    };
    const client = createSimulationWorkerClient(() => worker);
    const many = board(60, 5);
    expect(await client.calcClueRelations(many)).toEqual(calcClueRelations(many));
    const payload = (posted[0] as { payload: Record<string, unknown> }).payload;
    expect(Object.keys(payload)).toEqual(['packed']);
  });
});
