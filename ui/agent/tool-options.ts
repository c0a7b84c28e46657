// What an agent hands to the tool set when it builds one, and the project folders the tools use.
import type { LlmConfig } from '../llm';
import type { SearchApiConfig } from './web-search';
import type { EntryIndex, TextReader } from './resolve-entry';
import type { ActivityEvent, ToolEvent } from './tool-registry';

export interface ConversationRecord {
  id: string;
  title: string;
  messages: Array<{ role: string; content: string }>;
}

export interface SkillRecord {
  id: string;
  name: string;
  content: string;
}

/** The loaded skill library as far as `apply_skill` needs it. */
export interface SkillLibraryAccess {
  /** Project skills first, then built-in skills with their overrides. */
  skills: SkillRecord[];
  /** The first primary skill an interface alias stands for. */
  skillForAlias?: (alias: string) => SkillRecord | null | undefined;
}

/** The chapter-outline checker of the writing profiles. */
export interface OutlineChecker {
  isChapterOutline: (text: string, name: string) => boolean;
  validateChapterOutline: (text: string) => { valid: boolean; errors: string[]; warnings: string[] };
}

export interface ChapterWorkflowStageEvent {
  stage: string;
  status: 'started' | 'completed' | 'error' | string;
  title: string;
  detail?: string;
  result?: string;
  params?: Record<string, unknown>;
}

export interface ChapterWorkflowRequest {
  projectPath: string;
  userRequest: string;
  chapterNumber?: number;
  llmConfig: LlmConfig;
  aiWorkflowMode: string;
  planBlueprint?: string;
  skillsPrompt?: string;
}

export interface ChapterWorkflowCallbacks {
  onStage?: (event: ChapterWorkflowStageEvent) => void;
  onActivity?: (event: ActivityEvent) => void;
}

export interface ChapterWorkflowResult {
  finalContent: string;
  revised?: boolean;
  taskBrief?: string;
  report?: string;
  compliance?: string;
}

export type RunDeepChapterGeneration = (
  request: ChapterWorkflowRequest,
  signal: AbortSignal | undefined,
  callbacks: ChapterWorkflowCallbacks,
) => Promise<ChapterWorkflowResult>;

export interface VirtualToolContext {
  userMessage: string;
  taskRoute?: { intent: string; confidence: number; chapterNumber?: number } | null;
  contextPack?: Record<string, unknown> | null;
  tokenBudget?: number;
  loadContext?: () => Promise<Record<string, unknown>>;
  renderContext?: (pack: Record<string, unknown>, tokenBudget: number) => Promise<string> | string;
}

export interface AgentToolOptions {
  wikiPath: string;
  /**
   * The folder scans of one run, when it registers its tools more than once (a chat turn makes a
   * registry for its planning chain, one for the run and one reading through its context cache):
   * a large novel's chapters folder is then listed once a turn, not once a registry.
   */
  entryIndex?: EntryIndex;
  /**
   * false when the run leaves the read tools out of what it offers the model (a light chat): the
   * chapters folder is then not listed ahead of a lookup that will hardly come.
   */
  listAhead?: boolean;
  /** true registers the read and list tools alone (a registry that only lends its reads to another). */
  readToolsOnly?: boolean;
  readTextFile?: TextReader;
  disabledTools?: string[];
  enabledToolNames?: string[];
  getChatConversations?: () => ConversationRecord[];
  getOutlineConversations?: () => ConversationRecord[];
  draftMode?: boolean;
  projectPath?: string;
  sourceConversationId?: string;
  sourceMessageId?: string;
  getSkillConfig?: () => SkillLibraryAccess | null | undefined;
  getUserSkills?: () => SkillRecord[];
  getSearchApiConfig?: () => Partial<SearchApiConfig> | null | undefined;
  llmConfig?: LlmConfig;
  chapterWritingLlmConfig?: LlmConfig;
  aiWorkflowMode?: string;
  runDeepChapterGeneration?: RunDeepChapterGeneration;
  onToolEvent?: (event: ToolEvent) => void;
  getPlanBlueprint?: () => string | null | undefined;
  getSelectedSkillsPrompt?: () => string | null | undefined;
  maxContextSize?: number;
  virtualToolContext?: VirtualToolContext;
  outlineChecker?: OutlineChecker;
}

export interface ProjectFolders {
  chapters: string;
  outlines: string;
  memory: string;
  simulations: string;
}

export function projectFolders(wikiPath: string): ProjectFolders {
  const wiki = wikiPath.replace(/\\/g, '/').replace(/\/+$/, '');
  const project = wiki.slice(0, Math.max(0, wiki.lastIndexOf('/')));
  return {
    chapters: `${wiki}/chapters`,
    outlines: `${wiki}/outlines`,
    memory: `${wiki}/memory`,
    simulations: `${project}/.kavi/simulations`,
  };
}
