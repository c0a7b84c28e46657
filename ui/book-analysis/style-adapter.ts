// The style skill in the scheduler: each chunk measures its chapters by script and asks the model
// for the layers of the book's Writing DNA (all three requests at full depth, only language and
// rhythm when fast, with samples then cut from chapter openings); the chunks' layers are merged
// (a request only where chunks disagree), integrated into one document with its hard constraints,
// and published as the style profile, its Markdown files, chapter notes, evidence and a preset the
// writer may enable.
import type { ChatMessage, LlmConfig, LlmRequestTrace } from '../llm';
import { buildChapterMetaEntry, excerptChapterBody, upsertChapterMeta, type ChapterMetaEntry } from '../project/book-analysis/chapter-meta';
import { replaceAutomaticEvidence, type EvidenceSnippet } from '../project/book-analysis/evidence';
import { loadBookMetadata } from '../project/book-analysis/library';
import { readFiles, writeFileAtomic } from '../project/fs';
import { computeStyleMetrics, mergeStyleMetrics, type StyleMetrics } from '../project/profiles/style-metrics';
import { createEmptyStyleLayers, STYLE_DNA_LAYERS, type StyleDnaLayers, type StyleProfile } from '../project/profiles/style-profile-schema';
import {
  buildCognitiveFramePrompt,
  buildDnaIntegrationPrompt,
  buildLanguageAndRhythmPrompt,
  buildLayerAggregatePrompt,
  buildStructurePatternPrompt,
  FALLBACK_STYLE_CONSTITUTION,
  parseCognitiveFrameResult,
  parseIntegratedDnaResult,
  parseLanguageAndRhythmResult,
  parseLayerAggregateResult,
  parseStructurePatternResult,
  parseStyleEvidenceResult,
  type ChapterStyleAnnotation,
} from '../project/profiles/writing-dna-prompts';
import { upsertWritingStyle, type WritingStyleEntry, type WritingStyleInput } from '../project/profiles/writing-style-store';
import type { AnalysisAdapter } from './analysis-adapter';
import { askAnalysisModel } from './analysis-model';
import { chapterFilePath, updateManifestModule } from './analysis-records';
import { normBook, projectOfBook } from './book-paths';
import { rebuildBookAnalysisContextIndex } from './context-index';
import { parseBookChapter } from './story-map-files';
import { renderStyleIndex, renderWritingDnaFiles } from './style-dna-files';
import { verifyInBackground } from './verification';

export const STYLE_CANCELLED = '用户取消文风分析';
const BODY_LIMIT = 12_000;
const SAMPLE_LIMIT = 6;
const SCRIPT_SAMPLE_COUNT = 4;
const SCRIPT_SAMPLE_CHARS = 260;

export const LEGACY_TEXT_FIELDS = ['narrativeDensity', 'sentenceStyle', 'rhetoricDensity', 'dialogueStyle', 'transitionStyle', 'descriptionWeight', 'emotionRendering', 'thematicHabits', 'narrativeVoice', 'pointOfView'] as const;
export const LEGACY_LIST_FIELDS = ['vocabularyPreferences', 'avoidPatterns', 'humorMechanisms', 'highEnergyMechanisms'] as const;
type Legacy = Partial<Record<(typeof LEGACY_TEXT_FIELDS)[number], string> & Record<(typeof LEGACY_LIST_FIELDS)[number], string[]>>;

export interface StyleChunkResult {
  metrics: StyleMetrics;
  layers: StyleDnaLayers;
  samples: string[];
  chapterMeta: ChapterMetaEntry[];
  sampledChapterIds: string[];
  legacy: Legacy;
}

export interface StylePublishHooks {
  replaceEvidence: (bookPath: string, skill: 'style', snippets: EvidenceSnippet[]) => Promise<unknown>;
  rebuildContextIndex: (projectPath: string) => Promise<unknown>;
  upsertStyle: (projectPath: string, input: WritingStyleInput) => Promise<WritingStyleEntry>;
  upsertChapterMeta: (bookPath: string, entries: ChapterMetaEntry[]) => Promise<unknown>;
  /** Started, never awaited: the audit must not hold up or fail the publish. */
  verifyInBackground: (bookPath: string, skill: 'style', llmConfig: LlmConfig, options: { onRequestTrace?: (trace: LlmRequestTrace) => void }) => unknown;
}

const defaultHooks: StylePublishHooks = {
  replaceEvidence: (bookPath, skill, snippets) => replaceAutomaticEvidence(bookPath, skill, snippets),
  rebuildContextIndex: (projectPath) => rebuildBookAnalysisContextIndex(projectPath),
  upsertStyle: (projectPath, input) => upsertWritingStyle(projectPath, input),
  upsertChapterMeta: (bookPath, entries) => upsertChapterMeta(bookPath, entries),
  verifyInBackground: (bookPath, skill, llmConfig, options) => verifyInBackground(bookPath, skill, llmConfig, options),
};

