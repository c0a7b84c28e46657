// Style metrics over a generated novel of 1,000 chapters (2,000,000 characters), against a bare word
// pass of the platform segmenter over the same chapters in the same run.
import { computeStyleMetrics, resetStyleSegmenter } from '../ui/project/profiles/style-metrics';
import { median } from './bench-kit';
import { sized } from './figure.mjs';

const LINES = [
  '夜色沉沉，城头的风吹过旧旗，远处传来更鼓声。',
  '他没有回头，只是把烟按在栏杆上。',
  '“走吧。”她说，“天亮之前必须出城！”',
  '……谁也没想到，那封信竟然是真的？',
  '街口的灯笼一盏一盏熄了——像有人在数着时辰。',
  'Lin Yan 把地图摊开：北门、西市、旧仓库；三处都要去。',
];

function novel(): string[] {
  const chapters: string[] = [];
  let seed = 7;
  for (let c = 0; c < sized(1000, 50); c++) {
    let text = `第${c + 1}章\n`;
    while (text.length < 2000) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      text += LINES[seed % LINES.length] + (seed % 3 === 0 ? '\n' : '');
    }
    chapters.push(text.slice(0, 2000));
  }
  return chapters;
}

export function run(): { metrics: number; peer: number; ratio: number; chars: number; segmented: boolean } {
  const chapters = novel();
  const Segmenter = (Intl as unknown as { Segmenter: new (l: string, o: { granularity: string }) => { segment(t: string): Iterable<{ isWordLike?: boolean }> } }).Segmenter;
  resetStyleSegmenter();
  const metrics: number[] = [];
  const peer: number[] = [];
  let segmented = false;
  const peerPass = () => {
    const segmenter = new Segmenter('zh-CN', { granularity: 'word' });
    let words = 0;
    for (const chapter of chapters) for (const part of segmenter.segment(chapter)) if (part.isWordLike) words++;
    if (words === 0) throw new Error('segmenter found no words');
  };
  // The sides take turns going first, so that neither always runs on the other's garbage or after
  // the same pause; the median of the rounds of each.
  for (let round = 0; round < sized(7, 2); round++) {
    for (const side of round % 2 === 0 ? ['peer', 'ours'] : ['ours', 'peer']) {
      const t = performance.now();
      if (side === 'peer') peerPass();
      else segmented = computeStyleMetrics(chapters).segmenterAvailable;
      (side === 'peer' ? peer : metrics).push(performance.now() - t);
    }
  }
  const m = median(metrics);
  const p = median(peer);
  return { metrics: m, peer: p, ratio: m / p, chars: chapters.reduce((n, c) => n + c.length, 0), segmented };
}
