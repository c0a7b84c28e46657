// The Context Hub on a generated 1,000-chapter novel (about 3 million characters of chapters, a
// master outline, ten volume outlines, a chapter outline per chapter and 1,000 snapshots) against
// kavi-serve: the cold prepare for chapter 1,000 on an empty cache, then the same prepare again
// with nothing changed, in the same run. Targets: cold ≤ 3 s; the second ≤ 0.1× the cold one.
//
//   make bench      (or: KAVI_SERVE=build/release/kavi-serve npx playwright test -c bench/context/playwright.config.ts)
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from '@playwright/test';
import { setTransport } from '../../ui/platform';
import { createLoopbackTransport } from '../../ui/platform/loopback';
import { normalizeSnapshot, renderSnapshotMarkdown, snapshotJson } from '../../ui/memory/snapshot';
import { ContextHubController } from '../../ui/context';
import { composeLayers } from '../../ui/context/hub/compose';
import { startServe } from '../../e2e/serve';
import { figure, sized } from '../figure.mjs';

const CHAPTERS = sized(1000, 50);
const PER_VOLUME = sized(100, 10);
const NAMES = ['林风', '苏晴', '老周', '阿九', '白衣', '岳山', '柳青', '韩冬', '沈默', '秦川', '顾遥', '陆离'];
const PLACES = ['长夜城', '断剑山', '北境', '灵脉谷', '雪原', '旧城楼'];

const cast = (n: number) => [NAMES[n % NAMES.length], NAMES[(n * 7 + 3) % NAMES.length], NAMES[(n * 5 + 1) % NAMES.length]];

function chapterBody(n: number): string {
  const [a, b] = cast(n);
  const line = `\u3000\u3000${a}与${b}在${PLACES[n % PLACES.length]}重逢，灯火未灭，城中传来第${n}声更鼓，旧事随风而起。`;
  return line.repeat(Math.ceil(3000 / line.length)).slice(0, 3000);
}

function writeNovel(project: string): void {
  const kz = join(project, 'KZ');
  const dirs = ['chapters', 'outlines/大纲', 'outlines/卷纲', 'outlines/章纲', 'settings', 'memory'].map((d) => join(kz, d));
  for (const d of [...dirs, join(project, '.novel', 'snapshots')]) mkdirSync(d, { recursive: true });
  writeFileSync(join(project, 'soul.md'), '# 作品灵魂\n克制、冷峻，每章留一盏未灭的灯。\n');
  writeFileSync(join(kz, 'canon.md'), '# 正史规则 canon\n- 死者不能复生。\n- 灵脉只在夜里流动。\n');
  writeFileSync(join(kz, 'settings', '长夜城.md'), '# 长夜城 设定 location\n城分九门，夜不闭户。\n');
  writeFileSync(join(kz, 'outlines', '大纲', '总纲.md'), `# 总纲\n长夜城千章风雨。\n${Array.from({ length: CHAPTERS / PER_VOLUME }, (_, k) => `- 第${k + 1}卷：第${k * PER_VOLUME + 1}-${(k + 1) * PER_VOLUME}章`).join('\n')}\n`);
  for (let v = 1; v <= CHAPTERS / PER_VOLUME; v++) {
    const rows = Array.from({ length: PER_VOLUME }, (_, i) => {
      const n = (v - 1) * PER_VOLUME + i + 1;
      return `| ${n} | ${cast(n)[0]}夜探${PLACES[(n + 1) % PLACES.length]} |`;
    });
    writeFileSync(join(kz, 'outlines', '卷纲', `第${v}卷.md`), `## 第${v}卷：长夜${v}\n\n| 章节 | 事件 |\n| --- | --- |\n${rows.join('\n')}\n`);
  }
  for (let n = 1; n <= CHAPTERS; n++) {
    const [a, b, c] = cast(n);
    writeFileSync(join(kz, 'outlines', '章纲', `第${n}章.md`), `# 第${n}章：${a}夜探\n当前状态：已确认\n出场角色：${a}、${b}、${c}\n- 本章目标：${a}在${PLACES[n % PLACES.length]}找到第${n}盏灯\n`);
    writeFileSync(join(kz, 'chapters', `第${n}章.md`), `---\ntype: chapter\nchapter_number: ${n}\nchapter_status: final\n---\n\n# 第${n}章\n\n${chapterBody(n)}\n`);
    const snapshot = normalizeSnapshot(
      {
        chapterId: `chapter-${n}`,
        chapterNumber: n,
        chapterTitle: `第${n}章`,
        summary: `${a}与${b}在${PLACES[n % PLACES.length]}相遇，旧事再起。`,
        characters: [a, b, c],
        characterStateChanges: [`${a}：${n % 3 === 0 ? '重伤' : '疲惫'}`],
        foreshadowingChanges: [n % 10 === 0 ? `回收:第${n - 5}章的灯` : `新增:第${n}章的灯`],
        timelineEvents: [`第${n}日：${a}出城`],
        endingHook: `第${n}章末：城门外传来马蹄声`,
      },
      `chapter-${n}`,
      n,
    )!;
    const key = String(n).padStart(3, '0');
    writeFileSync(join(project, '.novel', 'snapshots', `${key}.snapshot.json`), snapshotJson(snapshot));
    writeFileSync(join(project, '.novel', 'snapshots', `${key}.snapshot.md`), renderSnapshotMarkdown(snapshot));
  }
}

