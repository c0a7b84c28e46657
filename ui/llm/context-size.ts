// Bounds of a configuration's context window and output size. A configured window is taken as the
// user gave it: a small local model's 8k or 32k window must make the budgets trim, not overflow.
export const DEFAULT_CONTEXT_SIZE = 204_800;
export const DEFAULT_OUTPUT_TOKENS = 131_072;
export const MIN_OUTPUT_TOKENS = 512;
export const MAX_OUTPUT_TOKENS = 393_216;

function positive(n: unknown): number | null {
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : null;
}

export function clampContextSize(n: unknown): number {
  const v = positive(n);
  if (v === null) return DEFAULT_CONTEXT_SIZE;
  return Math.max(1, Math.floor(v));
}

export function clampOutputTokens(n: unknown): number {
  const v = positive(n);
  if (v === null) return DEFAULT_OUTPUT_TOKENS;
  return Math.min(MAX_OUTPUT_TOKENS, Math.max(MIN_OUTPUT_TOKENS, Math.floor(v)));
}

type Sized = { maxContextSize?: unknown; maxOutputTokens?: unknown };

export function normalizeConfigSizes<T extends Sized>(config: T): T {
  const context = clampContextSize(config.maxContextSize);
  const hasOutput = config.maxOutputTokens !== undefined && config.maxOutputTokens !== null;
  const output = hasOutput ? clampOutputTokens(config.maxOutputTokens) : undefined;
  if (context === config.maxContextSize && (!hasOutput || output === config.maxOutputTokens)) return config;
  const next = { ...config, maxContextSize: context };
  if (hasOutput) next.maxOutputTokens = output;
  return next;
}

/** A provider entry's sizes are optional: each is bounded only when present. */
export function normalizeProviderSizes<T extends Sized>(entry: T): T {
  if (!entry || typeof entry !== 'object') return entry;
  const present = (v: unknown) => v !== undefined && v !== null;
  const context = present(entry.maxContextSize) ? clampContextSize(entry.maxContextSize) : entry.maxContextSize;
  const output = present(entry.maxOutputTokens) ? clampOutputTokens(entry.maxOutputTokens) : entry.maxOutputTokens;
  if (context === entry.maxContextSize && output === entry.maxOutputTokens) return entry;
  return { ...entry, maxContextSize: context, maxOutputTokens: output };
}

export function normalizeProviderConfigSizes<T extends Record<string, Sized>>(map: T): T {
  if (!map || typeof map !== 'object') return map;
  let changed = false;
  const next: Record<string, Sized> = {};
  for (const [id, entry] of Object.entries(map)) {
    const n = normalizeProviderSizes(entry);
    if (n !== entry) changed = true;
    next[id] = n;
  }
  return changed ? (next as T) : map;
}

/** Names the settings view uses for the same bounds. */
export const normalizeContextSize = clampContextSize;
export const normalizeMaxOutputTokens = clampOutputTokens;
