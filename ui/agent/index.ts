// The agent floor every agent of the program shares: tools, the run loop and web search.
export * from './tool-registry';
export * from './tool-options';
export { registerAgentTools, buildAgentConfig, AGENT_TOOL_ORDER, type AgentRunConfig } from './register-tools';
export { resolveProjectEntry } from './resolve-entry';
export { writeOutlineNodeTool } from './write-tools';
export {
  requiredToolsForTurn,
  RequiredToolsNotCalledError,
  RequiredToolFallbackError,
  ModelDoesNotSupportToolsError,
  type AgentCallbacks,
  type AgentRunRecord,
  type ToolCallRecord,
  type RequiredToolDiagnostics,
} from './run-state';
export { AgentExecutor, type StreamChatFn } from './agent-executor';
export { CodexMainAgentExecutor } from './codex-executor';
export {
  searchWeb,
  normalizeSearchApiConfig,
  searchProviderNeedsKey,
  isSearchUsable,
  SERPAPI_ENGINE_OPTIONS,
  SEARXNG_CATEGORY_OPTIONS,
  type SearchApiConfig,
  type SearchProvider,
  type SearchProviderEntry,
  type WebSearchResult,
} from './web-search';
