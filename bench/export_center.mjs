// The export centre on a 2,000-chapter, 5-million-character novel in Debian's Chromium through
// kavi-serve: gathering against plain reads of the same files, the Word build against jszip, the
// guarded write as the export centre sends it against an ordinary file write, and the page heap's
// growth.
// Usage: node bench/export_center.mjs [path/to/kavi-serve]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path, { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { figure, sized } from './figure.mjs';
import { startServe, within } from './serve.mjs';

const SERVE = process.argv[2] ?? 'build/release/kavi-serve';
const CHAPTERS = sized(2000, 20);
const CHARS = sized(5_000_000, 50_000);
// Every step in the browser has a limit: a page that never answers fails the run instead of
// holding it.
const STEP_MS = sized(10 * 60_000, 60_000);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function novel(home) {
  const project = join(home, '长卷');
  const folder = join(project, 'KZ', 'chapters');
  mkdirSync(folder, { recursive: true });
  const para = '雪落在长夜城的屋檐上，林渊推开门，看见了那盏灯。风从北边吹来，带着旧日的消息。';
  const per = Math.ceil(CHARS / CHAPTERS);
  for (let i = 1; i <= CHAPTERS; i += 1) {
    const paras = [];
    for (let n = 0; n < per; n += para.length) paras.push(para);
    writeFileSync(join(folder, `第${i}章.md`), `# 第${i}章 长夜\n\n${paras.join('\n\n')}\n`);
  }
  return project;
}

// Chromium driven over its DevTools pipe with the page and script domains only. Playwright keeps
// the network domain on, and with it every request body goes base64-encoded into a protocol event
// for the driver: a 21 MiB upload took 1.1 s that way against 0.13-0.17 s in a browser nobody
// watches, which is what a writer's browser is.
function launchChromium(args) {
  const profile = mkdtempSync(join(tmpdir(), 'kavi-bench-chromium-'));
  // Chromium's own temporary folders go inside the profile, removed with it however it ends.
  const child = spawn(process.env.CHROMIUM ?? '/usr/bin/chromium', ['--headless', '--no-sandbox', `--user-data-dir=${profile}`, '--remote-debugging-pipe', ...args, 'about:blank'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'],
    env: { ...process.env, TMPDIR: profile },
  });
  const exited = new Promise((done) => child.once('exit', done));
  let next = 0;
  let pending = Buffer.alloc(0);
  const waiting = new Map();
  child.stdio[4].on('data', (d) => {
    pending = Buffer.concat([pending, d]);
    for (let end = pending.indexOf(0); end >= 0; end = pending.indexOf(0)) {
      const msg = JSON.parse(pending.subarray(0, end).toString('utf8'));
      pending = pending.subarray(end + 1);
      const w = waiting.get(msg.id);
      if (!w) continue;
      waiting.delete(msg.id);
      if (msg.error) w.reject(new Error(`${msg.error.message}`));
      else w.resolve(msg.result);
    }
  });
  const send = (method, params = {}, sessionId) =>
    within(
      STEP_MS,
      `Chromium ${method}`,
      new Promise((resolve, reject) => {
        const id = ++next;
        waiting.set(id, { resolve, reject });
        child.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
      }),
    );
  child.once('exit', () => {
    for (const w of waiting.values()) w.reject(new Error('Chromium ended'));
    waiting.clear();
  });
  return {
    async open(url) {
      const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
      const evaluate = async (expression) => {
        const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
        if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
        return r.result.value;
      };
      await send('Page.navigate', { url }, sessionId);
      // The page takes the token out of its address once it has read it: the loaded page is the
      // one on the served origin and path, whatever its hash.
      const loaded = `${new URL(url).origin}/ complete`;
      let state = '';
      for (let i = 0; i < 600 && (state = await evaluate('location.origin + location.pathname + " " + document.readyState')) !== loaded; i += 1)
        await new Promise((r) => setTimeout(r, 50));
      if (state !== loaded) throw new Error(`the page did not load within 30 s (${state})`);
      return { evaluate };
    },
    async close() {
      // Asked to close over its pipe, Chromium removes what it made; a signal may leave it behind.
      await send('Browser.close').catch(() => child.kill('SIGTERM'));
      await within(10_000, 'Chromium stopping', exited).catch(() => {
        child.kill('SIGKILL');
        return exited;
      });
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

async function bundle() {
  const out = await build({
    root,
    configFile: false,
    logLevel: 'error',
    // A library build leaves process.env.NODE_ENV as it is; the page has no process.
    define: { 'process.env.NODE_ENV': JSON.stringify('production') },
    build: { write: false, minify: false, lib: { entry: join(root, 'bench/export-center-entry.ts'), formats: ['iife'], name: 'KaviExportBench' } },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

const home = mkdtempSync(join(tmpdir(), 'kavi-bench-export-'));
let served = null;
let browser = null;
try {
  const project = novel(home);
  const code = await bundle();
  served = await startServe(SERVE, { home });
  browser = launchChromium(['--enable-precise-memory-info', '--js-flags=--expose-gc']);
  // The measured modules come in beside the page's own scripts, as the driver's evaluation (which
  // the page's policy, admitting only its shipped scripts, leaves alone).
  const page = await browser.open(served.url);
  await page.evaluate(code);
  const r = await page.evaluate(`KaviExportBench.run(${JSON.stringify(served.token)}, ${JSON.stringify(project)}, ${JSON.stringify(join(home, '导出'))})`);
  if (r.chapters !== CHAPTERS) throw new Error(`the export gathered ${r.chapters} chapters of ${CHAPTERS}`);
  console.log(`导出中心：${r.chapters} 章，${r.characters} 字，Word 文件 ${(r.bytes / 1048576).toFixed(1)} MiB`);
  console.log(`汇总章节 ${r.gatherMs.toFixed(0)} ms；对照（逐个读取同样的文件）${r.readMs.toFixed(0)} ms；比值 ${(r.gatherMs / r.readMs).toFixed(2)}`);
  console.log(`生成 DOCX ${r.docxMs.toFixed(0)} ms；对照（jszip 存储同一文档）${r.jszipMs.toFixed(0)} ms；比值 ${(r.docxMs / r.jszipMs).toFixed(2)}`);
  console.log(`发送并写入 Word 文件 ${r.writeMs.toFixed(0)} ms；对照（普通写入同样大小的文本）${r.plainMs.toFixed(0)} ms；比值 ${(r.writeMs / r.plainMs).toFixed(2)}`);
  console.log(`页面堆增长 ${r.heapGrowthMb.toFixed(0)} MB（目标 ≤ 300；回收后仍占 ${r.retainedMb.toFixed(0)} MB）`);
  figure('export gathering', r.gatherMs / r.readMs, 'the same chapter files read one after another', '<= 1.5');
  figure('export Word build', r.docxMs / r.jszipMs, 'jszip storing the same document part', '<= 1.5');
  figure('export guarded write', r.writeMs / r.plainMs, 'an ordinary write_file of as many bytes', '<= 1.5');
} finally {
  await browser?.close();
  await served?.stop();
  // The novel and its exports take some 60 MB: nothing of a run is kept.
  rmSync(home, { recursive: true, force: true });
}
