// The services table: what one area offers the others (memory clean-up and extraction, document
// import, sending references to the chats, ...). An area lists its entries in its registration's
// `services`, the shell installs them, and a caller reads the table instead of importing the area.
// An entry that no installed area offers is absent, and the entry points that need it are not shown.
// A new service is one more optional member of `WorkspaceServices`.
import type { ComponentType } from 'react';
import type { LlmConfig, LlmRequestTrace } from '../llm/types';

export interface NewGenerationHistoryRecord {
  kind: 'lint' | 'review';
  title: string;
  chapterNumber?: number;
  sourcePath?: string;
  results: unknown[];
}

export interface GenerationHistoryRecord extends NewGenerationHistoryRecord {
  id: string;
  createdAt: string;
  filePath: string;
}

export interface ReferenceItem {
  id: string;
  category: string;
  title: string;
  path: string;
  displayTitle: string;
}

/** One conversation of the writing chat as the ingest writer uses it. */
export interface IngestConversationPort {
  messages: Array<{ role: string; content: string }>;
  ingestSource: string | null;
  addMessage: (role: 'user' | 'assistant' | 'system', content: string) => void;
  startStreaming: () => void;
  appendStreamToken: (token: string) => void;
  finalizeStream: (text: string) => void;
}

/** Freshly imported chapters whose memory is extracted one by one. */
export interface ChapterExtractionRequest {
  projectPath: string;
  chapterPaths: string[];
  signal?: AbortSignal;
  reviewModel?: unknown;
  ingestChapter: (projectPath: string, chapterPath: string, reviewModel: unknown, signal: AbortSignal | undefined) => Promise<IngestChapterResult>;
  onProgress?: (progress: { completed: number; total: number; currentPath: string }) => void;
}

export interface ChapterExtractionSummary {
  completed: number;
  failed: number;
  cancelled: boolean;
  errors: string[];
}

export interface IngestChapterResult {
  snapshot?: unknown;
  error?: string;
  failReason?: string;
}

export interface WikiSearchHit {
  path: string;
  title: string;
  snippet: string;
  [key: string]: unknown;
}

export interface WebSearchResult {
  title: string;
  url: string;
  snippet: string;
  source: string;
}

/** Embedding settings as the workspace store keeps them (`embeddingConfig`). */
export interface EmbeddingSettings {
  enabled?: boolean;
  endpoint?: string;
  apiKey?: string;
  model?: string;
  outputDimensionality?: number;
  maxChunkChars?: number;
  overlapChunkChars?: number;
}

export interface PageVectorHit {
  id: string;
  score: number;
  matchedChunks: Array<{ text: string; headingPath: string; score: number }>;
}

export interface PlotSearchHit {
  type: 'keyword' | 'vector' | 'graph' | 'recent_chapter' | 'canon';
  path: string;
  title: string;
  snippet: string;
  relevance: number;
}

export interface RerankItem {
  id: string;
  title: string;
  snippet: string;
  source?: string;
  path?: string;
}

/** What the writer sends from the writing chat: the text and the references attached with "@". */
export interface ChatSendRequest {
  conversationId: string;
  text: string;
  references: Array<{ id: string; category: string; title: string; displayTitle: string; path?: string; conversationId?: string; skillId?: string }>;
  /** What the writer's bubble shows instead of the text (a confirmed plan shows "执行已确认计划"). */
  shownText?: string;
  /** The confirmed chapter plan handed on to the chapter workflow. */
  planBlueprint?: string;
  options?: { forceRequiredToolsImmediately?: boolean; retryAssistantMessageId?: string; workflowMode?: string; planExecuteActive?: boolean };
  /** A follow-up aimed at one conversation: the composer keeps what the writer is typing. */
  explicitConversation?: boolean;
}

export interface NoticeOptions {
  title?: string;
  persistent?: boolean;
  dedupeKey?: string;
  action?: { label: string; onClick: () => void };
  /** The technical text behind the message (an HTTP answer, say), folded under it. */
  detail?: string;
}

