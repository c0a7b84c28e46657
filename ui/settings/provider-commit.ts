// Saving one chat-model configuration: commits run one at a time, refuse a record changed elsewhere
// since the editor loaded it, write the settings document at once and undo on failure.
import { withKeyLock } from '../lib/key-lock';
import { presetToModelConfig } from '../llm/model-resolver';
import { getProviderPreset } from '../llm/presets';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import { flushAppStateStore } from '../project/fs';
import { saveActivePresetId, saveLlmConfig, saveProviderConfigs } from '../project/project-store';
import { useWikiStore, type LlmConfigRecord, type ProviderConfigs } from '../project/wiki-store';

export const COMMIT_CONFLICT_TEXT = '此提供方配置已在其他位置修改，请重新载入后再保存。当前输入仍然保留。';
export const ROLLBACK_FAILED_TEXT = '保存未完成，恢复原配置也失败。请重试保存并重新核对配置；当前输入仍保留。';

/** Persists a record with its undo: apply and write now; on failure undo, write again, and fail. */
export async function saveWithRollback(apply: () => Promise<void>, rollback: () => Promise<void>): Promise<void> {
  try {
    await apply();
    await flushAppStateStore();
  } catch (first) {
    try {
      await rollback();
      await flushAppStateStore();
    } catch {
      throw new Error(ROLLBACK_FAILED_TEXT);
    }
    throw first;
  }
}

const sameEntry = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

async function commitNow(id: string, next: ProviderConfig | null, expected: ProviderConfig | null | undefined): Promise<void> {
  const state = useWikiStore.getState();
  const oldMap = state.providerConfigs;
  if (!sameEntry(oldMap[id], expected)) throw new Error(COMMIT_CONFLICT_TEXT);
  const nextMap: ProviderConfigs = { ...oldMap };
  if (next) nextMap[id] = next as Record<string, unknown>;
  else delete nextMap[id];

  const oldLlm = state.llmConfig;
  const oldActive = state.activePresetId;
  const isActive = oldActive === id;
  const preset = getProviderPreset(id) ?? getProviderPreset('custom');
  const main = isActive && next && preset ? (presetToModelConfig(preset, next, oldLlm as unknown as LlmConfig) as unknown as LlmConfigRecord) : null;
  const deletingActive = isActive && !next;

  await saveWithRollback(
    async () => {
      await saveProviderConfigs(nextMap);
      if (main) await saveLlmConfig(main);
      if (deletingActive) await saveActivePresetId(null);
    },
    async () => {
      await saveProviderConfigs(oldMap);
      if (main) await saveLlmConfig(oldLlm);
      if (deletingActive) await saveActivePresetId(oldActive);
    },
  );

  const store = useWikiStore.getState();
  store.setProviderConfigs(nextMap);
  if (deletingActive && useWikiStore.getState().activePresetId === id) store.setActivePresetId(null);
  if (main && useWikiStore.getState().activePresetId === id) store.setLlmConfig(main);
}

/** Saves (or with null deletes) one configuration, after every commit started before it. */
export function commitProviderConfig(id: string, next: ProviderConfig | null, expected: ProviderConfig | null | undefined): Promise<void> {
  return withKeyLock('provider-configs', () => commitNow(id, next, expected));
}
