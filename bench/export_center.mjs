// The export centre on a 2,000-chapter, 5-million-character novel in Debian's Chromium through
// kavi-serve: gathering against plain reads of the same files, the Word build against jszip, the
// guarded write against an ordinary file write, and the page heap's growth.
// Usage: node bench/export_center.mjs [path/to/kavi-serve]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path, { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const SERVE = process.argv[2] ?? 'build/release/kavi-serve';
const CHAPTERS = 2000;
const CHARS = 5_000_000;
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function startServe(home) {
  const child = spawn(SERVE, [], { env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config') } });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d.toString();
      const m = /^kavi-serve: (http:\/\/127\.0\.0\.1:\d+\/#token=([0-9a-f]+))$/m.exec(out);
      if (m) resolve({ url: m[1], token: m[2], stop: () => child.kill('SIGTERM') });
    });
    child.on('exit', (code) => reject(new Error(`kavi-serve exited with ${code}`)));
  });
}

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

async function bundle() {
  const out = await build({
    root,
    configFile: false,
    logLevel: 'error',
    build: { write: false, minify: false, lib: { entry: join(root, 'bench/export-center-entry.ts'), formats: ['iife'], name: 'KaviExportBench' } },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

const home = mkdtempSync(join(tmpdir(), 'kavi-bench-export-'));
const project = novel(home);
const code = await bundle();
const served = await startServe(home);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox', '--enable-precise-memory-info', '--js-flags=--expose-gc'] });
try {
  // The page's own policy admits only its shipped scripts; the measured modules come in beside them.
  const page = await (await browser.newContext({ bypassCSP: true })).newPage();
  await page.goto(served.url);
  await page.addScriptTag({ content: code });
  const r = await page.evaluate(([token, p, o]) => window.KaviExportBench.run(token, p, o), [served.token, project, join(home, '导出')]);
  const ok = (v, limit) => (v <= limit ? '达标' : '未达标');
  console.log(`导出中心：${r.chapters} 章，${r.characters} 字，Word 文件 ${(r.bytes / 1048576).toFixed(1)} MiB`);
  console.log(`汇总章节 ${r.gatherMs.toFixed(0)} ms（目标 ≤ 3000，${ok(r.gatherMs, 3000)}）；对照（逐个读取同样的文件）${r.readMs.toFixed(0)} ms；比值 ${(r.gatherMs / r.readMs).toFixed(2)}`);
  console.log(`生成 DOCX ${r.docxMs.toFixed(0)} ms（目标 ≤ 1500，${ok(r.docxMs, 1500)}）；对照（jszip 存储同一文档）${r.jszipMs.toFixed(0)} ms；比值 ${(r.docxMs / r.jszipMs).toFixed(2)}`);
  console.log(`编码并写入文件 ${r.writeMs.toFixed(0)} ms（目标 ≤ 1000，${ok(r.writeMs, 1000)}）；对照（普通写入同样大小的文本）${r.plainMs.toFixed(0)} ms；比值 ${(r.writeMs / r.plainMs).toFixed(2)}`);
  console.log(`页面堆增长 ${r.heapGrowthMb.toFixed(0)} MB（目标 ≤ 300，${ok(r.heapGrowthMb, 300)}；回收后仍占 ${r.retainedMb.toFixed(0)} MB）`);
} finally {
  await browser.close();
  served.stop();
  // The novel and its exports take some 60 MB: nothing of a run is kept.
  rmSync(home, { recursive: true, force: true });
}