/** The knowledge graph of a project: pages with their community and link count, and the communities. */
export interface KnowledgeGraphAnswer {
  nodes: Array<{ id: string; label: string; type: string; path: string; community: number; linkCount: number }>;
  communities: Array<{ id: number; nodeCount: number; cohesion?: number; topNodes: string[] }>;
}

/** One finding of a chapter review. */
export interface ChapterReviewIssue {
  type?: string;
  severity: 'error' | 'warning' | 'info' | string;
  message: string;
  evidence?: string;
  relatedMemory?: string;
  suggestion?: string;
}

/** How the chapter workflow asks for a review: a context pack to reuse, raise on failure, characters only. */
export interface ChapterReviewOptions {
  contextPack?: unknown;
  throwOnFailure?: boolean;
  characterOnly?: boolean;
  planBlueprint?: string;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
}

/** A whole-chapter de-AI rewrite as the background-activity list shows it. */
export interface DeAiTaskSummary {
  id: string;
  projectPath: string;
  chapterTitle: string;
  status: 'processing' | 'ready' | 'failed' | 'cancelled' | 'confirmed';
  skillName: string;
  modelName: string;
  error: string | null;
  createdAt: number;
}

export interface WorkspaceServices {
  /** Offered by the area that builds the knowledge graph; community summaries read it. */
  getKnowledgeGraph?: (projectPath: string) => Promise<KnowledgeGraphAnswer>;
  /** The confirm section that starts a bulk memory extraction of chapters or outlines. */
  BulkExtractionConfirm?: ComponentType<{ kind?: 'outline' | 'chapter' }>;
  /** The current skin's document style inserted into an HTML text (previews of HTML files). */
  applyDocumentSkin?: (html: string) => string;
  /** A Markdown body rendered for reading the way the chapter preview renders it (raw HTML off). */
  MarkdownView?: ComponentType<{ body: string }>;
  /** A section title that opens the user manual's page for `helpKey` when one is configured. */
  TitleWithHelp?: ComponentType<{ title: string; helpKey?: string; className?: string }>;
  /** The knowledge lint view, shown for `lint` outside novel mode; `onBack` returns to the memory
   * center that opened it. */
  LintView?: ComponentType<{ onBack?: () => void }>;
  /** The generation history the review center keeps (kinds `lint` and `review`), newest first. */
  saveGenerationHistory?: (projectPath: string, entry: NewGenerationHistoryRecord) => Promise<unknown>;
  listGenerationHistory?: (projectPath: string, kind: 'lint' | 'review') => Promise<GenerationHistoryRecord[]>;
  deleteGenerationHistory?: (projectPath: string, recordFilePath: string) => Promise<void>;
  /** The characters' cognition over the chapter preview. */
  CognitionPanel?: ComponentType<{ projectPath: string; onClose: () => void }>;
  /** Opens the snapshot viewer of a chapter (positive) or outline (negative) number. */
  openSnapshotViewer?: (chapterNumber: number) => void;
  // Knowledge search, vectors and rerank (the search area).
  tokenizeQuery?: (query: string) => string[];
  rerankCandidates?: <T extends RerankItem>(query: string, candidates: T[], options?: { topK?: number; purpose?: string }) => Promise<T[]>;
  novelMixedSearch?: (request: {
    projectPath: string;
    query: string;
    topK?: number;
    includeKeyword?: boolean;
    includeVector?: boolean;
    includeGraph?: boolean;
    includeRecentChapters?: boolean;
    includeCanon?: boolean;
    authoritativeOnly?: boolean;
    chapterNumber?: number;
  }) => Promise<PlotSearchHit[]>;
  embedPage?: (projectPath: string, pageId: string, title: string, content: string, config: EmbeddingSettings) => Promise<boolean>;
  embedAllPages?: (projectPath: string, config: EmbeddingSettings, onProgress?: (done: number, total: number) => void) => Promise<number>;
  removePageEmbedding?: (projectPath: string, pageId: string) => Promise<void>;
  searchByEmbedding?: (projectPath: string, query: string, config: EmbeddingSettings, topK?: number) => Promise<PageVectorHit[]>;
  /** One text's vector (an oversize text is halved up to `retries` times, 3 unless given), or null. */
  fetchEmbedding?: (text: string, config: EmbeddingSettings, retries?: number) => Promise<number[] | null>;
  getEmbeddingCount?: (projectPath: string) => Promise<number>;
  legacyVectorRowCount?: (projectPath: string) => Promise<number>;
  dropLegacyVectorTable?: (projectPath: string) => Promise<void>;
  getLastEmbeddingError?: () => string | null;
  isDirectRerankEndpoint?: (config: { provider?: string; customEndpoint?: string }) => boolean;
  callRerankEndpoint?: (config: { provider?: string; customEndpoint?: string; model?: string; apiKey?: string }, query: string, documents: string[], signal?: AbortSignal) => Promise<Array<{ index: number; relevanceScore: number }>>;

