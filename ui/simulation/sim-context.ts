// The one source of chance, time and id counters of a simulation run. The program passes
// Math.random and the clock; tests pass a seeded generator and a fixed clock, so the same seed
// replays the same run to the byte.
export interface SimContext {
  random: () => number;
  now: () => number;
}

export const defaultSimContext = (): SimContext => ({ random: Math.random, now: Date.now });

const counters = new WeakMap<SimContext, number>();

/** The next number of this context's id counter (from 1). */
export function nextCounter(ctx: SimContext): number {
  const n = (counters.get(ctx) ?? 0) + 1;
  counters.set(ctx, n);
  return n;
}

export const isoNow = (ctx: SimContext) => new Date(ctx.now()).toISOString();

/** "{prefix}_{ms}_{counter}", the id of acts, questions, rumours and pooled events. */
export function counterId(ctx: SimContext, prefix: string): string {
  return `${prefix}_${Math.trunc(ctx.now())}_${nextCounter(ctx)}`;
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

export function randomBase36(ctx: SimContext, length: number): string {
  let out = '';
  for (let i = 0; i < length; i++) out += BASE36[Math.min(35, Math.floor(ctx.random() * 36))];
  return out;
}

/** Fisher–Yates over a copy. */
export function shuffle<T>(items: readonly T[], ctx: SimContext): T[] {
  const out = [...items];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.min(i, Math.floor(ctx.random() * (i + 1)));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

/** A whole number drawn uniformly from lo…hi (both included). */
export function randomInt(ctx: SimContext, lo: number, hi: number): number {
  return lo + Math.min(hi - lo, Math.floor(ctx.random() * (hi - lo + 1)));
}
