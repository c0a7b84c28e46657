// The two Codex agent settings a call reads: its time limit and its speed.

/** Whole minutes between 1 and 240; anything that is not a finite number means 40. */
export function clampCodexMinutes(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 40;
  return Math.min(240, Math.max(1, Math.floor(value)));
}

/** The service tier the speed setting asks for: "priority" for "fast", none otherwise. */
export function codexServiceTier(value: unknown): 'priority' | undefined {
  return value === 'fast' ? 'priority' : undefined;
}
