#!/usr/bin/env node
// A stand-in for cursor-api-proxy: listens where CURSOR_BRIDGE_HOST / CURSOR_BRIDGE_PORT say and
// serves GET /health, GET /v1/models and streamed POST /v1/chat/completions. With
// CURSOR_BRIDGE_API_KEY set, /v1 requests need "Authorization: Bearer <key>".
// FAKE_PROXY_MODE picks the behaviour: "ok" (default); "grandchild" (the server is a second node
// process below this one, as the real proxy sits below npx); "never-healthy" (/health answers
// 503); "hold" (/health answers 200 and keeps the connection open); "exit" (ends at once).
// FAKE_PROXY_RECORD: a file that gets one JSON line per start ({pid, role, env, argv}) and per
// request ({pid, path, authorization}). FAKE_PIDFILE collects the process ids it started.
// FAKE_PROXY_MODELS: the model ids of /v1/models, comma-separated.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const { spawn } = require('node:child_process');

const mode = process.env.FAKE_PROXY_MODE || 'ok';
const role = process.env.FAKE_PROXY_ROLE || 'main';
const record = (r) => {
  if (process.env.FAKE_PROXY_RECORD) fs.appendFileSync(process.env.FAKE_PROXY_RECORD, JSON.stringify({ pid: process.pid, ...r }) + '\n');
};
const savePid = () => {
  if (process.env.FAKE_PIDFILE) fs.appendFileSync(process.env.FAKE_PIDFILE, `${process.pid}\n`);
};
const forever = () => setInterval(() => {}, 1 << 30);

savePid();
record({ role, env: process.env, argv: process.argv.slice(2) });

const host = process.env.CURSOR_BRIDGE_HOST || '127.0.0.1';
const port = Number(process.env.CURSOR_BRIDGE_PORT || 8765);
const key = process.env.CURSOR_BRIDGE_API_KEY || '';
const models = (process.env.FAKE_PROXY_MODELS || 'composer-2.5-fast,composer-2.5,gpt-5-high,gpt-5-high-fast,gpt-5')
  .split(',')
  .map((s) => s.trim())
  .filter(Boolean);

if (mode === 'exit') process.exit(3);

if (mode === 'grandchild' && role === 'main') {
  spawn(process.execPath, [__filename], { stdio: 'ignore', env: { ...process.env, FAKE_PROXY_ROLE: 'server', FAKE_PROXY_MODE: 'ok' } });
  forever();
} else if (mode === 'hold') {
  net
    .createServer((sock) => {
      sock.on('data', () => sock.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok'));
      sock.on('error', () => {});
    })
    .listen(port, host);
} else {
  const json = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  http
    .createServer((req, res) => {
      const path = (req.url || '').split('?')[0];
      record({ path, authorization: req.headers.authorization ?? null });
      if (path === '/health') {
        if (mode === 'never-healthy') return json(res, 503, { ok: false });
        return json(res, 200, { ok: true });
      }
      if (path.startsWith('/v1/') && key && req.headers.authorization !== `Bearer ${key}`) {
        return json(res, 401, { error: { message: 'unauthorized: wrong or missing proxy key' } });
      }
      if (path === '/v1/models' && req.method === 'GET') {
        return json(res, 200, { object: 'list', data: models.map((id) => ({ id, object: 'model' })) });
      }
      if (path === '/v1/chat/completions' && req.method === 'POST') {
        let body = '';
        req.on('data', (c) => (body += c));
        req.on('end', () => {
          let model = '?';
          try {
            model = JSON.parse(body).model ?? '?';
          } catch {}
          res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
          const chunk = (content) =>
            res.write(`data: ${JSON.stringify({ id: 'fake', object: 'chat.completion.chunk', model, choices: [{ index: 0, delta: { content }, finish_reason: null }] })}\n\n`);
          chunk('Cursor 代理回答：');
          chunk(`模型 ${model}`);
          res.write(`data: ${JSON.stringify({ id: 'fake', object: 'chat.completion.chunk', model, choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
          res.end('data: [DONE]\n\n');
        });
        return;
      }
      json(res, 404, { error: { message: 'not found' } });
    })
    .listen(port, host);
}
