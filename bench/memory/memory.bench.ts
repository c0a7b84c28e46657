// Re-ingesting a generated 1,000-chapter novel against kavi-serve: every chapter's snapshot synced
// into memory (the model answers instantly, so its time is nil) followed by the derived-memory
// rebuild, against reading and writing the very same files through the file wrapper alone, in the
// same run. The file traffic of the re-ingest is recorded and then replayed, so both sides touch
// identical paths and contents. Target: ≤ 3×.
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/memory/playwright.config.ts)
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from '@playwright/test';
import { setTransport, type Transport } from '../../ui/platform';
import { createLoopbackTransport } from '../../ui/platform/loopback';
import { readFile, writeFileAtomic, writeFile } from '../../ui/project/fs';
import { normalizeSnapshot, type ChapterSnapshot } from '../../ui/memory/snapshot';
import { finalizeProjectMemoryRebuild, syncSnapshotToMemory } from '../../ui/memory/snapshot-store';
import { startServe } from '../../e2e/serve';
import { figure, sized } from '../figure.mjs';

const CHAPTERS = sized(1000, 20);
const NAMES = ['林风', '苏晴', '老周', '阿九', '白衣', '岳山', '柳青', '韩冬', '沈默', '秦川', '顾遥', '陆离'];
const PLACES = ['长夜城', '断剑山', '北境', '灵脉谷', '雪原', '旧城楼'];

function snapshotOf(n: number): ChapterSnapshot {
  const cast = [NAMES[n % NAMES.length], NAMES[(n * 7 + 3) % NAMES.length], NAMES[(n * 5 + 1) % NAMES.length]];
  return normalizeSnapshot(
    {
      chapterId: `chapter-${n}`,
      chapterNumber: n,
      chapterTitle: `第${n}章`,
      summary: `第${n}章：${cast[0]}与${cast[1]}在${PLACES[n % PLACES.length]}相遇，旧事再起，城中传来第${n}声更鼓。`,
      characters: cast,
      locations: [PLACES[n % PLACES.length]],
      events: [`${cast[0]}夜探${PLACES[(n + 1) % PLACES.length]}`],
      characterStateChanges: [`${cast[0]}：${n % 3 === 0 ? '重伤' : '疲惫'}`],
      relationshipChanges: [`${cast[0]}与${cast[1]}：信任加深`],
      knowledgeChanges: [`${cast[1]}知道了第${n}号密道`],
      foreshadowingChanges: [n % 10 === 0 ? `回收:第${n - 5}章的灯` : `新增:第${n}章的灯`],
      newCanonFacts: [`${PLACES[n % PLACES.length]}第${n}条规矩`],
      timelineEvents: [`第${n}日：${cast[0]}出城`],
      conflicts: [`${cast[0]}与${cast[2]}之争`],
      endingHook: `第${n}章末：城门外传来马蹄声`,
      graphEdges: [`${cast[0]}->盟友->${cast[1]}`],
    },
    `chapter-${n}`,
    n,
  )!;
}

type Op = { kind: 'read' | 'write' | 'writeAtomic'; path: string; contents?: string };

/** Passes every command through and notes the file reads and writes, in order. */
function recording(inner: Transport, ops: Op[]): Transport {
  return {
    ...inner,
    invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
      const path = String(args?.path ?? '');
      if (command === 'read_file') ops.push({ kind: 'read', path });
      else if (command === 'write_file') ops.push({ kind: 'write', path, contents: String(args?.contents ?? '') });
      else if (command === 'write_file_atomic') ops.push({ kind: 'writeAtomic', path, contents: String(args?.contents ?? '') });
      return inner.invoke<T>(command, args);
    },
  };
}

async function reingest(project: string, snapshots: ChapterSnapshot[]): Promise<void> {
  for (const s of snapshots) await syncSnapshotToMemory(project, s, { deferStructuredMemoryExport: true, deferDerivedRebuild: true });
  await finalizeProjectMemoryRebuild(project);
}

test('re-ingest of a 1,000-chapter novel against the bare file traffic', async () => {
  const { served, stop } = await startServe();
  const loopback = createLoopbackTransport(served.token, served.origin);
  const root = mkdtempSync(join(tmpdir(), 'kavi-bench-memory-'));
  try {
    const project = join(root, '长夜');
    mkdirSync(join(project, 'KZ', 'chapters'), { recursive: true });
    for (let n = 1; n <= CHAPTERS; n++) {
      const body = `\u3000\u3000${snapshotOf(n).summary}\n`.repeat(60);
      writeFileSync(join(project, 'KZ', 'chapters', `第${n}章.md`), `---\ntype: chapter\nchapter_number: ${n}\nchapter_status: final\n---\n\n# 第${n}章\n\n${body}`);
    }
    const snapshots = Array.from({ length: CHAPTERS }, (_, i) => snapshotOf(i + 1));
    setTransport(loopback);
    // The first ingest puts 1,000 snapshots in place; the timed run re-ingests over them.
    await reingest(project, snapshots);

    const ops: Op[] = [];
    setTransport(recording(loopback, ops));
    let t = performance.now();
    await reingest(project, snapshots);
    const ours = performance.now() - t;

    setTransport(loopback);
    t = performance.now();
    for (const op of ops) {
      if (op.kind === 'read') await readFile(op.path).catch(() => '');
      else if (op.kind === 'writeAtomic') await writeFileAtomic(op.path, op.contents!);
      else await writeFile(op.path, op.contents!);
    }
    const bare = performance.now() - t;

    const reads = ops.filter((o) => o.kind === 'read').length;
    const writes = ops.length - reads;
    const ratio = ours / bare;
    console.log(
      `记忆重建（${CHAPTERS} 章、${CHAPTERS} 个快照：逐章同步 + 衍生记忆重建）：${ours.toFixed(0)} ms；` +
        `同样 ${reads} 次读取、${writes} 次写入只经文件封装：${bare.toFixed(0)} ms；比值 ${ratio.toFixed(2)}×（目标 ≤ 3×）`,
    );
    figure('memory re-ingest', ratio, 'the same reads and writes through the file wrapper alone', '<= 3');
  } finally {
    setTransport(null);
    await stop();
    rmSync(root, { recursive: true, force: true });
  }
});
