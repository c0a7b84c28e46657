import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import type { ChatMessage } from '../types';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { deferred, recorder, settle } from './test-support/fake-agents';
import {
  CLAUDE_NOT_FOUND_MESSAGE,
  claudeExitMessage,
  createClaudeLineParser,
  streamClaudeCodeCli,
} from './claude-code';

const snapshot = (...texts: string[]) =>
  JSON.stringify({ type: 'assistant', message: { content: texts.map((text) => ({ type: 'text', text })) } });
const delta = (text: string) =>
  JSON.stringify({ type: 'stream_event', event: { type: 'content_block_delta', delta: { type: 'text_delta', text } } });

const AUTH_HEAD =
  "Claude Code CLI is not authenticated. Please open a terminal and run `claude` to complete the OAuth login, then retry. (澜笺AI写作 only spawns the binary — it can't run the login flow on your behalf.)";

describe('Claude line parser', () => {
  const cases: Array<[string, string[], Array<string | null>]> = [
    ['growing snapshots give only the new tail', [snapshot('Hel'), snapshot('Hello')], ['Hel', 'lo']],
    ['a snapshot that repeats the last one gives nothing', [snapshot('Hello'), snapshot('Hello')], ['Hello', null]],
    ['a snapshot that does not continue the last is given whole', [snapshot('Hello'), snapshot('Bye')], ['Hello', 'Bye']],
    ['after a text delta, snapshots give nothing', [delta('Hel'), snapshot('Hel'), delta('lo'), snapshot('Hello')], ['Hel', null, 'lo', null]],
    ['text blocks of one snapshot are joined; other blocks are skipped', [JSON.stringify({ type: 'assistant', message: { content: [{ type: 'text', text: '甲' }, { type: 'tool_use', name: 'x' }, { type: 'text', text: '乙' }] } })], ['甲乙']],
    ['an empty snapshot gives nothing and does not reset the last text', [snapshot('ab'), snapshot(''), snapshot('abc')], ['ab', null, 'c']],
    [
      'blank, non-JSON, non-object and other lines give nothing',
      ['', '   ', 'not json', '[1,2]', '"text"', '{"type":"system","subtype":"init"}', '{"type":"result","result":"Hello"}', '{"type":"assistant","message":{"content":"plain"}}'],
      [null, null, null, null, null, null, null, null],
    ],
    [
      'deltas of other kinds are not text',
      [JSON.stringify({ type: 'stream_event', event: { type: 'content_block_delta', delta: { type: 'thinking_delta', thinking: 'hm' } } }), JSON.stringify({ type: 'stream_event', event: { type: 'message_start' } })],
      [null, null],
    ],
  ];
  it.each(cases)('%s', (_name, lines, want) => {
    const parse = createClaudeLineParser();
    expect(lines.map(parse)).toEqual(want);
  });
});

describe('Claude exit message', () => {
  const cases: Array<[string, number, string, string, string]> = [
    ['not logged in ("please … login")', 1, 'Invalid API key · Please run /login\n', '', `${AUTH_HEAD} \n\n— stderr —\nInvalid API key · Please run /login`],
    ['not logged in ("authentication … failed")', 1, 'Authentication has FAILED', '', `${AUTH_HEAD} \n\n— stderr —\nAuthentication has FAILED`],
    ['not logged in ("unauthenticated")', 1, 'status: UNAUTHENTICATED', '', `${AUTH_HEAD} \n\n— stderr —\nstatus: UNAUTHENTICATED`],
    ['other error output', 2, '  boom\n', 'junk', 'claude CLI exited with code 2: boom'],
    [
      'no error output but unparsed lines',
      137,
      ' \n',
      'junk 1\njunk 2',
      "claude CLI exited with code 137 (no stderr). Captured stdout output that 澜笺AI写作 couldn't parse — pasting it here so you can see what the CLI actually emitted:\n junk 1\njunk 2",
    ],
    [
      'nothing at all',
      3,
      '',
      '',
      "claude CLI exited silently with code 3. No stdout or stderr was captured — try running `claude -p` in a terminal with the same prompt to see what's wrong, or switch to the official Anthropic API in Settings.",
    ],
  ];
  it.each(cases)('%s', (_name, code, stderr, unparsed, want) => {
    expect(claudeExitMessage(code, stderr, unparsed)).toBe(want);
  });
});

