// Every model call of the simulation view uses the model resolved for the AI chat.
import { resolveRoleModel, type LlmConfig } from '../llm';
import { useWikiStore } from '../project/wiki-store';

export function chatLlmConfig(): LlmConfig {
  return resolveRoleModel(useWikiStore.getState().llmConfig as unknown as LlmConfig, null, 'writing');
}
