#!/usr/bin/env node
// A stand-in for the Cursor agent program `agent`: "--version", "about --format json", "update",
// the workspace-trust run and "acp" sessions. Environment variables pick the behaviour of each:
// FAKE_CURSOR_VERSION, FAKE_CURSOR_ABOUT, FAKE_CURSOR_UPDATE, FAKE_CURSOR_TRUST, FAKE_CURSOR_ACP.
// FAKE_PIDFILE collects the process ids it started (its own and any helper it leaves behind);
// FAKE_CURSOR_LOG collects one JSON line per run ({pid, args}) and per ACP line received
// ({pid, received}: the exact text of the line).
// Test helpers (not agent commands): "streams OUT ERR CODE" prints and exits as told, "print-env"
// prints its environment as JSON, "sleep MS" waits.
'use strict';
const fs = require('node:fs');
const { spawn } = require('node:child_process');

const args = process.argv.slice(2);
const out = (s) => fs.writeSync(1, s);
const err = (s) => fs.writeSync(2, s);
const log = (record) => {
  if (process.env.FAKE_CURSOR_LOG) fs.appendFileSync(process.env.FAKE_CURSOR_LOG, JSON.stringify({ pid: process.pid, ...record }) + '\n');
};
const savePid = (pid = process.pid) => {
  if (process.env.FAKE_PIDFILE) fs.appendFileSync(process.env.FAKE_PIDFILE, `${pid}\n`);
};
const forever = () => setInterval(() => {}, 1 << 30);
// A hanging run that also leaves a helper process in its group: a runner that ends only the
// program it started would leave the helper behind.
const hangWithHelper = () => {
  savePid();
  const helper = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)'], { stdio: 'ignore' });
  savePid(helper.pid);
  forever();
};

log({ args });

const first = args[0];
if (first === 'streams') {
  out(args[1] ?? '');
  err(args[2] ?? '');
  process.exit(Number(args[3] ?? 0));
} else if (first === 'print-env') {
  out(JSON.stringify(process.env));
} else if (first === 'sleep') {
  savePid();
  setTimeout(() => process.exit(0), Number(args[1] ?? 0));
} else if (args.includes('--version')) {
  switch (process.env.FAKE_CURSOR_VERSION || 'ok') {
    case 'empty':
      break;
    case 'stderr-only':
      err('  2026.02.01-e5f6  \n');
      break;
    case 'silent-fail':
      process.exit(1);
      break;
    case 'stderr-fail':
      err('  agent: broken install  \n');
      process.exit(3);
      break;
    case 'hang':
      savePid();
      forever();
      break;
    case 'updated':
      out(fs.existsSync(process.env.FAKE_CURSOR_UPDATED_FLAG || '/nonexistent') ? '2026.03.01-new\n' : '2026.01.15-old\n');
      break;
    default:
      out('2026.01.15-a1b2\n');
  }
} else if (first === 'about') {
  switch (process.env.FAKE_CURSOR_ABOUT || 'ok') {
    case 'empty-object':
      out('{}\n');
      break;
    case 'failing-with-object':
      out('{"cliVersion":"2026.01.15","latestStatus":"update_available","latestVersion":"2026.02.01"}\n');
      process.exit(1);
      break;
    case 'two-objects':
      out('{"cliVersion":"1"}\n{"cliVersion":"2"}\n');
      break;
    case 'empty':
      break;
    case 'hang':
      savePid();
      forever();
      break;
    default:
      out('Cursor Agent\n');
      out('{ "cliVersion": " 2026.01.15 ", "latestStatus": "update_available", "latestVersion": "2026.02.01", "os": "linux" }\n');
      err('Hint: run `agent update` to update\n');
  }
} else if (first === 'update') {
  switch (process.env.FAKE_CURSOR_UPDATE || 'ok') {
    case 'fail-silent':
      process.exit(2);
      break;
    case 'fail':
      err('update server unreachable\n');
      process.exit(1);
      break;
    case 'slow':
      savePid();
      setTimeout(() => {
        out('Updated to 2026.03.01\n');
        process.exit(0);
      }, Number(process.env.FAKE_CURSOR_UPDATE_MS || 1500));
      break;
    case 'hang':
      hangWithHelper();
      break;
    default:
      if (process.env.FAKE_CURSOR_UPDATED_FLAG) fs.writeFileSync(process.env.FAKE_CURSOR_UPDATED_FLAG, '');
      out('Updated to 2026.03.01\n');
  }
} else if (args.includes('--trust')) {
  switch (process.env.FAKE_CURSOR_TRUST || 'ok') {
    case 'fail':
      out('Authorization: Bearer sk-live-trust-secret\n');
      err('workspace could not be trusted\n');
      process.exit(1);
      break;
    case 'hang':
      hangWithHelper();
      break;
    default:
      out('ok\n');
  }
} else if (args.includes('acp')) {
  if (process.env.FAKE_CURSOR_ACP === 'sdk') require('./fake-cursor-acp-sdk.cjs').run(log);
  else acp(process.env.FAKE_CURSOR_ACP || 'ok');
} else {
  err(`fake agent: unknown arguments ${JSON.stringify(args)}\n`);
  process.exit(64);
}