interface StyleChapter {
  id: string;
  title: string;
  order: number;
  body: string;
}

async function readStyleChapters(bookPath: string, chapterIds: readonly string[], startOrder: number): Promise<StyleChapter[]> {
  const results = await readFiles(projectOfBook(bookPath), chapterIds.map((id) => chapterFilePath(bookPath, id)));
  return results.map((r, i) => {
    if ('error' in r) throw new Error(`所选文风章节读取失败（${chapterIds[i]}），请检查章节文件后重试`);
    const parsed = parseBookChapter(r.text, chapterIds[i]);
    const title = parsed.title === chapterIds[i] ? '' : parsed.title;
    return { id: chapterIds[i], title, order: startOrder + i, body: parsed.content.slice(0, BODY_LIMIT) };
  });
}

export function styleMaterial(chapters: ReadonlyArray<{ id: string; title: string; body: string }>): string {
  return chapters.map((c) => `【章节ID：${c.id}${c.title ? ` · ${c.title}` : ''}】\n${c.body}`).join('\n\n———\n\n');
}

const distinct = (items: readonly string[]) => [...new Set(items.map((s) => s.trim()).filter(Boolean))];

type Ctx = { llmConfig: LlmConfig; signal: AbortSignal; onRequestTrace: (t: LlmRequestTrace) => void };

async function ask(ctx: Ctx, system: string, user: string, stage: string): Promise<string> {
  if (ctx.signal.aborted) throw new Error(STYLE_CANCELLED);
  const messages: ChatMessage[] = [
    { role: 'system', content: system },
    { role: 'user', content: user },
  ];
  try {
    const answer = await askAnalysisModel(ctx.llmConfig, messages, { signal: ctx.signal, onRequestTrace: ctx.onRequestTrace, stage });
    if (ctx.signal.aborted) throw new Error(STYLE_CANCELLED);
    return answer;
  } catch (err) {
    if (ctx.signal.aborted) throw new Error(STYLE_CANCELLED);
    throw err;
  }
}

const styleResultOf = (result: Record<string, unknown>): StyleChunkResult | null => (result && typeof result === 'object' && result.layers && typeof result.layers === 'object' ? (result as unknown as StyleChunkResult) : null);