describe('streamClaudeCodeCli', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge();
    setTransport(bridge);
  });
  afterEach(() => setTransport(null));

  const config = { model: 'claude-sonnet', localCliIsolation: true };
  const messages: ChatMessage[] = [
    { role: 'system', content: '你是写作助手' },
    { role: 'user', content: [{ type: 'text', text: '写一句', cacheControl: true }, { type: 'image', mediaType: 'image/png', dataBase64: 'AAAA' }] },
  ];

  /** Starts a call whose spawn answers at once, then plays the agent's lines and end. */
  async function run(lines: string[], done: { code: number | null; stderr: string }) {
    const rec = recorder();
    let id = '';
    bridge.on('claude_cli_spawn', (args) => {
      id = args.streamId as string;
      return null;
    });
    const call = streamClaudeCodeCli(config, messages, rec.callbacks);
    await settle();
    for (const line of lines) bridge.emit(`claude-cli:${id}`, line);
    bridge.emit(`claude-cli:${id}:done`, done);
    await call;
    return { ...rec.log, id };
  }

  it('subscribes before it spawns, sends the turn, streams the text and finishes', async () => {
    const got = await run([snapshot('Hel'), 'junk', snapshot('Hello')], { code: 0, stderr: '' });
    expect(got.tokens).toEqual(['Hel', 'lo']);
    expect(got.done).toBe(1);
    expect(got.errors).toEqual([]);
    const spawn = bridge.commands('claude_cli_spawn')[0].args;
    expect(spawn).toEqual({
      streamId: got.id,
      model: 'claude-sonnet',
      isolateLocalConfig: true,
      messages: [
        { role: 'system', content: '你是写作助手' },
        { role: 'user', content: [{ type: 'text', text: '写一句' }, { type: 'image', mediaType: 'image/png', dataBase64: 'AAAA' }] },
      ],
    });
    expect(got.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(bridge.subscribed()).toEqual([]);
  });

  it('asks for isolation only when the configuration says so', async () => {
    bridge.on('claude_cli_spawn', () => null);
    for (const localCliIsolation of [undefined, false]) {
      void streamClaudeCodeCli({ model: '', localCliIsolation }, messages, recorder().callbacks);
    }
    await settle();
    expect(bridge.commands('claude_cli_spawn').map((c) => c.args.isolateLocalConfig)).toEqual([false, false]);
  });

  it('a stream id is fresh for every call', async () => {
    bridge.on('claude_cli_spawn', () => null);
    void streamClaudeCodeCli(config, messages, recorder().callbacks);
    void streamClaudeCodeCli(config, messages, recorder().callbacks);
    await settle();
    const [a, b] = bridge.commands('claude_cli_spawn').map((c) => c.args.streamId);
    expect(a).not.toBe(b);
  });

  const endings: Array<[string, string[], { code: number | null; stderr: string }, { done: number; errors: string[] }]> = [
    ['not logged in', [], { code: 1, stderr: 'Please log in with /login\n' }, { done: 0, errors: [`${AUTH_HEAD} \n\n— stderr —\nPlease log in with /login`] }],
    ['an error code after some text', [delta('半句')], { code: 2, stderr: 'rate limited\n' }, { done: 0, errors: ['claude CLI exited with code 2: rate limited'] }],
    ['exit 0 with only junk lists the junk', ['', 'oops', '{"type":"result"}'], { code: 0, stderr: '' }, { done: 0, errors: ['Claude Code CLI completed but returned no content:\noops\n{"type":"result"}'] }],
    ['exit 0 with no text prefers the error output', ['oops'], { code: 0, stderr: '  warning: x \n' }, { done: 0, errors: ['Claude Code CLI completed but returned no content:\nwarning: x'] }],
    [
      'exit 0 with nothing at all',
      [],
      { code: 0, stderr: '' },
      { done: 0, errors: ['Claude Code CLI completed but returned no content. Try running `claude -p` in a terminal to inspect the output, or switch to the Anthropic API in Settings.'] },
    ],
    [
      'a single 5,000-character junk line is kept, cut',
      ['x'.repeat(5_000)],
      { code: 1, stderr: '' },
      { done: 0, errors: [`claude CLI exited with code 1 (no stderr). Captured stdout output that 澜笺AI写作 couldn't parse — pasting it here so you can see what the CLI actually emitted:\n ${'x'.repeat(4_095)}`] },
    ],
    [
      'junk past the bound is cut at it',
      ['a'.repeat(4_000), 'b'.repeat(200), 'c'],
      { code: 0, stderr: '' },
      { done: 0, errors: [`Claude Code CLI completed but returned no content:\n${'a'.repeat(4_000)}\n${'b'.repeat(94)}`] },
    ],
    ['a killed turn (no code) that gave text', [delta('x')], { code: null, stderr: '' }, { done: 1, errors: [] }],
  ];
  it.each(endings)('ends: %s', async (_name, lines, done, want) => {
    const got = await run(lines, done);
    expect({ done: got.done, errors: got.errors }).toEqual(want);
    expect(bridge.subscribed()).toEqual([]);
  });

  it('keeps at most 4,096 characters of unparsed output for the message', async () => {
    const line = 'z'.repeat(999);
    const got = await run([line, line, line, line, line], { code: 0, stderr: '' });
    // Four lines take 4,000 characters; the fifth is cut to the 95 that still fit.
    expect(got.errors[0]).toBe(`Claude Code CLI completed but returned no content:\n${[line, line, line, line, 'z'.repeat(95)].join('\n')}`);
  });

  it('an abort before the spawn answers kills the stream and ends with onDone once', async () => {
    const spawned = deferred<null>();
    bridge.on('claude_cli_spawn', () => spawned.promise);
    const ctl = new AbortController();
    const rec = recorder();
    const call = streamClaudeCodeCli(config, messages, rec.callbacks, ctl.signal);
    await settle();
    const id = bridge.commands('claude_cli_spawn')[0].args.streamId;
    ctl.abort();
    expect(rec.log.done).toBe(1);
    expect(bridge.subscribed()).toEqual([]);
    spawned.resolve(null);
    await call;
    // Once when stopped, and again after the spawn answered, when the turn is registered.
    const kills = bridge.commands('claude_cli_kill');
    expect(kills.map((k) => k.args)).toEqual([{ streamId: id }, { streamId: id }]);
    expect(bridge.calls.at(-1)?.command).toBe('claude_cli_kill');
    bridge.emit(`claude-cli:${id}`, delta('late'));
    bridge.emit(`claude-cli:${id}:done`, { code: null, stderr: '' });
    expect(rec.log).toMatchObject({ tokens: [], done: 1, errors: [] });
  });

  it('an abort while streaming keeps the text, kills the turn and ends with onDone', async () => {
    let id = '';
    bridge.on('claude_cli_spawn', (args) => {
      id = args.streamId as string;
      return null;
    });
    const ctl = new AbortController();
    const rec = recorder();
    const call = streamClaudeCodeCli(config, messages, rec.callbacks, ctl.signal);
    await settle();
    bridge.emit(`claude-cli:${id}`, delta('前半'));
    ctl.abort();
    await call;
    bridge.emit(`claude-cli:${id}:done`, { code: null, stderr: '' });
    expect(rec.log).toMatchObject({ tokens: ['前半'], done: 1, errors: [] });
    expect(bridge.commands('claude_cli_kill')).toHaveLength(1);
  });

  it('an already aborted signal starts nothing', async () => {
    const ctl = new AbortController();
    ctl.abort();
    const rec = recorder();
    await streamClaudeCodeCli(config, messages, rec.callbacks, ctl.signal);
    expect(rec.log.done).toBe(1);
    expect(bridge.calls).toEqual([]);
    expect(bridge.subscribed()).toEqual([]);
  });

  const spawnFailures: Array<[string, string]> = [
    ['`claude` not found on PATH', CLAUDE_NOT_FOUND_MESSAGE],
    ['Failed to spawn claude: No such file or directory', CLAUDE_NOT_FOUND_MESSAGE],
    ['exec: "claude": executable file not found in $PATH', CLAUDE_NOT_FOUND_MESSAGE],
    ['No user/assistant messages to send to claude CLI', 'No user/assistant messages to send to claude CLI'],
  ];
  it.each(spawnFailures)('a spawn rejected with %j is reported once', async (reason, want) => {
    bridge.on('claude_cli_spawn', () => {
      throw reason;
    });
    const rec = recorder();
    await streamClaudeCodeCli(config, messages, rec.callbacks);
    expect(rec.log).toMatchObject({ done: 0, errors: [want] });
    expect(bridge.subscribed()).toEqual([]);
  });

  it('an abort while subscribing leaves no subscription behind', async () => {
    const ctl = new AbortController();
    const rec = recorder();
    const slow = deferred();
    const listen = bridge.listen.bind(bridge);
    bridge.listen = async (event, handler) => {
      await slow.promise;
      return listen(event, handler);
    };
    const call = streamClaudeCodeCli(config, messages, rec.callbacks, ctl.signal);
    ctl.abort();
    slow.resolve();
    await call;
    expect(rec.log.done).toBe(1);
    expect(bridge.subscribed()).toEqual([]);
    expect(bridge.commands('claude_cli_spawn')).toEqual([]);
  });
});
