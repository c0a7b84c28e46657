// The Writing DNA of a reference book as the writer reads it: the integrated document, one file per
// layer and the style index that links them, all Markdown rendered from the stored profile.
import { formatChapterMetaForMarkdown, type ChapterMetaEntry } from '../project/book-analysis/chapter-meta';
import { formatStyleMetricsTable, type StyleMetrics } from '../project/profiles/style-metrics';
import { STYLE_DNA_LAYERS, WRITING_DNA_CHAR_LIMIT, WRITING_DNA_FILE_NAME, type StyleDnaLayer, type StyleProfile } from '../project/profiles/style-profile-schema';

export interface RenderedDnaFile {
  fileName: string;
  content: string;
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const list = (v: unknown) => (Array.isArray(v) ? v.filter((s): s is string => typeof s === 'string' && s.trim() !== '').map((s) => s.trim()) : []);
const percent = (ratio: number) => `${(ratio * 100).toFixed(1)}%`;
const hasMetrics = (m: StyleMetrics | undefined): m is StyleMetrics => !!m && !!m.counts && m.counts.chapters > 0;

function bulletSection(title: string, items: string[]): string[] {
  return items.length ? ['', `## ${title}`, '', ...items.map((i) => `- ${i}`)] : [];
}

function detailSection(profile: StyleProfile, rows: ReadonlyArray<[string, string]>): string[] {
  const lines = rows.map(([key, label]) => [label, text(profile[key])] as const).filter(([, v]) => v).map(([label, v]) => `- **${label}**：${v}`);
  return lines.length ? ['', '## 分项说明', '', ...lines] : [];
}

function layerFile(layer: StyleDnaLayer, profile: StyleProfile, title: string, chapterMeta: readonly ChapterMetaEntry[]): string {
  const sampled = (profile.sampledChapterIds ?? []).length;
  const body = text(profile.layers?.[layer.key]) || '（本层未提取，请重新运行文风提取）';
  const lines = [`# 《${title}》${layer.label}（${layer.level}）`, '', `> 由 Writing DNA 分层蒸馏生成 · ${sampled} 章样本`, '', body];
  const metrics = profile.metrics;
  if (layer.key === 'languageDna') {
    lines.push('', '## 脚本统计', '', hasMetrics(metrics) ? formatStyleMetricsTable(metrics) : '（无统计数据）');
    lines.push(...bulletSection('词汇偏好', list(profile.vocabularyPreferences)), ...bulletSection('应避免的写法', list(profile.avoidPatterns)));
  } else if (layer.key === 'structurePatterns') {
    lines.push(
      ...detailSection(profile, [
        ['transitionStyle', '场景与时间过渡'],
        ['descriptionWeight', '环境描写比重'],
        ['emotionRendering', '情绪呈现'],
        ['thematicHabits', '点题与抒情习惯'],
      ]),
    );
    lines.push('', '## 章节标注', '', formatChapterMetaForMarkdown([...chapterMeta]));
  } else if (layer.key === 'cognitiveFrame') {
    lines.push(
      ...detailSection(profile, [
        ['narrativeVoice', '叙述视角与声音'],
        ['pointOfView', '叙事人称与限知范围'],
      ]),
    );
    lines.push(...bulletSection('幽默机制', list(profile.humorMechanisms)), ...bulletSection('高燃机制', list(profile.highEnergyMechanisms)));
  } else {
    lines.push('', '## 节奏相关统计', '');
    if (hasMetrics(metrics)) {
      const d = metrics.derived;
      lines.push(
        `- 平均段落：${d.avgParagraphChars} 字 / ${d.avgParagraphSentences} 句`,
        `- 一句一段占比：${percent(d.oneSentenceParagraphRatio)}`,
        `- 长段占比：${percent(d.longParagraphRatio)}`,
        `- 含对白段落占比：${percent(d.dialogueParagraphRatio)}`,
        `- 破折号每千字 ${d.punctuationPerThousand.dash}、省略号每千字 ${d.punctuationPerThousand.ellipsis}`,
      );
    } else lines.push('（无统计数据）');
  }
  return `${lines.join('\n')}\n`;
}

function writingDnaText(profile: StyleProfile, title: string): string {
  const sampled = (profile.sampledChapterIds ?? []).length;
  const dna = text(profile.integratedDna);
  const lines = [`# 《${title}》Writing DNA`, '', `> 分层蒸馏整合文档 · ${sampled} 章样本 · 写作前需与四份分层产物一起复读`, ''];
  if (dna) {
    lines.push(dna);
    if (dna.length > WRITING_DNA_CHAR_LIMIT) lines.push('', `> 注意：本文档 ${dna.length} 字，超过 ${WRITING_DNA_CHAR_LIMIT} 字上限，说明蒸馏不够干净，建议重新提取。`);
  } else lines.push('（未生成整合文档，以下为可注入的风格硬约束）');
  lines.push('', '## 风格硬约束', '', text(profile.constitution) || '（无）');
  const samples = list(profile.samples);
  if (samples.length) {
    lines.push('', '## 代表原文片段', '');
    samples.forEach((s, i) => lines.push(`${i + 1}. ${s}`, ''));
  }
  return lines.join('\n');
}

export function renderWritingDnaFiles(profile: StyleProfile, title: string, chapterMeta: readonly ChapterMetaEntry[]): RenderedDnaFile[] {
  return [{ fileName: WRITING_DNA_FILE_NAME, content: `${writingDnaText(profile, title).replace(/\n+$/, '')}\n` }, ...STYLE_DNA_LAYERS.map((layer) => ({ fileName: layer.fileName, content: layerFile(layer, profile, title, chapterMeta) }))];
}

export function renderStyleIndex(profile: StyleProfile, title: string): string {
  const lines = [writingDnaText(profile, title).replace(/\n+$/, ''), '', '## 分层产物', '', ...STYLE_DNA_LAYERS.map((l) => `- [${l.level} ${l.label}](./${l.fileName})：${l.summary}`)];
  const anyLayer = STYLE_DNA_LAYERS.some((l) => text(profile.layers?.[l.key]));
  if (!text(profile.integratedDna) && !anyLayer) lines.push('', '> 本画像由旧版单轮提取迁移而来，尚无分层产物，建议重新提取文风。');
  return `${lines.join('\n')}\n`;
}
