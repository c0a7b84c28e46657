// The outline agent's conversations and messages as the store keeps and the project file holds them.
import type { RunState } from '../project/conversation-runs';
import type { NovelGenerationRequest } from './requirements';
import type { OutlineDiscussProtocol, OutlinePlanProtocol } from './protocols';

export interface OutlineContextSummary {
  text: string;
  dependencyFingerprint?: string;
  updatedAt: number;
}

export interface OutlineContextUsage {
  windowTokens: number;
  totalTokens: number;
  segments: Array<{ key: string; tokens: number }>;
  measuredAt: number;
  estimated: boolean;
}

export interface OutlineMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  modelContent?: string;
  sources?: string[];
  reasoning_content?: string;
  visibility?: 'internal';
  isAgentRunning?: boolean;
  novelGenerationRequest?: NovelGenerationRequest;
  outlineDiscussProtocol?: OutlineDiscussProtocol;
  outlinePlanProtocol?: OutlinePlanProtocol;
  multiAgentRun?: Record<string, unknown>;
  contextHubSnapshot?: { id: string; surface: string };
  /** The further fields a turn writes. */
  [field: string]: unknown;
}

export interface OutlineConversation {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  messages: OutlineMessage[];
  modelId?: string;
  contextSummary?: OutlineContextSummary;
  lastContextUsage?: OutlineContextUsage;
}

/** What ".kavi/outline-chats.json" holds. */
export interface OutlineChatDocument {
  conversations: OutlineConversation[];
  activeConversationId: string | null;
  runStates: Record<string, RunState>;
}

/** A reference waiting to be put into the composer. */
export interface OutlineReferenceToken {
  id: string;
  category: string;
  title: string;
  displayTitle?: string;
  path?: string;
  conversationId?: string;
  skillId?: string;
  [field: string]: unknown;
}
