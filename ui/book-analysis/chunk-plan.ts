// Cutting a chapter range into chunks of consecutive chapters, so that each model request stays
// within the model's context and a long run can stop and go on chunk by chunk.
import type { AnalysisRange } from './analysis-records';

export const MAX_RANGE_CHAPTERS = 100;
/** What one chapter counts against a chunk's budget at most: the analyses cut longer chapters. */
export const CHAPTER_CHAR_CAP = 12_000;

export interface PlanChapter {
  id: string;
  order: number;
  wordCount: number;
}

export interface ChunkPlan {
  id: string;
  chapterIds: string[];
  startOrder: number;
  endOrder: number;
  wordCount: number;
}

/** Rejects with the writer's message when the range cannot be analysed in one task. */
export function validateAnalysisRange(chapters: readonly Pick<PlanChapter, 'order'>[], range: AnalysisRange): void {
  const { startOrder, endOrder } = range;
  if (!Number.isInteger(startOrder) || startOrder < 1) throw new Error('起始章节必须大于 0');
  if (!Number.isInteger(endOrder) || endOrder < startOrder) throw new Error('结束章节不能小于起始章节');
  if (endOrder - startOrder + 1 > MAX_RANGE_CHAPTERS) throw new Error('单次最多分析 100 章，请分批处理');
  const orders = new Set(chapters.map((c) => c.order));
  for (let n = startOrder; n <= endOrder; n++) if (!orders.has(n)) throw new Error(`未找到第 ${n} 章，无法开始分析`);
}

export function chunkCharLimitForContext(maxContextSize: number): number {
  const raw = Math.floor((Number.isFinite(maxContextSize) ? maxContextSize : 0) * 0.45);
  return Math.min(40_000, Math.max(8_000, raw));
}

const pad = (n: number) => String(n).padStart(4, '0');

export function planAnalysisChunks(
  chapters: readonly PlanChapter[],
  range: AnalysisRange,
  options: { targetChapterCount?: number; maxChunkChars: number },
): ChunkPlan[] {
  validateAnalysisRange(chapters, range);
  const perChunk = Math.min(10, Math.max(1, Math.floor(options.targetChapterCount ?? 10) || 1));
  const budget = Math.max(1, Math.floor(options.maxChunkChars) || 1);
  const inRange = chapters.filter((c) => c.order >= range.startOrder && c.order <= range.endOrder).sort((a, b) => a.order - b.order);
  const plans: ChunkPlan[] = [];
  let open: PlanChapter[] = [];
  let counted = 0;
  const close = () => {
    if (!open.length) return;
    const start = open[0].order;
    const end = open[open.length - 1].order;
    plans.push({ id: `chunk-${pad(start)}-${pad(end)}`, chapterIds: open.map((c) => c.id), startOrder: start, endOrder: end, wordCount: open.reduce((s, c) => s + Math.max(0, c.wordCount || 0), 0) });
    open = [];
    counted = 0;
  };
  for (const c of inRange) {
    const cost = Math.min(Math.max(0, c.wordCount || 0), CHAPTER_CHAR_CAP);
    if (open.length >= perChunk || (open.length > 0 && counted + cost > budget)) close();
    open.push(c);
    counted += cost;
    if (cost > budget) close();
  }
  close();
  return plans;
}
