// The chapter workflow's hot pure steps, each beside a peer doing the plainest form of its work in
// the same run: the repetition stop over a 20,000-character draft streamed one character at a time
// (against rescanning the whole text after each token, the straightforward way), the execution
// summary of an 1,800-character plan (against one pass splitting, trimming and matching its lines),
// and the acceptance rule on two 20,000-character texts (against stripping both of white space and
// comparing them).
import { repairRejection } from '../ui/writing/chapter-workflow/audits';
import { buildPlanExecutionSummary } from '../ui/writing/chapter-workflow/plan-summary';
import { RepetitionGuard, rescanRunawayRepetition } from '../ui/writing/chapter-workflow/repetition';
import { median } from './bench-kit';
import { sized } from './figure.mjs';

const LINES = [
  '夜色沉沉，城头的风吹过旧旗，远处传来更鼓声。',
  '他没有回头，只是把刀按在栏杆上。',
  '“走吧。”她说，“天亮之前必须出城！”',
  '谁也没想到，那封信竟然是真的？',
  '街口的灯笼一盏一盏熄了，像有人在数着时辰。',
];

/** A draft without loops: sentences drawn from a seeded mix, numbered so no 120-character tail repeats. */
function draft(chars: number, seed = 7): string {
  let text = '';
  let s = seed;
  for (let i = 0; text.length < chars; i++) {
    s = (s * 1103515245 + 12345) % 2147483648;
    text += `${LINES[s % LINES.length]}（${i}）${s % 4 === 0 ? '\n\n' : ''}`;
  }
  return text.slice(0, chars);
}

function time(fn: () => void, runs: number): number {
  const out: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    fn();
    out.push(performance.now() - t0);
  }
  return median(out);
}

/**
 * Two sides of a few microseconds each: both warmed alike, then timed in turns, each sample a batch
 * of calls (one call is near the timer's grain and the first calls run before the compiler has
 * settled), the median of the samples per call.
 */
function timeInTurns(ours: () => void, peer: () => void, samples: number, batch: number): [number, number] {
  for (let i = 0; i < batch * 4; i++) {
    ours();
    peer();
  }
  const a: number[] = [];
  const b: number[] = [];
  for (let s = 0; s < samples; s++) {
    const first = s % 2 === 0 ? ours : peer;
    const second = first === ours ? peer : ours;
    for (const fn of [first, second]) {
      const t0 = performance.now();
      for (let i = 0; i < batch; i++) fn();
      (fn === ours ? a : b).push((performance.now() - t0) / batch);
    }
  }
  return [median(a), median(b)];
}

export function run() {
  const length = sized(20_000, 2_000);
  const text = draft(length);
  const streamed = time(() => {
    const guard = new RepetitionGuard();
    for (let i = 0; i < text.length; i++) if (guard.push(text[i]) !== null) throw new Error('unexpected stop');
  }, 5);
  // The peer rescans the whole text after every token, over the same draft.
  const rescan = time(() => {
    let acc = '';
    for (let i = 0; i < text.length; i++) {
      acc += text[i];
      if (rescanRunawayRepetition(acc) >= 0) throw new Error('unexpected stop');
    }
  }, 1);

  const plan = [
    '维度一：本章目标：林远潜入府衙，夺回被调包的密信，同时试探苏晴的立场。',
    '维度四：场景序列：S1 城门脱身；S2 客栈对峙；S3 夜探府衙；S4 密信被掉包',
    ...Array.from({ length: 60 }, (_, i) => `- 必须推进第${i + 1}条线索，不得提前揭露幕后之人，冲突要逐步升级。`),
    '维度七：结尾钩子：密信上的印章竟是林家旧印。',
  ]
    .join('\n')
    .slice(0, 1_800);
  const [summary, summaryPeer] = timeInTurns(
    () => {
      if (!buildPlanExecutionSummary(plan)) throw new Error('empty summary');
    },
    () => {
      const lines = plan
        .split(/\r?\n/)
        .map((l) => l.trim())
        .filter(Boolean);
      if (!lines.filter((l) => /必须|禁止|结尾/.test(l)).length) throw new Error('no key line');
    },
    sized(41, 5),
    sized(40, 4),
  );

  const before = draft(length, 11);
  const after = `${before.slice(0, length * 0.45)}林远停下脚步，回头看了一眼。${before.slice(length * 0.45)}`.slice(0, length);
  const acceptance = time(() => {
    if (repairRejection(before, after) !== null) throw new Error('unexpected rejection');
  }, 50);
  const acceptancePeer = time(() => {
    if (before.replace(/\s+/g, '') === after.replace(/\s+/g, '')) throw new Error('the texts compare equal');
  }, 50);
  return { chars: length, streamed, rescan, summary, summaryPeer, acceptance, acceptancePeer, planChars: plan.length };
}
