// The import's speed on a web-novel-length text (5,000,000 characters, 2,000 chapters), each
// figure against a peer measured in the same run:
// - cutting the text into chapters against one split("\n") plus one heading test per line;
// - the back end's GBK reading (read_file through kavi-serve, the answer taken in as the page's
//   transport takes it) against `iconv -f GBK -t UTF-8`, with the same reading of the UTF-8 copy
//   and the answer fetched as JSON to show what the bridge adds.
// Usage: node bench/import/run.mjs <kavi-serve>
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { figure, sized } from '../figure.mjs';
import { viteImport } from '../runner.mjs';
import { startServe } from '../serve.mjs';
import { makeNovel, toGbk } from './make-novel.mjs';

const serveBin = process.argv[2] ?? 'build/release/kavi-serve';
const dir = mkdtempSync(join(tmpdir(), 'kavi-bench-import-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function timed(runs, fn) {
  const out = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    await fn();
    out.push(performance.now() - t);
  }
  return median(out);
}

const { text } = makeNovel({ chapters: sized(2000, 40), chars: sized(5_000_000, 100_000), perVolume: 100, crlf: true });
const utf8Path = join(dir, 'novel-utf8.txt');
const gbkPath = join(dir, 'novel-gbk.txt');
writeFileSync(utf8Path, text);
writeFileSync(gbkPath, toGbk(text));

// --- chapter cutting ---
const { splitNovelIntoChapters } = await viteImport('ui/book-analysis/split-chapters.ts');
const HEADING = /^[ \t\u3000]*(?:第[零〇一二三四五六七八九十百千万两0-9]+卷[^。！？!?\n]{0,32}?)?第[零〇一二三四五六七八九十百千万两0-9]+章/u;
let found = 0;
const split = await timed(sized(7, 2), () => {
  found = splitNovelIntoChapters(text).length;
});
let peerHeads = 0;
const peer = await timed(sized(7, 2), () => {
  peerHeads = 0;
  for (const line of text.split('\n')) if (HEADING.test(line)) peerHeads++;
});
console.log(`拆分章节：${split.toFixed(1)} ms（${text.length} 字，${found} 章）；对照（split("\\n") 加逐行标题判断，${peerHeads} 行）：${peer.toFixed(1)} ms；比值 ${(split / peer).toFixed(2)}（目标 ≤ 3.00）`);
figure('import chapter cutting', split / peer, 'one split("\\n") plus one heading test per line', '<= 3');

// --- GBK reading ---
const served = await startServe(serveBin, { home: join(dir, 'home') });
const { origin, token } = served;
// Read the way the page reads: through the page's own loopback transport (a plain string answer
// as text), so the figure is what the import waits for.
const { createLoopbackTransport } = await viteImport('ui/platform/loopback.ts');
const quiet = { silent() {}, answered() {}, refused() {}, state: () => 'ok' };
const transport = createLoopbackTransport(token, origin, () => quiet, '');
const readFile = (path) => transport.invoke('read_file', { path });
// The same answer as JSON text, as a client that does not ask for text gets it.
async function readFileAsJson(path) {
  const r = await fetch(`${origin}/ipc/read_file`, { method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: JSON.stringify({ path }) });
  if (r.status !== 200) throw new Error(`read_file: ${(await r.text()).slice(0, 200)}`);
  return r.json();
}
const iconvOnce = () => {
  const r = spawnSync('iconv', ['-f', 'GBK', '-t', 'UTF-8', gbkPath], { maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(String(r.stderr));
};
try {
  // The page's reading gives exactly what was written, and the same string as the JSON answer.
  const viaText = await readFile(gbkPath);
  if (typeof viaText !== 'string' || viaText.length < text.length * 0.9) throw new Error('the GBK copy did not read back as text');
  if (viaText !== (await readFileAsJson(gbkPath))) throw new Error('the text answer and the JSON answer differ');
  if ((await readFile(utf8Path)) !== text) throw new Error('the UTF-8 copy did not read back as written');
  iconvOnce();
  // The four in turns, round after round, so a machine busy with other work slows them alike;
  // the median of each.
  const rounds = sized(9, 2);
  const runs = { gbk: [], utf8: [], json: [], iconv: [] };
  const once = async (fn) => {
    const t = performance.now();
    await fn();
    return performance.now() - t;
  };
  for (let r = 0; r < rounds; r++) {
    runs.iconv.push(await once(iconvOnce));
    runs.gbk.push(await once(() => readFile(gbkPath)));
    runs.utf8.push(await once(() => readFile(utf8Path)));
    runs.json.push(await once(() => readFileAsJson(gbkPath)));
  }
  const gbk = median(runs.gbk), utf8 = median(runs.utf8), json = median(runs.json), iconv = median(runs.iconv);
  console.log(
    `GBK 读取（read_file 经 kavi-serve，页面的读法）：${gbk.toFixed(1)} ms；对照（iconv -f GBK -t UTF-8）：${iconv.toFixed(1)} ms；比值 ${(gbk / iconv).toFixed(2)}（目标 ≤ 1.50）；同一文本的 UTF-8 读取 ${utf8.toFixed(1)} ms；按 JSON 取回 ${json.toFixed(1)} ms（${rounds} 轮中位数）`,
  );
  figure('import GBK reading', gbk / iconv, 'iconv -f GBK -t UTF-8', '<= 1.5');
} finally {
  await served.stop();
}
