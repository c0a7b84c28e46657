// The agent's chapter tools on a large project against the bare file-service work they stand on:
// searching 1,000 chapters (3 million characters) for a word that occurs nowhere, against reading
// the same files through the wrapper alone; and reading a chapter by a loose name, against the bare
// listing of the folder (the run's later lookups, and apart from them its first one, both in a run
// after another on the same folder and in a session's first run on a folder). Both sides run in
// the same process over the same in-memory back end, whose answers cross a JSON round trip as they
// do on the real bridge.
import { listDirectory, readFile } from '../ui/project/fs';
import { registerAgentTools, ToolRegistry } from '../ui/agent';
import { installRoundTripBridge, median, time } from './bench-kit';
import { figure, sized } from './figure.mjs';

const WIKI = '/books/长篇/wiki';
const CHAPTERS = `${WIKI}/chapters`;
const COUNT = sized(1000, 100);
const CHARS_PER_CHAPTER = 3000;
const ROUNDS = sized(7, 2);
const READ_ROUNDS = sized(41, 3);
const UNSEEN_ROUNDS = sized(25, 2);

// Chapters looked up by a loose name, a little past the middle and towards the end.
const FIRST = Math.round(COUNT * 0.555);
const LATER = Math.round(COUNT * 0.777);

const prose = '海风吹过灯塔，林舟在石阶上坐到天明。'.repeat(Math.ceil(CHARS_PER_CHAPTER / 19)).slice(0, CHARS_PER_CHAPTER);

/** A fresh back end holding the novel, its chapter names marked with `mark`. */
function novel(mark = '') {
  const bridge = installRoundTripBridge();
  for (let i = 1; i <= COUNT; i++) bridge.put(`${CHAPTERS}/第${i}章-章节${i}${mark}.md`, `# 第${i}章\n\n${prose}`);
  return bridge;
}

async function firstLookup(ctx: { callId: string; toolName: string }): Promise<number> {
  const fresh = new ToolRegistry();
  registerAgentTools(fresh, { wikiPath: WIKI });
  return time(async () => {
    const out = await fresh.get('read_chapter')!.execute({ name: `第${FIRST}章` }, undefined, ctx);
    if (!out.startsWith(`# 第${FIRST}章`)) throw new Error(`unexpected read answer: ${out.slice(0, 80)}`);
  });
}

async function main() {
  const bridge = novel();
  const registry = new ToolRegistry();
  registerAgentTools(registry, { wikiPath: WIKI });
  const ctx = { callId: 'bench', toolName: '' };
  const search = registry.get('search_chapters')!;
  const readChapter = registry.get('read_chapter')!;
  const files = (await listDirectory(CHAPTERS, { maxDepth: 1 })).map((e) => e.path);

  const searchTimes: number[] = [];
  const readAllTimes: number[] = [];
  const fuzzyTimes: number[] = [];
  const firstTimes: number[] = [];
  const listTimes: number[] = [];
  for (let r = 0; r < ROUNDS; r++) {
    bridge.calls.length = 0;
    readAllTimes.push(
      await time(async () => {
        await listDirectory(CHAPTERS, { maxDepth: 1 });
        for (const f of files) await readFile(f);
      }),
    );
    searchTimes.push(
      await time(async () => {
        const out = await search.execute({ keyword: '星舰' }, undefined, ctx);
        if (!out.startsWith('未找到匹配章节')) throw new Error(`unexpected search answer: ${out.slice(0, 80)}`);
      }),
    );
  }
  for (let r = 0; r < READ_ROUNDS; r++) {
    bridge.calls.length = 0;
    listTimes.push(await time(() => listDirectory(CHAPTERS, { maxDepth: 3 })));
    fuzzyTimes.push(
      await time(async () => {
        const out = await readChapter.execute({ name: `第${LATER}章` }, undefined, ctx);
        if (!out.startsWith(`# 第${LATER}章`)) throw new Error(`unexpected read answer: ${out.slice(0, 80)}`);
      }),
    );
    // The first lookup of a run, which has no listing of the folder yet.
    firstTimes.push(await firstLookup(ctx));
  }
  // A session's first run on the folder: names no earlier scan has seen, each time on a new back end.
  const unseenTimes: number[] = [];
  const unseenListTimes: number[] = [];
  for (let r = 0; r < UNSEEN_ROUNDS; r++) {
    novel(`-${r}`);
    const lists: number[] = [];
    for (let k = 0; k < 3; k++) lists.push(await time(() => listDirectory(CHAPTERS, { maxDepth: 3 })));
    unseenListTimes.push(median(lists));
    unseenTimes.push(await firstLookup(ctx));
  }
  const s = median(searchTimes);
  const a = median(readAllTimes);
  const f = median(fuzzyTimes);
  const l = median(listTimes);
  const first = median(firstTimes);
  const unseen = median(unseenTimes);
  const unseenList = median(unseenListTimes);
  console.log(`search_chapters (no hit, ${COUNT} chapters, ${(COUNT * CHARS_PER_CHAPTER) / 1e6}M chars): ${s.toFixed(1)} ms; listing + reading the same files: ${a.toFixed(1)} ms; ratio ${(s / a).toFixed(2)} (target <= 1.30)`);
  console.log(`read_chapter by fuzzy name: ${f.toFixed(2)} ms; bare listing of the folder: ${l.toFixed(2)} ms; ratio ${(f / l).toFixed(2)} (target <= 1.20)`);
  console.log(`  (the first lookup of a run, which lists the folder: ${first.toFixed(2)} ms; ratio ${(first / l).toFixed(2)})`);
  console.log(`  (the same in a session's first run on the folder: ${unseen.toFixed(2)} ms; its listing ${unseenList.toFixed(2)} ms; ratio ${(unseen / unseenList).toFixed(2)})`);
  figure('search_chapters, no hit', s / a, 'listing + reading the same files through the wrapper', '<= 1.3');
  figure('read_chapter by loose name', f / l, 'bare listing of the folder', '<= 1.2');
  figure("read_chapter, a session's first lookup", unseen / unseenList, 'bare listing of the folder', 'none');
}

void main().catch((err) => {
  console.error(err);
  process.exit(1);
});
