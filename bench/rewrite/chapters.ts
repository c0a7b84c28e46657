// Two long chapters for the comparison benchmarks: 6,000 lines of 50 characters (300,000 in all),
// the second with every tenth line rewritten at a spread of places, as a de-AI pass leaves them.
const PHRASES = ['雪落在长夜城的屋檐上', '林渊推开门看见那盏灯', '风从北边吹来带着旧日消息', '城中传来更鼓声声', '他把手按在刀柄上', '灯火一盏接一盏地熄了', '苏晴站在桥头没有回头', '远处的山影压着夜色'];
import { sized } from '../figure.mjs';

export const LINES = sized(6000, 600);
export const LINE_CHARS = 50;

/** A deterministic stream of numbers in [0, 1). */
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function line(n: number, next: () => number, mark: string): string {
  let text = `${mark}${n}：`;
  while (text.length < LINE_CHARS) text += PHRASES[Math.floor(next() * PHRASES.length)] + '，';
  return text.slice(0, LINE_CHARS - 1) + '。';
}

export function longChapters(): { before: string; after: string; changed: number } {
  const next = random(20240611);
  const old = Array.from({ length: LINES }, (_, n) => line(n, next, '第'));
  const now = [...old];
  // One line in ten is rewritten; the choice is spread over the whole chapter.
  const picked = new Set<number>();
  while (picked.size < LINES / 10) picked.add(Math.floor(next() * LINES));
  for (const n of picked) now[n] = line(n, next, '改');
  return { before: old.join('\n'), after: now.join('\n'), changed: picked.size };
}
