#!/usr/bin/env node
// A stand-in for the Codex program: "--version" and a JSON-RPC app-server on standard input and
// output. FAKE_CODEX picks the server's behaviour, FAKE_CODEX_VERSION that of "--version",
// FAKE_CODEX_STDERR what it writes to standard error; FAKE_LOG records every line received.
'use strict';
const fs = require('node:fs');

const args = process.argv.slice(2);
const out = (s) => fs.writeSync(1, s);
const err = (s) => fs.writeSync(2, s);
const forever = () => setInterval(() => {}, 1 << 30);

if (args.includes('--version')) {
  switch (process.env.FAKE_CODEX_VERSION || 'ok') {
    case 'hang':
      forever();
      break;
    case 'fail2':
      process.exit(2);
      break;
    default:
      out('codex-cli 0.50.0\n');
  }
} else {
  const mode = process.env.FAKE_CODEX || 'server';
  if (process.env.FAKE_PIDFILE) fs.appendFileSync(process.env.FAKE_PIDFILE, `${process.pid}\n`);
  switch (process.env.FAKE_CODEX_STDERR || '') {
    case 'secret':
      err('Authorization: Bearer abc.def\nW plain warning\n');
      break;
    case 'many':
      for (let i = 1; i <= 20; i += 1) err(i === 3 ? `${'y'.repeat(700)}\n` : `line ${i}\n`);
      break;
    case 'hello':
      err('hello from codex\n');
      break;
  }
  if (mode === 'server') {
    out(JSON.stringify({ started: { args, cwd: process.cwd(), codexHome: process.env.CODEX_HOME } }) + '\n');
  }
  if (mode === 'badutf8') out(Buffer.from([0x6f, 0x6b, 0x0a, 0xff, 0xfe, 0x0a]));

  const answer = (msg) => {
    const m = msg.method;
    if (m === 'initialize') {
      // Noise before the answer: a notification, junk, an answer under a string id.
      out('{"jsonrpc":"2.0","method":"note/early","params":{}}\n');
      out('this is not json\n');
      out('{"jsonrpc":"2.0","id":"1","result":{}}\n');
      if (mode === 'probe-init-error') out('{"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"M"}}\n');
      else out('{"jsonrpc":"2.0","id":1,"result":{"userAgent":"fake"}}\n');
    } else if (m === 'model/list') {
      if (mode === 'probe-no-list') return;
      out(JSON.stringify({ jsonrpc: '2.0', id: 2, result: { data: [{ model: 'B' }, { model: 'A' }, { model: 'B' }, { name: 'x' }] } }) + '\n');
    } else if (m === 'thread/start') {
      const sources = mode === 'probe-rules' ? ['AGENTS.md'] : [];
      out(JSON.stringify({ jsonrpc: '2.0', id: 3, result: { thread: { id: 't1' }, instructionSources: sources } }) + '\n');
    }
  };

  // "chat" and "chat-approval": a server that runs text turns the way the page's client drives
  // them. The answer quotes the last <USER> section of the turn's input; "chat-approval" asks for
  // a command approval in the middle of the turn.
  const reply = (msg, result) => out(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result }) + '\n');
  const notify = (method, params) => out(JSON.stringify({ jsonrpc: '2.0', method, params }) + '\n');
  let threads = 0;
  const timers = new Map();
  // "chat-tools": each turn first calls the client's dynamic tool "list_chapters" (a server request)
  // and, once answered, replies with what the tool gave it.
  const toolTurns = new Map();
  const chat = (msg) => {
    if (msg.id !== undefined && msg.method === undefined && toolTurns.has(msg.id)) {
      const { threadId, turnId } = toolTurns.get(msg.id);
      toolTurns.delete(msg.id);
      const items = (msg.result && msg.result.contentItems) || [];
      const got = items.map((i) => i.text).join('');
      notify('item/started', { threadId, turnId, item: { type: 'agentMessage', id: 'a2', phase: 'final_answer' } });
      notify('item/agentMessage/delta', { threadId, turnId, itemId: 'a2', delta: `工具${msg.result && msg.result.success ? '成功' : '失败'}：${got}` });
      notify('thread/tokenUsage/updated', { threadId, turnId, tokenUsage: { last: { inputTokens: 30, outputTokens: 8, totalTokens: 38 }, total: { inputTokens: 30, outputTokens: 8, totalTokens: 38 } } });
      notify('turn/completed', { threadId, turn: { id: turnId, status: 'completed' } });
      return;
    }
    if (msg.id === undefined || typeof msg.method !== 'string') return;
    const p = msg.params || {};
    switch (msg.method) {
      case 'initialize':
        reply(msg, { userAgent: 'fake-chat' });
        return;
      case 'thread/start':
        threads += 1;
        reply(msg, { thread: { id: `thread-${threads}` }, instructionSources: [] });
        return;
      case 'turn/interrupt': {
        reply(msg, {});
        clearTimeout(timers.get(p.threadId));
        notify('turn/completed', { threadId: p.threadId, turn: { id: p.turnId, status: 'interrupted' } });
        return;
      }
      case 'turn/start': {
        const threadId = p.threadId;
        const turnId = `turn-of-${threadId}`;
        reply(msg, { turn: { id: turnId, status: 'inProgress' } });
        if (mode === 'chat-tools') {
          const id = 700 + toolTurns.size;
          toolTurns.set(id, { threadId, turnId });
          notify('item/started', { threadId, turnId, item: { type: 'agentMessage', id: 'c0', phase: 'commentary' } });
          notify('item/agentMessage/delta', { threadId, turnId, itemId: 'c0', delta: '先看看章节目录' });
          out(JSON.stringify({ jsonrpc: '2.0', id, method: 'item/tool/call', params: { threadId, turnId, callId: 'call-codex-1', tool: 'list_chapters', arguments: {} } }) + '\n');
          return;
        }
        const text = (p.input || []).filter((i) => i.type === 'text').map((i) => i.text).join('');
        const sections = [...text.matchAll(/<USER>\n([\s\S]*?)\n<\/USER>/g)];
        const asked = sections.length ? sections[sections.length - 1][1] : '?';
        const answer = ['收到', '：', asked];
        const steps = [
          () => notify('item/started', { threadId, turnId, item: { type: 'agentMessage', id: 'c1', phase: 'commentary' } }),
          () => notify('item/agentMessage/delta', { threadId, turnId, itemId: 'c1', delta: '（旁白）' }),
          () => notify('item/completed', { threadId, turnId, item: { type: 'agentMessage', id: 'c1', phase: 'commentary', text: '（旁白）' } }),
          () => notify('item/reasoning/summaryTextDelta', { threadId, turnId, delta: '构思' }),
          () => notify('item/started', { threadId, turnId, item: { type: 'agentMessage', id: 'a1', phase: 'final_answer' } }),
          ...answer.map((delta, i) => () => {
            notify('item/agentMessage/delta', { threadId, turnId, itemId: 'a1', delta });
            if (i === 0 && mode === 'chat-approval') {
              out(JSON.stringify({ jsonrpc: '2.0', id: 900, method: 'item/commandExecution/requestApproval', params: { threadId, turnId, itemId: 'x', command: 'ls' } }) + '\n');
            }
          }),
          () => notify('item/completed', { threadId, turnId, item: { type: 'agentMessage', id: 'a1', phase: 'final_answer', text: answer.join('') } }),
          () => notify('thread/tokenUsage/updated', { threadId, turnId, tokenUsage: { last: { inputTokens: 12, outputTokens: 5, totalTokens: 17 } } }),
          () => notify('turn/completed', { threadId, turn: { id: turnId, status: 'completed' } }),
        ];
        let i = 0;
        const next = () => {
          if (i < steps.length) {
            steps[i++]();
            timers.set(threadId, setTimeout(next, 40));
          }
        };
        next();
        return;
      }
      default:
        out(JSON.stringify({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: `unknown method ${msg.method}` } }) + '\n');
    }
  };

  let pending = Buffer.alloc(0);
  // "deaf": a server that has stopped reading its input.
  if (mode !== 'deaf') process.stdin.on('data', (d) => {
    pending = Buffer.concat([pending, d]);
    let nl;
    while ((nl = pending.indexOf(0x0a)) >= 0) {
      const raw = pending.subarray(0, nl).toString('utf8');
      pending = pending.subarray(nl + 1);
      if (process.env.FAKE_LOG) fs.appendFileSync(process.env.FAKE_LOG, raw + '\n');
      if (mode === 'server') out(JSON.stringify({ echo: raw }) + '\n');
      else {
        let msg = null;
        try {
          msg = JSON.parse(raw);
        } catch {
          // not ours to judge
        }
        if (msg && mode.startsWith('chat')) chat(msg);
        else if (msg) answer(msg);
      }
    }
  });
  forever();
}
