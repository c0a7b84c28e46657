// The model-call layer as the rest of the front end sees it.
export * from './types';
export * from './context-size';
export * from './budget';
export * from './fit-messages';
export * from './stream-parsers';
export * from './reasoning-text';
export * from './providers';
export * from './traces';
export * from './user-memory';
export * from './codex-settings';
export * from './shell-fetch';
export * from './llm-client';
export * from './model-resolver';
export { ensureCursorProxyRunning, withCursorProxyEndpoint, registerCursorProxyStarter } from './cursor-proxy';
export { replayLog, redactText, redactUrl, replaySummary, replaySummaryText } from './diagnostics';
export { modelGroups, selectedModel, type ModelGroup } from './model-groups';
