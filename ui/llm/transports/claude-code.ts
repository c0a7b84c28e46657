// The "claude-code" provider: one Claude Code agent process per turn, run by the back end, whose
// stream-json output lines arrive as events and are turned into answer text here.
import { invoke, listen, type UnlistenFn } from '../../platform';
import { agentErrorText, newStreamId, type AgentCallbacks, type AgentConfig, type AgentMessage } from './claude-codex-shared';

/** Non-blank output lines that gave no text are kept for error messages up to this many characters. */
const UNPARSED_LIMIT = 4096;

const CLAUDE_CODE_PAGE = 'https://www.anthropic.com/claude-code';

export const CLAUDE_NOT_FOUND_MESSAGE = `Claude Code CLI not found. Install \`claude\` (${CLAUDE_CODE_PAGE}) or pick a different provider.`;

const NO_CONTENT_HINT =
  'Claude Code CLI completed but returned no content. Try running `claude -p` in a terminal to inspect the output, or switch to the Anthropic API in Settings.';

export interface ClaudeDone {
  code: number | null;
  stderr: string;
}

/**
 * Turns output lines into answer text. The agent may report the answer as streamed deltas, as
 * growing whole-message snapshots, or both; once deltas are seen the snapshots would repeat them.
 */
export function createClaudeLineParser(): (line: string) => string | null {
  let sawDelta = false;
  let lastAssistant = '';
  return (line: string) => {
    if (!line.trim()) return null;
    let v: unknown;
    try {
      v = JSON.parse(line);
    } catch {
      return null;
    }
    if (!isObject(v)) return null;
    if (v.type === 'stream_event') {
      const ev = v.event;
      if (!isObject(ev) || ev.type !== 'content_block_delta') return null;
      const delta = ev.delta;
      if (!isObject(delta) || delta.type !== 'text_delta' || typeof delta.text !== 'string') return null;
      sawDelta = true;
      return delta.text;
    }
    if (v.type === 'assistant') {
      const content = isObject(v.message) ? v.message.content : undefined;
      if (!Array.isArray(content)) return null;
      const text = content
        .filter((b): b is Record<string, unknown> => isObject(b) && b.type === 'text' && typeof b.text === 'string')
        .map((b) => b.text as string)
        .join('');
      if (!text || sawDelta) return null;
      const previous = lastAssistant;
      lastAssistant = text;
      if (text.startsWith(previous)) {
        const tail = text.slice(previous.length);
        return tail ? tail : null;
      }
      return text;
    }
    return null;
  };
}

function isNotLoggedIn(stderr: string): boolean {
  return /unauthenticated|please[\s\S]*log ?in|authentication[\s\S]*failed/i.test(stderr);
}

function cutToLength(text: string, max: number): string {
  if (text.length <= max) return text;
  const cut = text.slice(0, Math.max(0, max));
  // Never end on half of a surrogate pair.
  return /[\uD800-\uDBFF]$/.test(cut) ? cut.slice(0, -1) : cut;
}

/** The message for an agent run that ended with a code other than 0. */
export function claudeExitMessage(code: number, stderr: string, unparsed: string): string {
  const e = stderr.trim();
  if (isNotLoggedIn(e)) {
    return [
      'Claude Code CLI is not authenticated.',
      'Please open a terminal and run `claude` to complete the OAuth login,',
      "then retry. (澜笺AI写作 only spawns the binary — it can't run the",
      'login flow on your behalf.)',
      e ? `\n\n— stderr —\n${e}` : '',
    ]
      .join(' ')
      .trim();
  }
  if (e) return `claude CLI exited with code ${code}: ${e}`;
  const o = unparsed.trim();
  if (o) {
    return [
      `claude CLI exited with code ${code} (no stderr).`,
      "Captured stdout output that 澜笺AI写作 couldn't parse — pasting it",
      'here so you can see what the CLI actually emitted:\n',
      o,
    ].join(' ');
  }
  return [
    `claude CLI exited silently with code ${code}.`,
    'No stdout or stderr was captured — try running `claude -p` in a',
    "terminal with the same prompt to see what's wrong, or switch to",
    'the official Anthropic API in Settings.',
  ].join(' ');
}

function noContentMessage(stderr: string, unparsed: string): string {
  const detail = stderr.trim() || unparsed;
  return detail ? `Claude Code CLI completed but returned no content:\n${detail}` : NO_CONTENT_HINT;
}

