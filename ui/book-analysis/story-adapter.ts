// The story skill in the scheduler: each chunk asks for the story map of its chapters and checks
// that every chapter is in it; the chunks' maps are merged by the model, or locally when it fails
// (a local merge is never cached, so the next run asks again); publishing writes the map files,
// derives a plot framework for the project's library, replaces the book's story evidence and
// updates the manifest and the context index, then audits the map without waiting.
import type { ChatMessage, LlmConfig, LlmRequestTrace } from '../llm';
import { replaceAutomaticEvidence, type EvidenceSnippet } from '../project/book-analysis/evidence';
import { loadBookMetadata } from '../project/book-analysis/library';
import { upsertPlotFramework, type PlotFramework } from '../project/book-analysis/plot-frameworks';
import type { AnalysisAdapter } from './analysis-adapter';
import { askAnalysisModel } from './analysis-model';
import { updateManifestModule } from './analysis-records';
import { bookIdOf } from './book-paths';
import { llmRecognizeCharacters } from './characters-recognition';
import { rebuildBookAnalysisContextIndex } from './context-index';
import {
  STORY_AGGREGATE_SYSTEM,
  STORY_SYSTEM_PROMPT,
  buildFrameworkDraft,
  buildStoryFrameworkMarkdown,
  checkStoryCoverage,
  mergeStoryMapsLocally,
  normalizeStoryMap,
  parseStoryAnswer,
  storyAggregatePrompt,
  storyHintPart,
  storyMapCounts,
  storyPrompt,
  type StoryCharacterHint,
  type StoryMap,
} from './story-map';
import { loadBookChapters, writeStoryMapFiles, type BookChapter } from './story-map-files';
import { verifyInBackground } from './verification';

export const STORY_CANCELLED = '用户取消故事分析';
const EVIDENCE_TEXT_LIMIT = 320;

export interface StoryPublishHooks {
  replaceEvidence: (bookPath: string, skill: 'story', snippets: EvidenceSnippet[]) => Promise<unknown>;
  rebuildContextIndex: (projectPath: string) => Promise<unknown>;
  upsertFramework: (projectPath: string, framework: PlotFramework) => Promise<PlotFramework>;
  /** Started, never awaited: the audit must not hold up or fail the publish. */
  verifyInBackground: (bookPath: string, skill: 'story', llmConfig: LlmConfig, options: { onRequestTrace?: (trace: LlmRequestTrace) => void }) => unknown;
}

const defaultHooks: StoryPublishHooks = {
  replaceEvidence: (bookPath, skill, snippets) => replaceAutomaticEvidence(bookPath, skill, snippets),
  rebuildContextIndex: (projectPath) => rebuildBookAnalysisContextIndex(projectPath),
  upsertFramework: (projectPath, framework) => upsertPlotFramework(projectPath, framework),
  verifyInBackground: (bookPath, skill, llmConfig, options) => verifyInBackground(bookPath, skill, llmConfig, options),
};

function evidenceText(content: string): string {
  const text = content.replace(/\s+/g, ' ').trim();
  return text.length > EVIDENCE_TEXT_LIMIT ? `${text.slice(0, EVIDENCE_TEXT_LIMIT)}…` : text;
}

export function storyEvidence(chapters: readonly BookChapter[], info: { taskId: string; bookId: string; chunkId: string }, now: number): EvidenceSnippet[] {
  if (!chapters.length) return [];
  const picks = chapters.length === 1 ? [chapters[0]] : [chapters[0], chapters[chapters.length - 1]];
  return picks.map((c, i) => ({
    version: 1,
    id: `evidence-${info.taskId}-story-${info.chunkId}-${i}`,
    bookId: info.bookId,
    taskId: info.taskId,
    skill: 'story',
    chapterId: c.id,
    chapterOrder: c.order,
    text: evidenceText(c.content),
    tags: [i === 0 ? '开局与铺垫' : '推进与钩子', '故事结构'],
    reason: i === 0 ? '用于理解本区块如何建立期待' : '用于理解本区块如何推进并留下钩子',
    purpose: '故事节奏与主线/分支结构参考',
    enabled: true,
    userPinned: false,
    createdAt: now,
    updatedAt: now,
  }));
}

