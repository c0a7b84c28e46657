// The rules behind the outline panel that need no screen: which model a turn uses, when the
// composer may send, and what of a reply is shown.
import { firstAvailableModelRef, validModelRef } from '../llm/model-resolver';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import type { RunState } from '../project/conversation-runs';
import { splitReasoning } from '../chat/agent-records';
import type { OutlineMessage } from './outline-chat-types';
import { cleanOutlineText } from './outline-text';
import { stripProtocolBlocksForDisplay } from './next-step';
import { parseIntentClarity } from './protocols';
import { filterOutlineGeneratedContent } from './reply-text';
import { THREE_TASKS } from './workflow-routing';

export const MODEL_FALLBACK_NOTICE = '原 AI 大纲模型已不可用，已回退到当前默认模型。';
export const MODEL_SAVE_FAILED = 'AI 大纲模型保存失败，本次选择仍可继续使用。';
export const NO_MODEL_HINT = '请先在设置中添加并启用一个模型';
export const MAX_OUTLINE_RUNS = 3;

export interface ModelChoiceInput {
  /** The stored outline model ("provider/model"), empty when none was chosen. */
  stored: string;
  chat: string;
  projectDefault: string;
  globalDefault: string;
  base: LlmConfig;
  providers: Record<string, ProviderConfig>;
}

export interface ModelChoice {
  /** The model the turns use; empty leaves the writing role's model. */
  ref: string;
  /** A model was stored and no provider offers it any more. */
  storedUnusable: boolean;
}

/** The stored outline model when a provider still offers it, else the first usable of the chat
 * model, the project's default, the global default and the first model any provider offers. */
export function effectiveOutlineModel(input: ModelChoiceInput): ModelChoice {
  const usable = (ref: string) => (ref.trim() ? validModelRef(ref, input.base, input.providers) : '');
  const own = usable(input.stored);
  if (own) return { ref: own, storedUnusable: false };
  const storedUnusable = input.stored.trim() !== '';
  for (const candidate of [input.chat, input.projectDefault, input.globalDefault, firstAvailableModelRef(input.providers)]) {
    const ref = usable(candidate ?? '');
    if (ref) return { ref, storedUnusable };
  }
  return { ref: '', storedUnusable };
}

export interface ComposerGate {
  /** The active conversation is generating: the composer offers stop instead of send. */
  running: boolean;
  /** Why nothing may be sent now (the run limit), or null. */
  blockedReason: string | null;
}

export function composerGate(activeId: string | null, runStates: Record<string, RunState>): ComposerGate {
  const running = !!activeId && runStates[activeId]?.status === 'running';
  if (running) return { running, blockedReason: null };
  const others = Object.values(runStates).filter((r) => r.status === 'running').length;
  return { running, blockedReason: others >= MAX_OUTLINE_RUNS ? THREE_TASKS : null };
}

export interface ReplyDisplay {
  thinking: string;
  answer: string;
  /** A reply that asks through a card (plan, discussion, a valid intent block): no save or copy. */
  protocolReply: boolean;
}

/** What a reply shows: reasoning removed, the thinking split off, protocol blocks stripped from a
 * protocol reply, nothing of an invalid intent block, otherwise the cleaned outline text. */
export function replyDisplay(message: OutlineMessage, text: string = message.content): ReplyDisplay {
  const filtered = filterOutlineGeneratedContent(text);
  const { thinking, answer } = splitReasoning(filtered.content);
  const intent = parseIntentClarity(answer);
  const protocolReply = !!message.outlinePlanProtocol || !!message.outlineDiscussProtocol || intent.kind === 'valid';
  // Comments left once the protocol blocks are gone (a stray marker) are never shown.
  const bare = (text: string) => text.replace(/<!--[\s\S]*?-->/g, '').trim();
  if (protocolReply) return { thinking, answer: bare(stripProtocolBlocksForDisplay(answer)), protocolReply };
  if (intent.kind === 'invalid' || message.intentProtocolError) return { thinking, answer: '', protocolReply };
  return { thinking, answer: bare(cleanOutlineText(answer)), protocolReply };
}

/** A title cut to `chars` characters with "…". */
export function cutTitle(title: string, chars: number): string {
  const list = Array.from(title);
  return list.length > chars ? `${list.slice(0, chars).join('')}…` : title;
}

/** "12秒" or "1分05秒" for the waiting line of a reply that has not written anything yet. */
export function elapsedLabel(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}秒`;
  return `${Math.floor(s / 60)}分${String(s % 60).padStart(2, '0')}秒`;
}
