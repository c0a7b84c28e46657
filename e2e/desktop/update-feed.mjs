// A loopback release feed for the desktop update check: a minisign key pair made for this run only,
// a small "new version" file signed with it (prehashed, as minisign signs), and the feed that offers
// it. Writes <dir>/pubkey.b64 (the public-key file's text in Base64, as the build setting takes it),
// <dir>/payload (the offered bytes) and <dir>/port once it listens; logs each request to <dir>/feed.log.
//   node e2e/desktop/update-feed.mjs <dir>
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { appendFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

const dir = process.argv[2];
const VERSION = '4.1.0';

const { publicKey, privateKey } = generateKeyPairSync('ed25519');
const rawPublic = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
const keyId = randomBytes(8);
const publicFile = `untrusted comment: minisign public key ${keyId.toString('hex').toUpperCase()}\n${Buffer.concat([Buffer.from('Ed'), keyId, rawPublic]).toString('base64')}\n`;

const payload = Buffer.from(`#!/bin/sh\necho "澜笺AI写作 ${VERSION}"\n`);
const digest = createHash('blake2b512').update(payload).digest();
const signature = sign(null, digest, privateKey);
const trusted = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:kavi-writer-${VERSION}`;
const globalSignature = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
const signatureFile = [
  'untrusted comment: signature from minisign secret key',
  Buffer.concat([Buffer.from('ED'), keyId, signature]).toString('base64'),
  `trusted comment: ${trusted}`,
  globalSignature.toString('base64'),
  '',
].join('\n');

const server = createServer((req, res) => {
  appendFileSync(join(dir, 'feed.log'), `${req.method} ${req.url}\n`);
  const base = `http://127.0.0.1:${server.address().port}`;
  if (req.url === '/latest.json') {
    const platforms = Object.fromEntries(
      ['linux-x86_64', 'linux-aarch64'].map((p) => [p, { url: `${base}/kavi-writer-${VERSION}`, signature: Buffer.from(signatureFile).toString('base64') }]),
    );
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ version: VERSION, notes: '新版本：大纲页显示每章字数。', pub_date: '2026-01-15T08:00:00Z', platforms }));
    return;
  }
  if (req.url === `/kavi-writer-${VERSION}`) {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': payload.length });
    res.end(payload);
    return;
  }
  res.writeHead(404);
  res.end();
});

server.listen(0, '127.0.0.1', () => {
  writeFileSync(join(dir, 'pubkey.b64'), Buffer.from(publicFile).toString('base64'));
  writeFileSync(join(dir, 'payload'), payload);
  writeFileSync(join(dir, 'port'), String(server.address().port));
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
