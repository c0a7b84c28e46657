// What a skill hands the scheduler: how one chunk is analysed, how the chunks' results become one,
// and how that one is published into the book folder. Adapters register by skill; the characters
// skill registers with the engine, story and style join the same registry.
import type { LlmConfig, LlmRequestTrace } from '../llm';
import type { EvidenceSnippet } from '../project/book-analysis/evidence';
import type { AnalysisChunk, AnalysisSkill, AnalysisTask, ChunkOutput } from './analysis-records';

export interface AnalysisProgress {
  stageLabel: string;
  percentage: number;
  currentItem?: string;
}

/** A completed chunk and its output, as aggregation is given them. */
export interface ChunkOutcome extends ChunkOutput {
  chunk: AnalysisChunk;
}

export interface AdapterContext {
  task: AnalysisTask;
  skill: AnalysisSkill;
  bookPath: string;
  projectPath: string;
  llmConfig: LlmConfig;
  onRequestTrace: (trace: LlmRequestTrace) => void;
  signal: AbortSignal;
  onProgress: (progress: AnalysisProgress) => void;
  chunk?: AnalysisChunk;
  chunks?: ChunkOutcome[];
  result?: Record<string, unknown>;
  evidence?: EvidenceSnippet[];
}

export interface AnalysisAdapter {
  skill: AnalysisSkill;
  runChunk(context: AdapterContext & { chunk: AnalysisChunk }): Promise<ChunkOutput>;
  aggregate(context: AdapterContext & { chunks: ChunkOutcome[] }): Promise<Record<string, unknown>>;
  /** Answers the published result's path. */
  publish(context: AdapterContext & { result: Record<string, unknown>; evidence: EvidenceSnippet[] }): Promise<string>;
}
