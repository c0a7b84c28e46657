// The model behind every aura step: the default model of the settings, whether it can be called,
// and one plain call that collects the streamed answer. Tests put their own model in its slot.
import { isModelConfigUsable, resolveDefaultModelConfig, streamChat, type ChatMessage, type LlmConfig } from '../../llm';
import { pageState } from '../../lib/scope';
import { useWikiStore } from '../wiki-store';

export interface AuraModel {
  /** The resolved default model, or null when it cannot be called. */
  usableConfig(): LlmConfig | null;
  stream: typeof streamChat;
}

const settingsModel: AuraModel = {
  usableConfig() {
    const state = useWikiStore.getState();
    const config = resolveDefaultModelConfig(state.llmConfig as unknown as LlmConfig);
    return isModelConfigUsable(config, state.providerConfigs as never) ? config : null;
  },
  stream: streamChat,
};

/** The model the aura steps call: the settings' own, unless a test's page holds another in the slot. */
export const auraModel = pageState('aura model', (): AuraModel => settingsModel);

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  return '未知错误';
}

/** Sends system and user text to the default model; an error the stream reported is raised after it ends. */
export async function callAuraModel(system: string, user: string): Promise<string> {
  const model = auraModel();
  const config = model.usableConfig() ?? resolveDefaultModelConfig(useWikiStore.getState().llmConfig as unknown as LlmConfig);
  const messages: ChatMessage[] = [
    { role: 'system', content: system },
    { role: 'user', content: user },
  ];
  let text = '';
  let failure: Error | null = null;
  await model.stream(config, messages, {
    onToken: (t) => {
      text += t;
    },
    onDone: () => {},
    onError: (e) => {
      failure = e;
    },
  });
  if (failure) throw failure;
  return text.trim();
}
