// Runaway-repetition stop for streamed chapter text. A model that loops repeats one passage over
// and over; once the tail of the stream has appeared three times, the text is cut after its first
// appearance and the stream stopped. The test runs after every token of drafts of 20,000
// characters, so windows are indexed by a rolling hash as they arrive instead of rescanning.

export const REPETITION_STOP_REASON = '检测到模型重复输出，已自动停止重复内容。';
const TAIL = 120;
const MIN_LENGTH = 600;
const MIN_OCCURRENCES = 3;
const BASE = 0x01000193;

/** Whether a UTF-16 code unit is white space (the set `\s` matches). */
export const isSpace = (code: number) => code === 32 || (code >= 9 && code <= 13) || code === 0xa0 || code === 0x3000 || code === 0xfeff || code === 0x2028 || code === 0x2029 || (code >= 0x2000 && code <= 0x200a) || code === 0x1680 || code === 0x202f || code === 0x205f || code === 0x85;

function pow(base: number, n: number): number {
  let r = 1;
  for (let i = 0; i < n; i++) r = Math.imul(r, base) >>> 0;
  return r;
}
const TAIL_POWER = pow(BASE, TAIL);

function countNonOverlapping(starts: readonly number[]): number {
  let n = 0;
  let next = -1;
  for (const s of starts) {
    if (s < next) continue;
    n++;
    next = s + TAIL;
  }
  return n;
}

/** The repetition test over a whole text: where to cut it (in its own indices), or -1. */
export function findRunawayRepetition(text: string): number {
  const guard = new RepetitionGuard();
  guard.append(text);
  return guard.check();
}

export class RepetitionGuard {
  private text = '';
  private codes: number[] = [];
  /** For each compact character, the index just after it in the original text. */
  private ends: number[] = [];
  private prefix: number[] = [0];
  private windows = new Map<number, number[]>();

  get value(): string {
    return this.text;
  }

  /** Adds streamed text; no test is made until `check`. */
  append(token: string): void {
    const offset = this.text.length;
    this.text += token;
    for (let i = 0; i < token.length; i++) {
      const code = token.charCodeAt(i);
      if (isSpace(code)) continue;
      this.codes.push(code);
      this.ends.push(offset + i + 1);
      const n = this.codes.length;
      this.prefix.push((Math.imul(this.prefix[n - 1], BASE) + code) >>> 0);
      if (n >= TAIL) {
        const h = this.hashAt(n - TAIL);
        const list = this.windows.get(h);
        if (list) list.push(n - TAIL);
        else this.windows.set(h, [n - TAIL]);
      }
    }
  }

  /** Where the text must be cut after the latest token (an index into it), or -1 to go on. */
  check(): number {
    const n = this.codes.length;
    if (n < MIN_LENGTH) return -1;
    const tailStart = n - TAIL;
    const candidates = this.windows.get(this.hashAt(tailStart));
    if (!candidates || candidates.length < MIN_OCCURRENCES) return -1;
    const starts = candidates.filter((s) => this.sameWindow(s, tailStart));
    if (starts.length < MIN_OCCURRENCES || starts[0] >= tailStart) return -1;
    if (countNonOverlapping(starts) < MIN_OCCURRENCES) return -1;
    return this.ends[starts[0] + TAIL - 1];
  }

  /** `append` then `check`: the text up to the cut when the token made the stream loop, else null. */
  push(token: string): string | null {
    this.append(token);
    const cut = this.check();
    return cut < 0 ? null : this.text.slice(0, cut);
  }

  private hashAt(start: number): number {
    return (this.prefix[start + TAIL] - Math.imul(this.prefix[start], TAIL_POWER)) >>> 0;
  }

  private sameWindow(a: number, b: number): boolean {
    if (a === b) return true;
    for (let i = 0; i < TAIL; i++) if (this.codes[a + i] !== this.codes[b + i]) return false;
    return true;
  }
}

/** The same test by rescanning the whole text, kept as the reference the guard is measured against. */
export function rescanRunawayRepetition(text: string): number {
  const compact: string[] = [];
  const ends: number[] = [];
  for (let i = 0; i < text.length; i++) {
    if (isSpace(text.charCodeAt(i))) continue;
    compact.push(text[i]);
    ends.push(i + 1);
  }
  const c = compact.join('');
  if (c.length < MIN_LENGTH) return -1;
  const tail = c.slice(c.length - TAIL);
  const first = c.indexOf(tail);
  if (first < 0 || first >= c.length - TAIL) return -1;
  let count = 0;
  for (let at = c.indexOf(tail); at >= 0; at = c.indexOf(tail, at + TAIL)) count++;
  return count >= MIN_OCCURRENCES ? ends[first + TAIL - 1] : -1;
}