// A hand-written ACP peer: answers each request line as the scenario says.
function acp(scenario) {
  savePid();
  const models = [
    { modelId: ' gpt-5.5 ', name: ' ' },
    { modelId: 'composer-2.5', name: 'Composer 2.5' },
    { name: 'no id' },
    { modelId: 7 },
  ];
  let authenticated = false;
  let pending = '';
  const reply = (id, body) => out(JSON.stringify({ jsonrpc: '2.0', id, ...body }) + '\n');
  const noise = (id) => {
    out(JSON.stringify({ jsonrpc: '2.0', method: 'session/update', params: { note: 'working' } }) + '\n');
    out('\n');
    out('   \t \n');
    out('agent is starting up...\n');
    out(JSON.stringify({ jsonrpc: '2.0', id: id + 100, result: { stray: true } }) + '\n');
    out(JSON.stringify({ jsonrpc: '2.0', id: 'x', method: 'session/request_permission', params: {} }) + '\n');
  };
  const authError = { error: { code: -32000, message: 'Authentication required: please run agent login' } };
  const onRequest = (msg) => {
    const { id, method } = msg;
    switch (scenario) {
      case 'silence':
        return;
      case 'close':
        process.exit(0);
        return;
      case 'noise':
        noise(id);
        break;
      case 'ids':
        // Decoys that must not answer the request, then the answer under a padded text id.
        fs.writeSync(1, `{"jsonrpc":"2.0","id":${id}.0,"result":{}}\n`);
        reply(-id, { result: {} });
        reply(`${id}a`, { result: {} });
        if (method === 'session/new') reply(`+000${id}`, { result: { models: { availableModels: models } } });
        else reply(`+000${id}`, { result: {} });
        return;
      case 'bad-utf8':
        fs.writeSync(1, Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
        break;
      case 'error-null':
        reply(id, { error: null });
        return;
      case 'error-empty':
        reply(id, { error: { code: 1, message: '' } });
        return;
      case 'last-no-lf':
        if (method === 'session/new') {
          out(JSON.stringify({ jsonrpc: '2.0', id, result: { models: { availableModels: models } } }));
          process.exit(0);
        }
        break;
      case 'request-same-id':
        if (method === 'session/new') {
          reply(id, { method: 'session/request_permission', params: { options: [] } });
          return;
        }
        break;
      case 'no-models':
        if (method === 'session/new') {
          reply(id, { result: { sessionId: 's1', models: { currentModelId: 'x' } } });
          return;
        }
        break;
      case 'first-pointer-not-array':
        if (method === 'session/new') {
          reply(id, { result: { models: { availableModels: 'gpt-5.5' } }, models: { availableModels: models } });
          return;
        }
        break;
      case 'top-level-models':
        if (method === 'session/new') {
          reply(id, { result: { sessionId: 's1' }, models: { availableModels: models } });
          return;
        }
        break;
      case 'auth-required':
        // A login is needed before a session opens; after "authenticate" it works.
        if (method === 'session/new' && !authenticated) {
          reply(id, authError);
          return;
        }
        break;
      case 'auth-always':
        if (method === 'session/new') {
          reply(id, authError);
          return;
        }
        break;
      case 'auth-fails':
        if (method === 'session/new') {
          reply(id, authError);
          return;
        }
        if (method === 'authenticate') {
          reply(id, { error: { code: -32000, message: 'login window could not open' } });
          return;
        }
        break;
      case 'plain-failure':
        if (method === 'session/new') {
          reply(id, { error: { code: -32603, message: 'network unreachable' } });
          return;
        }
        break;
    }
    if (method === 'authenticate') authenticated = true;
    if (method === 'session/new') reply(id, { result: { sessionId: 's1', models: { availableModels: models, currentModelId: 'gpt-5.5' } } });
    else if (method === 'initialize') reply(id, { result: { protocolVersion: 1, authMethods: [{ id: 'cursor_login', name: 'Cursor' }] } });
    else reply(id, { result: {} });
  };
  process.stdin.on('data', (d) => {
    pending += d.toString('utf8');
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl + 1);
      pending = pending.slice(nl + 1);
      log({ received: line });
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        continue;
      }
      onRequest(msg);
    }
  });
  process.stdin.on('end', () => process.exit(0));
}
