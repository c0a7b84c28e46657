#!/usr/bin/env node
// A stand-in for the Claude Code agent: speaks its stream-json line protocol. FAKE_CLAUDE picks
// the behaviour of a conversation run, FAKE_CLAUDE_VERSION that of "--version".
'use strict';
const fs = require('node:fs');

const args = process.argv.slice(2);
const out = (s) => fs.writeSync(1, s);
const err = (s) => fs.writeSync(2, s);
const savePid = () => {
  if (process.env.FAKE_PIDFILE) fs.appendFileSync(process.env.FAKE_PIDFILE, `${process.pid}\n`);
};
const forever = () => setInterval(() => {}, 1 << 30);

if (args.includes('--version')) {
  switch (process.env.FAKE_CLAUDE_VERSION || 'ok') {
    case 'hang':
      savePid();
      forever();
      break;
    case 'silent-fail':
      process.exit(1);
      break;
    case 'damaged':
      err('"claude" is damaged and can\'t be opened.\n');
      process.exit(1);
      break;
    case 'stderr-fail':
      err('  boom: not usable  \n');
      process.exit(3);
      break;
    default:
      out('2.1.0 (Claude Code)\n');
  }
} else {
  const mode = process.env.FAKE_CLAUDE || 'echo';
  savePid();
  // Input is read line by line as it arrives, the way the real agent streams its conversation.
  let pending = '';
  let lines = 0;
  let lastLine = '';
  const onLine = (line) => {
    lines += 1;
    lastLine = line;
    if (mode === 'echo') out(JSON.stringify({ type: 'echo', line }) + '\n');
    // A whole megabyte per input line, written synchronously: a bridge that feeds the whole
    // conversation before reading would leave both sides waiting on full pipes.
    if (mode === 'big') out('x'.repeat(1 << 20) + '\n');
  };
  if (mode === 'echo') out(JSON.stringify({ type: 'args', args }) + '\n');
  if (mode === 'hang') out('started\n');
  process.stdin.on('data', (d) => {
    pending += d.toString('utf8');
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      onLine(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
    }
  });
  process.stdin.on('end', () => {
    if (pending) onLine(pending);
    switch (mode) {
      case 'echo':
        out(JSON.stringify({ type: 'result', lines }) + '\n');
        break;
      case 'big':
        out(`done ${lines}\n`);
        break;
      case 'crlf':
        out('first\r\n\r\nlast');
        err('e1\ne2');
        break;
      case 'crash':
        out('partial\n');
        process.kill(process.pid, 'SIGKILL');
        break;
      case 'stderr-secret':
        err('Authorization: Bearer sk-live-123\nsee https://api.example.com/v1/chat?key=SECRET now\nplain warning\n');
        break;
      case 'chat': {
        // One answer turn as the agent streams it: deltas, then the whole message, then the result.
        // The answer quotes the last text of the last input line, so a test sees its words went through.
        let asked = '';
        try {
          const turn = JSON.parse(lastLine);
          asked = turn.message.content.filter((b) => b.type === 'text').at(-1).text;
        } catch {
          asked = '?';
        }
        const pieces = ['收到', '：', asked];
        const lines = [JSON.stringify({ type: 'system', subtype: 'init', model: 'fake' })];
        for (const text of pieces) {
          lines.push(JSON.stringify({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } } }));
        }
        lines.push(JSON.stringify({ type: 'assistant', message: { content: [{ type: 'text', text: pieces.join('') }] } }));
        lines.push(JSON.stringify({ type: 'result', subtype: 'success', result: pieces.join('') }));
        let i = 0;
        const next = () => {
          if (i < lines.length) {
            out(lines[i++] + '\n');
            setTimeout(next, 40);
          }
        };
        next();
        break;
      }
      case 'fail':
        err('Please run /login first\n');
        process.exitCode = 1;
        break;
      case 'hang':
        forever();
        break;
    }
  });
}
