// Size bounds of model configurations and the Codex agent's stored settings, as the stored
// settings are normalised when they are loaded. The model-call layer shares these rules.
export const MIN_CONTEXT_SIZE = 204_800;
export const DEFAULT_OUTPUT_TOKENS = 131_072;
export const MIN_OUTPUT_TOKENS = 512;
export const MAX_OUTPUT_TOKENS = 393_216;

export function clampContextSize(n: unknown): number {
  const v = typeof n === 'number' ? n : Number.NaN;
  if (!Number.isFinite(v) || v <= 0) return MIN_CONTEXT_SIZE;
  return Math.max(MIN_CONTEXT_SIZE, Math.floor(v));
}

export function clampOutputTokens(n: unknown): number {
  const v = typeof n === 'number' ? n : Number.NaN;
  if (!Number.isFinite(v) || v <= 0) return DEFAULT_OUTPUT_TOKENS;
  return Math.min(MAX_OUTPUT_TOKENS, Math.max(MIN_OUTPUT_TOKENS, Math.floor(v)));
}

type Sized = { maxContextSize?: unknown; maxOutputTokens?: unknown; [k: string]: unknown };

export function normalizeConfigSizes<T extends Sized>(config: T): T {
  if (!config || typeof config !== 'object') return config;
  const context = clampContextSize(config.maxContextSize);
  const hasOutput = config.maxOutputTokens !== undefined;
  const output = hasOutput ? clampOutputTokens(config.maxOutputTokens) : undefined;
  if (context === config.maxContextSize && (!hasOutput || output === config.maxOutputTokens)) return config;
  const next: T = { ...config, maxContextSize: context };
  if (hasOutput) next.maxOutputTokens = output;
  return next;
}

export function normalizeProviderConfigSizes<T extends Record<string, Sized>>(map: T): T {
  if (!map || typeof map !== 'object') return map;
  let changed = false;
  const next: Record<string, Sized> = {};
  for (const [key, entry] of Object.entries(map)) {
    const n = entry && typeof entry === 'object' ? normalizeConfigSizes(entry) : entry;
    if (n !== entry) changed = true;
    next[key] = n;
  }
  return changed ? (next as T) : map;
}

export const CODEX_DEFAULT_MODEL = 'gpt-5.6-terra';
export const CODEX_MODELS = ['gpt-5.6-terra', 'gpt-5.6-sol', 'gpt-5.6-luna'] as const;

export function normalizeCodexModel(model: unknown): string {
  const m = typeof model === 'string' ? model.trim() : '';
  return m === '' || m === 'gpt-5.4-mini' ? CODEX_DEFAULT_MODEL : m;
}

export function clampCodexMinutes(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 40;
  return Math.min(240, Math.max(1, Math.floor(value)));
}

export function migrateCodexMinutes(value: unknown): number {
  return Math.max(40, clampCodexMinutes(value));
}
