// Reasoning-replay diagnostics: a short in-page log, the console, and the native log. Nothing that
// leaves this module carries a key, an authorization header or a URL's query string.
import { invoke } from '../platform';
import { hasShellBackend } from './shell-env';
import type { ChatMessage } from './types';

const STORAGE_KEY = 'kavi.reasoningReplayLogs';
const MAX_ENTRIES = 40;
const HIDDEN = '[已隐藏]';

export interface ReplayLogEntry {
  at: string;
  stage: string;
  details: unknown;
}

const entries: ReplayLogEntry[] = [];

/** An address as it may be shown: without user information, query string or fragment. */
export function redactUrl(url: string): string {
  return url.replace(/^([a-z][a-z0-9+.-]*:\/\/)[^/@?#]*@/i, '$1').replace(/[?#].*$/s, '');
}

/**
 * A text as it may be shown or logged: the given secrets, bearer tokens, key-like words and the
 * query strings of the addresses in it are replaced.
 */
export function redactText(text: string, secrets: Array<string | undefined> = []): string {
  let out = text;
  for (const s of secrets) {
    const v = (s ?? '').trim();
    if (v.length >= 4) out = out.split(v).join(HIDDEN);
  }
  out = out.replace(/\b(https?:\/\/[^\s"'<>?#]*)[?#][^\s"'<>]*/gi, '$1');
  out = out.replace(/(authorization["']?\s*[:=]\s*["']?)(bearer\s+)?[^\s"',}]+/gi, `$1${HIDDEN}`);
  out = out.replace(/\bbearer\s+[A-Za-z0-9._~+/=-]{8,}/gi, `Bearer ${HIDDEN}`);
  out = out.replace(/((?:api[-_]?key|x-api-key|x-goog-api-key)["']?\s*[:=]\s*["']?)[^\s"',}]+/gi, `$1${HIDDEN}`);
  out = out.replace(/\bsk-[A-Za-z0-9_-]{8,}/g, HIDDEN);
  return out;
}

export function replayLog(): ReplayLogEntry[] {
  return entries.map((e) => ({ ...e }));
}

export function logReasoningReplay(stage: string, details: unknown): void {
  entries.push({ at: new Date().toISOString(), stage, details });
  while (entries.length > MAX_ENTRIES) entries.shift();
  try {
    window.sessionStorage.setItem(STORAGE_KEY, JSON.stringify(entries));
  } catch {
    // Storage is a convenience for debugging; the log itself lives in memory.
  }
  console.warn('[reasoning-replay]', stage, details);
  if (hasShellBackend()) {
    let json = '';
    try {
      json = JSON.stringify(details);
    } catch {
      json = String(details);
    }
    invoke('log_diagnostic', { message: `[reasoning-replay] ${stage} ${json}` }).catch(() => undefined);
  }
}

export interface ReplayProbe {
  index: number;
  role: string;
  contentLen: number;
  toolCallCount: number;
  toolNames: string[];
  hasReasoningField: boolean;
  reasoningLen: number;
}

export interface ReplaySummary {
  assistantWithTools: number;
  missingReasoningOnToolAssistants: number;
  emptyReasoningOnToolAssistants: number;
  probes: ReplayProbe[];
}

export function replaySummary(messages: ChatMessage[]): ReplaySummary {
  const summary: ReplaySummary = {
    assistantWithTools: 0,
    missingReasoningOnToolAssistants: 0,
    emptyReasoningOnToolAssistants: 0,
    probes: [],
  };
  messages.forEach((m, index) => {
    if (m.role !== 'assistant' || !m.tool_calls || m.tool_calls.length === 0) return;
    summary.assistantWithTools++;
    const has = m.reasoning_content !== undefined;
    if (!has) summary.missingReasoningOnToolAssistants++;
    else if (m.reasoning_content === '') summary.emptyReasoningOnToolAssistants++;
    summary.probes.push({
      index,
      role: m.role,
      contentLen: typeof m.content === 'string' ? m.content.length : JSON.stringify(m.content).length,
      toolCallCount: m.tool_calls.length,
      toolNames: m.tool_calls.map((c) => c.function?.name ?? ''),
      hasReasoningField: has,
      reasoningLen: (m.reasoning_content ?? '').length,
    });
  });
  return summary;
}

export function replaySummaryText(s: ReplaySummary): string {
  let out = `[reasoning-replay] toolAssistants=${s.assistantWithTools} missing=${s.missingReasoningOnToolAssistants} empty=${s.emptyReasoningOnToolAssistants}`;
  if (s.probes.length > 0) {
    out +=
      ' | ' +
      s.probes
        .map(
          (p) =>
            `#${p.index} tools=[${p.toolNames.length ? p.toolNames.join(',') : '-'}] reasoning=${p.hasReasoningField ? `${p.reasoningLen}chars` : 'MISSING'}`,
        )
        .join('; ');
  }
  return out;
}