export function createStyleAdapter(overrides: Partial<StylePublishHooks> = {}): AnalysisAdapter {
  const hooks = { ...defaultHooks, ...overrides };
  return {
    skill: 'style',

    async runChunk(ctx) {
      ctx.onProgress({ stageLabel: '读取章节样本…', percentage: 5 });
      const metadata = await loadBookMetadata(ctx.bookPath);
      if (!metadata) throw new Error('未找到作品元数据，无法分析文风');
      const chapters = await readStyleChapters(ctx.bookPath, ctx.chunk.chapterIds, ctx.chunk.startOrder);
      if (chapters.some((c) => !c.body)) throw new Error('所选文风章节正文为空，请检查后重试');
      const material = styleMaterial(chapters);
      const title = metadata.title;

      ctx.onProgress({ stageLabel: '统计语言与排版指标…', percentage: 15 });
      const metrics = computeStyleMetrics(chapters.map((c) => c.body));

      ctx.onProgress({ stageLabel: '解读语言与节奏（L1/L6）…', percentage: 30 });
      const l1 = parseLanguageAndRhythmResult(await ask(ctx, '你是专业的小说文风分析助手。只输出用户要求的 JSON，不要解释。', buildLanguageAndRhythmPrompt(metrics, material, title), 'style:l1-l6'));
      const layers: StyleDnaLayers = { ...createEmptyStyleLayers(), languageDna: l1.languageDna, rhythmGuide: l1.rhythmGuide };
      const legacy: Legacy = {
        narrativeDensity: l1.narrativeDensity,
        sentenceStyle: l1.sentenceStyle,
        rhetoricDensity: l1.rhetoricDensity,
        dialogueStyle: l1.dialogueStyle,
        vocabularyPreferences: l1.vocabularyPreferences,
        avoidPatterns: l1.avoidPatterns,
      };
      let samples: string[] = [];
      let annotations: ChapterStyleAnnotation[] = [];
      const evidence: EvidenceSnippet[] = [];
      const now = Date.now();
      const inChunk = new Map(chapters.map((c) => [c.id, c]));

      if (ctx.task.styleDepth !== 'fast') {
        ctx.onProgress({ stageLabel: '提炼章节结构（L2）…', percentage: 55 });
        const l2Answer = await ask(ctx, '你是专业的小说结构分析助手。只输出用户要求的 JSON，不要解释。', buildStructurePatternPrompt(material, title), 'style:l2');
        const l2 = parseStructurePatternResult(l2Answer);
        layers.structurePatterns = l2.structurePatterns;
        Object.assign(legacy, { transitionStyle: l2.transitionStyle, descriptionWeight: l2.descriptionWeight, emotionRendering: l2.emotionRendering, thematicHabits: l2.thematicHabits });
        samples = l2.samples.slice(0, SAMPLE_LIMIT);
        annotations = l2.chapterMeta;
        parseStyleEvidenceResult(l2Answer).forEach((item) => {
          const chapter = inChunk.get(item.chapterId);
          if (!chapter) return;
          evidence.push({
            version: 1,
            id: `evidence-${ctx.task.id}-style-${ctx.chunk.id}-${evidence.length}`,
            bookId: ctx.task.bookId,
            taskId: ctx.task.id,
            skill: 'style',
            chapterId: chapter.id,
            chapterOrder: chapter.order,
            text: item.text.trim().slice(0, 500),
            tags: item.tags,
            reason: item.reason || '体现作品稳定的文风机制',
            purpose: item.purpose || '文风仿写参考',
            enabled: true,
            userPinned: false,
            createdAt: now,
            updatedAt: now,
          });
        });

        ctx.onProgress({ stageLabel: '归纳认知框架（L3-L5）…', percentage: 80 });
        const l3 = parseCognitiveFrameResult(await ask(ctx, '你是专业的小说叙事分析助手。只输出用户要求的 JSON，不要解释。', buildCognitiveFramePrompt(material, title), 'style:l3-l5'));
        layers.cognitiveFrame = l3.cognitiveFrame;
        Object.assign(legacy, { narrativeVoice: l3.narrativeVoice, pointOfView: l3.pointOfView, humorMechanisms: l3.humorMechanisms, highEnergyMechanisms: l3.highEnergyMechanisms });
      }

      if (!samples.length) {
        const picked = chapters
          .slice(0, SCRIPT_SAMPLE_COUNT)
          .map((c) => ({ chapter: c, text: excerptChapterBody(c.body, SCRIPT_SAMPLE_CHARS) }))
          .filter((p) => p.text);
        samples = picked.map((p) => p.text);
        if (!evidence.length) {
          picked.forEach((p, i) =>
            evidence.push({
              version: 1,
              id: `evidence-${ctx.task.id}-style-${ctx.chunk.id}-auto-${i}`,
              bookId: ctx.task.bookId,
              taskId: ctx.task.id,
              skill: 'style',
              chapterId: p.chapter.id,
              chapterOrder: p.chapter.order,
              text: p.text,
              tags: ['脚本抽取'],
              reason: '快速模式下由脚本从章节开头截取的代表片段',
              purpose: '文风仿写参考',
              enabled: true,
              userPinned: false,
              createdAt: now,
              updatedAt: now,
            }),
          );
        }
      }

      const byId = new Map(annotations.map((a) => [a.chapterId, a]));
      const chapterMeta = chapters.map((c) => buildChapterMetaEntry({ chapterId: c.id, order: c.order, title: c.title, body: c.body, annotation: byId.get(c.id) ?? null, now }));
      ctx.onProgress({ stageLabel: '文风区块分析完成', percentage: 95 });
      const result: StyleChunkResult = { metrics, layers, samples, chapterMeta, sampledChapterIds: chapters.map((c) => c.id), legacy };
      return { result: result as unknown as Record<string, unknown>, evidence };
    },

    async aggregate(ctx) {
      const results = ctx.chunks.map((o) => styleResultOf(o.result)).filter((r): r is StyleChunkResult => r !== null);
      if (!results.length) throw new Error('没有已完成的文风区块可供汇总');
      const title = (await loadBookMetadata(ctx.bookPath))?.title || '未命名作品';

      ctx.onProgress({ stageLabel: '合并统计指标…', percentage: 88 });
      const metrics = mergeStyleMetrics(results.map((r) => r.metrics));

      ctx.onProgress({ stageLabel: '合并分层产物…', percentage: 90 });
      const layers = createEmptyStyleLayers();
      for (const layer of STYLE_DNA_LAYERS) {
        const texts = distinct(results.map((r) => (typeof r.layers?.[layer.key] === 'string' ? r.layers[layer.key] : '')));
        if (texts.length <= 1) {
          layers[layer.key] = texts[0] ?? '';
          continue;
        }
        const answer = await ask(ctx, '你只汇总已有分析结果，不分析范围外内容。', buildLayerAggregatePrompt(`${layer.level} ${layer.label}`, texts, title), `style:merge-${layer.key}`);
        layers[layer.key] = parseLayerAggregateResult(answer) || texts.join('\n\n');
      }

      const legacy: Record<string, unknown> = {};
      for (const key of LEGACY_LIST_FIELDS) legacy[key] = distinct(results.flatMap((r) => (Array.isArray(r.legacy?.[key]) ? (r.legacy[key] as string[]) : [])));
      for (const key of LEGACY_TEXT_FIELDS) legacy[key] = distinct(results.map((r) => (typeof r.legacy?.[key] === 'string' ? (r.legacy[key] as string) : ''))).join('；');

      ctx.onProgress({ stageLabel: '整合 Writing DNA…', percentage: 93 });
      const integrated = parseIntegratedDnaResult(await ask(ctx, '你是文风蒸馏专家。直接输出 markdown 正文，不要 JSON，不要代码围栏。', buildDnaIntegrationPrompt(layers, metrics, title), 'style:integration'));

      const profile: StyleProfile = {
        schemaVersion: 2,
        generatedAt: Date.now(),
        sampledChapterIds: distinct(results.flatMap((r) => r.sampledChapterIds ?? [])),
        metrics,
        layers,
        integratedDna: integrated.integratedDna,
        constitution: integrated.constitution || FALLBACK_STYLE_CONSTITUTION,
        samples: distinct(results.flatMap((r) => r.samples ?? [])).slice(0, SAMPLE_LIMIT),
        ...legacy,
      };
      const notes = new Map<string, ChapterMetaEntry>();
      for (const r of results) for (const e of r.chapterMeta ?? []) notes.set(e.chapterId, e);
      const chapterMeta = [...notes.values()].sort((a, b) => a.order - b.order);
      ctx.onProgress({ stageLabel: '文风汇总完成', percentage: 95 });
      return { profile, chapterMeta };
    },

    async publish(ctx) {
      ctx.onProgress({ stageLabel: '正在发布文风结果…', percentage: 97 });
      const metadata = await loadBookMetadata(ctx.bookPath);
      if (!metadata) throw new Error('未找到作品元数据，无法发布文风分析');
      const profileIn = ctx.result.profile as StyleProfile | undefined;
      if (!profileIn || typeof profileIn !== 'object') throw new Error('文风结果缺失，无法发布');
      const chapterMeta = Array.isArray(ctx.result.chapterMeta) ? (ctx.result.chapterMeta as ChapterMetaEntry[]) : [];
      const evidenceIds = ctx.evidence.map((e) => e.id);
      const profile: StyleProfile = { ...profileIn, evidenceIds };
      const book = normBook(ctx.bookPath);
      const profilePath = `${book}/style-profile.json`;
      await writeFileAtomic(profilePath, `${JSON.stringify(profile, null, 2)}\n`);
      for (const file of renderWritingDnaFiles(profile, metadata.title, chapterMeta)) await writeFileAtomic(`${book}/${file.fileName}`, file.content);
      await writeFileAtomic(`${book}/style.md`, renderStyleIndex(profile, metadata.title));
      if (chapterMeta.length) await hooks.upsertChapterMeta(ctx.bookPath, chapterMeta);
      await hooks.replaceEvidence(ctx.bookPath, 'style', ctx.evidence);
      await hooks.upsertStyle(ctx.projectPath, { name: `${metadata.title} · 文风`, sourceBook: metadata.title, sourceBookId: ctx.task.bookId, evidenceIds, profile });

      const module = ctx.task.modules.style;
      const range = module?.range ?? ctx.task.range ?? { startOrder: 1, endOrder: 1 };
      await updateManifestModule(ctx.bookPath, 'style', {
        ...module,
        skill: 'style',
        status: 'completed',
        resultPath: profilePath,
        summary: `蒸馏 Writing DNA（Writing-DNA.md）与 ${evidenceIds.length} 条代表片段，覆盖第 ${range.startOrder}～${range.endOrder} 章，深度 ${ctx.task.styleDepth === 'fast' ? '快速' : '完整'}。`,
        updatedAt: Date.now(),
      });
      await hooks.rebuildContextIndex(ctx.projectPath);
      ctx.onProgress({ stageLabel: '文风结果已发布', percentage: 100 });
      try {
        void Promise.resolve(hooks.verifyInBackground(ctx.bookPath, 'style', ctx.llmConfig, { onRequestTrace: ctx.onRequestTrace })).catch((err) => console.warn('[style-verify] 校验失败：', err));
      } catch (err) {
        console.warn('[style-verify] 校验失败：', err);
      }
      return profilePath;
    },
  };
}