function failureMessage(err: unknown): string {
  const text = agentErrorText(err);
  return /not found|no such file|executable file not found/i.test(text) ? CLAUDE_NOT_FOUND_MESSAGE : text;
}

/** What the bridge accepts: the role and the text or image parts, nothing else of a chat message. */
function toClaudeMessages(messages: AgentMessage[]) {
  return messages.map((m) => ({
    role: m.role,
    content:
      typeof m.content === 'string'
        ? m.content
        : (m.content ?? []).map((p) =>
            p.type === 'image' ? { type: 'image', mediaType: p.mediaType, dataBase64: p.dataBase64 } : { type: 'text', text: p.text },
          ),
  }));
}

/**
 * One turn through the Claude Code agent. Resolves when the turn is over; the outcome goes to
 * onToken / onDone / onError. A stop ends with onDone, keeping the text already delivered.
 * The options carry nothing the agent can use (no output limit, reasoning or tools).
 */
export async function streamClaudeCodeCli(
  config: AgentConfig,
  messages: AgentMessage[],
  callbacks: AgentCallbacks,
  signal?: AbortSignal,
  _options?: unknown,
): Promise<void> {
  const streamId = newStreamId();
  if (signal?.aborted) {
    callbacks.onDone();
    return;
  }

  let settled = false;
  let stopped = false;
  let gotContent = false;
  const parse = createClaudeLineParser();
  const unparsed: string[] = [];
  let unparsedSize = 0;
  const subscriptions: UnlistenFn[] = [];
  let markSettled!: () => void;
  const whenSettled = new Promise<void>((r) => (markSettled = r));

  const settle = (report: () => void) => {
    if (settled) return;
    settled = true;
    for (const off of subscriptions.splice(0)) off();
    try {
      report();
    } finally {
      markSettled();
    }
  };
  // The kill may find nothing to end (the turn finished, or is not registered yet); either is fine.
  const kill = () => invoke('claude_cli_kill', { streamId }).catch(() => undefined);
  const onAbort = () => {
    stopped = true;
    void kill();
    settle(() => callbacks.onDone());
  };
  signal?.addEventListener('abort', onAbort, { once: true });

  /** Keeps a subscription unless the call ended while it was being made. */
  const keep = (off: UnlistenFn): boolean => {
    if (stopped || settled) {
      off();
      return false;
    }
    subscriptions.push(off);
    return true;
  };

  try {
    const offLines = await listen<string>(`claude-cli:${streamId}`, ({ payload }) => {
      if (settled) return;
      const line = typeof payload === 'string' ? payload : JSON.stringify(payload);
      const text = parse(line);
      if (text !== null) {
        gotContent = true;
        callbacks.onToken(text);
      } else if (line.trim() && unparsedSize < UNPARSED_LIMIT) {
        // A line longer than the room left is kept cut, so one long junk line still shows.
        const kept = cutToLength(line, UNPARSED_LIMIT - unparsedSize - 1);
        if (kept) {
          unparsed.push(kept);
          unparsedSize += kept.length + 1;
        }
      }
    });
    if (!keep(offLines)) return;

    const offDone = await listen<ClaudeDone>(`claude-cli:${streamId}:done`, ({ payload }) => {
      const code = payload?.code ?? null;
      const stderr = typeof payload?.stderr === 'string' ? payload.stderr : '';
      if (code !== null && code !== 0) {
        settle(() => callbacks.onError(new Error(claudeExitMessage(code, stderr, unparsed.join('\n')))));
      } else if (gotContent) {
        settle(() => callbacks.onDone());
      } else {
        settle(() => callbacks.onError(new Error(noContentMessage(stderr, unparsed.join('\n')))));
      }
    });
    if (!keep(offDone)) return;

    await invoke('claude_cli_spawn', {
      streamId,
      model: config.model ?? '',
      messages: toClaudeMessages(messages),
      isolateLocalConfig: config.localCliIsolation === true,
    });
    // A kill sent while the spawn was still writing the conversation found nothing to end.
    if (stopped || signal?.aborted) {
      void kill();
      settle(() => callbacks.onDone());
    }
    await whenSettled;
  } catch (err) {
    settle(() => callbacks.onError(new Error(failureMessage(err))));
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}
