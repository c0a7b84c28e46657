// Typed calls of the back end's vector-index commands.
import { invoke } from '../platform';

export interface ChunkRow {
  chunk_index: number;
  chunk_text: string;
  heading_path: string;
  embedding: number[];
}

export interface RebuildRow extends ChunkRow {
  page_id: string;
}

export interface ChunkSearchHit {
  chunk_id: string;
  page_id: string;
  chunk_index: number;
  chunk_text: string;
  heading_path: string;
  score: number;
}

export const vectorCommands = {
  upsertChunks: (projectPath: string, pageId: string, chunks: ChunkRow[]) => invoke<null>('vector_upsert_chunks', { projectPath, pageId, chunks }),
  deletePage: (projectPath: string, pageId: string) => invoke<null>('vector_delete_page', { projectPath, pageId }),
  countChunks: (projectPath: string) => invoke<number>('vector_count_chunks', { projectPath }),
  searchChunks: (projectPath: string, queryEmbedding: number[], topK: number) => invoke<ChunkSearchHit[]>('vector_search_chunks', { projectPath, queryEmbedding, topK }),
  rebuildBegin: (projectPath: string) => invoke<null>('vector_rebuild_begin', { projectPath }),
  rebuildAppend: (projectPath: string, chunks: RebuildRow[]) => invoke<null>('vector_rebuild_append', { projectPath, chunks }),
  rebuildCommit: (projectPath: string) => invoke<null>('vector_rebuild_commit', { projectPath }),
  rebuildAbort: (projectPath: string) => invoke<null>('vector_rebuild_abort', { projectPath }),
  legacyRowCount: (projectPath: string) => invoke<number>('vector_legacy_row_count', { projectPath }),
  dropLegacy: (projectPath: string) => invoke<null>('vector_drop_legacy', { projectPath }),
};
