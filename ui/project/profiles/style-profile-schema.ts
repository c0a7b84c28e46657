// The Writing DNA of one reference book as it is stored: four analysis layers, the integrated
// document, its hard constraints, sample passages and the statistics; and the upgrade of profiles
// written by the older single-pass analysis, which kept only per-aspect notes.
import { computeStyleMetrics, type StyleMetrics } from './style-metrics';

export interface StyleDnaLayers {
  languageDna: string;
  structurePatterns: string;
  cognitiveFrame: string;
  rhythmGuide: string;
}

export type StyleDnaLayerKey = keyof StyleDnaLayers;

export interface StyleProfile {
  schemaVersion?: number;
  generatedAt?: number;
  sampledChapterIds?: string[];
  metrics?: StyleMetrics;
  layers?: Partial<StyleDnaLayers>;
  integratedDna?: string;
  constitution?: string;
  samples?: string[];
  narrativeDensity?: string;
  sentenceStyle?: string;
  rhetoricDensity?: string;
  dialogueStyle?: string;
  transitionStyle?: string;
  descriptionWeight?: string;
  emotionRendering?: string;
  thematicHabits?: string;
  narrativeVoice?: string;
  pointOfView?: string;
  vocabularyPreferences?: string[];
  avoidPatterns?: string[];
  humorMechanisms?: string[];
  highEnergyMechanisms?: string[];
  evidenceIds?: string[];
  [key: string]: unknown;
}

/** A profile after normalization: the layered format with every core field present. */
export type NormalizedStyleProfile = StyleProfile & {
  schemaVersion: 2;
  layers: StyleDnaLayers;
  metrics: StyleMetrics;
  integratedDna: string;
  constitution: string;
  samples: string[];
  sampledChapterIds: string[];
};

export interface StyleDnaLayer {
  key: StyleDnaLayerKey;
  level: string;
  label: string;
  fileName: string;
  summary: string;
}

export const STYLE_DNA_LAYERS: readonly StyleDnaLayer[] = [
  { key: 'languageDna', level: 'L1', label: '语言 DNA', fileName: '语言DNA.md', summary: '句长分布、标点习惯、高频词与二元搭配、对白口语度' },
  { key: 'structurePatterns', level: 'L2', label: '章节结构模板', fileName: '章节结构模板.md', summary: '开场 hook、场景切换、章尾钩子、单章场景数、叙述与对白配比' },
  { key: 'cognitiveFrame', level: 'L3-L5', label: '叙事视角与认知框架', fileName: '叙事视角与认知框架.md', summary: '推进取舍、细节素材通道、作者价值判断与反复命题' },
  { key: 'rhythmGuide', level: 'L6', label: '排版与节奏指南', fileName: '排版节奏指南.md', summary: '段落长度节奏、一句一段用法、分隔方式、章标题格式' },
];

export const WRITING_DNA_FILE_NAME = 'Writing-DNA.md';
export const WRITING_DNA_CHAR_LIMIT = 4000;

export const LEGACY_STYLE_FIELDS: ReadonlyArray<{ key: string; label: string; layer: StyleDnaLayerKey }> = [
  { key: 'narrativeDensity', label: '叙事密度 / 节奏', layer: 'languageDna' },
  { key: 'sentenceStyle', label: '句式与句长 / 口语化程度', layer: 'languageDna' },
  { key: 'rhetoricDensity', label: '比喻 / 通感密度', layer: 'languageDna' },
  { key: 'dialogueStyle', label: '对白风格', layer: 'languageDna' },
  { key: 'transitionStyle', label: '场景与时间过渡方式', layer: 'structurePatterns' },
  { key: 'descriptionWeight', label: '环境描写比重', layer: 'structurePatterns' },
  { key: 'emotionRendering', label: '情绪呈现', layer: 'structurePatterns' },
  { key: 'thematicHabits', label: '点题 / 总结 / 抒情习惯', layer: 'structurePatterns' },
  { key: 'narrativeVoice', label: '叙述视角与声音', layer: 'cognitiveFrame' },
  { key: 'pointOfView', label: '叙事人称与限知范围', layer: 'cognitiveFrame' },
];

export function createEmptyStyleLayers(): StyleDnaLayers {
  return { languageDna: '', structurePatterns: '', cognitiveFrame: '', rhythmGuide: '' };
}

function isFilledText(value: unknown): boolean {
  return typeof value === 'string' && value.trim() !== '';
}

export function hasStyleProfileContent(profile: StyleProfile | null | undefined): boolean {
  if (!profile) return false;
  if (isFilledText(profile.integratedDna)) return true;
  const layers = profile.layers;
  return !!layers && typeof layers === 'object' && Object.values(layers).some(isFilledText);
}

export function needsStyleReextraction(profile: StyleProfile | null | undefined): boolean {
  if (!profile) return false;
  return !hasStyleProfileContent(profile) || !profile.metrics || profile.metrics.counts?.chapters === 0;
}

function trimmedText(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? (value as string[]) : [];
}

function layersFromLegacy(profile: StyleProfile): StyleDnaLayers {
  const entries: Record<StyleDnaLayerKey, string[]> = { languageDna: [], structurePatterns: [], cognitiveFrame: [], rhythmGuide: [] };
  for (const row of LEGACY_STYLE_FIELDS) {
    const value = trimmedText(profile[row.key]);
    if (value) entries[row.layer].push(`**${row.label}**：${value}`);
  }
  const lists: Array<[unknown, string, string, StyleDnaLayerKey]> = [
    [profile.vocabularyPreferences, '**词汇偏好**：', '、', 'languageDna'],
    [profile.humorMechanisms, '**幽默机制**：', '；', 'cognitiveFrame'],
    [profile.highEnergyMechanisms, '**热血机制**：', '；', 'cognitiveFrame'],
    [profile.avoidPatterns, '**应避免的写法**：', '；', 'structurePatterns'],
  ];
  for (const [value, prefix, separator, layer] of lists) {
    const items = textList(value);
    if (items.length) entries[layer].push(prefix + items.join(separator));
  }
  const layers = createEmptyStyleLayers();
  for (const key of Object.keys(layers) as StyleDnaLayerKey[]) layers[key] = entries[key].join('\n\n');
  return layers;
}

export function normalizeStyleProfile(profile: StyleProfile): NormalizedStyleProfile {
  const stored = profile.layers;
  const hasLayers = !!stored && typeof stored === 'object' && Object.keys(stored).length > 0;
  const layers = hasLayers ? { ...createEmptyStyleLayers(), ...stored } : layersFromLegacy(profile);
  for (const key of Object.keys(createEmptyStyleLayers()) as StyleDnaLayerKey[]) if (typeof layers[key] !== 'string') layers[key] = '';
  return {
    ...profile,
    schemaVersion: 2,
    layers,
    metrics: profile.metrics ?? computeStyleMetrics([]),
    integratedDna: trimmedText(profile.integratedDna),
    constitution: trimmedText(profile.constitution),
    samples: textList(profile.samples),
    sampledChapterIds: textList(profile.sampledChapterIds),
  };
}
