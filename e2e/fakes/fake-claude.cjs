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
  const onLine = (line) => {
    lines += 1;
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
