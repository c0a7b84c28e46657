// The model call's records under the names the two local-agent transports use, and two small
// helpers they share.
import type { ChatContentPart, ChatMessage, LlmConfig, LlmUsage, StreamChatCallbacks } from '../types';

export type AgentContentPart = ChatContentPart;
export type AgentMessage = ChatMessage;
/** The settings a local agent reads; the rest of a configuration is for HTTP providers. */
export type AgentConfig = Pick<LlmConfig, 'model' | 'localCliIsolation' | 'reasoning' | 'codexCliTimeoutMinutes' | 'codexSpeedMode'>;
export type AgentUsage = LlmUsage;
export type AgentCallbacks = StreamChatCallbacks;

/** The text of a failure: the bridge rejects with plain strings, code throws errors. */
export function agentErrorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (typeof err === 'object' && err !== null && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}

export function asError(err: unknown): Error {
  return err instanceof Error ? err : new Error(agentErrorText(err));
}

/**
 * A random UUID for a stream id. randomUUID needs a secure context, which a page served over the
 * desktop window's own scheme may not be; getRandomValues works everywhere.
 */
export function newStreamId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') {
    try {
      return c.randomUUID();
    } catch {
      // fall through to the manual form
    }
  }
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