const mapOf = (result: Record<string, unknown> | undefined): StoryMap | null => {
  const map = result?.map;
  return map && typeof map === 'object' && Array.isArray((map as StoryMap).chapters) ? (map as StoryMap) : null;
};

async function ask(ctx: { llmConfig: LlmConfig; signal: AbortSignal; onRequestTrace: (t: LlmRequestTrace) => void }, messages: ChatMessage[], stage: string): Promise<string> {
  if (ctx.signal.aborted) throw new Error(STORY_CANCELLED);
  try {
    const answer = await askAnalysisModel(ctx.llmConfig, messages, { signal: ctx.signal, onRequestTrace: ctx.onRequestTrace, stage });
    if (ctx.signal.aborted) throw new Error(STORY_CANCELLED);
    return answer;
  } catch (err) {
    if (ctx.signal.aborted) throw new Error(STORY_CANCELLED);
    throw err;
  }
}

export function createStoryAdapter(overrides: Partial<StoryPublishHooks> = {}): AnalysisAdapter {
  const hooks = { ...defaultHooks, ...overrides };
  return {
    skill: 'story',

    async runChunk(ctx) {
      ctx.onProgress({ stageLabel: '读取章节…', percentage: 10 });
      const chapters = await loadBookChapters(ctx.bookPath, ctx.chunk.chapterIds);
      if (chapters.length !== ctx.chunk.chapterIds.length) throw new Error('所选故事章节读取不完整，请检查章节文件后重试');
      const metadata = await loadBookMetadata(ctx.bookPath);
      if (!metadata) throw new Error('未找到作品元数据，无法分析故事');
      const book = { bookId: ctx.task.bookId || bookIdOf(ctx.bookPath), bookTitle: metadata.title };

      let hints: StoryCharacterHint[] = [];
      if (ctx.task.modules.characters?.status !== 'completed') {
        ctx.onProgress({ stageLabel: '识别临时角色…', percentage: 30 });
        const found = await llmRecognizeCharacters({
          chapters: chapters.map((c, index) => ({ index, content: c.content })),
          llmConfig: ctx.llmConfig,
          sourceBook: metadata.title,
          bookPath: ctx.bookPath,
          forceRefresh: ctx.task.forceRefresh,
          signal: ctx.signal,
          onRequestTrace: ctx.onRequestTrace,
        });
        hints = found.map((c) => ({ name: c.name, aliases: c.aliases ?? [], category: c.category }));
      }

      ctx.onProgress({ stageLabel: '正在提取主线与分支导图…', percentage: 50 });
      const parts: ChatMessage['content'] = [{ type: 'text', text: storyPrompt(metadata.title, chapters), cacheControl: true }];
      const hintText = storyHintPart(hints);
      if (hintText) parts.push({ type: 'text', text: hintText });
      const answer = await ask(
        ctx,
        [
          { role: 'system', content: [{ type: 'text', text: STORY_SYSTEM_PROMPT, cacheControl: true }] },
          { role: 'user', content: parts },
        ],
        'story:chunk',
      );

      ctx.onProgress({ stageLabel: '解析故事导图结果…', percentage: 90 });
      const map = parseStoryAnswer(answer, book);
      checkStoryCoverage(map, chapters);
      return {
        result: { map, rangeChapterIds: [...ctx.chunk.chapterIds] },
        evidence: storyEvidence(chapters, { taskId: ctx.task.id, bookId: book.bookId, chunkId: ctx.chunk.id }, Date.now()),
      };
    },

    async aggregate(ctx) {
      if (!ctx.chunks.length) throw new Error('没有已完成的故事区块可供汇总');
      const maps = ctx.chunks.map((o) => mapOf(o.result));
      if (maps.some((m) => m === null)) throw new Error('检测到旧版四段格式的故事区块，无法合并为导图；请重新提取故事区块');
      const rangeChapterIds = ctx.chunks.flatMap((o) => (Array.isArray(o.result.rangeChapterIds) ? (o.result.rangeChapterIds as string[]) : o.chunk.chapterIds));
      const list = maps as StoryMap[];
      if (list.length === 1) {
        ctx.onProgress({ stageLabel: '单区块无需汇总', percentage: 95 });
        return { ...ctx.chunks[0].result, rangeChapterIds };
      }
      ctx.onProgress({ stageLabel: '正在汇总主线与分支…', percentage: 93 });
      const book = { bookId: list[0].bookId, bookTitle: list[0].bookTitle };
      let map: StoryMap | null = null;
      try {
        const answer = await ask(
          ctx,
          [
            { role: 'system', content: STORY_AGGREGATE_SYSTEM },
            { role: 'user', content: [{ type: 'text', text: storyAggregatePrompt(list), cacheControl: true }] },
          ],
          'story:aggregate',
        );
        map = parseStoryAnswer(answer, book);
      } catch (err) {
        if (ctx.signal.aborted) throw new Error(STORY_CANCELLED);
        console.warn('[story-map] LLM 汇总失败，回退本地合并：', err);
      }
      const result: Record<string, unknown> = { map: map ?? mergeStoryMapsLocally(list), rangeChapterIds };
      if (!map) result.cacheable = false;
      ctx.onProgress({ stageLabel: '故事导图汇总完成', percentage: 95 });
      return result;
    },

    async publish(ctx) {
      ctx.onProgress({ stageLabel: '正在发布故事导图…', percentage: 97 });
      const metadata = await loadBookMetadata(ctx.bookPath);
      if (!metadata) throw new Error('未找到作品元数据，无法发布故事分析');
      const found = mapOf(ctx.result);
      if (!found) throw new Error('故事导图结果缺失，无法发布');
      const map: StoryMap = typeof found.createdAt === 'number' ? found : { ...found, createdAt: Date.now() };
      const stored = normalizeStoryMap({ bookId: map.bookId || ctx.task.bookId, bookTitle: map.bookTitle || metadata.title, raw: map, createdAt: map.createdAt });
      await writeStoryMapFiles(ctx.bookPath, stored);
      const rangeChapterIds = Array.isArray(ctx.result.rangeChapterIds) ? (ctx.result.rangeChapterIds as string[]) : stored.chapters.map((c) => c.id);

      let resultPath = `story-map:${stored.bookId}`;
      try {
        const draft = buildFrameworkDraft({ bookId: stored.bookId, bookTitle: stored.bookTitle, markdown: buildStoryFrameworkMarkdown(stored), rangeChapterIds, createdAt: stored.createdAt });
        if (draft) {
          const saved = await hooks.upsertFramework(ctx.projectPath, draft);
          resultPath = `plot-framework:${saved.id}`;
        }
      } catch (err) {
        console.warn('[story-map] 合成剧情框架失败（不影响导图发布）：', err);
      }

      await hooks.replaceEvidence(ctx.bookPath, 'story', ctx.evidence);
      const counts = storyMapCounts(stored);
      const module = ctx.task.modules.story;
      const range = module?.range ?? ctx.task.range ?? { startOrder: 1, endOrder: 1 };
      await updateManifestModule(ctx.bookPath, 'story', {
        ...module,
        skill: 'story',
        status: 'completed',
        resultPath,
        summary: `提取故事导图（主线 ${counts.mainEvents} 事件 / 分支 ${counts.branches} 条），覆盖第 ${range.startOrder}～${range.endOrder} 章。`,
        updatedAt: Date.now(),
      });
      await hooks.rebuildContextIndex(ctx.projectPath);
      ctx.onProgress({ stageLabel: '故事导图已发布', percentage: 100 });
      try {
        void Promise.resolve(hooks.verifyInBackground(ctx.bookPath, 'story', ctx.llmConfig, { onRequestTrace: ctx.onRequestTrace })).catch((err) => console.warn('[story-verify] 校验失败：', err));
      } catch (err) {
        console.warn('[story-verify] 校验失败：', err);
      }
      return resultPath;
    },
  };
}