  deleteNovelSourceMemory?: (projectPath: string, item: { kind: 'chapter' | 'outline'; pagePath: string; content?: string }) => Promise<void>;
  ingestChapter?: (
    projectPath: string,
    chapterPath: string,
    reviewModel: unknown,
    signal: AbortSignal | undefined,
    chapterNumber: number | undefined,
    options: { allowDraft: boolean },
  ) => Promise<IngestChapterResult>;
  startOutlineIngestTask?: (projectPath: string, outlinePath: string) => string;
  /** Extracts the memory of the given outlines as one background task; settles when they are done. */
  runOutlineIngestPaths?: (projectPath: string, outlinePaths: string[], options: { onProgressTaskStarted?: (taskId: string) => void }) => Promise<unknown>;
  hasOutlineSnapshot?: (projectPath: string, outlinePath: string) => Promise<boolean>;
  /** Whether an extraction of this outline runs now (a background outline task naming it, or its ingest task). */
  isOutlineIngesting?: (projectPath: string, outlinePath: string) => boolean;
  /** An outline page's extraction state: running or not, its latest task's status, and the status text to show ('' clears it, null leaves it). */
  outlineIngestView?: (projectPath: string, outlinePath: string) => { extracting: boolean; taskStatus: 'ingesting' | 'done' | 'error' | null; statusText: string | null };
  /** The number an outline's memory is stored under, or null while it has no snapshot. */
  outlineSnapshotNumber?: (projectPath: string, outlinePath: string) => Promise<number | null>;
  /** Calls back whenever the outline tasks change, so that the answers above may have changed. */
  subscribeOutlineIngestTasks?: (listener: () => void) => () => void;
  /** The writing chat's story-simulation requests: fills the simulation's settings from the
   * request and shows 剧情推演 (intents story_framework_generate, multi_agent_simulate,
   * character_interview). */
  openStorySimulation?: (preset: { intent: string; userInput: string; hasFramework: boolean }) => Promise<void>;
  sendToChat?: (items: ReferenceItem[]) => void;
  /** Runs one turn of the writing chat; without it the chat cannot send. */
  sendChatMessage?: (request: ChatSendRequest) => Promise<void>;
  sendToOutlineChat?: (items: ReferenceItem[]) => void;
  /** The writing chat's conversations (id and title), for the outline agent's AI会话 references. */
  chatConversations?: () => Array<{ id: string; title: string }>;
  /** The writing chat's conversations with their messages, for the outline agent's
   * read_chat_history; built afresh on each call, so nothing is kept in step while nobody asks. */
  chatTranscripts?: () => Array<{ id: string; title: string; messages: Array<{ role: string; content: string }> }>;
  /** The outline agent's conversations (id and title), for the writing chat's AI大纲 references. */
  outlineConversations?: () => Array<{ id: string; title: string }>;
  /** "生成小说大纲" of the writing chat's empty state: the outline view opens with its requirement wizard. */
  openNovelOutlineWizard?: () => void;
  /** Why the outline wizard cannot send now (the outline runs are at their limit), or null. */
  novelOutlineBlockedReason?: () => string | null;
  importChapterFiles?: (projectPath: string, files: string[], options: { finalForMemoryExtraction: boolean }) => Promise<Array<{ path: string; title: string }>>;
  listChapterDocuments?: (folder: string) => Promise<Array<{ path: string; name: string }>>;
  /** Extracts the memory of freshly imported chapters one by one; failures are counted, never thrown. */
  extractImportedChapterMemory?: (request: ChapterExtractionRequest) => Promise<ChapterExtractionSummary>;
  /** Writes the knowledge files the model proposes for a source discussion; the conversation given is
   * the one that asked, and its answer and report land there whichever conversation is open. */
  executeIngestWrites?: (projectPath: string, model: LlmConfig, conversation: IngestConversationPort, options?: { guidance?: string; signal?: AbortSignal }) => Promise<string[]>;
  importOutlineFiles?: (projectPath: string, files: string[]) => Promise<string[]>;
  listOutlineDocuments?: (folder: string) => Promise<Array<{ path: string; name: string; targetFolders: string[] }>>;
  importOutlineFolder?: (projectPath: string, docs: Array<{ path: string; name: string; targetFolders: string[] }>) => Promise<string[]>;
  outlineDocumentText?: (title: string, content: string) => string;
  /** The knowledge search over a project's pages, best hits first. */
  searchWiki?: (projectPath: string, query: string, options?: { includeVector?: boolean; rerank?: boolean; topK?: number; rerankPurpose?: string }) => Promise<WikiSearchHit[]>;
  /** One search with the configured web-search service, at most `limit` results. */
  searchWeb?: (query: string, searchApiConfig: unknown, limit?: number) => Promise<WebSearchResult[]>;
  /** Starts waiting batch de-AI jobs up to the novel's new concurrency limit. */
  notifyDeAiConcurrencyChanged?: () => void;
  /** The whole-chapter de-AI tasks of every project, newest first (the same list until one changes). */
  deAiTaskList?: () => readonly DeAiTaskSummary[];
  subscribeDeAiTasks?: (listener: () => void) => () => void;
  /** Replaces a chapter's body through its open editor when it is open there, else merged into the
   * file (front matter and heading kept) with the atomic write: the one way to rewrite a chapter. */
  writeChapterBody?: (path: string, body: string) => Promise<void>;
  /** The chapter review of the review center; the chapter workflow's strict review calls it. */
  reviewChapter?: (projectPath: string, chapterContent: string, chapterNumber: number | undefined, options: ChapterReviewOptions, signal?: AbortSignal) => Promise<ChapterReviewIssue[]>;
  /** The shell's notices, for areas that cannot reach the shell themselves. */
  notify?: (kind: 'success' | 'error' | 'info', message: string, options?: NoticeOptions) => void;
  /** Takes back the notices whose dedupe key starts with the prefix, once what they reported no longer holds. */
  withdrawNotices?: (keyPrefix: string) => void;
  /** Opens an outside address in the user's browser (web, mail and telephone addresses only). */
  openExternalUrl?: (address: string) => Promise<void>;
}

let services: WorkspaceServices = {};
const listeners = new Set<() => void>();

export function registerWorkspaceServices(more: WorkspaceServices): void {
  services = { ...services, ...more };
  for (const l of [...listeners]) l();
}

export function workspaceServices(): WorkspaceServices {
  return services;
}

export function subscribeWorkspaceServices(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function resetWorkspaceServices(): void {
  services = {};
  for (const l of [...listeners]) l();
}
