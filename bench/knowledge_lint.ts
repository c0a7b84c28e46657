// The structural knowledge check on a large knowledge folder: 10,000 generated pages in five folders,
// each linking to a few others (some by file name only, some to pages that do not exist), checked
// against reading the same pages through the file wrapper alone (same listing, same concurrency) in
// the same process, over the in-memory back end whose answers cross a JSON round trip as they do on
// the real bridge.
import { runWithConcurrency } from '../ui/lib/async-pool';
import { listDirectory, readFile, type DirEntryInfo } from '../ui/project/fs';
import { structuralLint } from '../ui/knowledge/lint';
import { PAGE_READ_BATCH } from '../ui/knowledge/read-pages';
import { installRoundTripBridge, median, time } from './bench-kit';
import { figure, sized } from './figure.mjs';

const P = '/books/长篇';
const PAGES = sized(10_000, 300);
const FOLDERS = ['entities', 'concepts', 'places', 'sources', 'chapters'];
const ROUNDS = sized(7, 2);

const name = (i: number) => `页面${i}`;
const folder = (i: number) => FOLDERS[i % FOLDERS.length];

function page(i: number): string {
  const links = [`[[${name((i * 7 + 3) % PAGES)}]]`, `[[${folder((i + 11) % PAGES)}/${name((i + 11) % PAGES)}|别名]]`, i % 50 === 0 ? '[[不存在的页面]]' : `[[${name((i * 13 + 5) % PAGES)}]]`];
  const body = '长夜城北的灰门在风雪里半掩着，守门人说起多年前的旧事。'.repeat(12);
  return `---\ntype: ${folder(i)}\ntitle: ${name(i)}\ntags: [长夜, 北境]\n---\n\n# ${name(i)}\n\n${body}\n\n相关：${i % 97 === 0 ? '' : links.join('、')}\n`;
}

async function main() {
  const bridge = installRoundTripBridge();
  for (let i = 0; i < PAGES; i++) bridge.put(`${P}/wiki/${folder(i)}/${name(i)}.md`, page(i));
  bridge.put(`${P}/wiki/index.md`, `# Wiki 索引\n\n${Array.from({ length: 200 }, (_, i) => `- [[${name(i)}]]`).join('\n')}\n`);
  bridge.put(`${P}/wiki/log.md`, '# 日志\n');

  const lintTimes: number[] = [];
  const readTimes: number[] = [];
  let findings = 0;
  for (let r = 0; r < ROUNDS; r++) {
    readTimes.push(
      await time(async () => {
        const files: string[] = [];
        const walk = (list: DirEntryInfo[]) => list.forEach((e) => (e.is_dir ? walk(e.children ?? []) : e.name.endsWith('.md') && files.push(e.path)));
        walk(await listDirectory(`${P}/wiki`));
        await runWithConcurrency(files, PAGE_READ_BATCH, (f) => readFile(f));
      }),
    );
    lintTimes.push(
      await time(async () => {
        findings = (await structuralLint(P)).length;
      }),
    );
  }
  if (findings === 0) throw new Error('the generated folder gave no findings');
  const l = median(lintTimes);
  const a = median(readTimes);
  console.log(`structural knowledge check (${PAGES} pages, ${findings} findings): ${l.toFixed(1)} ms; reading the same pages through the file wrapper: ${a.toFixed(1)} ms; ratio ${(l / a).toFixed(2)} (target <= 1.50)`);
  figure('knowledge structural check', l / a, 'reading the same pages through the wrapper, same concurrency', '<= 1.5');
}

void main().catch((err) => {
  console.error(err);
  process.exit(1);
});
