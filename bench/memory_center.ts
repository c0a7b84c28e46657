// The memory center and the foreshadowing scan on a long novel. Loading the memory center of a
// project with 1,000 chapter snapshots and the six memory pages, against reading the same files
// through the file wrapper alone (same listing, same concurrency); and a scan of 2,000 tracker items
// in 25 batches against an instant model, timed outside the model calls against a one-second budget.
// Both run in one process over the in-memory back end, whose answers cross a JSON round trip as
// they do on the real bridge.
import { runWithConcurrency } from '../ui/lib/async-pool';
import { listDirectory, readFile } from '../ui/project/fs';
import { saveForeshadowingTracker, type ForeshadowingItem } from '../ui/memory/foreshadowing';
import { scanForeshadowingIssues } from '../ui/memory/foreshadowing-scan';
import { loadMemoryCenterData, MEMORY_FILES } from '../ui/memory/memory-center-data';
import { installRoundTripBridge, median, time } from './bench-kit';
import { figure, sized } from './figure.mjs';

const P = '/books/长篇';
const SNAPSHOTS = sized(1000, 50);
const ITEMS = 2000;
const ROUNDS = sized(9, 2);

function snapshot(n: number) {
  const list = (what: string, k: number) => Array.from({ length: k }, (_, i) => `第${n}章${what}${i}：林舟在灯塔下等到天明，海风吹过石阶`);
  return {
    chapterId: `chapter-${n}`,
    chapterNumber: n,
    chapterTitle: `第${n}章 灯塔`,
    summary: '海风吹过灯塔，林舟在石阶上坐到天明。'.repeat(8),
    characters: ['林舟', '苏晴', '老周'],
    locations: ['灯塔'],
    organizations: [],
    items: [],
    events: list('事件', 4),
    characterStateChanges: list('状态', 5),
    relationshipChanges: [],
    knowledgeChanges: list('认知', 5),
    foreshadowingChanges: list('伏笔', 4),
    newCanonFacts: list('设定', 2),
    timelineEvents: list('时间线', 4),
    conflicts: [],
    endingHook: '远处传来汽笛声',
    graphNodes: [],
    graphEdges: [],
    memorySyncedAt: '2026-01-01T00:00:00.000Z',
  };
}

function page(title: string): string {
  const groups = Array.from({ length: 40 }, (_, g) => `### 人物${g}\n${Array.from({ length: 6 }, (_, i) => `- 条目${i}：海风吹过灯塔`).join('\n')}`).join('\n');
  return `---\ntitle: ${title}\n---\n# ${title}\n\n## 进行中\n${groups}\n\n## 已完成\n- 一\n- 二\n`;
}

function item(i: number): ForeshadowingItem {
  const id = `F${String(i + 1).padStart(3, '0')}`;
  return { id, name: `线索${i}`, description: `第${i % 300}章埋下的线索，关于灯塔地下室的旧钥匙与失踪的守塔人`, status: i % 3 ? 'planted' : 'advanced', plantedChapter: i % 300, advancedChapters: i % 3 ? [] : [i % 300 + 1], relatedCharacters: [], relatedEvents: [], notes: '' };
}

async function main() {
  const bridge = installRoundTripBridge();
  for (let n = 1; n <= SNAPSHOTS; n++) bridge.put(`${P}/.novel/snapshots/${String(n).padStart(3, '0')}.snapshot.json`, JSON.stringify(snapshot(n), null, 2));
  for (const f of MEMORY_FILES) bridge.put(`${P}/wiki/memory/${f.file}`, page(f.label));

  const loadTimes: number[] = [];
  const readTimes: number[] = [];
  for (let r = 0; r < ROUNDS; r++) {
    readTimes.push(
      await time(async () => {
        const entries = await listDirectory(`${P}/.novel/snapshots`, { includeHidden: true, maxDepth: 1 });
        const files = [...entries.filter((e) => !e.is_dir).map((e) => e.path), ...MEMORY_FILES.map((f) => `${P}/wiki/memory/${f.file}`)];
        await runWithConcurrency(files, 16, (f) => readFile(f));
      }),
    );
    loadTimes.push(
      await time(async () => {
        const data = await loadMemoryCenterData(P);
        if (data.stats.snapshotCount !== SNAPSHOTS || data.files.length !== 6) throw new Error('unexpected memory-center data');
      }),
    );
  }

  await saveForeshadowingTracker(P, { items: Array.from({ length: ITEMS }, (_, i) => item(i)), lastUpdated: '' });
  const scanTimes: number[] = [];
  const scanPeerTimes: number[] = [];
  let batches = 0;
  for (let r = 0; r < sized(5, 2); r++) {
    // Peer: the reads the scan stands on (the snapshot listing and the tracker, parsed) and each
    // batch of items written out as text once, with no rules and no prompt around it.
    scanPeerTimes.push(
      await time(async () => {
        await listDirectory(`${P}/.novel/snapshots`, { includeHidden: true, maxDepth: 1 });
        const { items } = JSON.parse(await readFile(`${P}/.novel/foreshadowing-tracker.json`)) as { items: ForeshadowingItem[] };
        let chars = 0;
        for (let i = 0; i < items.length; i += 80) chars += JSON.stringify(items.slice(i, i + 80)).length;
        if (!chars) throw new Error('empty tracker');
      }),
    );
    let inCalls = 0;
    batches = 0;
    const call = async (_system: string, user: string) => {
      const t = performance.now();
      batches++;
      const ids = [...user.matchAll(/id=(F\d+)/g)].map((m) => m[1]);
      const answer = JSON.stringify({ issues: [{ kind: 'duplicate', ids: ids.slice(0, 2), canonicalId: ids[0], reason: '同一线索', confidence: 'high' }, { kind: 'noise', ids: [ids[2]], reason: '播报', confidence: 'medium' }] });
      inCalls += performance.now() - t;
      return answer;
    };
    const total = await time(() => scanForeshadowingIssues(P, { provider: 'bench', model: 'instant' } as never, { call }));
    scanTimes.push(total - inCalls);
  }
  if (batches !== 25) throw new Error(`expected 25 batches, got ${batches}`);
  const l = median(loadTimes);
  const a = median(readTimes);
  const s = median(scanTimes);
  const sp = median(scanPeerTimes);
  console.log(`loadMemoryCenterData (${SNAPSHOTS} snapshots, 6 pages): ${l.toFixed(1)} ms; reading the same files through the wrapper: ${a.toFixed(1)} ms; ratio ${(l / a).toFixed(2)} (target <= 1.30)`);
  console.log(`scanForeshadowingIssues (${ITEMS} items, ${batches} batches, instant model) outside the model calls: ${s.toFixed(1)} ms; reading the tracker and writing its batches out: ${sp.toFixed(1)} ms; ratio ${(s / sp).toFixed(2)}`);
  figure('memory center load', l / a, 'reading the same files through the wrapper, same concurrency', '<= 1.3');
  figure('foreshadowing scan outside the model', s / sp, 'reading the tracker and writing its batches out as text', '<= 3');
}

void main().catch((err) => {
  console.error(err);
  process.exit(1);
});
