// The reference-book search of every writing turn: 50 analysed books with 10,000 evidence passages
// in one context index, searched with writing-turn task texts, against one lower-cased `includes`
// scan of the same passages' texts per query (the least any search of them must do). Measured
// twice in the same process: the search of an index already read, and the whole call from the
// index file through the in-memory back end (its answers crossing a JSON round trip as on the real
// bridge), against reading the same file and making the same scan.
import { readFile } from '../ui/project/fs';
import { buildBookAnalysisContextIndex, searchBookAnalysisContext, searchBookAnalysisContextIndex, type ContextBook } from '../ui/book-analysis/context-index';
import type { EvidenceSnippet } from '../ui/project/book-analysis/evidence';
import { installRoundTripBridge, median, prose, time } from './bench-kit';
import { figure, sized } from './figure.mjs';

const P = '/books/长篇';
const BOOKS = sized(50, 4);
const PER_BOOK = 200;
// Beside them, passages the writer switched off: the index leaves them out.
const OFF_PER_BOOK = 20;
const ROUNDS = sized(9, 2);
const SKILLS = ['characters', 'story', 'style'] as const;
const NAMES = ['林风', '苏晴', '白夜', '赵长老', '沈默', '顾青', '秦川', '叶孤'];

function books(): ContextBook[] {
  return Array.from({ length: BOOKS }, (_, b) => {
    const title = `长夜书${b}`;
    const evidence: EvidenceSnippet[] = Array.from({ length: PER_BOOK + OFF_PER_BOOK }, (_, i) => {
      const skill = SKILLS[i % 3];
      const name = NAMES[(b + i) % NAMES.length];
      return {
        version: 1,
        id: `evidence-t${b}-${skill}-chunk-${i}`,
        bookId: `book-${b}`,
        taskId: `t${b}`,
        skill,
        chapterId: `ch-${String(i + 1).padStart(4, '0')}`,
        chapterOrder: i + 1,
        text: prose(b * 1000 + i, 120 + ((b * 31 + i * 17) % 380)),
        tags: skill === 'characters' ? [name, '角色塑造'] : skill === 'style' ? ['文风', '短句'] : ['主线', '钩子'],
        reason: skill === 'characters' ? `体现${name}的动机、语言或行为模式` : '体现作品稳定的文风机制',
        purpose: skill === 'characters' ? '角色塑造与对话参考' : '文风仿写参考',
        enabled: i < PER_BOOK,
        userPinned: false,
        createdAt: 1,
        updatedAt: 1,
      };
    });
    return {
      bookId: `book-${b}`,
      title,
      modules: SKILLS.map((skill) => ({ skill, summary: prose(b + 7, 200), range: { startOrder: 1, endOrder: 100 }, updatedAt: 1 })),
      evidence,
    };
  });
}

function queries(): string[] {
  return Array.from({ length: 20 }, (_, i) => {
    const ask = ['续写下一章，注意人物动机', '参考长夜书7的文风写一段打斗', '这一章的钩子要更强', '写林风和苏晴在城门的对白', '继续写'][i % 5];
    return `${ask}。${prose(i + 500, 300 + (i % 4) * 200)}`;
  });
}

/** The peer: every passage's text lower-cased and looked for in the lower-cased query, once. */
function scan(texts: string[], query: string): number {
  const q = query.toLowerCase();
  let hits = 0;
  for (const t of texts) if (q.includes(t.toLowerCase())) hits++;
  return hits;
}

async function main() {
  const bridge = installRoundTripBridge();
  const index = buildBookAnalysisContextIndex(books());
  const file = JSON.stringify(index, null, 2);
  bridge.put(`${P}/.kavi/book-analysis-context.json`, file);
  const texts = index.books.flatMap((b) => b.evidence.map((e) => e.text));
  const qs = queries();
  let answered = 0;
  for (const q of qs) answered += searchBookAnalysisContextIndex(index, q) ? 1 : 0;
  if (answered === 0) throw new Error('no query found a book: the benchmark measures nothing');

  const path = `${P}/.kavi/book-analysis-context.json`;
  const searchTimes: number[] = [];
  const scanTimes: number[] = [];
  const unchangedTimes: number[] = [];
  const changedTimes: number[] = [];
  const readScanTimes: number[] = [];
  let sink = 0;
  for (let r = 0; r < ROUNDS; r++) {
    scanTimes.push(await time(async () => qs.forEach((q) => (sink += scan(texts, q)))));
    searchTimes.push(await time(async () => qs.forEach((q) => (sink += searchBookAnalysisContextIndex(index, q).length))));
    unchangedTimes.push(
      await time(async () => {
        for (const q of qs) sink += (await searchBookAnalysisContext(P, q)).length;
      }),
    );
    readScanTimes.push(
      await time(async () => {
        for (const q of qs) {
          const read = JSON.parse(await readFile(path)) as typeof index;
          sink += scan(read.books.flatMap((b) => b.evidence.map((e) => e.text)), q);
        }
      }),
    );
    // A publish between every two turns: the file differs in size each time, so each call reads,
    // parses and prepares it afresh (the rewrite itself is outside the timing).
    let changed = 0;
    for (let i = 0; i < qs.length; i++) {
      bridge.put(path, i % 2 ? file : `${file}\n`);
      changed += await time(async () => {
        sink += (await searchBookAnalysisContext(P, qs[i])).length;
      });
    }
    changedTimes.push(changed);
  }
  const s = median(searchTimes) / qs.length;
  const c = median(scanTimes) / qs.length;
  const u = median(unchangedTimes) / qs.length;
  const ch = median(changedTimes) / qs.length;
  const rs = median(readScanTimes) / qs.length;
  console.log(`reference-book search (${BOOKS} books, ${texts.length} passages, ${(file.length / 1e6).toFixed(1)} M characters of index, ${qs.length} queries of which ${answered} find a book; checksum ${sink % 997})`);
  console.log(`  search of the read index: ${s.toFixed(2)} ms per query; one lower-cased includes scan of the same texts: ${c.toFixed(2)} ms; ratio ${(s / c).toFixed(2)} (target <= 3.00)`);
  console.log(`  a writing turn, index file unchanged since the last: ${u.toFixed(2)} ms; the same scan: ${c.toFixed(2)} ms; ratio ${(u / c).toFixed(2)} (target <= 3.00)`);
  console.log(`  a writing turn right after a publish (file read, parsed and prepared): ${ch.toFixed(2)} ms; reading the same file and the same scan: ${rs.toFixed(2)} ms; ratio ${(ch / rs).toFixed(2)}`);
  figure('reference-book search, read index', s / c, 'one lower-cased includes scan of the same texts', '<= 3');
  figure('reference-book search, unchanged file', u / c, 'one lower-cased includes scan of the same texts', '<= 3');
  figure('reference-book search, after a publish', ch / rs, 'reading the same file and the same scan', 'none');
}

void main().catch((err) => {
  console.error(err);
  process.exit(1);
});
