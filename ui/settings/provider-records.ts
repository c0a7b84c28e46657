// Chat-model configuration records as the model library writes them: defaults, the checks before a
// save, the saved-model list, and the reasoning and size fields.
import { normalizeContextSize, normalizeMaxOutputTokens } from '../llm/context-size';
import type { ProviderPreset } from '../llm/presets';
import { thinkingFloorTokens } from '../llm/providers';
import type { ProviderConfig, ReasoningConfig, SavedModel } from '../llm/types';
import { validateEndpointUrl } from './error-text';

export const MIN_CONTEXT_SIZE = 204_800;
export const MIN_OUTPUT = 512;
export const MAX_OUTPUT = 393_216;

export const DEFAULT_CUSTOM_MODEL_CONFIG: Readonly<ProviderConfig> = Object.freeze<ProviderConfig>({
  label: '我的写作模型',
  baseUrl: '',
  apiKey: '',
  model: '',
  savedModels: [],
  apiMode: 'chat_completions',
  enabled: true,
  maxContextSize: MIN_CONTEXT_SIZE,
  maxOutputTokens: 16_384,
  reasoning: { mode: 'auto' },
  functionCallingEnabled: true,
});

/** The preset column of the record defaults: only what the preset itself says. */
export function presetDefaults(preset: ProviderPreset): ProviderConfig {
  const out: ProviderConfig = {};
  if (preset.baseUrl) out.baseUrl = preset.baseUrl;
  out.model = preset.defaultModel ?? '';
  if (preset.apiMode) out.apiMode = preset.apiMode;
  out.maxContextSize = preset.suggestedContextSize ?? MIN_CONTEXT_SIZE;
  out.maxOutputTokens = preset.suggestedMaxOutputTokens ?? 131_072;
  return out;
}

export function isCommandLinePreset(preset: Pick<ProviderPreset, 'provider'>): boolean {
  return preset.provider === 'claude-code' || preset.provider === 'codex-cli' || preset.provider === 'cursor-cli';
}

export interface ValidationOptions {
  endpointRequired?: boolean;
  modelRequired?: boolean;
}

const isWhole = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v);
const present = (v: unknown) => v !== undefined && v !== null;

export function validateProviderConfig(record: ProviderConfig, options: ValidationOptions = {}): string | null {
  const { endpointRequired = true, modelRequired = true } = options;
  if (record.enabled === false) return null;
  if (endpointRequired) {
    const message = validateEndpointUrl(record.baseUrl);
    if (message) return message;
  }
  if (modelRequired && !(record.model ?? '').trim() && !(record.savedModels ?? []).length) return '请填写或选择至少一个模型 ID。';
  const ctx = record.maxContextSize;
  const out = record.maxOutputTokens;
  if (present(ctx) && !(isWhole(ctx) && ctx >= MIN_CONTEXT_SIZE)) {
    return '当前应用要求上下文窗口至少 204,800 tokens。请填写模型真实支持值，不要以调大数字代替模型能力。';
  }
  if (present(out) && !(isWhole(out) && out >= MIN_OUTPUT && out <= MAX_OUTPUT)) return '输出上限应为 512–393,216 的整数，请以模型实际能力为准。';
  if (present(ctx) && present(out) && (out as number) > (ctx as number)) return '输出上限不能超过上下文窗口。';
  return null;
}

// --- saved models ----------------------------------------------------------------------------

export interface IdSource {
  now: () => number;
  uuid: () => string;
}

const systemIds: IdSource = { now: () => Date.now(), uuid: () => crypto.randomUUID() };

function entry(model: string, ids: IdSource): SavedModel {
  return { id: ids.uuid(), name: model, model, createdAt: ids.now() };
}

export function addSavedModels(record: ProviderConfig, models: readonly string[], ids: IdSource = systemIds): ProviderConfig {
  const list: SavedModel[] = [...(record.savedModels ?? [])];
  const current = (record.model ?? '').trim();
  if (!list.length && current) list.push(entry(current, ids));
  for (const raw of models) {
    const model = raw.trim();
    if (model && !list.some((m) => m.model === model)) list.push(entry(model, ids));
  }
  const model = list.some((m) => m.model === record.model) ? (record.model as string) : (list[0]?.model ?? '');
  return { ...record, savedModels: list, model };
}

export function removeSavedModel(record: ProviderConfig, model: string): ProviderConfig {
  const list = (record.savedModels ?? []).filter((m) => m.model !== model);
  const current = record.model === model ? (list[0]?.model ?? '') : (record.model ?? '');
  return { ...record, savedModels: list, model: current };
}

/** A click on a fetched id: a listed one leaves the list, another joins it and the first listed becomes current. */
export function toggleFetchedModel(record: ProviderConfig, model: string, ids: IdSource = systemIds): ProviderConfig {
  if ((record.savedModels ?? []).some((m) => m.model === model)) return removeSavedModel(record, model);
  const next = addSavedModels(record, [model], ids);
  return { ...next, model: next.savedModels?.[0]?.model ?? model };
}

/** Text typed into a model box: one id per comma (either width) or line. */
export function splitModelInput(text: string): string[] {
  return text
    .split(/[,，\r\n]+/)
    .map((s) => s.trim())
    .filter(Boolean);
}

// --- reasoning and sizes ---------------------------------------------------------------------

/** A new reasoning mode, with the output limit raised when the mode needs more room to think. */
export function applyReasoningChange(reasoning: ReasoningConfig, currentMaxOutput: unknown): Pick<ProviderConfig, 'reasoning' | 'maxOutputTokens'> {
  const floor = thinkingFloorTokens(reasoning);
  if (floor <= normalizeMaxOutputTokens(currentMaxOutput)) return { reasoning };
  return { reasoning, maxOutputTokens: normalizeMaxOutputTokens(floor) };
}

export interface SliderStep {
  value: number;
  label: string;
}

export const CONTEXT_WINDOW_STEPS: readonly SliderStep[] = [
  { value: 204_800, label: '200K' },
  { value: 262_144, label: '256K' },
  { value: 307_200, label: '300K' },
  { value: 409_600, label: '400K' },
  { value: 524_288, label: '512K' },
  { value: 1_000_000, label: '1M' },
];

export const MAX_OUTPUT_STEPS: readonly SliderStep[] = [
  { value: 49_152, label: '48K' },
  { value: 65_536, label: '64K' },
  { value: 131_072, label: '128K' },
  { value: 262_144, label: '256K' },
  { value: 393_216, label: '384K' },
];

/** The index of the step nearest to a value; on a tie the smaller step. */
export function nearestStepIndex(steps: readonly SliderStep[], value: number): number {
  let best = 0;
  for (let i = 1; i < steps.length; i++) {
    if (Math.abs(steps[i].value - value) < Math.abs(steps[best].value - value)) best = i;
  }
  return best;
}

export function formatContextTokens(value: number): string {
  const v = normalizeContextSize(value);
  if (v >= 1_000_000) return `${(v / 1_000_000).toFixed(1)}M tokens`;
  return `${Math.round(v / 1024)}K tokens`;
}

export function formatOutputTokens(value: number): string {
  const v = normalizeMaxOutputTokens(value);
  return v >= 1000 ? `${Math.round(v / 1024)}K` : String(v);
}

/** The number a size field holds: what was typed, 0 for an empty field (which the checks refuse). */
export function typedNumber(text: string): number {
  const n = Number(text);
  return text.trim() === '' || !Number.isFinite(n) ? 0 : n;
}