/** Every source answered: a source that failed (or fell back) is a prepare that did less work. */
function assertAllSourcesAnswered(result: { stats: { readFailed: number; fallbackUsed: number }; cacheItems: Array<{ sourceName: string; status: string }> }, what: string): void {
  const failed = result.cacheItems.filter((i) => i.status === 'read_failed' || i.status === 'fallback_used').map((i) => `${i.sourceName} (${i.status})`);
  if (failed.length || result.stats.readFailed || result.stats.fallbackUsed) throw new Error(`${what}：有来源没有答复：${failed.join('、')}`);
}

test('Context Hub prepare for the last chapter: cold and unchanged', async () => {
  const { served, stop } = await startServe();
  const root = mkdtempSync(join(tmpdir(), 'kavi-bench-context-'));
  try {
    const project = join(root, '长夜');
    writeNovel(project);
    setTransport(createLoopbackTransport(served.token, served.origin));
    const hub = new ContextHubController(project);
    const request = { projectPath: project, surface: 'ai-chat' as const, sessionId: 'bench', task: `请写第${CHAPTERS}章`, intent: 'write_chapter', chapterNumber: CHAPTERS };

    let t = performance.now();
    const cold = await hub.prepare(request);
    const coldMs = performance.now() - t;
    if (!cold) throw new Error('冷启动准备失败');
    assertAllSourcesAnswered(cold, '冷启动准备');
    t = performance.now();
    const warm = await hub.prepare(request);
    const warmMs = performance.now() - t;
    if (!warm) throw new Error('第二次准备失败');
    assertAllSourcesAnswered(warm, '第二次准备');
    hub.dispose();

    // The composition alone (the layers fitted to the budget from the pack), once more after the two
    // prepares above ran it: the part of a prepare that grows with the novel's outlines.
    t = performance.now();
    const layers = composeLayers({ pack: cold.contextPack, references: [], chapterNumber: CHAPTERS, summaryText: '' });
    const composeMs = performance.now() - t;

    const ratio = warmMs / coldMs;
    console.log(
      `Context Hub（${CHAPTERS} 章约 ${(CHAPTERS * 3000) / 10_000} 万字、${CHAPTERS} 个快照、${CHAPTERS + CHAPTERS / PER_VOLUME + 1} 份大纲）第${CHAPTERS}章：` +
        `冷启动 ${coldMs.toFixed(0)} ms；无改动再次准备 ${warmMs.toFixed(0)} ms，命中 ${warm.stats.cacheHits} 个来源；` +
        `比值 ${ratio.toFixed(3)}×（目标 ≤ 0.1×）；其中分层组合 ${composeMs.toFixed(1)} ms（候选 ${layers.candidateTokens} tokens，组合后 ${layers.composedTokens}）`,
    );
    if (!cold.contextPack.outline.includes(`第${CHAPTERS}章`)) throw new Error('上下文包缺少目标章节大纲');
    figure('Context Hub unchanged re-prepare', ratio, 'the cold prepare of the same turn', '<= 0.1');
  } finally {
    setTransport(null);
    await stop();
    rmSync(root, { recursive: true, force: true });
  }
});
