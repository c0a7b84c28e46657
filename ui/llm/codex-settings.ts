// The Codex agent's model choice, speed and time limit per turn.
export const CODEX_DEFAULT_MODEL = 'gpt-5.6-terra';
export const CODEX_MODELS = ['gpt-5.6-terra', 'gpt-5.6-sol', 'gpt-5.6-luna'] as const;

export function normalizeCodexModel(model: unknown): string {
  const m = typeof model === 'string' ? model.trim() : '';
  return m === '' || m === 'gpt-5.4-mini' ? CODEX_DEFAULT_MODEL : m;
}

export function normalizeCodexSpeed(value: unknown): 'fast' | 'standard' {
  return value === 'fast' ? 'fast' : 'standard';
}

export function codexServiceTier(value: unknown): 'priority' | undefined {
  return value === 'fast' ? 'priority' : undefined;
}

export function clampCodexMinutes(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 40;
  return Math.min(240, Math.max(1, Math.floor(value)));
}

export function migrateCodexMinutes(value: unknown): number {
  return Math.max(40, clampCodexMinutes(value));
}

/** The name the writing agent uses. */
export const codexTimeoutMinutes = clampCodexMinutes;
