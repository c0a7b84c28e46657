// The role models of a novel: which saved models may be chosen, and which one a role's test (and
// the model-call layer) would really use when the stored choice is no longer available.
import { buildModelConfigForKey, getProviderPreset, isProviderConfigEnabled, listSavedModels, resolveModelSelectionKey } from '../llm/model-resolver';
import type { LlmConfig, ProviderConfig } from '../llm/types';

export const DEFAULT_MODEL_ROLES = [
  { field: 'defaultLlmModel', label: '默认模型（通用）', hint: '审稿、摘要、提取、去AI味默认使用此模型；不改变正文聊天模型。' },
  { field: 'reviewModel', label: '审稿模型', hint: '用于连贯性、人物与文笔审查。' },
  { field: 'summaryModel', label: '摘要模型', hint: '用于章节与上下文摘要。' },
  { field: 'extractModel', label: '提取模型', hint: '用于结构化记忆与初始记忆。' },
  { field: 'deAiModel', label: '去AI味模型', hint: '用于文本自然化与候选生成。' },
] as const;

export type RoleField = (typeof DEFAULT_MODEL_ROLES)[number]['field'];
export type RoleDraft = Record<RoleField, string>;

export interface ModelOption {
  key: string;
  label: string;
  model: string;
}

type ProviderMap = Record<string, ProviderConfig>;

export function roleDraftOf(novelConfig: Record<string, unknown>): RoleDraft {
  const out = {} as RoleDraft;
  for (const { field } of DEFAULT_MODEL_ROLES) {
    const v = novelConfig[field];
    out[field] = typeof v === 'string' ? v.trim() : '';
  }
  return out;
}

export function listEnabledModelOptions(map: ProviderMap): ModelOption[] {
  const out: ModelOption[] = [];
  for (const [id, entry] of Object.entries(map ?? {})) {
    if (!isProviderConfigEnabled(id, entry)) continue;
    const configLabel = (entry.label ?? '').trim() || getProviderPreset(id)?.label || '模型配置';
    for (const saved of listSavedModels(entry)) {
      out.push({ key: `${id}/${saved.model}`, label: `${configLabel} · ${saved.name || saved.model}`, model: saved.model });
    }
  }
  return out;
}

export interface RoleTestModel {
  config: LlmConfig | null;
  fallback: boolean;
}

/** The model a role's test uses: its own choice, else the default, else the chat model. */
export function resolveRoleTestModel(own: string, draftDefault: string, chatModel: string, base: LlmConfig, map: ProviderMap): RoleTestModel {
  const candidates: string[] = [];
  for (const c of [own, draftDefault, chatModel]) {
    const v = (c ?? '').trim();
    if (v && !candidates.includes(v)) candidates.push(v);
  }
  const ownValue = (own ?? '').trim();
  for (const candidate of candidates) {
    const key = resolveModelSelectionKey(candidate, base, map);
    if (!key) continue;
    const ownKey = ownValue ? resolveModelSelectionKey(ownValue, base, map) : '';
    return { config: buildModelConfigForKey(key, base, map), fallback: ownValue !== '' && ownKey !== key };
  }
  return { config: null, fallback: ownValue !== '' };
}
