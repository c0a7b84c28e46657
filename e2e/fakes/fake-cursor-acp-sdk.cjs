// The fake Cursor agent's conforming ACP peer: the agent side of the protocol's own SDK, so the
// client is checked against an implementation it was not written beside. It offers one login
// method and a session whose model list the agent reports as the Cursor agent does.
'use strict';
const fs = require('node:fs');
const { Readable, Writable } = require('node:stream');

exports.run = async (log) => {
  if (process.env.FAKE_PIDFILE) fs.appendFileSync(process.env.FAKE_PIDFILE, `${process.pid}\n`);
  // Loaded before anything reads standard input, so no line goes by before the SDK listens.
  const { agent, methods, ndJsonStream } = await import('@agentclientprotocol/sdk');
  let pending = '';
  process.stdin.on('data', (d) => {
    pending += d.toString('utf8');
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      log({ received: pending.slice(0, nl + 1) });
      pending = pending.slice(nl + 1);
    }
  });
  let signedIn = false;
  const app = agent({ name: 'fake-cursor-agent' })
    .onRequest(methods.agent.initialize, async () => ({
      protocolVersion: 1,
      agentCapabilities: {},
      authMethods: [{ id: 'cursor_login', name: 'Cursor login' }],
    }))
    .onRequest(methods.agent.authenticate, async () => {
      signedIn = true;
      return {};
    })
    .onRequest(methods.agent.session.new, async () => ({
      sessionId: signedIn ? 'signed-in' : 'anonymous',
      models: {
        currentModelId: 'composer-2.5',
        availableModels: [
          { modelId: 'composer-2.5', name: 'Composer 2.5' },
          { modelId: 'gpt-5.5[effort=high]', name: 'GPT-5.5 High' },
        ],
      },
    }));
  app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
};
