// The size bounds and Codex settings rules belong to the model-call layer; the typed settings
// apply the same rules when they load and save, so they take them from there.
export {
  DEFAULT_OUTPUT_TOKENS,
  MAX_OUTPUT_TOKENS,
  MIN_OUTPUT_TOKENS,
  clampContextSize,
  clampOutputTokens,
  normalizeConfigSizes,
  normalizeProviderConfigSizes,
} from '../llm/context-size';
export {
  CODEX_DEFAULT_MODEL,
  CODEX_MODELS,
  clampCodexMinutes,
  migrateCodexMinutes,
  normalizeCodexModel,
} from '../llm/codex-settings';
